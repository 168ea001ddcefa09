"""A create that reached the relay long after the page sent it (a slow line's
connect: the request left the browser late) and whose answer was then lost
can still commit within the relay's waits counted from its arrival. The page
says "not booked" only once those waits have passed since the answer was
lost, not since the sending, and a create still on its way in one tab keeps
another tab waiting for it: headless Chromium on the worker on workerd, the
relay, the host's connector and the clinic database."""

from __future__ import annotations

import threading

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait

import app.online_booking.slotdesk as sd
from app.online_booking.connector import BookingConnector

from .booking_runtime import WAIT_BOUND_S
from .test_booking_page_browser import browser  # noqa: F401  (the Chromium fixture)
from .test_booking_page_lost_answers import (CHECKING, LONG_RELAY_WAIT_MS, NOT_BOOKED, PAST_THE_SETTLE_MS, PENDING,
                                             _bookings, _fill_and_send, _open_form_on_a_later_day, _page_clock)

# A browser test on a starved machine waits minutes for Chromium and the page; a cap for a hang, not a time limit.
pytestmark = pytest.mark.timeout(900)

# The page's create is held in the browser (a slow line's connect: the request has not left) until the
# test calls testLetCreateGo(); it then leaves and its answer is lost at once. A pause of the page longer
# than LONG_PAUSE_MS (its wait for the settle time to pass) is kept in testLongPauses rather than waited
# out; testRunLongPauses() ends them.
LONG_PAUSE_MS = 60000
LATE_CREATE = """
window.testCreateAsked = false;
window.testLongPauses = [];
const real = window.fetch;
window.fetch = function (url, init) {
  if (!(init && typeof init.body === "string" && init.body.indexOf('"booking.create"') >= 0))
    return real.apply(this, arguments);
  return new Promise(function (_, reject) {
    window.testLetCreateGo = function () { real(url, init).catch(function () {}); reject(new TypeError("line lost")); };
    window.testCreateAsked = true;
  });
};
const timer = window.setTimeout;
window.setTimeout = function (run, ms) {
  if (ms > %d) { window.testLongPauses.push(run); return 0; }
  return timer.apply(this, arguments);
};
window.testRunLongPauses = function () {
  const due = window.testLongPauses;
  window.testLongPauses = [];
  due.forEach(function (run) { run(); });
};
""" % LONG_PAUSE_MS


class CommitAfterTheLookUp:
    """handle_command as the connector calls it: a create commits only once the page's first status
    look-up of its key was answered (within the relay's wait of its arrival)."""

    def __init__(self, monkeypatch):
        self.real = sd.handle_command
        self.looked_up = threading.Event()
        self.created = threading.Event()
        monkeypatch.setattr(sd, "handle_command", self)

    def __call__(self, session, command, *args, **kwargs):
        kind = command.get("type") if isinstance(command, dict) else None
        if kind == "booking.create":
            assert self.looked_up.wait(WAIT_BOUND_S), "the page never looked the create up"
            reply = self.real(session, command, *args, **kwargs)
            self.created.set()
            return reply
        reply = self.real(session, command, *args, **kwargs)
        if kind == "booking.status":
            self.looked_up.set()
        return reply


def test_a_create_that_arrived_late_is_not_said_not_booked_while_it_can_commit(browser, start_worker,  # noqa: F811
                                                                               clinic_server, desk, monkeypatch,
                                                                               tmp_path):
    held = CommitAfterTheLookUp(monkeypatch)
    # the relay's wait far beyond a busy machine's: the create's arrival and commit are never late here
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=LONG_RELAY_WAIT_MS, BODY_WAIT_MS=1000)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    _page_clock(browser)
    try:
        _open_form_on_a_later_day(browser, wait, url, connector)
        browser.execute_script(LATE_CREATE)
        _fill_and_send(browser)
        wait.until(lambda d: d.execute_script("return window.testCreateAsked"))
        # by the page's clock the create leaves (and its answer is lost) far past the settle time since its
        # sending, in one step, so that no renewal of the sending's time falls between
        browser.execute_script("window.testClockAhead = arguments[0]; window.testLetCreateGo();",
                               PAST_THE_SETTLE_MS)
        assert held.created.wait(WAIT_BOUND_S)
        # the clinic did not know the key when the page asked: the page waits to ask again
        wait.until(lambda d: d.execute_script("return window.testLongPauses.length")
                   or d.find_element(By.ID, "message").text == NOT_BOOKED)
        assert browser.find_element(By.ID, "message").text == CHECKING
        assert browser.execute_script("return localStorage.length") == 1
        browser.execute_script("window.testRunLongPauses()")
        (booking,) = _bookings(desk)
        wait.until(seen.text_to_be_present_in_element((By.ID, "result-code"), booking.booking_code))
        assert browser.find_element(By.ID, "message").text != NOT_BOOKED
        assert browser.execute_script("return localStorage.length") == 0
        browser.save_screenshot(str(tmp_path / "late-arrival-booked.png"))
    finally:
        held.looked_up.set()
        connector.stop()


