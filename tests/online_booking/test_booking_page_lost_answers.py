"""The page tells a patient the truth after "no answer", and keeps keyboard
users and stale tabs right: headless Chromium on the worker on workerd, the
relay, the host's connector and the clinic database.

- A create whose answer was lost is looked up with "booking.status" under its
  operation key: a booking made after all is shown as booked (with its manage
  link); one never made is said to be not booked, and the retry books once.
  The tests lose an answer by handing the line over to a new connector of the
  same server while the old line holds the reply (the relay answers what
  waited on the old line as offline, and the new line serves the look-ups),
  not by outwaiting the relay: on a busy machine a short relay wait can run
  out before the connector even starts the command. The relay's wait is long,
  and so is the page's settle time, which counts it: a test that needs the
  settle passed moves the page's own clock past it (`_page_clock`) while the
  look-up that decides is held at the clinic.
- After a time is chosen (by keyboard) the focus is on the form's first field.
- A manage tab whose booking another tab cancelled reloads its status after
  the refused change.
- "Not booked" waits for the body's and the relay's waits; a tab already open
  learns another tab's unknown create before it books; a lost cancel or
  reschedule answer is looked up until the page knows the outcome."""

from __future__ import annotations

import threading

import pytest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait
from sqlmodel import select

import app.online_booking.slotdesk as sd
from app.models import Appointment
from app.online_booking.connector import BookingConnector
from app.online_booking.models import OnlineBooking

from .booking_runtime import WAIT_BOUND_S
from .test_booking_page_browser import browser  # noqa: F401  (the Chromium fixture)

# A browser test on a starved machine waits minutes for Chromium and the page; a cap for a hang, not a time limit.
pytestmark = pytest.mark.timeout(900)

CHECKING = "جاري التأكد من حجزك…"
NOT_BOOKED = "الحجز ماتمّش. تقدر تحاول تاني."
CANCELLED = "تم إلغاء الموعد بنجاح."
MOVED = "تم تغيير موعدك."
RETRYING = "النظام مشغول، بنحاول تاني…"
CONTACT = "للتعديل أو الإلغاء الآن تواصل مع العيادة."
PENDING = "qv-pending-create:main"


# The relay's wait, and so the connector's time to start a command and commit it: far beyond a busy
# machine's; a test that loses an answer hands the line over rather than outwaiting it.
LONG_RELAY_WAIT_MS = WAIT_BOUND_S * 1000


def _hand_the_line_over(clinic_server, url, connectors):
    """A new connector of the same server takes the line: what waits on the old one is answered offline
    to the page (its answer lost), and the new one serves what the page asks next. Returns it."""
    connector = BookingConnector(clinic_server, base_url=url).start()
    connectors.append(connector)
    assert connector.welcomed.wait(WAIT_BOUND_S)
    return connector


# The pages a browser opens from now read Date.now with an offset the test may set (testClockAhead, ms):
# the page counts its settle time on Date.now alone.
PAGE_CLOCK = ("(function () { var now = Date.now; window.testClockAhead = 0;"
              " Date.now = function () { return now.call(Date) + window.testClockAhead; }; })();")
# Far past any settle time the page counts (the worker's waits, minutes at most).
PAST_THE_SETTLE_MS = 3600 * 1000


def _page_clock(browser):
    """The pages `browser` opens next have a clock the test moves with `testClockAhead`."""
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PAGE_CLOCK})


