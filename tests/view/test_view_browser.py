"""The page of `hix view` in headless Chromium, through Selenium and Debian's
chromedriver.  Canvas pixels are compared with the movie's 8-bit form; a
screenshot is kept in HIX_VIEW_OUTPUT (make view-test: BUILD/view-test)."""
import os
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
