"""The WhatsApp Cloud API messages endpoint, reached over HTTPS with httpx.

The base address and the request timeout are module attributes, so a
deployment (or a test with a local stand-in server) can point them elsewhere.
"""

from __future__ import annotations

import threading
from typing import Any, Optional

import httpx

GRAPH_API_BASE_URL = "https://graph.facebook.com"
REQUEST_TIMEOUT_SECONDS = 20.0


class WhatsAppGraphError(RuntimeError):
    """A request the Cloud API refused, or one that did not complete."""

    def __init__(self, message: str, status_code: int = 0, response_data: Any = None):
        super().__init__(message)
        self.status_code = status_code
        self.response_data = response_data


_client: Optional[httpx.Client] = None
_client_lock = threading.Lock()


def _shared_client() -> httpx.Client:
    """One client for the process: its connections and TLS context are reused."""
    global _client
    with _client_lock:
        if _client is None:
            _client = httpx.Client()
        return _client


def graph_messages_url(api_version: str, phone_number_id: str) -> str:
    version = str(api_version or "").strip().strip("/")
    return f"{GRAPH_API_BASE_URL.rstrip('/')}/{version}/{str(phone_number_id or '').strip()}/messages"


def perform_graph_request(*, url: str, access_token: str, payload: dict) -> Any:
    """POST the message; the decoded answer of a 2xx reply, else WhatsAppGraphError."""
    headers = {"Authorization": f"Bearer {access_token}", "Content-Type": "application/json"}
    try:
        response = _shared_client().post(url, json=payload, headers=headers, timeout=REQUEST_TIMEOUT_SECONDS)
    except httpx.TimeoutException:
        raise WhatsAppGraphError("WhatsApp Cloud API request timed out") from None
    except httpx.HTTPError as exc:
        raise WhatsAppGraphError(f"WhatsApp Cloud API request failed: {type(exc).__name__}") from None
    try:
        data = response.json()
    except ValueError:
        data = None
    if response.status_code >= 400:
        detail = ""
        if isinstance(data, dict) and isinstance(data.get("error"), dict):
            detail = str(data["error"].get("message") or "")
        raise WhatsAppGraphError(
            f"WhatsApp Cloud API error {response.status_code}" + (f": {detail}" if detail else ""),
            status_code=response.status_code,
            response_data=data,
        )
    return data
