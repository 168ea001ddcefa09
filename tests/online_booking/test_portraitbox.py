"""Doctor photos: upload checks and their texts, the decoded picture made
upright, white and square, the encoding ladder, and the settings storage."""

import base64
import io
import json
import random

import pytest
from fastapi import HTTPException
from PIL import Image

from app.models import AuditLog, SystemSetting
from app.online_booking import portraitbox as pb

BAD_TYPE = "الصورة لازم تكون PNG أو JPEG أو WEBP."
TOO_LARGE = "حجم الصورة كبير جدًا (الحد 8MB)."
BAD_BASE64 = "ملف الصورة تالف."
BAD_DIMENSIONS = "أبعاد الصورة غير مناسبة."
BAD_IMAGE = "ملف الصورة تالف أو غير مدعوم."
PREFIX = "data:image/webp;base64,"


def encode(img, fmt, **kw):
    out = io.BytesIO()
    img.save(out, fmt, **kw)
    return out.getvalue()


def url(data, kind="png"):
    return f"data:image/{kind};base64," + base64.b64encode(data).decode()


def refusal(value):
    with pytest.raises(HTTPException) as info:
        pb.normalize_photo(value)
    assert info.value.status_code == 400
    return info.value.detail


def result_image(result):
    assert result.startswith(PREFIX)
    raw = base64.b64decode(result[len(PREFIX):], validate=True)
    assert len(raw) <= pb.MAX_PHOTO_BYTES
    img = Image.open(io.BytesIO(raw))
    assert img.format == "WEBP"
    return img.convert("RGB")


def close(pixel, expected, tol=12):
    return all(abs(a - b) <= tol for a, b in zip(pixel, expected))


SMALL_PNG = encode(Image.new("RGB", (40, 40), (10, 200, 30)), "PNG")