class HeldLookUps:
    """handle_command as the connector calls it, with each "booking.status" held until the test lets it
    through: `arrived(n)` waits for the n-th to come, `let_through(n)` lets the first n go, `open()` all."""

    def __init__(self, monkeypatch):
        self.real = sd.handle_command
        self.came = 0
        self.allowed = 0
        self.turns = threading.Condition()
        monkeypatch.setattr(sd, "handle_command", self)

    def arrived(self, n):
        with self.turns:
            return self.turns.wait_for(lambda: self.came >= n, WAIT_BOUND_S)

    def let_through(self, n):
        with self.turns:
            self.allowed = max(self.allowed, n)
            self.turns.notify_all()

    def open(self):
        self.let_through(float("inf"))

    def __call__(self, session, command, *args, **kwargs):
        if isinstance(command, dict) and command.get("type") == "booking.status":
            with self.turns:
                self.came += 1
                mine = self.came
                self.turns.notify_all()
                self.turns.wait_for(lambda: self.allowed >= mine)
        return self.real(session, command, *args, **kwargs)


class HeldCreates:
    """handle_command as the connector calls it, with each create held on `release`
    (after it ran when `book_first`, else before it is dropped)."""

    def __init__(self, monkeypatch, book_first):
        self.real = sd.handle_command
        self.book_first = book_first
        self.release = threading.Event()
        self.held = threading.Event()
        monkeypatch.setattr(sd, "handle_command", self)

    def __call__(self, session, command, *args, **kwargs):
        if not (isinstance(command, dict) and command.get("type") == "booking.create"):
            return self.real(session, command, *args, **kwargs)
        if self.book_first:
            reply = self.real(session, command, *args, **kwargs)
            self.held.set()
            self.release.wait()  # until the test has seen the page learn the booking
            return reply
        self.held.set()
        self.release.wait(60)
        return {"ok": False, "code": "busy", "message": "النظام مشغول، حاول مرة تانية."}


def _pick_later_slot(browser, wait):
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#slots button[data-start]"))
    listed = browser.find_elements(By.CSS_SELECTOR, "#slots button[data-start]")
    first_day = listed[0].get_attribute("data-start")[:10]
    return next(b for b in listed if b.get_attribute("data-start")[:10] != first_day)


def _open_form_on_a_later_day(browser, wait, url, connector):
    assert connector.welcomed.wait(WAIT_BOUND_S)
    browser.get(url + "/")
    _pick_later_slot(browser, wait).click()
    wait.until(seen.visibility_of_element_located((By.ID, "booking-form")))


def _fill_and_send(browser):
    browser.find_element(By.ID, "full_name").send_keys("Ahmed Ali Hassan")
    browser.find_element(By.ID, "phone").send_keys("01012345678")
    browser.find_element(By.ID, "submit").click()


def _bookings(desk):
    desk.session.expire_all()
    return desk.session.exec(select(OnlineBooking)).all()


def test_a_create_booked_whose_answer_was_lost_is_shown_as_booked(browser, start_worker, clinic_server,  # noqa: F811
                                                                   desk, monkeypatch, tmp_path):
    held = HeldCreates(monkeypatch, book_first=True)
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=LONG_RELAY_WAIT_MS)
    connector = BookingConnector(clinic_server, base_url=url).start()
    connectors = [connector]
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        assert connector.welcomed.wait(WAIT_BOUND_S)
        browser.get(url + "/")
        slot = _pick_later_slot(browser, wait)
        # keyboard: the chosen time moves the focus to the name field
        slot.send_keys(Keys.ENTER)
        wait.until(seen.visibility_of_element_located((By.ID, "booking-form")))
        assert browser.switch_to.active_element.get_attribute("id") == "full_name"
        browser.switch_to.active_element.send_keys("Ahmed Ali Hassan" + Keys.TAB)
        assert browser.switch_to.active_element.get_attribute("id") == "phone"
        browser.switch_to.active_element.send_keys("01012345678")
        browser.find_element(By.ID, "submit").click()
        assert held.held.wait(WAIT_BOUND_S)  # booked at the clinic; its reply is held
        _hand_the_line_over(clinic_server, url, connectors)  # and lost
        wait.until(seen.visibility_of_element_located((By.ID, "result")))
        browser.save_screenshot(str(tmp_path / "booked-after-timeout.png"))
        (booking,) = _bookings(desk)
        assert browser.find_element(By.ID, "result-code").text == booking.booking_code
        link = browser.find_element(By.ID, "manage-link").get_attribute("href")
        assert "/m#" in link and len(link.split("#", 1)[1]) > 20
        # nothing is left pending, and the manage link opens the booking
        assert browser.execute_script("return localStorage.length") == 0
        held.release.set()
        browser.get(link)
        wait.until(seen.text_to_be_present_in_element((By.ID, "booking-code"), booking.booking_code))
    finally:
        held.release.set()
        for each in connectors:
            each.stop()
    assert (tmp_path / "booked-after-timeout.png").stat().st_size > 0


