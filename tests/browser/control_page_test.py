#!/usr/bin/python3
"""The control page in a real headless browser (Debian's chromium and chromedriver, driven by
python3-selenium): velmo-router runs as a process on an emulated machine of its own (the built
driver installed by the install script, a player playing a sine, speakers that record) with
--http, and the page, loaded from the address and token the router printed, shows the statuses
the router prints, the route's latency and meters that move while the player plays; a fader moved
with the keyboard saves its gain in the file and lowers the speakers' level by as many dB; a change
that validation refuses shows its message and leaves the file as it was; an IO period set in the
page is saved and the device runs at it, its latency with it. A screenshot of the page goes to the
output folder.

    control_page_test.py --router PATH --driver-folder FOLDER --install-script PATH --output FOLDER

Exit status 0 when everything holds, 77 (skipped) when no browser or driver for it can be found,
1 otherwise. Every wait is bounded."""

import argparse
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

try:
    from selenium.common.exceptions import StaleElementReferenceException
except ImportError:  # no selenium: the test skips before it drives a page
    class StaleElementReferenceException(Exception):
        pass

SKIPPED = 77
WAIT = 30  # seconds, the longest any one step may take

DESK_MIX = "7A564C4D-4F00-4000-8000-000000000001"
PLAYER = "11111111-2222-4333-8444-555555555555"
SPEAKERS = "33333333-2222-4333-8444-555555555555"
AMPLITUDE = 0.5  # the player's sine: -6.0 dBFS

