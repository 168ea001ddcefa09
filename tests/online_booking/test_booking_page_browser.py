"""A patient books and cancels on the real page: headless Chromium on the
worker on workerd, the relay, the host's connector and the clinic database."""

import os
import shutil

import pytest
from selenium import webdriver
from selenium.common.exceptions import SessionNotCreatedException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as seen
from selenium.webdriver.support.ui import WebDriverWait
from sqlmodel import select

from app.models import Appointment
from app.online_booking.connector import BookingConnector
from app.online_booking.models import OnlineBooking

from .booking_runtime import WAIT_BOUND_S

# A browser test on a starved machine waits minutes for Chromium and the page; a cap for a hang, not a time limit.
pytestmark = pytest.mark.timeout(900)


def _chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=900,1200", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=options)


@pytest.fixture
def browser(tmp_path):
    # a starved machine may not bring Chromium's DevTools up within the driver's wait: a second start, on a
    # fresh profile, before the test gives up (the page's own behaviour is judged only once it runs)
    try:
        driver = _chromium(tmp_path / "chromium-profile")
    except SessionNotCreatedException:
        driver = _chromium(tmp_path / "chromium-profile-again")
    driver.set_page_load_timeout(60)
    yield driver
    driver.quit()


def test_patient_books_and_cancels_in_the_browser(browser, start_worker, clinic_server, desk, tmp_path):
    from app.online_booking.rules import _write_settings

    # a clinic name with markup in it is shown as text
    _write_settings(desk.session, {"online_booking.page_clinic_name": "<b>عيادة</b> النور"})
    desk.session.commit()
    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        assert connector.welcomed.wait(WAIT_BOUND_S)
        browser.get(url + "/")
        assert browser.find_element(By.TAG_NAME, "html").get_attribute("dir") == "rtl"
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#slots button[data-start]"))
        assert browser.find_element(By.ID, "clinic-name").text == "<b>عيادة</b> النور"
        names = [o.text for o in browser.find_elements(By.CSS_SELECTOR, "#doctor option")]
        assert names == ["أي دكتور متاح", "Doctor 10", "Doctor 20"]
        # a slot of a later day than the first listed: today's first slot may lie inside the cancel window
        listed = browser.find_elements(By.CSS_SELECTOR, "#slots button[data-start]")
        first_day = listed[0].get_attribute("data-start")[:10]
        chosen = next(b for b in listed if b.get_attribute("data-start")[:10] != first_day)
        start = chosen.get_attribute("data-start")
        chosen.click()
        wait.until(seen.visibility_of_element_located((By.ID, "booking-form")))
        browser.find_element(By.ID, "full_name").send_keys("Ahmed Ali")
        browser.find_element(By.ID, "phone").send_keys("01012345678")
        browser.find_element(By.ID, "submit").click()
        # the refusal names the field and is shown in words
        wait.until(lambda d: d.find_element(By.ID, "full_name").get_attribute("aria-invalid") == "true")
        assert browser.find_element(By.ID, "message").text == "برجاء مراجعة البيانات المطلوبة."
        browser.find_element(By.ID, "full_name").send_keys(" Hassan")
        browser.find_element(By.ID, "submit").click()
        wait.until(seen.visibility_of_element_located((By.ID, "result")))
        browser.save_screenshot(str(tmp_path / "booked.png"))
        link = browser.find_element(By.ID, "manage-link").get_attribute("href")
        assert link.startswith(url + "/b/main/m#")

        desk.session.expire_all()
        appointment = desk.session.exec(select(Appointment)).one()
        booking = desk.session.exec(select(OnlineBooking)).one()
        assert appointment.start_at.strftime("%Y-%m-%dT%H:%M") == start and appointment.status == "Scheduled"
        assert browser.find_element(By.ID, "result-code").text == booking.booking_code

        browser.get(link)
        cancel = wait.until(seen.visibility_of_element_located((By.ID, "cancel")))
        assert browser.find_element(By.ID, "booking-code").text == booking.booking_code
        cancel.click()
        wait.until(seen.text_to_be_present_in_element((By.ID, "message"), "تم إلغاء الموعد بنجاح."))
        browser.save_screenshot(str(tmp_path / "cancelled.png"))
        desk.session.expire_all()
        assert desk.session.get(Appointment, appointment.id).status == "Cancelled"
        assert not browser.find_element(By.ID, "cancel").is_displayed()
    finally:
        connector.stop()
    assert (tmp_path / "booked.png").stat().st_size > 0 and (tmp_path / "cancelled.png").stat().st_size > 0


def test_hidden_controls_and_a_broken_manage_link(browser, start_worker, clinic_server, desk, tmp_path):
    """A clinic without visit reasons shows no reason control (the stylesheet's own display rules do not
    undo `hidden`); a manage link whose escapes do not decode says the link is invalid."""
    url = start_worker(turnstile_disabled=True)
    connector = BookingConnector(clinic_server, base_url=url).start()
    wait = WebDriverWait(browser, WAIT_BOUND_S)
    try:
        assert connector.welcomed.wait(WAIT_BOUND_S)
        browser.get(url + "/")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#slots button[data-start]"))
        browser.find_element(By.CSS_SELECTOR, "#slots button[data-start]").click()
        wait.until(seen.visibility_of_element_located((By.ID, "booking-form")))
        label = browser.find_element(By.ID, "reason-label")
        assert label.get_attribute("hidden") is not None and not label.is_displayed()
        assert browser.execute_script("return getComputedStyle(arguments[0]).display", label) == "none"

        for broken in ["%", "%E0%A4%A", "abc%zz"]:
            browser.get(url + "/b/main/m#" + broken)
            wait.until(seen.text_to_be_present_in_element((By.ID, "message"), "الرابط غير صالح أو انتهت صلاحيته."))
            assert not browser.find_element(By.ID, "appointment").is_displayed()
            assert not browser.find_element(By.ID, "cancel").is_displayed()
        browser.save_screenshot(str(tmp_path / "broken-link.png"))
    finally:
        connector.stop()
    assert (tmp_path / "broken-link.png").stat().st_size > 0
