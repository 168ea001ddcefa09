import pytest

from app.inventory.schemas import SupplierCreate, SupplierUpdate
from app.inventory.service import InventoryDomainError

KEYS = ["id", "name", "phone", "email", "notes", "is_active", "created_at", "updated_at"]


@pytest.fixture
def pu():
    import app.inventory.purchasing as module

    return module


def test_suppliers(pu, world):
    s = world.session
    assert pu.list_suppliers(s) == []
    b = pu.create_supplier(s, SupplierCreate(name=" Beta ", phone=" 123 ", email=None))
    assert list(b) == KEYS
    assert (b["name"], b["phone"], b["email"], b["notes"], b["is_active"]) == ("Beta", "123", "", "", True)
    a = pu.create_supplier(s, SupplierCreate(name="Alpha"))
    assert [d["name"] for d in pu.list_suppliers(s)] == ["Alpha", "Beta"]

    with pytest.raises(InventoryDomainError) as err:
        pu.create_supplier(s, SupplierCreate(name="Alpha"))
    assert (str(err.value), err.value.status_code, err.value.code) == ("Supplier name already exists", 409,
                                                                      "supplier_exists")
    assert type(err.value.__cause__).__name__ == "IntegrityError"
    assert len(pu.list_suppliers(s, include_inactive=True)) == 2

    same = pu.update_supplier(s, b["id"], SupplierUpdate())
    assert {k: same[k] for k in KEYS if k != "updated_at"} == {k: b[k] for k in KEYS if k != "updated_at"}
    kept = pu.update_supplier(s, str(b["id"]), SupplierUpdate(notes=" n "))
    assert (kept["phone"], kept["notes"]) == ("123", "n")
    cleared = pu.update_supplier(s, b["id"], SupplierUpdate(phone=None, is_active=None))
    assert (cleared["phone"], cleared["is_active"]) == ("", False)
    assert [d["name"] for d in pu.list_suppliers(s)] == ["Alpha"]
    with pytest.raises(InventoryDomainError) as err:
        pu.update_supplier(s, b["id"], SupplierUpdate(name="Alpha"))
    assert err.value.code == "supplier_exists"
    s.expire_all()
    assert s.get(world.im.Supplier, b["id"]).name == "Beta"
    with pytest.raises(InventoryDomainError) as err:
        pu.update_supplier(s, 999, SupplierUpdate())
    assert (str(err.value), err.value.status_code, err.value.code) == ("Supplier not found", 404, "supplier_not_found")

    row = s.get(world.im.Supplier, a["id"])
    row.created_at = None
    s.commit()
    assert pu._supplier_payload(row)["created_at"] is None


def test_disabled_inventory_refuses_first(pu, world):
    world.switches(inventory=False)
    for call in (lambda: pu.list_suppliers(world.session), lambda: pu.create_supplier(world.session, SupplierCreate(name="x")),
                 lambda: pu.update_supplier(world.session, 1, SupplierUpdate())):
        with pytest.raises(InventoryDomainError) as err:
            call()
        assert err.value.code == "inventory_disabled"
