"""The page of `hix view` in headless Chromium, through Selenium and Debian's
chromedriver.  Canvas pixels are compared with the movie's 8-bit form; a
screenshot is kept in HIX_VIEW_OUTPUT (make view-test: BUILD/view-test)."""
import json
import os
import re
import shutil

import numpy as np
import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from conftest import BUILD

OUTPUT = os.environ.get("HIX_VIEW_OUTPUT", os.path.join(BUILD, "view-test"))


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("not run: Debian's chromium and chromium-driver are needed (scripts/view-deps.sh)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    options.add_argument("--headless=new")
    options.add_argument("--window-size=1280,900")
    options.add_argument("--disable-gpu")
    options.add_argument("--no-first-run")
    if os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox on (it needs an
        # unprivileged user for its namespaces); CI machines and containers run
        # these tests as root, and the page comes only from our own server.
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


@pytest.fixture(autouse=True)
def no_script_errors(browser):
    """Every test fails on an error the page's script threw (a frame or server that is not there only logs its fetch)."""
    browser.get_log("browser")
    yield
    errors = [e["message"] for e in browser.get_log("browser")
              if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]
              and "net::ERR_" not in e["message"]]
    assert not errors, errors


def wait_for(driver, condition, what):
    WebDriverWait(driver, 15, poll_frequency=0.02).until(lambda d: condition(d), message=what)


def open_page(driver, server, fragment=""):
    driver.get("about:blank")
    driver.get(server.url + fragment)
    wait_for(driver, lambda d: d.execute_script("return document.body.dataset.ready === '1'"), "the page started")


def drawn_frame(driver):
    return driver.execute_script("const c = document.getElementById('frame');"
                                 "return c.dataset.damaged ? -1 : (c.dataset.frame === undefined ? null : +c.dataset.frame)")


def wait_frame(driver, i):
    wait_for(driver, lambda d: drawn_frame(d) == i, f"frame {i} drawn")


def open_at(driver, server, frame, fragment=""):
    """Opens the page at a frame, fragment adding to its address, and waits until that frame is drawn."""
    open_page(driver, server, f"#frame={frame}{fragment}")
    wait_frame(driver, frame)


def canvas_rgb(driver):
    w, h, data = driver.execute_script(
        "const c = document.getElementById('frame');"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "let s = ''; for (let k = 0; k < d.length; k++) s += String.fromCharCode(d[k]);"
        "return [c.width, c.height, btoa(s)];")
    import base64
    rgba = np.frombuffer(base64.b64decode(data), dtype=np.uint8).reshape(h, w, 4)
    assert (rgba[..., 3] == 255).all()
    return rgba[..., :3].astype(np.int64)


def as_rgb(v):
    return np.repeat(v, 3, axis=2) if v.shape[2] == 1 else v


@pytest.mark.parametrize("kind,size", [("gray12", "64x48"), ("gray8", "37x21"), ("rgb24", "30x20")])
def test_canvas_is_the_8_bit_form(browser, make_movie, serve, kind, size):
    m = make_movie(kind, size, frames=24)
    s = serve(m.path)
    open_at(browser, s, 17)
    assert np.array_equal(canvas_rgb(browser), as_rgb(m.eight_bit(17)))


def test_keys_step_frames(browser, make_movie, serve):
    m = make_movie(frames=40)
    s = serve(m.path)
    open_at(browser, s, 17)
    body = browser.find_element(By.TAG_NAME, "body")
    for keys, expected in [([Keys.ARROW_RIGHT], 18), ([Keys.SHIFT, Keys.ARROW_RIGHT], 28),
                           ([Keys.ARROW_LEFT], 27), ([Keys.SHIFT, Keys.ARROW_LEFT], 17),
                           ([Keys.END], 39), ([Keys.ARROW_RIGHT], 39), ([Keys.SHIFT, Keys.ARROW_RIGHT], 39),
                           ([Keys.HOME], 0), ([Keys.ARROW_LEFT], 0), ([Keys.SHIFT, Keys.ARROW_RIGHT], 10)]:
        ActionChains(browser).send_keys_to_element(body, *keys).perform() if len(keys) == 1 else \
            ActionChains(browser).key_down(keys[0]).send_keys(keys[1]).key_up(keys[0]).perform()
        wait_frame(browser, expected)
        assert browser.execute_script("return location.hash") == f"#frame={expected}"
    assert np.array_equal(canvas_rgb(browser), as_rgb(m.eight_bit(10)))
    # ? shows the help and Escape hides it
    ActionChains(browser).send_keys("?").perform()
    assert browser.find_element(By.ID, "help").is_displayed()
    ActionChains(browser).send_keys(Keys.ESCAPE).perform()
    assert not browser.find_element(By.ID, "help").is_displayed()


def test_scrubber_marks_damaged_frames(browser, make_movie, serve):
    m = make_movie(frames=40)
    m.cut_in_frame(33)
    s = serve(m.path)
    open_page(browser, s, "#frame=35")
    wait_for(browser, lambda d: drawn_frame(d) == -1, "the damaged frame shown as damaged")
    marks = browser.find_element(By.ID, "marks")
    ranges = [tuple(int(v) for v in r.split("-")) for r in marks.get_attribute("data-damaged").split(",")]
    assert sorted(i for a, b in ranges for i in range(a, b + 1)) == list(range(33, 40))
    assert "damaged" in browser.find_element(By.ID, "message").text
    # the marks sit at the damaged frames' place on the track
    track = marks.rect
    first = marks.find_elements(By.CLASS_NAME, "damaged")[0].rect
    assert abs(first["x"] - track["x"] - 33 / 40 * track["width"]) <= 1


def test_pixel_read_out_shows_the_stored_value(browser, make_movie, serve):
    for kind in ["gray12", "rgb24"]:
        m = make_movie(kind, "64x48", frames=24)
        s = serve(m.path)
        open_at(browser, s, 5)
        rect = browser.execute_script("const r = document.getElementById('frame').getBoundingClientRect();"
                                      "return [r.left, r.top, r.width, r.height]")
        for x, y in [(0, 0), (1, 0), (13, 29), (63, 47)]:
            action = ActionBuilder(browser)
            action.pointer_action.move_to_location(1, 1)  # off the canvas first: every step is a move
            action.pointer_action.move_to_location(int(rect[0] + (x + 0.5) * rect[2] / 64),
                                                   int(rect[1] + (y + 0.5) * rect[3] / 48))
            action.perform()
            v = m.samples[5, y, x]
            text = f"x {x}, y {y}: " + (str(v[0]) if m.channels == 1 else f"R {v[2]} G {v[1]} B {v[0]}")
            wait_for(browser, lambda d: d.find_element(By.ID, "readout").text == text, text)


def test_levels_change_the_canvas(browser, make_movie, serve):
    m = make_movie("gray12", "64x48", frames=24)
    s = serve(m.path)
    open_at(browser, s, 17)
    v = m.samples[17].astype(np.float64)

    def stretched(black, white):
        out = np.floor((v - black) * 255 / (white - black) + 0.5)
        return as_rgb(np.where(v <= black, 0, np.where(v >= white, 255, out)).astype(np.int64))

    # typed black and white points at full depth
    for field, value in [("black", "1000"), ("white", "3000")]:
        box = browser.find_element(By.ID, field)
        box.clear()
        box.send_keys(value, Keys.TAB)
    wait_for(browser, lambda d: d.execute_script("return location.hash") == "#frame=17&black=1000&white=3000",
             "the levels in the address")
    assert np.array_equal(canvas_rgb(browser), stretched(1000, 3000))
    # a link with levels opens with them
    open_at(browser, s, 17, "&black=200&white=700")
    assert np.array_equal(canvas_rgb(browser), stretched(200, 700))
    # auto: the frame's 0.1 % and 99.9 % points
    browser.find_element(By.ID, "levels-auto").click()
    ordered = np.sort(m.samples[17].ravel())
    n = ordered.size
    counts = np.bincount(ordered, minlength=4096).cumsum()
    black = int(np.argmax(counts > n * 0.001))
    white = int(np.argmax(counts >= n * 0.999))
    wait_for(browser, lambda d: d.find_element(By.ID, "black").get_attribute("value") == str(black), "auto black")
    assert browser.find_element(By.ID, "white").get_attribute("value") == str(white)
    assert np.array_equal(canvas_rgb(browser), stretched(black, white))
    # and back to the full range: the 8-bit form again
    ActionChains(browser).send_keys("r").perform()
    wait_for(browser, lambda d: d.execute_script("return location.hash") == "#frame=17", "default levels")
    assert np.array_equal(canvas_rgb(browser), as_rgb(m.eight_bit(17)))


def test_screenshot_kept(browser, serve, tmp_path):
    import subprocess
    from conftest import HIX
    path = str(tmp_path / "demo.cine")
    subprocess.run([HIX, "sample", path, "--format", "rgb48", "--size", "640x400", "--frames", "60"],
                   check=True, capture_output=True, timeout=60)
    s = serve(path)
    open_at(browser, s, 21)
    rect = browser.execute_script("const r = document.getElementById('frame').getBoundingClientRect();"
                                  "return [r.left, r.top, r.width, r.height]")
    action = ActionBuilder(browser)
    action.pointer_action.move_to_location(int(rect[0] + rect[2] * 0.4), int(rect[1] + rect[3] / 2))
    action.perform()
    wait_for(browser, lambda d: d.find_element(By.ID, "readout").text.startswith("x "), "a read-out")
    os.makedirs(OUTPUT, exist_ok=True)
    shot = os.path.join(OUTPUT, "hix-view.png")
    assert browser.save_screenshot(shot)
    print(f"\nscreenshot: {shot}")
    # and with a rectangle measured and a line's profile, from a link
    open_at(browser, s, 21, "&rect=300,150,120,90&line=40,360,600,40")
    wait_for(browser, lambda d: d.find_element(By.ID, "profile-section").is_displayed(), "the measures shown")
    keep_screenshot(browser, "measure")


def test_playback_without_loop_stops_at_the_last_frame(browser, make_movie, serve):
    m = make_movie(frames=40)
    s = serve(m.path)
    open_at(browser, s, 30)
    loop = browser.find_element(By.ID, "loop")
    if loop.is_selected():
        loop.click()
    ActionChains(browser).send_keys(Keys.SPACE).perform()
    wait_for(browser, lambda d: d.find_element(By.ID, "play").text == "Pause", "playing")
    wait_for(browser, lambda d: d.find_element(By.ID, "play").text == "Play", "stopped at the end")
    assert drawn_frame(browser) == 39
    assert browser.execute_script("return location.hash") == "#frame=39"
    assert browser.execute_script("return window.hixStats.drawn") >= 9


def test_zoom_keys_and_links(browser, make_movie, serve):
    m = make_movie("gray12", "64x48", frames=10)
    s = serve(m.path)
    width = "return document.getElementById('frame').getBoundingClientRect().width"
    open_at(browser, s, 2)
    fitted = browser.execute_script(width)
    assert fitted > 64 * 4  # a small frame is fitted to the window, larger than its size
    ActionChains(browser).send_keys("1").perform()
    assert abs(browser.execute_script(width) - 64) < 0.01
    assert browser.execute_script("return location.hash") == "#frame=2&zoom=1"
    ActionChains(browser).send_keys("f").perform()
    assert abs(browser.execute_script(width) - fitted) < 0.01
    assert browser.execute_script("return location.hash") == "#frame=2"
    open_at(browser, s, 3, "&zoom=4")
    assert abs(browser.execute_script(width) - 256) < 0.01


@pytest.mark.parametrize("fraction", [0xFFFFFFFF, 4295])
def test_trigger_time_is_the_tools(browser, make_movie, serve, fraction):
    """The page's trigger time is the one `hix info` gives, rounded to the microsecond the same way."""
    import json
    import struct
    import subprocess
    from conftest import HIX
    m = make_movie(frames=3)
    with open(m.path, "r+b") as f:  # the file header's trigger fraction, after its first frame number and offsets
        f.seek(36)
        f.write(struct.pack("<I", fraction))
    info = json.loads(subprocess.run([HIX, "info", "--json", m.path], check=True, capture_output=True,
                                     text=True, timeout=60).stdout)
    s = serve(m.path)
    open_page(browser, s)
    shown = browser.execute_script("for (const r of document.getElementById('props').rows)"
                                   "  if (r.cells[0].textContent === 'trigger') return r.cells[1].textContent;")
    assert shown == info["trigger_time"].replace("Z", " UTC")


def test_frames_of_no_pixels_are_said_so(browser, make_movie, serve):
    m = make_movie("gray8", "0x4", frames=3)
    s = serve(m.path)
    open_at(browser, s, 1)
    message = browser.find_element(By.ID, "message")
    assert message.is_displayed() and "no pixels" in message.text
    assert "frame 1 of 3" in browser.find_element(By.ID, "index").text


def test_no_slow_motion_without_a_frame_rate(browser, make_movie, serve):
    """Slowed by a factor of no rate would play at the floor of 0.01 frames/s: it is not offered."""
    import struct
    m = make_movie(frames=3)
    with open(m.path, "r+b") as f:  # the frame rate opens the setup block, whose offset the header gives
        f.seek(28)
        setup, = struct.unpack("<I", f.read(4))
        f.seek(setup)
        f.write(struct.pack("<H", 0))
    s = serve(m.path)
    open_at(browser, s, 0)
    assert browser.find_element(By.ID, "time").text == "time unknown (no frame rate)"
    assert not browser.find_element(By.CSS_SELECTOR, "#rate-mode option[value=slow]").is_enabled()
    assert browser.find_element(By.CSS_SELECTOR, "#rate-mode option[value=fps]").is_enabled()


# ---- The parts a user looks for ----

def keep_screenshot(driver, part):
    """A screenshot of one part of the page, kept beside hix-view.png."""
    os.makedirs(OUTPUT, exist_ok=True)
    shot = os.path.join(OUTPUT, f"hix-view-{part}.png")
    assert driver.save_screenshot(shot)
    print(f"\nscreenshot: {shot}")


def press(driver, *keys):
    """Keys to the page itself, not to a control that has the focus (and without a click on the page)."""
    driver.execute_script("if (document.activeElement) document.activeElement.blur()")
    ActionChains(driver).send_keys(*keys).perform()


def canvas_colours(driver):
    return {tuple(c) for c in canvas_rgb(driver).reshape(-1, 3)}


MISSING_COLOURS = {(24, 26, 30), (92, 40, 40)}  # tools/view/render.js: the marked picture of a frame not there


def histogram_alpha(driver):
    return driver.execute_script(
        "const h = document.getElementById('histogram');"
        "const d = h.getContext('2d').getImageData(0, 0, h.width, h.height).data;"
        "let n = 0; for (let k = 3; k < d.length; k += 4) n += d[k] ? 1 : 0; return n;")


def test_damaged_frame_is_an_empty_marked_picture(browser, make_movie, serve):
    m = make_movie(frames=40)
    m.cut_in_frame(33)
    s = serve(m.path)
    open_at(browser, s, 32)
    assert histogram_alpha(browser) > 0
    press(browser, Keys.ARROW_RIGHT)
    wait_for(browser, lambda d: drawn_frame(d) == -1, "frame 33 shown as damaged")
    # not frame 32's picture under a banner: only the marked picture's two colours
    assert canvas_colours(browser) == MISSING_COLOURS
    message = browser.find_element(By.ID, "message")
    assert message.is_displayed()
    status, _, body = s.get("frame/33")
    reason = json.loads(body)["error"]
    assert status == 404 and message.text == f"frame 33 is damaged: {reason}"
    assert "over-picture" in message.get_attribute("class")
    # no histogram, no read-out of the frame before
    assert histogram_alpha(browser) == 0
    assert browser.find_element(By.ID, "readout").text.strip() == ""
    assert "frame 33 of 40" in browser.find_element(By.ID, "index").text
    keep_screenshot(browser, "damaged")
    # and a whole frame after it is drawn whole again
    press(browser, Keys.ARROW_LEFT)
    wait_frame(browser, 32)
    assert np.array_equal(canvas_rgb(browser), as_rgb(m.eight_bit(32)))
    assert not browser.find_element(By.ID, "message").is_displayed()
    assert histogram_alpha(browser) > 0


def test_stopped_server_is_said_so(browser, make_movie, serve):
    m = make_movie(frames=40)
    s = serve(m.path)
    open_at(browser, s, 5)
    assert s.stop() == 0
    press(browser, Keys.END)
    wait_for(browser, lambda d: d.execute_script("return document.getElementById('frame').dataset.missing") == "stopped",
             "frame 39 not fetched")
    text = browser.find_element(By.ID, "message").text
    assert "the server has stopped" in text and "damaged" not in text
    assert canvas_colours(browser) == MISSING_COLOURS
    assert browser.find_element(By.ID, "marks").get_attribute("data-damaged") == ""
    keep_screenshot(browser, "stopped")


def test_playback_stops_and_says_so_when_the_server_stops(browser, make_movie, serve):
    m = make_movie(frames=400)
    s = serve(m.path)
    open_at(browser, s, 0)
    rate = browser.find_element(By.ID, "rate-value")
    rate.clear()
    rate.send_keys("20", Keys.TAB)  # slow enough that most frames are still to be fetched when the server stops
    press(browser, Keys.SPACE)
    wait_for(browser, lambda d: d.find_element(By.ID, "play").text == "Pause", "playing")
    assert s.stop() == 0
    wait_for(browser, lambda d: d.find_element(By.ID, "play").text == "Play", "playback stopped")
    wait_for(browser, lambda d: d.execute_script("return document.getElementById('frame').dataset.missing") == "stopped",
             "the next frame not fetched")
    assert "the server has stopped" in browser.find_element(By.ID, "message").text


def test_go_to_box_takes_index_number_and_time(browser, make_movie, serve):
    m = make_movie(frames=40)  # numbered -5 to 34 from the trigger, at 2500 frames a second
    s = serve(m.path)
    open_at(browser, s, 0)
    box = browser.find_element(By.ID, "goto")
    error = browser.find_element(By.ID, "goto-error")
    for text, index in [("17", 17), ("n0", 5), ("n-5", 0), ("n 34", 39), ("2 ms", 10), ("-0.8 ms", 3),
                        ("0.0136 s", 39)]:
        press(browser, "g")  # G takes the cursor to the box
        assert browser.switch_to.active_element == box
        box.clear()
        box.send_keys(text, Keys.ENTER)
        wait_frame(browser, index)
        assert browser.execute_script("return location.hash") == f"#frame={index}"
        assert not error.is_displayed()
        assert np.array_equal(canvas_rgb(browser), as_rgb(m.eight_bit(index)))
    for text, words in [("40", "the indices run from 0 to 39"), ("n35", "no frame number 35"),
                        ("1 s", "no frame at +1.000000 s"), ("frame 3", "type an index")]:
        box.clear()
        box.send_keys(text, Keys.ENTER)
        wait_for(browser, lambda d: error.is_displayed(), f"{text} refused")
        assert words in error.text
        assert drawn_frame(browser) == 39 and browser.execute_script("return location.hash") == "#frame=39"
    keep_screenshot(browser, "goto")


def drag(driver, points, shift=False):
    """Presses the mouse at the first point, moves through the others, lets go at the last (window pixels)."""
    action = ActionBuilder(driver)
    if shift:
        action.key_action.key_down(Keys.SHIFT)
        action.pointer_action.pause(0)
    action.pointer_action.move_to_location(*points[0])
    action.pointer_action.pointer_down()
    for p in points[1:]:
        action.pointer_action.move_to_location(*p)
    action.pointer_action.pointer_up()
    if shift:
        action.key_action.pause(0)
        action.key_action.key_up(Keys.SHIFT)
    action.perform()


def screen_point(driver, width, height):
    """The window point at the middle of stored pixel (x, y), for a frame of width x height."""
    r = driver.execute_script("const r = document.getElementById('frame').getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height]")
    return lambda x, y: (int(r[0] + (x + 0.5) * r[2] / width), int(r[1] + (y + 0.5) * r[3] / height))


def region_rows(driver):
    rows = driver.execute_script("return Array.from(document.querySelectorAll('#region tbody tr'),"
                                 " r => Array.from(r.cells, c => c.textContent))")
    return {r[0]: [float(v) for v in r[1:]] for r in rows}


@pytest.mark.parametrize("kind", ["gray12", "rgb24"])
def test_measure_rectangle_and_line(browser, make_movie, serve, kind):
    m = make_movie(kind, "64x48", frames=6)
    s = serve(m.path)
    open_at(browser, s, 4)
    at = screen_point(browser, 64, 48)
    names = [("value", 0)] if m.channels == 1 else [("R", 2), ("G", 1), ("B", 0)]

    def expect_region(x, y, w, h):
        got = region_rows(browser)
        assert sorted(got) == sorted(n for n, _ in names)
        for name, c in names:
            v = m.samples[4, y:y + h, x:x + w, c].astype(np.float64)
            mean, sd, lo, hi = got[name]
            assert abs(mean - v.mean()) <= 0.006 and abs(sd - v.std()) <= 0.006, name
            assert (lo, hi) == (v.min(), v.max()), name

    # the pan tool pans and measures nothing
    drag(browser, [at(10, 10), at(20, 10)])
    assert "zoom=" in browser.execute_script("return location.hash")
    assert not browser.find_element(By.ID, "region-section").is_displayed()
    press(browser, "f")
    at = screen_point(browser, 64, 48)
    # a rectangle, dragged from its bottom right to its top left
    browser.find_element(By.ID, "tool-rect").click()
    drag(browser, [at(40, 30), at(25, 20), at(12, 9)])
    wait_for(browser, lambda d: "rect=12,9,29,22" in d.execute_script("return location.hash"), "the rectangle kept")
    expect_region(12, 9, 29, 22)
    # Shift+drag pans with the rectangle tool, and keeps the rectangle
    drag(browser, [at(30, 30), at(35, 30)], shift=True)
    assert browser.execute_script("return location.hash").startswith("#frame=4&zoom=")
    assert "rect=12,9,29,22" in browser.execute_script("return location.hash")
    press(browser, "f")
    at = screen_point(browser, 64, 48)
    # a line: press L, drag along row 7 from x 50 back to x 3
    press(browser, "l")
    drag(browser, [at(50, 7), at(30, 7), at(3, 7)])
    wait_for(browser, lambda d: "line=50,7,3,7" in d.execute_script("return location.hash"), "the line kept")
    values = json.loads(browser.find_element(By.ID, "profile").get_attribute("data-values"))
    assert values == [m.samples[4, 7, 50:2:-1, c].tolist() for _, c in names]
    assert browser.find_element(By.ID, "profile-section").is_displayed()
    # the link reopens both, on another frame measured afresh
    link = browser.execute_script("return location.hash").replace("frame=4", "frame=2")
    open_page(browser, s, link)
    wait_frame(browser, 2)
    values = json.loads(browser.find_element(By.ID, "profile").get_attribute("data-values"))
    assert values == [m.samples[2, 7, 50:2:-1, c].tolist() for _, c in names]
    got = region_rows(browser)
    for name, c in names:
        assert got[name][2:] == [m.samples[2, 9:31, 12:41, c].min(), m.samples[2, 9:31, 12:41, c].max()]
    # Escape takes both away, and the address with them
    press(browser, Keys.ESCAPE)
    wait_for(browser, lambda d: d.execute_script("return location.hash") == "#frame=2", "the measures taken away")
    assert not browser.find_element(By.ID, "region-section").is_displayed()
    assert not browser.find_element(By.ID, "profile-section").is_displayed()


def test_read_out_never_moves_the_panel(browser, make_movie, serve):
    m = make_movie("rgb48", "1100x120", frames=2)  # four-digit x, three 12-bit colour values: the longest read-out
    s = serve(m.path)
    open_at(browser, s, 1)
    r = browser.execute_script("const r = document.getElementById('frame').getBoundingClientRect();"
                               "return [r.left, r.top, r.right, r.bottom]")
    where = ("const a = document.querySelector('aside'), r = document.getElementById('readout');"
             "return [a.getBoundingClientRect().width, r.getBoundingClientRect().height, r.scrollWidth <= r.clientWidth,"
             " document.getElementById('histogram').getBoundingClientRect().top,"
             " document.getElementById('props').getBoundingClientRect().top, r.textContent]")
    seen, texts = set(), []
    for fx, fy in [(0.001, 0.01), (0.005, 0.03), (0.999, 0.99), (0.56, 0.5), (0.001, 0.01)]:
        action = ActionBuilder(browser)
        action.pointer_action.move_to_location(1, 1)
        action.pointer_action.move_to_location(int(r[0] + fx * (r[2] - r[0])), int(r[1] + fy * (r[3] - r[1])))
        action.perform()
        before = texts[-1] if texts else None
        wait_for(browser, lambda d: re.match(r"x \d+, y \d+: R \d+ G \d+ B \d+$", d.find_element(By.ID, "readout").text)
                 and d.find_element(By.ID, "readout").text != before, f"a read-out at {fx}, {fy}")
        *place, fits, text = browser.execute_script(where)
        assert fits, text  # the whole read-out shows, on one line
        seen.add(tuple(place))
        texts.append(text)
    assert max(len(t) for t in texts) - min(len(t) for t in texts) >= 5, texts  # short and long ones were shown
    assert len(seen) == 1, seen  # and nothing below it moved


def test_toolbar_in_a_700_pixel_window(browser, make_movie, serve):
    m = make_movie(frames=4)
    s = serve(m.path)
    try:
        browser.set_window_size(700, 700)
        open_at(browser, s, 1)
        assert browser.execute_script("return window.innerWidth") <= 700
        boxes = browser.execute_script(
            "return Array.from(document.querySelectorAll('header > .group'), g => {"
            "  const r = g.getBoundingClientRect();"
            "  const kids = Array.from(g.querySelectorAll('button, select, input, #reached, #zoom-shown'),"
            "                          k => k.getBoundingClientRect()).filter(k => k.width > 0 && k.height > 0);"
            "  const middles = kids.map(k => (k.top + k.bottom) / 2);"
            "  return [g.id || g.className, r.left, r.right, r.top, r.bottom,"
            "          kids.length ? Math.max(...middles) - Math.min(...middles) : null];"
            "})")
        rows = []  # the groups' middles, those within 8 pixels of each other on one row
        for middle in sorted((top + bottom) / 2 for _, _, _, top, bottom, _ in boxes):
            if not rows or middle - rows[-1] > 8:
                rows.append(middle)
        assert len(rows) <= 2, boxes  # on one line, or wrapped once as whole groups
        for name, left, right, top, bottom, spread in boxes:
            assert left >= 0 and right <= 700, name    # inside the window
            assert spread is None or spread <= 4, name  # each group on one line of its own
        for a in boxes:  # and no group over another
            for b in boxes:
                if a is not b:
                    assert a[2] <= b[1] + 0.5 or b[2] <= a[1] + 0.5 or a[4] <= b[3] + 0.5 or b[4] <= a[3] + 0.5, (a, b)
        keep_screenshot(browser, "700px")
    finally:
        browser.set_window_size(1280, 900)


@pytest.mark.parametrize("kind,words", [("gray12", "12-bit gray"), ("rgb48", "12-bit colour"),
                                        ("raw12", "12-bit raw mosaic"), ("gray16", "16-bit gray")])
def test_a_users_words(browser, make_movie, serve, kind, words):
    m = make_movie(kind, "16x8", frames=3)
    s = serve(m.path)
    open_at(browser, s, 0)
    _, _, body = s.get("movie.json")
    movie = json.loads(body)
    assert browser.find_element(By.ID, "format").text == words
    visible = browser.execute_script("return document.body.innerText")
    for term in ["display_bits", "out_pixel_bytes", "delivered as", "pixel_bits", movie["format"]]:
        assert term not in visible, term
    browser.find_element(By.CSS_SELECTOR, "#details summary").click()
    details = browser.find_element(By.ID, "props-details").text
    assert "display_bits" in details and movie["format"] in details
    if kind == "raw12":
        assert "delivered as 8-bit" in details
        browser.execute_script("document.getElementById('details').scrollIntoView()")
        keep_screenshot(browser, "details")
    # one time format: the frame's time and the duration (3 frames at 2500 a second)
    assert browser.find_element(By.ID, "time").text == "time \u22122.000 ms from the trigger"  # number -5
    duration = browser.execute_script("for (const r of document.getElementById('props').rows)"
                                      "  if (r.cells[0].textContent === 'duration') return r.cells[1].textContent;")
    assert duration == "1.200 ms"


def test_levels_are_checked_and_marked_on_the_histogram(browser, make_movie, serve):
    m = make_movie("gray12", "64x48", frames=4)
    s = serve(m.path)
    open_at(browser, s, 2)
    axis = browser.find_elements(By.CSS_SELECTOR, "#histogram-axis span")
    assert [a.text for a in axis] == ["0", "1024", "2048", "3072", "4095"]
    error = browser.find_element(By.ID, "levels-error")

    def type_levels(black, white):
        for field, value in [("black", black), ("white", white)]:
            box = browser.find_element(By.ID, field)
            box.clear()
            box.send_keys(value, Keys.TAB)

    def marker_colours():
        return browser.execute_script(
            "const h = document.getElementById('histogram'), g = h.getContext('2d');"
            "const at = (x) => Array.from(g.getImageData(x, 0, 1, 1).data.slice(0, 3));"
            "return [+h.dataset.blackColumn, +h.dataset.whiteColumn, at(+h.dataset.blackColumn), at(+h.dataset.whiteColumn)]")

    # the full range: the points at both ends
    assert marker_colours() == [0, 255, [74, 163, 255], [240, 192, 64]]
    type_levels("1000", "3000")
    wait_for(browser, lambda d: d.execute_script("return location.hash") == "#frame=2&black=1000&white=3000", "typed")
    assert marker_colours() == [62, 187, [74, 163, 255], [240, 192, 64]]
    stretched = canvas_rgb(browser)
    for black, white, words in [("1000", "5000", "white point 5000 is outside the stored range (0 to 4095"),
                                ("-3", "3000", "black point -3 is outside the stored range"),
                                ("3000", "1000", "black point 3000 must be below the white point 1000"),
                                ("2000", "2000", "must be below")]:
        type_levels(black, white)
        wait_for(browser, lambda d: error.is_displayed() and words in error.text, f"{black}, {white} refused")
        # the levels before stay: picture, address and markers
        assert browser.execute_script("return location.hash") == "#frame=2&black=1000&white=3000"
        assert np.array_equal(canvas_rgb(browser), stretched)
        assert marker_colours()[:2] == [62, 187]
        if black == "3000":
            keep_screenshot(browser, "levels")
    type_levels("100", "300")
    wait_for(browser, lambda d: not error.is_displayed(), "accepted again")
    assert browser.execute_script("return location.hash") == "#frame=2&black=100&white=300"
    # a link with levels outside the range is refused too, and the full range shown
    open_at(browser, s, 2, "&black=0&white=9000")
    error = browser.find_element(By.ID, "levels-error")
    assert error.is_displayed() and "white point 9000 is outside the stored range" in error.text
    assert np.array_equal(canvas_rgb(browser), as_rgb(m.eight_bit(2)))


def test_playback_says_what_it_reaches(browser, make_movie, serve):
    m = make_movie("gray12", "64x48", frames=40)
    s = serve(m.path)
    open_at(browser, s, 0)
    rate = browser.find_element(By.ID, "rate-value")
    rate.clear()
    rate.send_keys("1000", Keys.TAB)  # beyond any display: the page cannot keep up
    assert browser.find_element(By.ID, "reached").text == ""
    press(browser, Keys.SPACE)
    wait_for(browser, lambda d: d.find_element(By.ID, "behind").is_displayed(), "the note that the page falls short")
    note = browser.find_element(By.ID, "behind").text
    assert "cannot keep up" in note and "of 1000 frames a second drawn" in note
    drawn = float(note.split("keep up: ")[1].split(" of")[0])
    assert 0 < drawn < 900
    assert re.fullmatch(r"drawn: \d+\.\d/s", browser.find_element(By.ID, "reached").text)
    assert "behind" in browser.find_element(By.ID, "reached").get_attribute("class")
    keep_screenshot(browser, "behind")
    press(browser, Keys.SPACE)
    wait_for(browser, lambda d: d.find_element(By.ID, "play").text == "Play", "paused")
    assert not browser.find_element(By.ID, "behind").is_displayed()
    assert browser.find_element(By.ID, "reached").text == ""


@pytest.mark.parametrize("fragment", ["&levels=auto", "&black=100&white=900&rect=3,4,20,10&line=0,0,63,47"])
def test_drawing_again_changes_nothing(browser, make_movie, serve, fragment):
    """Drawing is a picture of the view: drawn again, the view and the picture stay as they were."""
    m = make_movie("gray12", "64x48", frames=4)
    s = serve(m.path)
    open_at(browser, s, 3, fragment)
    snapshot = ("const v = window.hixPage.view;"
                "return JSON.stringify(v, (k, x) => (k === 'movie' || k === 'shown' ? undefined : x))"
                " + location.hash + document.getElementById('black').value + document.getElementById('white').value")
    before, picture = browser.execute_script(snapshot), canvas_rgb(browser)
    drawn = browser.execute_script("return window.hixStats.drawn")
    browser.execute_script("for (let k = 0; k < 3; k++) window.hixPage.render()")
    assert browser.execute_script("return window.hixStats.drawn") >= drawn + 3  # (the warm-up may draw too)
    assert browser.execute_script(snapshot) == before
    assert np.array_equal(canvas_rgb(browser), picture)
