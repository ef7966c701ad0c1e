"""Videos that `hix export` writes, played in headless Chromium's <video>
element (through Selenium and Debian's chromedriver): a decoder other than the
encoder, and the one Debian has for H.264 without the packages this project
never installs.  Each file must load without an error, say its size and
duration, show every frame within 40 dB PSNR of the frame hix exports as an
8-bit PNG (the page seeks to the middle of each frame's time and reads the
pixels back from a canvas), and play to its end.  A frame of a labelled clip
is kept as a PNG in HIX_VIDEO_OUTPUT (make video-test: BUILD/video-test)."""
import base64
import json
import os
import shutil
import subprocess
import zlib

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

BUILD = os.environ.get("HIX_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HIX = os.path.join(BUILD, "tools", "hix")
OUTPUT = os.environ.get("HIX_VIDEO_OUTPUT", os.path.join(BUILD, "video-test"))

# The page's work: seek to each frame, compare it with its PNG, then play to the end.
CHECK = r"""
const [video, refs, rate, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
(async () => {
  const within = (p, ms, what) => Promise.race([p, new Promise((_, bad) => setTimeout(() => bad(new Error(what)), ms))]);
  const v = document.createElement('video');
  v.muted = true;
  v.preload = 'auto';
  const errors = [];
  v.addEventListener('error', () => errors.push(v.error ? v.error.code + ': ' + v.error.message : 'error'));
  v.src = video;
  await within(new Promise((ok, bad) => { v.onloadeddata = ok; v.onerror = () => bad(new Error('load: ' + errors)); }),
               15000, 'the video did not load');
  const out = {width: v.videoWidth, height: v.videoHeight, duration: v.duration, psnr: [], diff: [], times: [], errors};
  const canvas = document.createElement('canvas');
  canvas.width = v.videoWidth;
  canvas.height = v.videoHeight;
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  const pixels = (source, w, h) => { ctx.clearRect(0, 0, canvas.width, canvas.height); ctx.drawImage(source, 0, 0);
                                     return ctx.getImageData(0, 0, w, h).data; };
  for (let i = 0; i < refs.length; i++) {
    const img = new Image();
    img.src = refs[i];
    await within(img.decode(), 10000, 'reference ' + i + ' did not load');
    const want = pixels(img, img.width, img.height);
    /* The frame the seek presents, with its time; a seek that stays on the frame shown presents none. */
    const presented = new Promise(ok => { v.requestVideoFrameCallback((now, meta) => ok(meta.mediaTime));
                                          setTimeout(() => ok(null), 2000); });
    const seeked = new Promise(ok => v.addEventListener('seeked', ok, {once: true}));
    v.currentTime = (i + 0.5) / rate;
    await within(seeked, 10000, 'seek to frame ' + i);
    out.times.push(await presented);
    const got = pixels(v, img.width, img.height); /* the picture without any padding */
    let sum = 0, n = 0, most = 0;
    for (let k = 0; k < want.length; k += 4)
      for (let c = 0; c < 3; c++, n++) { const d = got[k + c] - want[k + c]; sum += d * d; most = Math.max(most, Math.abs(d)); }
    out.psnr.push(sum === 0 ? 99 : 10 * Math.log10(255 * 255 / (sum / n)));
    out.diff.push(most);
  }
  v.currentTime = 0;
  await within(new Promise(ok => v.addEventListener('seeked', ok, {once: true})), 10000, 'seek to the start');
  const ended = new Promise(ok => v.addEventListener('ended', ok, {once: true}));
  /* A clip shorter than a frame's wait ends before play() settles, which rejects it with an AbortError. */
  await within(v.play().catch(e => { if (e.name !== 'AbortError') throw e; }), 10000, 'play() did not start');
  await within(ended, 60000, 'the video did not reach its end');
  out.ended = v.ended;
  out.endTime = v.currentTime;
  if (arguments.length > 4) out.shot = (ctx.drawImage(v, 0, 0), canvas.toDataURL('image/png'));
  done(out);
})().catch(e => done({failure: String(e)}));
"""


@pytest.fixture(scope="module")
def browser():
    chromium = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not chromium or not driver_path:
        pytest.skip("not run: Debian's chromium and chromium-driver are needed (scripts/video-deps.sh)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    options.add_argument("--headless=new")
    options.add_argument("--disable-gpu")
    options.add_argument("--no-first-run")
    options.add_argument("--autoplay-policy=no-user-gesture-required")
    # The page, the videos and the PNGs are files in the test's own folder;
    # reading their pixels back from a canvas needs them to count as one origin.
    options.add_argument("--allow-file-access-from-files")
    if os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox on (it needs an
        # unprivileged user for its namespaces); CI runs these tests as root,
        # and the page is our own file.
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(120)
    yield driver
    driver.quit()


def hix(*args, cwd):
    r = subprocess.run([HIX, *args], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"hix {' '.join(args)}: {r.stderr}"
    return r


def references(folder, frames, options):
    """ref-I.png: frame I in hix's 8-bit form, as `hix export` writes it, cut and levelled as the options say."""
    crop = next((options[i + 1] for i, a in enumerate(options) if a == "--crop"), None)
    levels = "--levels" in options
    for i in range(frames):
        if not crop and not levels:
            hix("export", "m.cine", "--frames", str(i), "-o", f"ref-{i}.png", "--force", cwd=folder)
    if crop or levels:
        # The 8-bit form with levels or a crop exists only inside the video path: taken from the
        # frames at full depth here, in the same way (levels as the viewer's), to compare against.
        import numpy as np
        hix("export", "m.cine", "--depth", "16", "-o", "full-%d.png", "--force", cwd=folder)
        stack = [read_png16(folder / f"full-{i}.png") for i in range(frames)]
        if levels:
            values = np.concatenate([s.ravel() for s in stack])
            counts = np.bincount(values, minlength=65536).astype(np.float64)
            total = values.size
            cum = np.cumsum(counts)
            black = int(np.argmax(cum > total * 0.001))
            white = max(int(np.argmax(cum >= total * 0.999)), black + 1)
            lut = np.clip(np.round((np.arange(65536) - black) * 255.0 / (white - black)), 0, 255).astype(np.uint8)
        for i, s in enumerate(stack):
            if crop:
                x, y, cw, ch = (int(n) for n in crop.split(","))
                s = s[y:y + ch, x:x + cw]
            img = lut[s] if levels else (s >> 4).astype(np.uint8)
            write_png8(folder / f"ref-{i}.png", img)


def read_png16(path):
    """A 16-bit gray PNG as written by hix export --depth 16, as stored values (its sBIT undone)."""
    import numpy as np
    data = path.read_bytes()
    at, idat, sbit = 8, b"", 16
    while at < len(data):
        n = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big"), body[8], body[9]
            assert depth == 16 and colour == 0, (depth, colour)
        elif kind == b"sBIT":
            sbit = body[0]
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = 2 * w + 1
    rows = np.zeros((h, 2 * w), dtype=np.int32)
    prev = np.zeros(2 * w, dtype=np.int32)
    for y in range(h):
        f, line = raw[y * stride], np.frombuffer(raw[y * stride + 1:(y + 1) * stride], dtype=np.uint8).astype(np.int32)
        out = np.zeros(2 * w, dtype=np.int32)
        for k in range(2 * w):
            a = out[k - 2] if k >= 2 else 0
            b = prev[k]
            c = prev[k - 2] if k >= 2 else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][f]
            out[k] = (line[k] + pred) & 255
        rows[y] = out
        prev = out
    values = (rows[:, 0::2] << 8) | rows[:, 1::2]
    return (values >> (16 - sbit)).astype(np.int64)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def write_png8(path, img):
    """An 8-bit gray PNG, unfiltered."""
    h, w = img.shape
    raw = b"".join(b"\0" + img[y].tobytes() for y in range(h))
    chunk = lambda kind, body: (len(body).to_bytes(4, "big") + kind + body +
                                zlib.crc32(kind + body).to_bytes(4, "big"))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", w.to_bytes(4, "big") + h.to_bytes(4, "big") + bytes([8, 0, 0, 0, 0])) +
                     chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def play(folder, driver, video, frames, rate, options=(), shot=False):
    """Checks the video in the page against the frames' references."""
    references(folder, frames, options)
    page = folder / "page.html"
    page.write_text("<!doctype html><meta charset=utf-8><title>video</title><body></body>")
    driver.get(page.as_uri())
    refs = [(folder / f"ref-{i}.png").as_uri() for i in range(frames)]
    args = [(folder / video).as_uri(), refs, rate]
    if shot:
        args.append(True)
    out = driver.execute_async_script(CHECK, *args)
    assert "failure" not in out, out.get("failure")
    return out


FIXTURE = os.path.join(BUILD, "tests", "hix_video_fixture")


def movie(folder, source, fmt, size, frames):
    """m.cine in folder: `hix sample`'s gradients and disc, or the fixture's slow colour and sweeping bar."""
    if source == "sample":
        hix("sample", "m.cine", "--format", fmt, "--size", size, "--frames", str(frames), cwd=folder)
    else:
        subprocess.run([FIXTURE, fmt, size, str(frames), str(folder / "m.cine")], check=True, timeout=60)


CASES = [
    # name, source, format, size, frames, extra options, rate, least PSNR, largest difference
    ("gray12", "fixture", "gray12", "160x120", 12, [], 30, 40, 255),
    ("gray12_disc", "sample", "gray12", "320x240", 8, [], 30, 40, 255),
    ("rgb24", "fixture", "rgb24", "160x120", 8, [], 30, 40, 255),
    ("rgb48", "fixture", "rgb48", "96x64", 5, [], 30, 40, 255),
    ("raw_mosaic_as_gray", "sample", "raw12", "160x120", 5, [], 30, 40, 255),
    ("odd_size_padded", "fixture", "gray12", "67x45", 6, [], 30, 40, 255),
    ("one_frame", "fixture", "gray12", "64x48", 1, [], 30, 40, 255),
    ("slow_motion", "sample", "gray12", "320x240", 10, ["--slow", "40"], 25, 40, 255),
    ("crop_at_the_edge", "fixture", "gray12", "160x120", 4, ["--crop", "96,64,64,56"], 30, 40, 255),
    ("levels_auto", "sample", "gray12", "160x120", 6, ["--levels", "auto"], 30, 40, 255),
    # Lossless: what is lost is the rounding of 4:2:0 and of the browser's conversion back to RGB.
    ("gray_lossless", "fixture", "gray12", "160x120", 6, ["--lossless"], 30, 45, 2),
    ("rgb_lossless", "fixture", "rgb24", "160x120", 6, ["--lossless"], 30, 42, 12),
]

FIGURES = {}


@pytest.mark.parametrize("ending", [".mp4", ".webm"])
@pytest.mark.parametrize("name,source,fmt,size,frames,extra,rate,least,largest", CASES, ids=[c[0] for c in CASES])
def test_plays_every_frame_to_the_end(browser, tmp_path, ending, name, source, fmt, size, frames, extra, rate, least,
                                      largest):
    movie(tmp_path, source, fmt, size, frames)
    r = hix("export", "m.cine", "-o", "m" + ending, *extra, cwd=tmp_path)
    crop = next((extra[i + 1] for i, a in enumerate(extra) if a == "--crop"), None)
    w, h = (int(n) for n in (crop.split(",")[2:] if crop else size.split("x")))
    padded = ending == ".mp4" and (w % 2 or h % 2)
    assert ("padded to" in r.stderr) == bool(padded), r.stderr
    out = play(tmp_path, browser, "m" + ending, frames, rate, extra)
    assert not out["errors"], out["errors"]
    assert (out["width"], out["height"]) == ((w + w % 2, h + h % 2) if padded else (w, h))
    assert abs(out["duration"] - frames / rate) < 0.002, out["duration"]
    assert out["ended"] and abs(out["endTime"] - frames / rate) < 0.002, out
    assert len(out["psnr"]) == frames
    # Each frame presented at its own time (none: the seek stayed on the frame already shown).
    for i, t in enumerate(out["times"]):
        assert t is None or abs(t - i / rate) < 0.5 / rate, (i, out["times"])
    FIGURES[f"{name}{ending}"] = {"least_psnr": round(min(out["psnr"]), 2), "bytes_a_frame": os.path.getsize(tmp_path / ("m" + ending)) // frames}
    assert min(out["psnr"]) >= least, f"{ending} {name}: PSNR per frame {out['psnr']}"
    assert max(out["diff"]) <= largest, f"{ending} {name}: largest difference per frame {out['diff']}"


def test_labelled_clip_shows_its_label(browser, tmp_path):
    """A labelled clip plays as the plain one does, but for its label; a frame of it is kept as a PNG."""
    movie(tmp_path, "sample", "gray12", "320x200", 4)
    hix("export", "m.cine", "-o", "plain.mp4", cwd=tmp_path)
    hix("export", "m.cine", "-o", "l.mp4", "--label", cwd=tmp_path)
    plain = play(tmp_path, browser, "plain.mp4", 4, 30)
    out = play(tmp_path, browser, "l.mp4", 4, 30, shot=True)
    assert not out["errors"], out["errors"]
    assert min(plain["psnr"]) >= 40, plain["psnr"]
    # The label's light digits on their dark box are far from the picture beneath.
    assert all(p < q - 3 for p, q in zip(out["psnr"], plain["psnr"])), (out["psnr"], plain["psnr"])
    os.makedirs(OUTPUT, exist_ok=True)
    with open(os.path.join(OUTPUT, "labelled-frame.png"), "wb") as f:
        f.write(base64.b64decode(out["shot"].split(",", 1)[1]))
    with open(os.path.join(OUTPUT, "figures.json"), "w") as f:
        json.dump(FIGURES, f, indent=1, sort_keys=True)
