"""State of the clinic's cloud services (single row, id 1)."""

from datetime import datetime
from typing import Optional

from sqlmodel import Field, SQLModel

__all__ = ["CloudServicesState"]


def _now() -> datetime:
    return datetime.utcnow()


class CloudServicesState(SQLModel, table=True):
    __tablename__ = "cloud_services_state"
    id: Optional[int] = Field(default=None, primary_key=True)
    services: str = Field(default="")
    state_hash: str = Field(default="")
    pending_services: str = Field(default="")
    pending_state_hash: str = Field(default="")
    pending_actor_id: Optional[int] = Field(default=None)
    updated_at: datetime = Field(default_factory=_now)
