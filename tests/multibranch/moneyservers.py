"""Fixtures of the tests whose servers carry money: import both names.

    from .moneyservers import money_flags_kept, money_server_setup  # noqa: F401 (fixtures)

Every server is set up with the money engine configured, and the engine's
flags are put back after each test.
"""

import importlib

import pytest

from .conftest import configure_money


@pytest.fixture(name="server_setup")
def money_server_setup(server_setup):
    return server_setup + [configure_money]


@pytest.fixture(autouse=True)
def money_flags_kept(kept_flags):
    kept_flags(importlib.import_module("app.services.coinrelay"))