def test_a_create_never_made_is_said_not_booked_and_the_retry_books_once(browser, start_worker, clinic_server,  # noqa: F811
                                                                         desk, monkeypatch, tmp_path):
    held = HeldCreates(monkeypatch, book_first=False)
    looked_up = HeldLookUps(monkeypatch)
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=LONG_RELAY_WAIT_MS)
    connector = BookingConnector(clinic_server, base_url=url).start()
    connectors = [connector]
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    _page_clock(browser)
    try:
        _open_form_on_a_later_day(browser, wait, url, connector)
        _fill_and_send(browser)
        assert held.held.wait(WAIT_BOUND_S)  # at the clinic, not made yet; its answer held
        _hand_the_line_over(clinic_server, url, connectors)  # and lost
        assert looked_up.arrived(1)  # the page asks what became of it, and says so
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), CHECKING))
        # the unknown create is kept for a reload or a later visit
        key = browser.execute_script("return Object.keys(localStorage)[0]")
        assert key == PENDING
        # past the settle time the clinic's "unknown" means not booked
        browser.execute_script("window.testClockAhead = arguments[0]", PAST_THE_SETTLE_MS)
        looked_up.open()
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), NOT_BOOKED))
        assert _bookings(desk) == [] and browser.execute_script("return localStorage.length") == 0
        held.release.set()
        monkeypatch.setattr(sd, "handle_command", held.real)
        browser.find_element(By.ID, "submit").click()
        wait.until(seen.visibility_of_element_located((By.ID, "result")))
        browser.save_screenshot(str(tmp_path / "retried.png"))
        assert len(_bookings(desk)) == 1
    finally:
        looked_up.open()
        held.release.set()
        for each in connectors:
            each.stop()


def test_a_stale_manage_tab_reloads_after_a_refusal(browser, start_worker, clinic_server, desk, tmp_path):  # noqa: F811
    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        _open_form_on_a_later_day(browser, wait, url, connector)
        _fill_and_send(browser)
        wait.until(seen.visibility_of_element_located((By.ID, "result")))
        link = browser.find_element(By.ID, "manage-link").get_attribute("href")

        browser.get(link)
        first = browser.current_window_handle
        wait.until(seen.visibility_of_element_located((By.ID, "cancel")))
        browser.switch_to.new_window("tab")
        second = browser.current_window_handle
        browser.get(link)
        wait.until(seen.visibility_of_element_located((By.ID, "move")))

        browser.switch_to.window(first)
        browser.find_element(By.ID, "cancel").click()
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), CANCELLED))

        browser.switch_to.window(second)  # still shows the booking as pending, with both buttons
        assert browser.find_element(By.ID, "move").is_displayed()
        browser.find_element(By.ID, "move").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#slots button[data-start]"))
        _pick_later_slot(browser, wait).click()
        wait.until(seen.text_to_be_present_in_element((By.ID, "booking-status"), CANCELLED))
        assert browser.find_element(By.ID, "message").text == CONTACT
        assert not browser.find_element(By.ID, "cancel").is_displayed()
        assert not browser.find_element(By.ID, "move").is_displayed()
        browser.save_screenshot(str(tmp_path / "stale-tab.png"))
        desk.session.expire_all()
        assert desk.session.exec(select(Appointment)).one().status == "Cancelled"
    finally:
        connector.stop()


