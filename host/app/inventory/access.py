"""Which warehouses an inventory caller may see."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

from app.inventory.service import InventoryDomainError


@dataclass
class InventoryAccessScope:
    # None: every warehouse; else the ids the caller may see (possibly none)
    warehouse_ids: Optional[frozenset] = None
    role: str = "central"
    local_branch_code: Optional[str] = None
    central_allowed: bool = True
    is_restricted: bool = False


def assert_warehouse_access(scope, warehouse_id, *, label: str = "Warehouse") -> None:
    ids = scope.warehouse_ids
    if ids is None:
        return
    if warehouse_id is None or int(warehouse_id) not in {int(i) for i in ids}:
        raise InventoryDomainError(f"{label} warehouse is outside your inventory scope", 403,
                                   "warehouse_access_denied")
