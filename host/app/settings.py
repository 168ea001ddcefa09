"""Process-wide settings of the clinic server, read from the environment.

Every value can be overridden with an environment variable of the same name.
Defaults keep the server runnable from a checkout without writing into it:
data lives in clinic-host-<uid> under the temporary folder (TMPDIR, /tmp),
one folder per user, created on first use, not at import.
"""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
DATA_DIR = Path(tempfile.gettempdir()) / f"clinic-host-{os.getuid()}"


class Settings:
    def __init__(self, environ=None):
        env = os.environ if environ is None else environ
        self.DATABASE_URL: str = env.get("DATABASE_URL") or f"sqlite:///{DATA_DIR / 'clinic.db'}"
        self.APP_TIMEZONE: str = env.get("APP_TIMEZONE") or "Africa/Cairo"
        self.REDIS_URL: str = env.get("REDIS_URL", "")
        self.STORAGE_ROOT_PATH: str = env.get("STORAGE_ROOT_PATH") or str(DATA_DIR / "storage")
        self.UPLOADS_ROOT_PATH: str = env.get("UPLOADS_ROOT_PATH", "")
        # No built-in secret: an empty value means tokens cannot be issued.
        self.JWT_SECRET: str = env.get("JWT_SECRET", "")
        # Second server secret: used for sealing only when JWT_SECRET is empty.
        self.SECRET_KEY: str = env.get("SECRET_KEY", "")
        self.APP_VERSION: str = env.get("APP_VERSION") or "0.0.0"
        # Product variant and name of this install (LAN access, desktop updates).
        self.QUORVEL_PRODUCT_VARIANT: str = env.get("QUORVEL_PRODUCT_VARIANT", "")
        self.QUORVEL_PRODUCT_NAME: str = env.get("QUORVEL_PRODUCT_NAME", "Quorvel")
        # Desktop update discovery: release metadata only, never a download.
        self.DESKTOP_UPDATE_DISCOVERY_ENABLED: bool = env.get("DESKTOP_UPDATE_DISCOVERY_ENABLED", "1").strip().lower() in ("1", "true", "yes", "on")
        self.DESKTOP_UPDATE_RELEASE_URL: str = env.get("DESKTOP_UPDATE_RELEASE_URL", "")
        self.DESKTOP_UPDATE_INTERVAL_DAYS: int = int(env.get("DESKTOP_UPDATE_INTERVAL_DAYS") or 7)
        self.DESKTOP_UPDATE_RETRY_HOURS: int = int(env.get("DESKTOP_UPDATE_RETRY_HOURS") or 6)
        self.DESKTOP_UPDATE_CONNECT_TIMEOUT_SECONDS: float = float(env.get("DESKTOP_UPDATE_CONNECT_TIMEOUT_SECONDS") or 5)
        self.DESKTOP_UPDATE_READ_TIMEOUT_SECONDS: float = float(env.get("DESKTOP_UPDATE_READ_TIMEOUT_SECONDS") or 10)
        self.DESKTOP_UPDATE_ENTERPRISE_VERSION: str = env.get("DESKTOP_UPDATE_ENTERPRISE_VERSION", "")
        self.DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON: str = env.get("DESKTOP_UPDATE_TRUSTED_PUBLIC_KEYS_JSON", "{}")
        self.DESKTOP_UPDATE_REQUIRE_SIGNED_MANIFEST: bool = env.get("DESKTOP_UPDATE_REQUIRE_SIGNED_MANIFEST", "").strip().lower() in ("1", "true", "yes", "on")

    def __repr__(self) -> str:
        shown = {k: ("***" if k in ("JWT_SECRET", "SECRET_KEY") and v else
                     url_without_password(v) if k.endswith("_URL") else v) for k, v in vars(self).items()}
        return f"Settings({shown})"


# Query parameters of a database or Redis address whose values are shown;
# every other parameter (password, sslpassword, a token, options) shows ***.
SHOWN_QUERY_KEYS = frozenset({
    "host", "hostaddr", "port", "dbname", "user", "sslmode", "application_name", "connect_timeout",
    "target_session_attrs", "client_encoding", "db", "protocol", "ssl_cert_reqs", "socket_timeout",
    "socket_connect_timeout", "health_check_interval", "decode_responses", "client_name", "encoding",
})


def _query_without_secrets(query):
    shown = []
    for part in query.split("&"):
        key, eq, _value = part.partition("=")
        shown.append(part if not eq or key.strip().lower() in SHOWN_QUERY_KEYS else f"{key}=***")
    return "&".join(shown)


def url_without_password(url):
    """`url` with the password of its user part, and every query value not
    known to be harmless, shown as ***; a text whose user part cannot be told
    apart, or that is no address (a keyword DSN "host=... password=..."),
    shows *** for all of it."""
    if not isinstance(url, str) or not url:
        return url
    scheme, sep, rest = url.partition("://")
    if not sep:
        return "***" if ("@" in url or "=" in url) else url
    if "@" in rest:
        authority, slash, tail = rest.partition("/")
        if "@" not in authority or "@" in tail:  # a password holding "/" lands here
            return "***"
        userinfo, _, host = authority.rpartition("@")
        user, colon, _ = userinfo.partition(":")
        prefix, location = f"{user}{':***' if colon else ''}@", f"{host}{slash}{tail}"
    else:
        prefix, location = "", rest
    location, hash_sign, fragment = location.partition("#")
    path, qmark, query = location.partition("?")
    if qmark:
        path += qmark + _query_without_secrets(query)
    return f"{scheme}://{prefix}{path}{hash_sign and '#***'}"


settings = Settings()

DATABASE_URL = settings.DATABASE_URL
APP_TIMEZONE = settings.APP_TIMEZONE
REDIS_URL = settings.REDIS_URL
STORAGE_ROOT_PATH = settings.STORAGE_ROOT_PATH
JWT_SECRET = settings.JWT_SECRET
SECRET_KEY = settings.SECRET_KEY
APP_VERSION = settings.APP_VERSION
