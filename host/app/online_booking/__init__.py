"""The host's online booking package: its members, and the built modules
beside them on the path."""

import pkgutil

__path__ = pkgutil.extend_path(__path__, __name__)

ONLINE_BOOKING_AUDIT_ENTITY = "online_booking"
