"""Online booking availability and doctor photos: the free-slot listing over
14 days for 10 doctors on a 15-minute grid with 2 000 busy appointments on
PostgreSQL, against a plain Python rendition of the same listing and against
its busy-appointment query alone (the SQL floor); and the normalisation of a
12-megapixel JPEG photo against a plain Python rendition, with the peak
resident memory of a child process doing one normalisation.

Run: PYTHONPATH=<build>/python:host /usr/bin/python3 bench/bench_availability.py
"""

from __future__ import annotations

import base64
import io
import json
import os
import random
import resource
import subprocess
import sys
from datetime import date, datetime, time, timedelta

from sqlalchemy import create_engine
from sqlmodel import Session, SQLModel, select

import app.db
import app.models as m
from app.online_booking import availability as av
from app.online_booking import edition, rules
from app.online_booking.models import OnlineBookingDoctor, OnlineBookingSchedule
from app.services.rostergrid import is_clinic_closed, js_weekday
from benchlib import postgres_url, report, timed

DOCTORS = 10
BUSY = 2000
NOW = datetime(2025, 3, 9, 8, 0)


def seed(session):
    role = m.Role(name="doctor")
    session.add(role)
    session.flush()
    for uid in range(1, DOCTORS + 1):
        session.add(m.User(id=uid, username=f"d{uid}", full_name=f"Doctor {uid}"))
        session.add(m.UserRole(user_id=uid, role_id=role.id))
        session.add(OnlineBookingDoctor(doctor_user_id=uid, public_id=f"d{uid}", duration_override=15,
                                        sort_order=uid % 3))
        for weekday in range(7):
            session.add(OnlineBookingSchedule(doctor_user_id=uid, weekday=weekday, start_time="09:00",
                                              end_time="13:00"))
            session.add(OnlineBookingSchedule(doctor_user_id=uid, weekday=weekday, start_time="14:00",
                                              end_time="18:00"))
    patient = m.Patient(full_name="Bench Patient")  # the appointments' parent row comes first
    session.add(patient)
    session.flush()
    rnd = random.Random(5)
    for _ in range(BUSY):
        day = NOW.date() + timedelta(days=rnd.randrange(14))
        start = datetime.combine(day, time(9)) + timedelta(minutes=15 * rnd.randrange(36))
        session.add(m.Appointment(patient_id=patient.id, doctor_user_id=rnd.randrange(1, DOCTORS + 1), start_at=start,
                                  end_at=start + timedelta(minutes=15 * rnd.choice((1, 2)))))
    session.commit()


def py_busy(session, ids, start, end, exclude):
    A = m.Appointment
    busy = {i: [] for i in ids}
    if not ids:
        return busy
    stmt = select(A.doctor_user_id, A.start_at, A.end_at).where(
        A.start_at < end, A.end_at > start, A.doctor_user_id.in_(ids), A.status != "Cancelled")
    if exclude:
        stmt = stmt.where(A.id != exclude)
    for row in session.execute(edition.live_appointments(stmt, A)).all():
        busy.setdefault(int(row.doctor_user_id), []).append((row.start_at, row.end_at))
    return busy


def py_periods(doctor, day):
    wd = js_weekday(day)
    return [(rules.time_to_minutes(p["start"]), rules.time_to_minutes(p["end"]))
            for p in doctor.periods if int(p["weekday"]) == wd]


def py_list_slots(session, *, doctor_public_id="", date_from=None, days=7, now=None, exclude_appointment_id=None):
    now = now if now is not None else av._now_local_naive()
    active = rules.get_rules(session)
    doctors = av.online_doctors(session)
    if doctor_public_id in ("", "any"):
        if not active["any_doctor_enabled"] and len(doctors) != 1:
            return {"doctor": "any", "days": [], "error": "doctor_required"}
        chosen, label = doctors, "any"
    else:
        found = av.find_online_doctor(doctors, doctor_public_id)
        if found is None:
            return {"doctor": doctor_public_id, "days": [], "error": "unknown_doctor"}
        chosen, label = [found], found.public_id
    earliest = now + timedelta(minutes=int(active["lead_time_minutes"]))
    latest = now + timedelta(days=int(active["max_future_days"]))
    first_day = max(date_from or earliest.date(), earliest.date())
    span = max(1, min(int(days or 1), av.MAX_SLOT_QUERY_DAYS))
    last_day = min(first_day + timedelta(days=span - 1), latest.date())
    if not chosen or first_day > last_day:
        return {"doctor": label, "days": []}
    busy = py_busy(session, [d.user_id for d in chosen], datetime.combine(first_day, time()),
                   datetime.combine(last_day + timedelta(days=1), time()), exclude_appointment_id)
    out = []
    day = first_day
    while day <= last_day:
        times = {}
        if not is_clinic_closed(session, day):
            midnight = datetime.combine(day, time())
            for d in chosen:
                if rules.is_date_closed(session, day, d.user_id):
                    continue
                mine = busy.get(d.user_id, [])
                for ps, pe in py_periods(d, day):
                    minute = ps
                    while minute + d.duration <= pe:
                        start = midnight + timedelta(minutes=minute)
                        end = start + timedelta(minutes=d.duration)
                        minute += d.duration
                        if start < earliest or start > latest:
                            continue
                        if any(bs < end and be > start for bs, be in mine):
                            continue
                        times.setdefault(start.strftime("%H:%M"), end.strftime("%H:%M"))
        if times:
            out.append({"date": day.isoformat(), "times": [{"start": k, "end": times[k]} for k in sorted(times)]})
        day += timedelta(days=1)
    return {"doctor": label, "days": out}