def test_each_unknown_create_is_kept_and_settled_after_the_worker_s_own_waits(browser, start_worker,  # noqa: F811
                                                                              clinic_server, desk, monkeypatch,
                                                                              tmp_path):
    """Another tab's create whose answer was lost (stored the earlier way, as one record) is asked on the
    next visit; "unknown" turns into "not booked" only past the body's and the relay's waits the worker
    names (a create whose body took long may still commit that late), not at the page's floor of 15 s:
    a create the clinic did not know when the page first asked, with its page's clock at those two waits
    after the sending, and made before the next look-up, is shown."""
    looked_up = HeldLookUps(monkeypatch)
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=LONG_RELAY_WAIT_MS, BODY_WAIT_MS=20000)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    _page_clock(browser)
    try:
        assert connector.welcomed.wait(WAIT_BOUND_S)
        browser.get(url + "/")
        other = desk.key()
        sent_at = browser.execute_script("var at = Date.now() - 16000; localStorage.setItem(arguments[0], "
                                         "JSON.stringify({op_key: arguments[1], sent_at: at})); return at;",
                                         PENDING, other)
        browser.get(url + "/")
        assert looked_up.arrived(1)
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), CHECKING))
        # the page's clock at the worker's waits after the sending: a create may still commit
        browser.execute_script("window.testClockAhead = 0; window.testClockAhead = arguments[0] - Date.now();",
                               sent_at + 20000 + LONG_RELAY_WAIT_MS)
        looked_up.let_through(1)   # "unknown_op"
        assert looked_up.arrived(2)   # the page asks again rather than saying "not booked"
        made = desk.create(op_key=other, phone="01099999999", start="2025-01-13T11:00")
        assert made["ok"], made
        looked_up.open()
        wait.until(seen.text_to_be_present_in_element((By.ID, "result-code"), made["result"]["booking_code"]))
        assert browser.find_element(By.ID, "message").text != NOT_BOOKED
        assert browser.execute_script("return localStorage.length") == 0
        browser.save_screenshot(str(tmp_path / "other-tab-booked.png"))
    finally:
        looked_up.open()
        connector.stop()


def test_an_open_tab_learns_another_tab_s_unknown_create_before_it_books(browser, start_worker, clinic_server,  # noqa: F811
                                                                         desk, tmp_path):
    """The form is open when another tab's create becomes unknown (and is in fact booked): sending checks it
    first and shows that booking; the patient gets one appointment, not two."""
    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        _open_form_on_a_later_day(browser, wait, url, connector)
        other = desk.key()
        browser.execute_script("localStorage.setItem(arguments[0], JSON.stringify([{op_key: arguments[1], "
                               "sent_at: Date.now()}]))", PENDING, other)
        made = desk.create(op_key=other, start="2025-01-13T11:00")
        assert made["ok"], made
        _fill_and_send(browser)
        wait.until(seen.text_to_be_present_in_element((By.ID, "result-code"), made["result"]["booking_code"]))
        assert len(_bookings(desk)) == 1
        assert browser.execute_script("return localStorage.length") == 0
        browser.save_screenshot(str(tmp_path / "two-tabs.png"))
    finally:
        connector.stop()


class HeldChanges:
    """handle_command as the connector calls it: a cancel or reschedule is made, then its answer held
    (`changed`) until `release`; so is the first view after it (`view_held`), whose answer is lost as
    well."""

    def __init__(self, monkeypatch):
        self.real = sd.handle_command
        self.release = threading.Event()
        self.changed = threading.Event()
        self.view_held = threading.Event()
        self.views_lost = 0
        monkeypatch.setattr(sd, "handle_command", self)

    def __call__(self, session, command, *args, **kwargs):
        kind = command.get("type") if isinstance(command, dict) else None
        reply = self.real(session, command, *args, **kwargs)
        if kind in ("booking.cancel", "booking.reschedule") and reply.get("ok"):
            self.changed.set()
            self.release.wait()
        elif kind == "booking.view" and self.changed.is_set() and self.views_lost < 1:
            self.views_lost += 1
            self.view_held.set()
            self.release.wait()
        return reply