@pytest.mark.parametrize("value, detail", [
    (None, BAD_TYPE), ("", BAD_TYPE), ("   \n", BAD_TYPE),
    (url(SMALL_PNG, "JPEG"), BAD_TYPE), (url(SMALL_PNG, "gif"), BAD_TYPE), ("data:image/png;base64,", BAD_TYPE),
    ("data:image/png;base64,AAA=AAAA", BAD_BASE64), ("data:image/png;base64,AAAAA", BAD_BASE64),
    ("data:image/png;base64,AAAAAA", BAD_BASE64),
    (url(encode(Image.new("RGB", (40, 40)), "GIF")), BAD_TYPE),
    (url(encode(Image.new("RGB", (40, 40)), "BMP"), "jpeg"), BAD_TYPE),
    (url(encode(Image.new("RGB", (15, 400)), "PNG")), BAD_DIMENSIONS),
    (url(encode(Image.new("RGB", (400, 15)), "PNG")), BAD_DIMENSIONS),
    (url(SMALL_PNG[: len(SMALL_PNG) // 2]), BAD_IMAGE),
    (url(b"\x89PNG\r\n\x1a\n" + b"\0" * 64), BAD_IMAGE),
    (url(b"not a picture at all"), BAD_IMAGE),
    (12345, BAD_TYPE),
])
def test_refusals(value, detail):
    assert refusal(value) == detail


def test_truncated_jpeg():
    data = encode(Image.effect_noise((200, 200), 60).convert("RGB"), "JPEG")
    assert refusal(url(data[: len(data) - 400], "jpeg")) == BAD_IMAGE


def test_size_guard_runs_before_decoding():
    body = "A" * (4 * 2796203)      # 3/4 of it is 8388609
    assert refusal("data:image/png;base64," + body) == TOO_LARGE
    # just under the limit passes the guard (and then fails as no picture)
    assert refusal("data:image/png;base64," + "A" * (4 * 2796202)) == BAD_IMAGE


def test_pixel_count_from_the_header():
    # 8001 x 5000 is refused on its header; 8000 x 5000 passes the guard
    big = Image.new("1", (8001, 5000))
    assert refusal(url(encode(big, "PNG"))) == BAD_DIMENSIONS
    assert result_image(pb.normalize_photo(url(encode(Image.new("L", (8000, 5000), 128), "PNG")))).size == (320, 320)


@pytest.mark.parametrize("kind", ["png", "jpeg", "jpg", "webp"])
def test_declared_type_is_not_compared_with_the_bytes(kind):
    data = encode(Image.new("RGB", (64, 48), (200, 20, 20)), "JPEG")
    img = result_image(pb.normalize_photo(url(data, kind)))
    assert img.size == (48, 48) and close(img.getpixel((24, 24)), (200, 20, 20), 20)


def test_white_space_in_the_body_and_around():
    body = base64.b64encode(SMALL_PNG).decode()
    spaced = "\n ".join(body[i:i + 10] for i in range(0, len(body), 10))
    assert result_image(pb.normalize_photo("  data:image/png;base64," + spaced + "\t\n")).size == (40, 40)


def transparent_cases():
    rgba = Image.new("RGBA", (60, 60), (0, 0, 0, 0))
    rgba.paste((255, 0, 0, 255), (20, 20, 40, 40))
    la = Image.new("LA", (60, 60), (0, 0))
    la.paste((0, 255), (20, 20, 40, 40))
    pal = Image.new("P", (60, 60), 0)
    pal.putpalette([0, 0, 0, 255, 0, 0] + [0] * 762)
    pal.paste(1, (20, 20, 40, 40))
    return [
        ("RGBA", encode(rgba, "PNG"), (255, 0, 0)),
        ("LA", encode(la, "PNG"), (0, 0, 0)),
        ("P", encode(pal, "PNG", transparency=0), (255, 0, 0)),
    ]


@pytest.mark.parametrize("mode, data, inner", transparent_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_transparency_becomes_white(mode, data, inner):
    img = result_image(pb.normalize_photo(url(data)))
    assert close(img.getpixel((3, 3)), (255, 255, 255)) and close(img.getpixel((30, 30)), inner, 40)


def test_exif_orientation_turns_the_picture_before_the_crop():
    # 120 wide x 60 high, left half red, right half blue; orientation 6 shows it turned clockwise
    img = Image.new("RGB", (120, 60), (255, 0, 0))
    img.paste((0, 0, 255), (60, 0, 120, 60))
    exif = Image.Exif()
    exif[0x0112] = 6
    out = result_image(pb.normalize_photo(url(encode(img, "JPEG", exif=exif), "jpeg")))
    # upright it is 60 x 120: red on top, blue below; the centred square spans both
    assert out.size == (60, 60)
    assert close(out.getpixel((30, 5)), (255, 0, 0), 40) and close(out.getpixel((30, 55)), (0, 0, 255), 40)


def test_centred_square_of_an_odd_surplus():
    img = Image.new("RGB", (1001, 600), (0, 0, 0))
    img.paste((255, 255, 255), (200, 0, 800, 600))   # the box (200, 0, 800, 600) is the square
    out = result_image(pb.normalize_photo(url(encode(img, "PNG"))))
    assert out.size == (320, 320)
    assert close(out.getpixel((1, 160)), (255, 255, 255), 30) and close(out.getpixel((318, 160)), (255, 255, 255), 30)


def test_never_enlarged():
    assert result_image(pb.normalize_photo(url(encode(Image.new("RGB", (180, 180), (9, 9, 9)), "PNG")))).size == \
        (180, 180)


def noise(edge, seed=7):
    rnd = random.Random(seed)
    return Image.frombytes("RGB", (edge, edge), bytes(rnd.getrandbits(8) for _ in range(edge * edge * 3)))


def test_ladder_falls_to_256():
    data = encode(noise(320), "PNG")
    out = result_image(pb.normalize_photo(url(data)))
    assert out.size == (256, 256)


def test_nothing_fits_is_refused(monkeypatch):
    import PIL.Image as PILImage

    real_save = PILImage.Image.save

    def fat_save(self, fp, format=None, **params):
        real_save(self, fp, format, **params)
        fp.write(b"\0" * 50000)

    monkeypatch.setattr(PILImage.Image, "save", fat_save)
    assert refusal(url(SMALL_PNG)) == "تعذر ضغط الصورة، جرّب صورة تانية."


def test_bad_builds_the_error():
    err = pb._bad("x")
    assert isinstance(err, HTTPException) and (err.status_code, err.detail) == (400, "x")


# ---- storage ----

def stored(session, uid):
    row = session.get(SystemSetting, pb.photo_key(uid))
    return None if row is None else row.value


def body_of(n_bytes):
    return base64.b64encode(b"\0" * n_bytes).decode()


@pytest.mark.parametrize("value, valid", [
    ("data:image/webp;base64," + body_of(40960), True),
    ("data:image/webp;base64," + body_of(40961), False),
    ("data:image/png;base64," + body_of(30), True), ("data:image/jpeg;base64," + body_of(30), True),
    ("data:image/jpg;base64," + body_of(30), False), ("data:image/gif;base64," + body_of(30), False),
    ("data:image/webp;base64,AAAA AAAA", False), ("data:image/webp;base64,AAAA\n", False), ("", False),
    (None, False),
])
def test_valid_stored(value, valid):
    assert pb._valid_stored(value) is valid


def test_photo_key():
    assert pb.photo_key(12) == "online_booking.doctor_photo.12" == pb.photo_key("12")
    with pytest.raises(ValueError):
        pb.photo_key("x")


def test_photos_for_one_query_none_for_no_ids(clinic, session, engine, statements):
    good = "data:image/webp;base64," + body_of(100)
    for key, value in [(3, "  " + good + "\n"), (4, ""), (5, "data:image/gif;base64,AAAA"), (6, good)]:
        session.add(SystemSetting(key=pb.photo_key(key), value=value))
    session.commit()
    with statements(engine) as seen:
        assert pb.photos_for(session, []) == {}
    assert seen == []
    with statements(engine) as seen:
        assert pb.photos_for(session, [3, 3, "3", 4, 5, 6, 7]) == {3: good, 6: good}
    assert len(seen) == 1
    with pytest.raises(ValueError):
        pb.photos_for(session, [3, "x"])


def test_set_and_delete(clinic, session):
    clinic.user(12)
    photo = pb.set_photo(session, "12", {"photo": url(SMALL_PNG)}, 99)
    assert list(photo) == ["doctor_user_id", "photo"] and photo["doctor_user_id"] == 12
    assert stored(session, 12) == photo["photo"] and pb.photos_for(session, [12]) == {12: photo["photo"]}
    assert pb.delete_photo(session, 12, None) == {"doctor_user_id": 12, "photo": ""}
    assert stored(session, 12) == "" and pb.photos_for(session, [12]) == {}
    pb.delete_photo(session, 12, 5)
    audits = session.query(AuditLog).order_by(AuditLog.id).all()
    assert [(a.action, a.actor_user_id, json.loads(a.meta)) for a in audits] == [
        ("online_booking.doctor_photo_updated", 99,
         {"doctor_user_id": 12, "bytes": len(photo["photo"].split(",", 1)[1]) * 3 // 4}),
        ("online_booking.doctor_photo_removed", None, {"doctor_user_id": 12}),
        ("online_booking.doctor_photo_removed", 5, {"doctor_user_id": 12}),
    ]


def test_unknown_fields_refused_before_the_doctor(session, monkeypatch):
    monkeypatch.setattr(pb.rules, "_require_clinical_doctor", lambda *a: pytest.fail("doctor looked up"))
    with pytest.raises(HTTPException) as info:
        pb.set_photo(session, 1, {"photo": "x", "b": 1, "a": 2}, None)
    assert (info.value.status_code, info.value.detail) == (400, "حقول غير معروفة: a, b")


@pytest.mark.parametrize("payload", [None, {}])
def test_missing_photo_checks_the_doctor_first(clinic, session, payload):
    with pytest.raises(HTTPException) as info:
        pb.set_photo(session, 77, payload, None)
    assert info.value.status_code == 404
    clinic.user(7)
    with pytest.raises(HTTPException) as info:
        pb.set_photo(session, 7, payload, None)
    assert (info.value.status_code, info.value.detail) == (400, BAD_TYPE)
    assert stored(session, 7) is None


def test_cache_dropped_after_commit(clinic, session, monkeypatch):
    clinic.user(8)
    dropped = []
    monkeypatch.setattr(pb.rules, "_invalidate", lambda keys: dropped.append((list(keys), len(session.dirty))))
    pb.delete_photo(session, 8, None)
    assert dropped == [(["online_booking.doctor_photo.8"], 0)]
