"""The shipped worker bundle: its manifest satisfies the setup, and the
module that build_worker_module makes runs under Node.js."""

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

HARNESS = Path(__file__).with_name("worker_harness.mjs")
NODE = shutil.which("node") or shutil.which("nodejs")
ENV = {"MAIN_BRANCH": "main", "DEFAULT_BRANCH": "main", "TURNSTILE_SITEKEY": "0xSITE</script>KEY",
       "TURNSTILE_DISABLED": "0"}
PATHS = ["/", "/b/Cairo2", "/b/Cairo2/m", "/b/bad%20code", "/b/%E0%A4%A", "/m", "/assets/app.css", "/assets/app.js", "/nope",
         "POST /"]


def run_worker(tmp_path, source, env=ENV):
    module = tmp_path / "worker.mjs"
    module.write_text(source, encoding="utf-8")
    done = subprocess.run([NODE, str(HARNESS), module.as_uri(), json.dumps(env), *PATHS],
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def config_of(html):
    block = re.search(r'<script type="application/json" id="qv-config">(.*?)</script>', html, re.S).group(1)
    return json.loads(block)


@pytest.fixture
def shipped(pw):
    assert (pw.BUNDLE_DIR / "version.json").is_file()
    return pw


def test_manifest_fits_the_setup(shipped, prov):
    manifest = shipped.bundle_manifest()
    assert manifest["durable_object"] == {"binding": "BOOKING_RELAY", "class_name": "BookingRelay",
                                          "sqlite_migration_tag": "v1"}
    assert manifest["secrets"] == ["CONNECTOR_SECRET", "TURNSTILE_SECRET", "IP_HASH_KEY"]
    assert shipped._version_tuple(shipped.bundled_worker_version()) > (0,)
    meta = shipped.worker_metadata(main_branch="main", sitekey="k", turnstile_disabled=False, migration_tag="v1")
    assert prov.is_quorvel_script(meta) and "migrations" not in meta


@pytest.mark.skipif(NODE is None, reason="Node.js is in tools/deps.txt")
def test_shipped_module_runs_under_node(shipped, tmp_path):
    answers = run_worker(tmp_path, shipped.build_worker_module())
    assert answers["exports"] == ["BookingRelay", "default"]
    home = answers["/"]
    assert (home["status"], home["type"]) == (200, "text/html; charset=utf-8") and "default-src 'self'" in home["csp"]
    assert config_of(home["body"]) == {"page": "booking.html", "branch": "main", "sitekey": ENV["TURNSTILE_SITEKEY"],
                                       "turnstile": True, "body_wait_ms": 10000, "relay_wait_ms": 10000}
    assert "0xSITE</script>KEY" not in home["body"] and "حجز موعد" in home["body"]
    assert config_of(answers["/b/Cairo2"]["body"])["branch"] == "cairo2"
    assert answers["/b/bad%20code"]["status"] == answers["/b/%E0%A4%A"]["status"] == 404
    assert config_of(answers["/m"]["body"])["page"] == "manage.html"
    assert config_of(answers["/b/Cairo2/m"]["body"]) == dict(config_of(home["body"]), page="manage.html", branch="cairo2")
    assert answers["/assets/app.css"]["type"].startswith("text/css")
    assert "textContent" in answers["/assets/app.js"]["body"] and "innerHTML" not in answers["/assets/app.js"]["body"]
    assert answers["/nope"]["status"] == 404 and answers["POST /"]["status"] == 405


@pytest.mark.skipif(NODE is None, reason="Node.js is in tools/deps.txt")
def test_inlined_assets_survive_under_node(pw, bundle, tmp_path):
    program = (Path(pw.__file__).parent / "worker_bundle" / "worker.js").read_text(encoding="utf-8")
    shipped_dir = Path(pw.__file__).parent / "worker_bundle"
    manifest = json.loads((shipped_dir / "version.json").read_text(encoding="utf-8"))
    files = {rel: (shipped_dir / rel).read_text(encoding="utf-8") for rel in manifest["page_assets"].values()}
    files["page/booking.html"] = files["page/booking.html"].replace(
        "</main>", "<script>var x = '</script>';</script>\r\n<p>عيادة الأسنان</p></main>")
    bundle(program=program, files=files, page_assets=manifest["page_assets"], main_module="worker.js")
    answers = run_worker(tmp_path, pw.build_worker_module(), dict(ENV, TURNSTILE_DISABLED="1"))
    body = answers["/"]["body"]
    assert "<script>var x = '</script>';</script>\n<p>عيادة الأسنان</p>" in body and "\r" not in body
    assert config_of(body)["turnstile"] is False


@pytest.mark.skipif(NODE is None, reason="Node.js is in tools/deps.txt")
def test_script_received_by_the_platform_runs(pw, prov, cf, session, secret, role, switches, waits, tmp_path):
    from datetime import timedelta

    from app.clockkit import utc_now_naive
    from app.online_booking import crypto
    from app.online_booking.models import OnlineBookingCfAuth

    account = "0123456789abcdef0123456789abcdef"
    switches(env=True, in_app=False, session=session)
    cf.add_account(account)
    session.add(OnlineBookingCfAuth(id=1, access_token_sealed=crypto.seal(cf.issue_access()),
                                    refresh_token_sealed=crypto.seal(cf.issue_refresh()),
                                    access_expires_at=utc_now_naive() + timedelta(hours=1)))
    session.commit()
    reply = pw.connect(session, None, 1, lambda t: prov.CloudflareClient(t, transport=cf.transport()),
                       lambda: prov.OAuthClient(transport=cf.transport()))
    assert reply["code"] == "deployed"
    script = cf.scripts[account]["booking"]
    env = {b["name"]: b.get("text", "") for b in script["metadata"]["bindings"] if b["type"] == "plain_text"}
    answers = run_worker(tmp_path, script["parts"][1][3].decode("utf-8"), env)
    assert answers["/"]["status"] == 200
    assert config_of(answers["/"]["body"])["sitekey"] == env["TURNSTILE_SITEKEY"]
