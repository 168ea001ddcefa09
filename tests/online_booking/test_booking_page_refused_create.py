"""Before the page shows a create's refusal it asks "booking.status" with the
create's operation key: a refusal answered to a resend while its first send
booked shows the booking (with its manage link); a refusal of a create never
made is shown as it was given. Headless Chromium on the worker on workerd,
the relay, the host's connector and the clinic database."""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait

import app.online_booking.slotdesk as sd
from app.online_booking.connector import BookingConnector

from .booking_runtime import WAIT_BOUND_S
from .test_booking_page_browser import browser  # noqa: F401  (the Chromium fixture)
from .test_booking_page_lost_answers import _bookings, _fill_and_send, _open_form_on_a_later_day

pytestmark = pytest.mark.timeout(900)

LIMIT = {"ok": False, "code": "rejected", "message": "مش هينفع نكمل الحجز أونلاين، اتصل بالعيادة."}


class RefusedCreates:
    """handle_command as the connector calls it, each create answered with LIMIT: made first when `book`."""

    def __init__(self, monkeypatch, book):
        self.real, self.book, self.creates = sd.handle_command, book, 0
        monkeypatch.setattr(sd, "handle_command", self)

    def __call__(self, session, command, *args, **kwargs):
        if not (isinstance(command, dict) and command.get("type") == "booking.create"):
            return self.real(session, command, *args, **kwargs)
        self.creates += 1
        if self.book:
            assert self.real(session, command, *args, **kwargs)["ok"]
        return dict(LIMIT)


@pytest.mark.parametrize("book", [True, False], ids=["booked-by-its-first-send", "never-made"])
def test_a_refused_create_is_looked_up_before_its_refusal_is_shown(browser, start_worker, clinic_server,  # noqa: F811
                                                                    desk, monkeypatch, tmp_path, book):
    refusing = RefusedCreates(monkeypatch, book)
    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        _open_form_on_a_later_day(browser, wait, url, connector)
        _fill_and_send(browser)
        if book:
            wait.until(seen.visibility_of_element_located((By.ID, "result")))
            browser.save_screenshot(str(tmp_path / "refused-but-booked.png"))
            (booking,) = _bookings(desk)
            assert browser.find_element(By.ID, "result-code").text == booking.booking_code
            assert "/m#" in browser.find_element(By.ID, "manage-link").get_attribute("href")
        else:
            wait.until(seen.text_to_be_present_in_element((By.ID, "message"), LIMIT["message"]))
            browser.save_screenshot(str(tmp_path / "refused.png"))
            assert _bookings(desk) == [] and not browser.find_element(By.ID, "result").is_displayed()
            # the refusal is where the patient looks: the form was sent from far below the message
            assert browser.execute_script(
                "var r = document.getElementById('message').getBoundingClientRect();"
                "return r.top >= 0 && r.bottom <= window.innerHeight;")
        assert refusing.creates == 1 and browser.execute_script("return localStorage.length") == 0
    finally:
        connector.stop()
