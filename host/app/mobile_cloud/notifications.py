"""Push notifications of booking events to the doctor's phone. This stand-in
records each call (event, appointment id) in `sent`."""

from __future__ import annotations

sent: list[tuple[str, int]] = []


def appointment_booked(appointment_id: int) -> None:
    sent.append(("appointment_booked", int(appointment_id)))


def appointment_cancelled_by_patient(appointment_id: int) -> None:
    sent.append(("appointment_cancelled_by_patient", int(appointment_id)))
