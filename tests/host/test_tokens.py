"""The host's signed tokens: a token is honoured only while its "exp" lies
ahead, and one without "exp" is refused by every decoder."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

import jwt
import pytest

from app import security
from app.settings import settings

SECRET = "token-test-secret-0123456789abcdef"

DECODERS = {
    "access payload": lambda t: security.decode_access_token_payload(t)["sub"],
    "access payload, version unchecked": lambda t: security.decode_access_token_payload(t, False)["sub"],
    "access": security.decode_token,
}

# extra claims of an otherwise valid access token of "ana", given the time the
# token is made (read when the case runs: a busy run may reach a test long
# after collecting it); True when it must be honoured
CASES = [
    (lambda now: {"exp": now + timedelta(minutes=5)}, True),
    (lambda now: {"exp": int((now + timedelta(minutes=5)).timestamp())}, True),
    (lambda now: {}, False),  # no expiry: it would never expire
    (lambda now: {"exp": None}, False),
    (lambda now: {"exp": now - timedelta(seconds=5)}, False),
    (lambda now: {"exp": "tomorrow"}, False),
]


@pytest.fixture(autouse=True)
def secret(monkeypatch):
    monkeypatch.setattr(settings, "JWT_SECRET", SECRET)


@pytest.mark.parametrize("decoder", DECODERS)
@pytest.mark.parametrize("extra,honoured", CASES,
                         ids=[repr(sorted(c(datetime.now(timezone.utc)))) + str(i) for i, (c, _h) in enumerate(CASES)])
def test_a_token_is_honoured_only_before_its_expiry(decoder, extra, honoured):
    now = datetime.now(timezone.utc)
    token = jwt.encode({"sub": "ana", "type": "access", "scope": "mobile", "ver": 1, "iat": now, **extra(now)},
                       SECRET, algorithm=security.ALGORITHM)
    if honoured:
        assert DECODERS[decoder](token) == "ana"
    else:
        with pytest.raises(security.TokenError) as refused:
            DECODERS[decoder](token)
        assert refused.value.status_code == 401


def test_issued_tokens_carry_an_expiry_and_decode():
    assert security.decode_token(security.create_token("ana")) == "ana"
    assert security.decode_refresh_token(security.create_refresh_token("ana")) == "ana"
    mobile = security.create_mobile_access_token("ana", auth_version=3)
    assert security.decode_access_token_payload(mobile, False)["ver"] == 3
    # a mobile token asked for without an expiry cannot be used
    endless = security.create_mobile_access_token("ana", exp=None)
    with pytest.raises(security.TokenError):
        security.decode_access_token_payload(endless)
