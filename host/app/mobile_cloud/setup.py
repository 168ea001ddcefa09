"""Setup of the mobile relay on the edge platform (stand-in): whether it is
set up on this server, sharing the booking page's Cloudflare authorization."""

from __future__ import annotations


def configured(session) -> bool:
    from app.mobile_cloud.models import MobileCloudConnection

    row = session.get(MobileCloudConnection, 1)
    return bool(row is not None and row.worker_host)


def relay_base(host: str) -> str:
    """Base URL of the relay on the clinic's cloud worker."""
    return f"https://{host}/relay"


def pwa_url(host: str) -> str:
    """URL of the clinic's mobile web app served by the worker."""
    return f"https://{host}/app/"
