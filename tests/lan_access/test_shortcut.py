import re

import pytest

from app.services import lanwarden as lw

LAUNCHER = (
    "@echo off\r\n"
    "rem Quorvel smart shortcut: finds the main Quorvel computer by name, last address or LAN discovery.\r\n"
    'set "QUORVEL_SHORTCUT=%~f0"\r\n'
    'start "" /min powershell -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -Command '
    "\"$t=[IO.File]::ReadAllText($env:QUORVEL_SHORTCUT,[Text.Encoding]::UTF8);$i=$t.IndexOf('#QUORVEL'+'-PS#');"
    'iex $t.Substring($i+12)"\r\n'
    "exit /b 0\r\n"
    "#QUORVEL-PS#\r\n"
)


@pytest.mark.parametrize("label, name", [
    ("Clinic #2 (North)", "Open Clinic 2 North.cmd"),
    ("عيادة", "Open Quorvel.cmd"),
    ("  A  b ", "Open A  b.cmd"),
    ("", "Open Quorvel.cmd"),
])
def test_shortcut_filename(label, name):
    assert lw.shortcut_filename(label) == name


def test_ps_quote():
    assert lw._ps_quote("L'hôpital \u2018a\u2019 \u201ab\u201b") == "L''hôpital \u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b"
    assert lw._ps_quote(5) == "5"


def test_template_constants():
    t = lw._SHORTCUT_PS
    assert t.startswith("\n") and t.endswith("\n") and not t.startswith("\n\n") and not t.endswith("\n\n")
    assert t.isascii() and "\r" not in t
    for ph in ("@@NAME@@", "@@PORT@@", "@@DPORT@@", "@@VARIANT@@", "@@LABEL@@", "@@MAGIC@@", "@@NOTFOUND@@"):
        assert t.count(ph) == 1
    assert "$Name = '@@NAME@@'; $Port = @@PORT@@; $DPort = @@DPORT@@; $Variant = '@@VARIANT@@'; $Label = '@@LABEL@@'" in t
    assert "'@@MAGIC@@ '" in t
    assert list(lw.SHORTCUT_NOT_FOUND) == ["ar", "en", "fr"]
    assert all(m.count("\n") == 1 for m in lw.SHORTCUT_NOT_FOUND.values())


def script(lan_env, label="Clinic", language="ar", **env):
    for k, v in env.items():
        lan_env.setenv(k, v)
    return lw.shortcut_script(label, language)


def test_script_bytes(lan_env):
    lan_env.setenv("QUORVEL_HOST_COMPUTER_NAME", "FRONT")
    text = lw.shortcut_script("Clinic")
    assert text.startswith(LAUNCHER)
    body = text[len(LAUNCHER):]
    assert body.startswith("$ErrorActionPreference = 'SilentlyContinue'\r\n")
    assert body.endswith("Start-Process $Url\r\n") and not body.endswith("\r\n\r\n")
    assert re.search(r"(?<!\r)\n", text) is None and "\r\r" not in text
    assert "$Name = 'FRONT'; $Port = 80; $DPort = 40080; $Variant = 'PRO'; $Label = 'Clinic'" in body
    assert "'QUORVEL-DISCOVER/1 ' + $Variant" in body and "@@" not in body
    # the launcher's marker lookup lands on the PowerShell part
    i = text.index("#QUORVEL" + "-PS#")
    assert text[i + 12:] == "\r\n" + body
    assert "# The server opens in a normal window of the default browser.\r\nStart-Process $Url" in body
    text.encode("utf-8")


@pytest.mark.parametrize("language, key", [("en", "en"), ("fr", "fr"), ("ar", "ar"), ("EN", "ar"), ("de", "ar"),
                                           ("", "ar")])
def test_script_message(lan_env, language, key):
    body = lw.shortcut_script("Clinic", language)
    expected = lw._ps_quote(lw.SHORTCUT_NOT_FOUND[key]).replace("\n", "\r\n")
    assert f"MessageBox]::Show('{expected}', $Label, 0, 48)" in body
    if key == "fr":
        assert "L''ordinateur" in body and "Vérifiez qu''il" in body


@pytest.mark.parametrize("env, ports", [
    ({"HTTP_PORT": "80"}, "$Port = 80; $DPort = 40080;"),
    ({"HTTP_PORT": "8080"}, "$Port = 8080; $DPort = 48080;"),
    ({"HTTP_PORT": "8080", "QUORVEL_LAN_DISCOVERY_PORT": "5999"}, "$Port = 8080; $DPort = 5999;"),
])
def test_script_ports(lan_env, env, ports):
    assert ports in script(lan_env, **env)


def test_script_quoting_and_names(lan_env):
    from app.settings import settings
    lan_env.setattr(settings, "QUORVEL_PRODUCT_VARIANT", "owner")
    lan_env.setenv("QUORVEL_HOST_COMPUTER_NAME", "Bad Name")
    body = lw.shortcut_script("Dr O'Neil\u2019s @@MAGIC@@", "en")
    assert "$Name = ''; " in body and "$Variant = 'OWNER'" in body
    # a later placeholder inside the label is replaced too
    assert "$Label = 'Dr O''Neil\u2019\u2019s QUORVEL-DISCOVER/1'" in body
