"""The "site" the relay names for the connector's turns is the client's
widest network as the edge reports its address: every spelling of one
address, and every address of one IPv6 /32 or IPv4 /24, lands in one site,
other networks in others, and nothing the page sends (a "site" or "client"
in the body, another address header) moves a request to another site."""

import time

import httpx

from .test_relay_bounds import PATIENCE_S, in_thread, until
from .test_relay_outsider import attached, frames_at


def sites_of(url, main, requests):
    """The site of each request (client address, extra headers, extra body fields) as the connector is handed it."""
    answers = []
    for n, (client, headers, extra) in enumerate(requests):
        def ask(client=client, headers=headers, extra=extra, n=n):
            with httpx.Client(base_url=url, trust_env=False, timeout=30) as http:
                body = {"type": "booking.status", "payload": {"op_key": f"k{n}"}, **extra}
                return http.post("/api/main/command", json=body,
                                 headers={**({"cf-connecting-ip": client} if client else {}), **headers})
        answers.append(in_thread(ask))
    held = []
    ends = time.monotonic() + PATIENCE_S
    while len(held) < len(requests) and time.monotonic() < ends:
        held += frames_at(main, wait=2)
    assert len(held) == len(requests)
    for frame in held:
        main.send({"t": "reply", "id": frame["id"], "reply": {"ok": True, "key": frame["command"]["payload"]["op_key"]}})
    until(lambda: all(answers), "every request answered")
    return {f["command"]["payload"]["op_key"]: f["site"] for f in held}


def test_the_site_is_the_widest_network_of_the_edge_s_address_whatever_else_is_sent(start_worker):
    url = start_worker(turnstile_disabled=True, CLIENT_SHARE=50, SHARE_24=50, SHARE_48=50, SHARE_56=50,
                       SHARE_32=50, LOOKUP_SEATS=50)
    main = attached(url)
    forged = {"x-forwarded-for": "198.51.100.7", "x-real-ip": "2001:db8:ffff::1", "forwarded": "for=192.0.2.9"}
    groups = [
        # one IPv4 /24 in its spellings, mapped forms and other hosts, with forged headers and body fields
        [("203.0.113.5", {}, {}), ("::ffff:203.0.113.5", {}, {}), ("::FFFF:cb00:7105", {}, {}),
         ("203.0.113.200", forged, {}), ("203.0.113.005", {}, {"site": "", "client": ""})],
        # one IPv6 /32: other /48s, case, zero padding and compression
        [("2001:db8:1::1", {}, {}), ("2001:0DB8:0001:0000:0000:0000:0000:0001", {}, {}),
         ("2001:db8:ffff:1:2:3:4:5", forged, {}), ("2001:db8::", {}, {"site": "x"})],
        [("2001:db9::1", {}, {})],
        [("203.0.114.5", {}, {})],
    ]
    requests = [r for group in groups for r in group]
    sites = sites_of(url, main, requests)
    at = 0
    seen = []
    for group in groups:
        keys = {sites[f"k{n}"] for n in range(at, at + len(group))}
        assert len(keys) == 1 and "" not in keys, (group, keys)
        seen.append(keys.pop())
        at += len(group)
    assert len(set(seen)) == len(groups), seen