# The page's create is held in the browser until the test calls testLetCreateGo(); it then leaves and is
# answered as usual.
SLOW_CREATE = """
window.testCreateAsked = false;
const real = window.fetch;
window.fetch = function (url, init) {
  if (!(init && typeof init.body === "string" && init.body.indexOf('"booking.create"') >= 0))
    return real.apply(this, arguments);
  return new Promise(function (resolve) {
    window.testLetCreateGo = resolve;
    window.testCreateAsked = true;
  }).then(function () { return real(url, init); });
};
"""
# A pause of the page longer than LONG_PAUSE_MS is kept in testLongPauses; testRunLongPauses() ends them.
LONG_PAUSES = LATE_CREATE[LATE_CREATE.index("window.testLongPauses = [];"):LATE_CREATE.index("window.fetch =")] \
    + LATE_CREATE[LATE_CREATE.index("const timer"):]


def _kept_sending_time(browser):
    """The sending time the tabs' list keeps for the one create in it (the page's clock, ms)."""
    return browser.execute_script("var kept = JSON.parse(localStorage.getItem(arguments[0]) || '[]');"
                                  " return kept.length === 1 ? kept[0].sent_at : 0;", PENDING)


def test_a_second_tab_waits_for_a_create_still_on_its_way_in_the_first(browser, start_worker,  # noqa: F811
                                                                        clinic_server, desk, tmp_path):
    """The first tab's create is still on its way past the page's settle time from its sending (a slow
    line); the second tab, sent meanwhile, waits for it rather than saying it was not made, and shows that
    booking: one appointment, not two."""
    # the relay's wait far beyond a busy machine's: the first tab's create, once let go, is never late here
    url = start_worker(turnstile_disabled=True, RELAY_TIMEOUT_MS=LONG_RELAY_WAIT_MS, BODY_WAIT_MS=1000)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        _page_clock(browser)
        _open_form_on_a_later_day(browser, wait, url, connector)
        first = browser.current_window_handle
        # the second tab is open on another time than the first tab's, so that a second booking would be made
        browser.switch_to.new_window("tab")
        second = browser.current_window_handle
        _page_clock(browser)
        browser.get(url + "/")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#slots button[data-start]"))
        browser.find_elements(By.CSS_SELECTOR, "#slots button[data-start]")[-1].click()
        wait.until(seen.visibility_of_element_located((By.ID, "booking-form")))
        browser.execute_script(LONG_PAUSES)
        browser.switch_to.window(first)
        browser.execute_script(SLOW_CREATE)
        _fill_and_send(browser)
        wait.until(lambda d: d.execute_script("return window.testCreateAsked"))
        sent = _kept_sending_time(browser)
        # the page's clock far past the settle time since the sending, in both tabs; the first tab's create
        # still on its way renews its sending time
        browser.execute_script("window.testClockAhead = arguments[0]", PAST_THE_SETTLE_MS)
        wait.until(lambda d: _kept_sending_time(d) > sent + PAST_THE_SETTLE_MS)
        browser.switch_to.window(second)
        browser.execute_script("window.testClockAhead = arguments[0]", PAST_THE_SETTLE_MS)
        _fill_and_send(browser)
        # the clinic does not know the first tab's create yet: the second tab waits to ask again
        wait.until(lambda d: d.execute_script("return window.testLongPauses.length")
                   or d.find_element(By.ID, "message").text == NOT_BOOKED or _bookings(desk))
        assert browser.find_element(By.ID, "message").text == CHECKING
        assert _bookings(desk) == []
        browser.switch_to.window(first)
        browser.execute_script("window.testLetCreateGo()")
        wait.until(lambda d: _bookings(desk))
        (booking,) = _bookings(desk)
        wait.until(seen.text_to_be_present_in_element((By.ID, "result-code"), booking.booking_code))
        browser.switch_to.window(second)
        browser.execute_script("window.testRunLongPauses()")
        wait.until(seen.text_to_be_present_in_element((By.ID, "result-code"), booking.booking_code))
        assert len(_bookings(desk)) == 1
        browser.save_screenshot(str(tmp_path / "second-tab-waited.png"))
        browser.close()
        browser.switch_to.window(first)
        wait.until(seen.text_to_be_present_in_element((By.ID, "result-code"), booking.booking_code))
    finally:
        connector.stop()