def bench_listing():
    with postgres_url() as url:
        engine = create_engine(url)
        app.db.engine = engine
        SQLModel.metadata.create_all(engine)
        with Session(engine) as session:
            seed(session)
            kw = dict(days=14, now=NOW)
            ours = av.list_slots(session, **kw)
            assert ours == py_list_slots(session, **kw) and len(ours["days"]) == 14
            ids = [d.user_id for d in av.online_doctors(session)]
            start = datetime.combine(NOW.date(), time())
            floor = timed(lambda: py_busy(session, ids, start, start + timedelta(days=14), None), 7)
            module = timed(lambda: av.list_slots(session, **kw), 7)
            plain = timed(lambda: py_list_slots(session, **kw), 7)
            case = f"list_slots 14 days x {DOCTORS} doctors, {BUSY} busy (PostgreSQL)"
            report(case, module, plain)
            report(case + " vs busy query", module, floor, baseline="sql")
        engine.dispose()


# ---------------------------------------------------------------- photos

PHOTO_CHILD = r"""
import base64, io, resource, sys
from PIL import Image
raw = open(sys.argv[2], "rb").read()
url = "data:image/jpeg;base64," + base64.b64encode(raw).decode()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if sys.argv[1] == "module":
    from app.online_booking.portraitbox import normalize_photo
else:
    sys.path.insert(0, sys.argv[3]); from bench_availability import py_normalize_photo as normalize_photo
normalize_photo(url)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def py_normalize_photo(data_url):
    import binascii
    import re

    from PIL import Image, ImageOps

    match = re.match(r"^data:image/(png|jpeg|jpg|webp);base64,([A-Za-z0-9+/=\s]+)$", str(data_url or "").strip())
    body = re.sub(r"\s+", "", match.group(2))
    raw = binascii.a2b_base64(body, strict_mode=True)
    probe = Image.open(io.BytesIO(raw))
    assert probe.format in ("PNG", "JPEG", "WEBP") and probe.width * probe.height <= 40000000
    probe.verify()
    img = Image.open(io.BytesIO(raw))
    img.load()
    img = ImageOps.exif_transpose(img)
    if img.mode in ("RGBA", "LA", "P"):
        rgba = img.convert("RGBA")
        white = Image.new("RGB", rgba.size, (255, 255, 255))
        white.paste(rgba, mask=rgba.getchannel("A"))
        img = white
    else:
        img = img.convert("RGB")
    edge = min(img.size)
    if img.width != img.height:
        left, top = (img.width - edge) // 2, (img.height - edge) // 2
        img = img.crop((left, top, left + edge, top + edge))
    for target in (320, 256, 200):
        frame = img.resize((target, target), Image.LANCZOS) if edge > target else img
        for quality in (86, 78, 70, 60):
            out = io.BytesIO()
            frame.save(out, format="WEBP", quality=quality, method=6)
            if out.tell() <= 40960:
                return "data:image/webp;base64," + base64.b64encode(out.getvalue()).decode()
    raise ValueError("no fit")


def bench_photo(tmp):
    from PIL import Image

    from app.online_booking.portraitbox import normalize_photo

    img = Image.linear_gradient("L").resize((4000, 3000)).convert("RGB")
    img.paste(Image.effect_noise((1000, 1000), 40).convert("RGB"), (1500, 1000))
    path = os.path.join(tmp, "photo.jpg")
    img.save(path, "JPEG", quality=90)
    url = "data:image/jpeg;base64," + base64.b64encode(open(path, "rb").read()).decode()
    module = timed(lambda: normalize_photo(url), 3)
    plain = timed(lambda: py_normalize_photo(url), 3)
    here = os.path.dirname(os.path.abspath(__file__))

    def rss(kind):
        out = subprocess.run([sys.executable, "-c", PHOTO_CHILD, kind, path, here], check=True,
                             capture_output=True, text=True, env=os.environ)
        return int(out.stdout.strip().splitlines()[-1])

    report("normalize_photo 4000x3000 JPEG (peak RSS of one call)", module, plain,
           memory=(rss("module"), rss("python")))


if __name__ == "__main__":
    import tempfile

    bench_listing()
    with tempfile.TemporaryDirectory() as tmp:
        bench_photo(tmp)