@pytest.mark.parametrize("change", ["cancel", "move"])
def test_a_lost_change_answer_is_looked_up_until_the_page_knows(browser, start_worker, clinic_server, desk,  # noqa: F811
                                                                monkeypatch, tmp_path, change):
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=LONG_RELAY_WAIT_MS)
    connector = BookingConnector(clinic_server, base_url=url).start()
    connectors = [connector]
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    held = None
    try:
        _open_form_on_a_later_day(browser, wait, url, connector)
        _fill_and_send(browser)
        wait.until(seen.visibility_of_element_located((By.ID, "result")))
        browser.get(browser.find_element(By.ID, "manage-link").get_attribute("href"))
        wait.until(seen.visibility_of_element_located((By.ID, change)))
        held = HeldChanges(monkeypatch)
        browser.find_element(By.ID, change).click()
        if change == "move":
            _pick_later_slot(browser, wait)
            slot = browser.find_elements(By.CSS_SELECTOR, "#slots button[data-start]")[-1]
            chosen = slot.get_attribute("data-start")
            slot.click()
        assert held.changed.wait(WAIT_BOUND_S)  # made at the clinic; its answer held
        _hand_the_line_over(clinic_server, url, connectors)  # and lost
        assert held.view_held.wait(WAIT_BOUND_S)  # the page looks it up; that answer is lost too
        _hand_the_line_over(clinic_server, url, connectors)
        done = CANCELLED if change == "cancel" else MOVED
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), done))
        assert held.views_lost == 1
        desk.session.expire_all()
        appointment = desk.session.exec(select(Appointment)).one()
        if change == "cancel":
            assert browser.find_element(By.ID, "booking-status").text == CANCELLED
            assert appointment.status == "Cancelled"
        else:
            assert appointment.start_at.isoformat().startswith(chosen)
            assert chosen[11:16] in browser.find_element(By.ID, "booking-when").text
        browser.save_screenshot(str(tmp_path / f"lost-{change}.png"))
    finally:
        if held is not None:
            held.release.set()
        for each in connectors:
            each.stop()


def test_a_busy_listing_and_look_up_are_asked_again_and_the_page_says_so(browser, start_worker,  # noqa: F811
                                                                          clinic_server, desk, monkeypatch, tmp_path):
    real = sd.handle_command
    # the relay asks up to three first listings itself (two doctors and "any"): the page meets two at least
    busy = {"booking.slots": 5, "booking.view": 2}
    asked = []

    def crowded(session, command, *args, **kwargs):
        kind = command.get("type") if isinstance(command, dict) else None
        asked.append(kind)
        if busy.get(kind, 0) > 0:
            busy[kind] -= 1
            return {"ok": False, "code": "busy", "message": "النظام مشغول، حاول مرة تانية."}
        return real(session, command, *args, **kwargs)

    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        assert connector.welcomed.wait(WAIT_BOUND_S)
        monkeypatch.setattr(sd, "handle_command", crowded)
        browser.get(url + "/")
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), RETRYING))
        _pick_later_slot(browser, wait).click()
        assert asked.count("booking.slots") >= 6
        wait.until(seen.visibility_of_element_located((By.ID, "booking-form")))
        _fill_and_send(browser)
        wait.until(seen.visibility_of_element_located((By.ID, "result")))
        browser.get(browser.find_element(By.ID, "manage-link").get_attribute("href"))
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), RETRYING))
        wait.until(seen.visibility_of_element_located((By.ID, "cancel")))
        assert asked.count("booking.view") == 3
        browser.save_screenshot(str(tmp_path / "busy-retried.png"))
    finally:
        connector.stop()