CONFIGURATION = {
    "version": 1,
    "devices": [{
        "id": DESK_MIX, "name": "Desk Mix", "uid": "com.zentari.audio.device.default", "channels": 2,
        "enabled": True,
        "sources": [{"id": PLAYER, "enabled": True, "gain": 1.0, "muted": False, "muteOriginal": False,
                     "kind": {"application": {"bundleID": "com.example.player", "name": "Player"}},
                     "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}],
        "monitors": [{"id": SPEAKERS, "deviceUID": "spk", "deviceName": "Desk Speakers", "enabled": True,
                      "muted": False, "gain": 1.0,
                      "routes": [{"source": 0, "destination": 0}, {"source": 1, "destination": 1}]}],
    }],
}

MACHINE = {
    "devices": [
        {"uid": "spk", "name": "Desk Speakers", "modelUID": "model.spk", "transportType": "bltn",
         "inputStreams": [], "outputStreams": [2], "sampleRate": 48000,
         "record": {"seconds": 2, "file": "/Recordings/spk.wav"}},
        {"uid": "hp", "name": "Headphones", "modelUID": "model.hp", "transportType": "bltn",
         "inputStreams": [], "outputStreams": [2], "sampleRate": 48000},
    ],
    "defaultOutputDevice": "spk",
    # The player plays to the headphones, so the speakers play only what the routing sends them.
    "processes": [{"pid": 5000401, "bundleID": "com.example.player", "parentPID": 1, "playing": True,
                   "recording": False, "signal": {"kind": "sine", "frequency": 440, "amplitude": AMPLITUDE},
                   "outputDevice": "hp"}],
    "applications": [{"pid": 5000401, "bundleID": "com.example.player"}],
    "microphone": "authorized",
}


def find_browser():
    """The chromium binary and its driver, or None."""
    browser = next(filter(None, (shutil.which(name) for name in ("chromium", "chromium-browser"))), None)
    driver = shutil.which("chromedriver")
    return (browser, driver) if browser and driver else None


def wait_for(what, condition, timeout=WAIT, interval=0.05):
    """Polls `condition` until it gives something true, for at most `timeout` seconds; an element
    the page redrew while the condition read it counts as not yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except StaleElementReferenceException:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def retry_stale(action, attempts=20):
    """Runs `action` again when the page redrew the element it used under it."""
    for attempt in range(attempts):
        try:
            return action()
        except StaleElementReferenceException:
            if attempt == attempts - 1:
                raise
            time.sleep(0.05)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def saved_gain(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)["devices"][0]["sources"][0]["gain"]


def saved_period(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)["devices"][0].get("bufferFrameSize")


def tail_peak_db(path, frames):
    """The peak of the last `frames` frames of a float or 16-bit WAV file, in dBFS."""
    with open(path, "rb") as file:
        data = file.read()
    # WAV chunks: find "fmt " and "data".
    position, fmt, samples = 12, None, None
    while position + 8 <= len(data):
        chunk, size = data[position:position + 4], struct.unpack("<I", data[position + 4:position + 8])[0]
        body = data[position + 8:position + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif chunk == b"data":
            samples = body
        position += 8 + size + (size & 1)
    check(fmt is not None and samples is not None, path + " is not a WAV file")
    encoding, channels, _, _, _, bits = fmt
    if encoding == 3 and bits == 32:
        values = struct.unpack("<%df" % (len(samples) // 4), samples)
    elif bits == 16:
        values = [v / 32768.0 for v in struct.unpack("<%dh" % (len(samples) // 2), samples)]
    else:
        raise AssertionError("unexpected WAV format %r" % (fmt,))
    tail = values[-frames * channels:]
    peak = max(abs(v) for v in tail)
    return 20 * math.log10(peak) if peak > 0 else -math.inf


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--router", required=True)
    parser.add_argument("--driver-folder", required=True)
    parser.add_argument("--install-script", required=True)
    parser.add_argument("--output", required=True)
    arguments = parser.parse_args()

    found = find_browser()
    if not found:
        print("skipped: no chromium and chromedriver on this machine (scripts/setup installs them)")
        return SKIPPED
    browser_path, driver_path = found
    # The browser is there: from here on, anything missing is a failure.
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    os.makedirs(arguments.output, exist_ok=True)
    screenshot = os.path.join(arguments.output, "control-page.png")
    work = tempfile.mkdtemp(prefix="velmo-browser-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    environment = dict(os.environ, EMULATED_MACHINE_ROOT=root)
    subprocess.run(["/bin/sh", arguments.install_script, "velmo", arguments.driver_folder], env=environment,
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(root, "EmulatedMachine.json"), "w", encoding="utf-8") as file:
        json.dump(MACHINE, file)
    config = os.path.join(root, "configuration.json")
    with open(config, "w", encoding="utf-8") as file:
        json.dump(CONFIGURATION, file, indent=2)

    router = subprocess.Popen([arguments.router, "--config", config, "--http", "0", "--for", "120"], env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    browser = None
    try:
        url = None
        deadline = time.monotonic() + WAIT
        while url is None and time.monotonic() < deadline:
            line = router.stdout.readline()
            if not line:
                break
            if line.startswith("control page: "):
                url = line[len("control page: "):].strip()
        if url is None:
            router.kill()
            raise AssertionError("the router printed no control page address: " + router.communicate()[1])
        check("/?token=" in url and url.startswith("http://127.0.0.1:"), "unexpected address " + url)

        options = webdriver.ChromeOptions()
        options.binary_location = browser_path
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1280,1000", "--user-data-dir=" + os.path.join(work, "profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # chromium refuses to run as root with its sandbox
        browser = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
        browser.set_page_load_timeout(WAIT)
        browser.set_script_timeout(WAIT)

        # Without the token the page is refused; with it, it shows what the router prints.
        browser.get(url.split("?")[0])
        check("The token is missing or wrong." in browser.page_source, "the page answered without its token")
        browser.get(url)

        def find(role):
            return browser.find_element(By.CSS_SELECTOR, '[data-role="%s"]' % role)

        def text(selector):
            elements = browser.find_elements(By.CSS_SELECTOR, selector)
            return elements[0].text if elements else None

        wait_for("the device Running", lambda: text('[data-role="device-status"]') == "Running")
        wait_for("the source Active",
                 lambda: text('tr[data-member="%s"] [data-role="member-status"]' % PLAYER) == "Active")
        wait_for("the monitor Active",
                 lambda: text('tr[data-member="%s"] [data-role="member-status"]' % SPEAKERS) == "Active")
        wait_for("the live channel", lambda: text("#connection") == "live")
        # The route's latency beside the monitor: a period round the loopback device.
        latency = 'tr[data-member="%s"] td.latency' % SPEAKERS
        wait_for("the monitor's latency", lambda: text(latency) == "Player: 10.7 ms (512 frames)")

        # The meters move while the player plays: their updates are counted in the page.
        browser.execute_script("""
            window.meterUpdates = 0;
            new MutationObserver((records) => { window.meterUpdates += records.length; })
              .observe(document.getElementById('devices'), {attributes: true, subtree: true, attributeFilter: ['data-db']});
        """)
        meter = "#meter-%s-0" % DESK_MIX

        def level():
            value = browser.find_element(By.CSS_SELECTOR, meter).get_attribute("data-db")
            return None if value in (None, "-inf") else float(value)

        wait_for("meter updates", lambda: browser.execute_script("return window.meterUpdates") >= 10)
        wait_for("the player's level on the meter",
                 lambda: level() is not None and abs(level() - 20 * math.log10(AMPLITUDE)) < 1.0)

        # The fader, moved with the keyboard twelve steps of 1 dB down: -12 dB, a linear gain of
        # 0.251, saved in the file; the meter and the speakers follow.
        fader = browser.find_element(By.CSS_SELECTOR, '[data-role="gain"][data-member="%s"]' % PLAYER)
        fader.click()  # focuses it; a click in its middle moves it too, the keys then set it exactly
        fader.send_keys(Keys.END)
        for _ in range(12):
            fader.send_keys(Keys.ARROW_LEFT)
        expected_gain = 10 ** (-12 / 20)
        wait_for("the gain saved", lambda: abs(saved_gain(config) - expected_gain) < 1e-4)
        expected_db = 20 * math.log10(AMPLITUDE) - 12
        wait_for("the lower level on the meter", lambda: level() is not None and abs(level() - expected_db) < 1.0)
        check(os.path.exists(config + ".bak"), "the save kept no backup")

        # A change that validation refuses: its message in the page, the file untouched.
        with open(config, "rb") as file:
            before = file.read()
        channels = browser.find_element(By.CSS_SELECTOR, '[data-role="device-channels"]')
        channels.clear()
        channels.send_keys("65")
        browser.find_element(By.CSS_SELECTOR, '[data-role="device-apply"]').click()
        wait_for("the refusal shown", lambda: text("#error") == "Desk Mix: channel count must be 1\u201364")
        with open(config, "rb") as file:
            check(file.read() == before, "a refused change changed the file")

        # The IO period set in the page: saved, and the device runs again at it. What is typed
        # survives the page's redraws (the refusal above, the meters' device lines).
        typed = {"device-channels": "2", "device-period": "64"}
        for role, value in typed.items():
            retry_stale(lambda: (find(role).clear(), find(role).send_keys(value)))
        wait_for("the fields typed", lambda: all(find(role).get_attribute("value") == value
                                                  for role, value in typed.items()))
        retry_stale(lambda: find("device-apply").click())
        wait_for("the period saved", lambda: saved_period(config) == 64)
        wait_for("the device running at 64 frames",
                 lambda: "period: 64 frames" in (text('[data-role="device-facts"]') or "")
                 and text('[data-role="device-status"]') == "Running")
        wait_for("the latency at 64 frames", lambda: text(latency) == "Player: 1.3 ms (64 frames)")

        # Another meter update after the refusal, then the picture.
        updates = browser.execute_script("return window.meterUpdates")
        wait_for("meters still moving", lambda: browser.execute_script("return window.meterUpdates") > updates)
        browser.save_screenshot(screenshot)
        print("screenshot: " + screenshot)
    finally:
        if browser is not None:
            browser.quit()
        if router.poll() is None:
            router.send_signal(signal.SIGTERM)
        try:
            router.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            router.kill()
            router.wait()
    errors = router.stderr.read()
    check(router.returncode == 0, "velmo-router exited with %d: %s" % (router.returncode, errors))

    # The speakers' recording, written when their IO stopped: its last tenth of a second is at the
    # lowered level.
    played = tail_peak_db(os.path.join(root, "Recordings", "spk.wav"), 4800)
    check(abs(played - expected_db) < 0.5, "the speakers played at %.1f dBFS, not %.1f" % (played, expected_db))
    print("the speakers played at %.1f dBFS after the fader went to -12 dB" % played)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        sys.exit(1)
