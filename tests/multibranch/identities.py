"""What the scenarios of a replaced machine or a re-added code share: the
branch's authenticated contact (a repair, or a new install pairing), the code
revoked and added again for a new install over the same data, an invoice made
on another machine and so gone from the branch, and the deliveries after
which main and the branch agree."""

from __future__ import annotations

import itertools
import json

from sqlmodel import select

from app.models import Invoice, InvoiceItem, Payment, SyncOutbox

from ..relayfixture import branch_row

_contacts = itertools.count()


def authenticated_contact(pair, *, new_identity, vouching=True):
    """The branch's contact main authenticates: with `new_identity` the branch
    takes a new node epoch first (a repair). When `vouching`, it names the
    identities that stamped its database's outbox. Returns main's answer."""
    import app.services.switchyard as switchyard

    with pair.branch.session() as s:
        if new_identity:
            switchyard.bump_node_epoch(reason="repair_or_clone")
        hello = dict(switchyard.event_epoch_fields(), event_uid=f"contact-{next(_contacts)}")
        if vouching:
            hello["earlier_identities"] = switchyard.earlier_identities(s)
    with pair.main.session() as s:
        got = switchyard.accept_inbound_epoch(s, source_branch_code="BR1", event=hello, allow_repair=True)
        s.commit()
    return got


def repair(pair):
    """The machine repaired: a new node epoch, its contact naming no earlier identity, taken by main."""
    assert authenticated_contact(pair, new_identity=True, vouching=False)["reason"] == "node_repair_accepted"


def readd(pair, *, new_install=True):
    """The code revoked and added again; with `new_install` a fresh node identity over the
    same clinic data, else the same install pairing again."""
    import app.services.outpostdesk as outpostdesk

    with pair.main.session() as s:
        branch_row(s, "BR1", status="revoked")
        s.commit()
        outpostdesk.add_branch(s, branch_code="BR1")
        s.commit()
    if new_install:
        (pair.branch.storage / "enterprise" / "sync_epoch_v19.json").unlink()


def forget_at_branch(pair, invoice_id):
    """The invoice's rows and events gone from the branch (made on another
    machine, or lost by a restore). Returns their global uids."""
    with pair.branch.session() as s:
        uids = {s.get(Invoice, invoice_id).global_uid}
        for model in (Payment, InvoiceItem):
            for row in s.exec(select(model).where(model.invoice_id == invoice_id)).all():
                uids.add(row.global_uid)
                s.delete(row)
        s.delete(s.get(Invoice, invoice_id))
        for row in s.exec(select(SyncOutbox)).all():
            doc = json.loads(row.payload)
            if doc.get("invoice_uid") in uids or doc.get("global_uid") in uids:
                s.delete(row)
        s.commit()
    return uids


def settled(pair, hand):
    """Two deliveries of what the branch holds: main and the branch agree on `hand`, nothing held."""
    from .test_branch_figures import agree, applied, kinds_at_main  # it uses readd

    for _ in range(2):
        applied(pair.carry(pair.branch, pair.main))
    agree(pair, hand)
    assert kinds_at_main(pair) == []
