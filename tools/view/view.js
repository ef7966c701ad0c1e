/*
 * The page of `hix view`.  Frames arrive at full depth (the stored samples,
 * little-endian when two bytes wide, their shape in X-Hix-* headers), and
 * everything shown is computed here: the picture through a lookup table
 * from the levels, the histogram, the value under the cursor, the
 * measurements.  At the default levels each sample is shifted down to its
 * top 8 significant bits (saturating at 255), which is the movie's 8-bit
 * form exactly.
 *
 * This module holds the view (what the user asked for) and the controls
 * that change it; render() paints the view into the page and changes none
 * of it; panel.js paints the panels around the picture.  The parts with no
 * page of their own are modules beside it: levels.js, measure.js, text.js,
 * fragment.js, frames.js, playback.js and render.js.
 */
import { FrameStore, aheadOf } from './frames.js';
import { readFragment, writeFragment } from './fragment.js';
import { autoLevels, checkLevels, countValues, fullWhite, lookupTable, tableKey, valueCount } from './levels.js';
import {
  drawMarks, placeOverlay, renderLevels, renderMeasure, renderText, showNote, showProperties,
} from './panel.js';
import { Player } from './playback.js';
import { fillMissing, fillPicture } from './render.js';
import { formatRate, parseGoTo } from './text.js';

const $ = (id) => document.getElementById(id);

/* What the page measures of itself, for the benchmark and for a curious person. */
const stats = { drawn: 0, skipped: 0, lastDrawMs: 0, lastLatencyMs: 0, latencies: [] };
window.hixStats = stats;

/* The view: changed only by the controls below, never while drawing. */
const view = {
  movie: null,
  index: 0,                                 /* the frame wanted */
  shown: null,                              /* the frame on screen, or its stand-in {index, missing, why} */
  levels: { mode: 'full', black: 0, white: 255 },
  levelsError: '',                          /* why typed levels were refused, '' when they were not */
  zoom: 'fit',                              /* 'fit' or screen pixels a stored pixel */
  scale: 1, panX: 0, panY: 0,
  loop: true,
  tool: 'pan',                              /* what a drag does: 'pan', 'rect' or 'line' */
  rect: null,                               /* {x, y, w, h} in stored pixels */
  line: null,                               /* {x0, y0, x1, y1} in stored pixels */
  damaged: [],                              /* [first, last, reason] */
};

/* Kept from draw to draw so that nothing is computed twice; none of it is part of the view. */
const memo = { table: null, tableKey: '', counts: null, countsFrame: null, image: null };

/*
 * The page's own bookkeeping: whether the drawing loops were warmed up,
 * when the damaged frames were last asked for, the drag under way.
 */
const page = { warmed: false, presenceAsked: 0, drag: null };

const canvas = $('frame');
const ctx = canvas.getContext('2d', { willReadFrequently: true });
const viewport = $('viewport');

const store = new FrameStore(() => [view.index, view.shown ? view.shown.index : -1]);

const player = new Player({
  frameCount: () => view.movie.frame_count,
  index: () => view.index,
  loop: () => view.loop,
  rate: playRate,
  has: (i) => store.has(i),
  show: (i) => go(i, true),
  prefetch,
  stopped: () => { showPlaying(); writeHash(); },
  changed: (now) => { writeHash(); showReached(now); },
}, stats);

/* For the tests and a curious person: the view, and drawing it again. */
window.hixPage = { view, render: () => render() };

/* ---- Drawing: the view into the page ---- */

function isPicture(f) {
  return f && !f.missing && f.width > 0 && f.height > 0;
}

function countsOf(f) {
  if (memo.countsFrame !== f) {
    memo.counts = countValues(f.data, valueCount(f.sampleBytes), memo.counts);
    memo.countsFrame = f;
  }
  return memo.counts;
}

/* The levels the picture is drawn with: the auto ones come from the frame's counts. */
function levelsFor(f, counts) {
  const l = view.levels;
  if (l.mode === 'full') return { mode: 'full', black: 0, white: fullWhite(f.bits) };
  if (l.mode === 'auto') {
    const [black, white] = autoLevels(counts, f.data.length);
    return { mode: 'auto', black, white };
  }
  return l;
}

function tableFor(f, levels) {
  const size = valueCount(f.sampleBytes), key = tableKey(size, f.bits, levels);
  if (key !== memo.tableKey) {
    memo.table = lookupTable(size, f.bits, levels, memo.table);
    memo.tableKey = key;
  }
  return memo.table;
}

function imageOf(width, height) {
  if (!memo.image || memo.image.width !== width || memo.image.height !== height)
    memo.image = ctx.createImageData(width, height);
  return memo.image;
}

/* Paints the view: the frame shown, its histogram and levels, the measurements, the text. */
function render() {
  const f = view.shown;
  if (!f) return;
  const t0 = performance.now();
  if (isPicture(f)) {
    const counts = countsOf(f);
    const levels = levelsFor(f, counts);
    const image = imageOf(f.width, f.height);
    fillPicture(new Uint32Array(image.data.buffer), f, tableFor(f, levels), view.movie.order);
    ctx.putImageData(image, 0, 0);
    delete canvas.dataset.damaged;
    delete canvas.dataset.missing;
    canvas.dataset.frame = f.index;
    showNote(view, '', false);
    renderLevels(view, f.bits, levels, counts);
    renderMeasure(view, f);
    stats.drawn++;
    stats.lastDrawMs = performance.now() - t0;
  } else {
    renderMissing(f);
  }
  renderText(view);
}

/* A frame that is not there: an empty, marked picture with the reason, and no histogram or measurement of it. */
function renderMissing(f) {
  const m = view.movie;
  canvas.dataset.frame = f.index;
  if (f.missing) {
    const image = imageOf(canvas.width, canvas.height);
    fillMissing(new Uint32Array(image.data.buffer), canvas.width, canvas.height);
    ctx.putImageData(image, 0, 0);
    canvas.dataset.missing = f.missing;
    if (f.missing === 'damaged') canvas.dataset.damaged = '1';
    else delete canvas.dataset.damaged;
    const why = {
      damaged: 'frame ' + f.index + ' is damaged: ' + f.why,
      stopped: 'the server has stopped: frame ' + f.index + ' cannot be fetched. ' +
               'Start hix view again and open its new address.',
      busy: 'frame ' + f.index + ' could not be read just now: ' + f.why,
    }[f.missing];
    showNote(view, why, true);
  } else { /* frames of no pixels: nothing to draw, and a canvas cannot be 0 wide */
    delete canvas.dataset.damaged;
    delete canvas.dataset.missing;
    showNote(view, m.no_image || 'the frames hold no pixels', false);
  }
  const levels = view.levels.mode === 'auto' ? { mode: 'auto' } : levelsFor({ bits: m.sample_bits }, null);
  renderLevels(view, m.sample_bits, levels, null);
  renderMeasure(view, null);
  $('readout').textContent = '\u00a0';
}

/*
 * The loops of drawing run several times slower until the script engine has
 * compiled them, which takes a few calls: the first frame drawn is drawn
 * again twice while the page is idle, so that the first frames asked for
 * are not the slow ones.
 */
function warmUp() {
  page.warmed = true;
  const later = window.requestIdleCallback || ((f) => setTimeout(f, 50));
  let left = 2;
  const again = () => {
    if (!player.playing && isPicture(view.shown)) render();
    if (--left > 0) later(again);
  };
  later(again);
}

/* ---- Going to a frame ---- */

/* The frame on screen is now f. */
function show(f) {
  const m = view.movie;
  const w = isPicture(f) ? f.width : Math.max(1, m.width), h = isPicture(f) ? f.height : Math.max(1, m.height);
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
    layout();
  }
  view.shown = f;
  render();
  if (!page.warmed && isPicture(f)) warmUp();
}

/* Shows frame i: at once when it is here, else when it arrives (unless another was asked for meanwhile). */
function go(i, fromPlayback) {
  const n = view.movie.frame_count;
  if (n === 0) return;
  const asked = performance.now();
  i = Math.max(0, Math.min(n - 1, Math.round(i)));
  view.index = i;
  const f = store.get(i);
  if (f) {
    show(f);
    if (!fromPlayback) noteLatency(performance.now() - asked);
  } else {
    store.fetch(i).then((g) => {
      if (!player.playing) prefetch();
      if (g.index !== view.index) return;
      show(g);
      if (!fromPlayback) noteLatency(performance.now() - asked);
    });
    renderText(view);
  }
  /* Stopped, the frame ahead is asked for once the one to show is in, not beside it. */
  if (f || player.playing) prefetch();
  if (!fromPlayback) writeHash();
}

/* From asking for a frame to its being drawn, for scrubs and steps. */
function noteLatency(ms) {
  stats.lastLatencyMs = ms;
  stats.latencies.push(ms);
  if (stats.latencies.length > 1000) stats.latencies.shift();
}

/* The frames after the current one, as many as the connections allow. */
function prefetch() {
  if (!view.movie) return;
  if (store.serverStopped && player.playing) {
    /* Playing on would wait for frames that never come: it stops at the first one not here, which says why. */
    play(false);
    const n = view.movie.frame_count;
    for (let k = 1; k < n; k++) {
      const i = (view.index + k) % n;
      if (!store.has(i)) { go(i); break; }
    }
    return;
  }
  const count = player.playing ? Math.max(12, Math.ceil(playRate() / 4)) : 1;
  store.fetchAhead(aheadOf(view.index, count, view.movie.frame_count, view.loop && player.playing));
}

store.onDamaged = (i) => {
  if (view.damaged.some(([a, b]) => i >= a && i <= b)) return;
  const now = performance.now();
  if (now - page.presenceAsked < 1000) return;
  page.presenceAsked = now;
  loadPresence();
};

async function loadPresence() {
  try {
    const r = await fetch('presence.json');
    if (!r.ok) return;
    view.damaged = (await r.json()).damaged;
  } catch (e) {
    return; /* the server has stopped: the frames say so */
  }
  drawMarks(view);
}

/* The box that takes an index, a number from the trigger or a time, and goes there on Enter. */
function goTo() {
  const box = $('goto');
  const r = parseGoTo(box.value, view.movie);
  $('goto-error').textContent = r.error || '';
  $('goto-error').hidden = !r.error;
  box.classList.toggle('invalid', !!r.error);
  if (r.error) return;
  play(false);
  go(r.index);
  box.blur();
}

/* ---- Playback ---- */

function playRate() {
  const v = parseFloat($('rate-value').value);
  if (!(v > 0)) return 30;
  return $('rate-mode').value === 'slow' ? Math.max(0.01, view.movie.frame_rate / v) : v;
}

function play(on) {
  player.play(on);
  showPlaying();
  if (!player.playing) writeHash();
}

function showPlaying() {
  $('play').textContent = player.playing ? 'Pause' : 'Play';
  showReached(performance.now());
}

/* The frames a second drawn beside the rate asked for, and a note when the page falls short. */
function showReached(now) {
  const el = $('reached'), note = $('behind');
  const asked = playRate();
  const rate = player.playing ? player.meter.rate(now) : null;
  const behind = player.playing && player.meter.behind(asked, now);
  el.textContent = !player.playing ? '' : rate === null ? 'drawn: \u2026' : 'drawn: ' + rate.toFixed(1) + '/s';
  el.title = player.playing ? 'frames a second drawn, of the ' + formatRate(+asked.toFixed(2)) + ' asked for' : '';
  el.classList.toggle('behind', behind);
  note.hidden = !behind;
  if (behind) {
    const display = player.meter.displayRate(now);
    const why = display !== null && asked > 0.9 * display
      ? ' (the display shows at most about ' + Math.round(display) + ' a second)'
      : ' (the frames do not arrive or draw fast enough)';
    note.textContent = 'The page cannot keep up: ' + rate.toFixed(1) + ' of ' + formatRate(+asked.toFixed(2)) +
      ' frames a second drawn, the others skipped' + why + '.';
  }
}

/* ---- Zoom and pan ---- */

function layout() {
  const vw = viewport.clientWidth, vh = viewport.clientHeight;
  const w = canvas.width, h = canvas.height;
  if (view.zoom === 'fit') {
    view.scale = Math.min(vw / w, vh / h);
    view.panX = (vw - w * view.scale) / 2;
    view.panY = (vh - h * view.scale) / 2;
  } else {
    view.scale = view.zoom;
  }
  canvas.style.transform = 'translate(' + view.panX + 'px,' + view.panY + 'px) scale(' + view.scale + ')';
  $('zoom-shown').textContent = view.zoom === 'fit' ? 'fit (' + Math.round(view.scale * 100) + ' %)'
                                                    : Math.round(view.scale * 100) + ' %';
  placeOverlay(view);
}

function zoomAt(scale, cx, cy) {
  scale = Math.max(1 / 64, Math.min(64, scale));
  const x = (cx - view.panX) / view.scale, y = (cy - view.panY) / view.scale;
  view.zoom = scale;
  view.panX = cx - x * scale;
  view.panY = cy - y * scale;
  layout();
  writeHash();
}

function zoomOne() {
  view.zoom = 1;
  view.panX = (viewport.clientWidth - canvas.width) / 2;
  view.panY = (viewport.clientHeight - canvas.height) / 2;
  layout();
  writeHash();
}

function zoomFit() {
  view.zoom = 'fit';
  layout();
  writeHash();
}

viewport.addEventListener('wheel', (e) => {
  e.preventDefault();
  const r = viewport.getBoundingClientRect();
  zoomAt(view.scale * Math.pow(1.0015, -e.deltaY), e.clientX - r.left, e.clientY - r.top);
}, { passive: false });

/* ---- Dragging: pan, or draw the rectangle or the line to measure (Shift pans with every tool) ---- */

/* The stored pixel under a point of the window (may be outside the frame). */
function storedPixel(e) {
  const r = viewport.getBoundingClientRect();
  return [Math.floor((e.clientX - r.left - view.panX) / view.scale),
          Math.floor((e.clientY - r.top - view.panY) / view.scale)];
}

function inFrame([x, y]) {
  return [Math.max(0, Math.min(canvas.width - 1, x)), Math.max(0, Math.min(canvas.height - 1, y))];
}

function setTool(tool) {
  view.tool = tool;
  for (const t of ['pan', 'rect', 'line']) $('tool-' + t).setAttribute('aria-pressed', String(t === tool));
  viewport.dataset.tool = tool;
}

viewport.addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  const mode = e.shiftKey || view.tool === 'pan' ? 'pan' : view.tool;
  page.drag = { mode, x: e.clientX, y: e.clientY, panX: view.panX, panY: view.panY, from: inFrame(storedPixel(e)) };
  viewport.classList.add(mode === 'pan' ? 'dragging' : 'measuring');
});

function dragTo(e) {
  if (page.drag.mode === 'pan') {
    if (e.clientX === page.drag.x && e.clientY === page.drag.y) return; /* a click is no pan */
    if (view.zoom === 'fit') view.zoom = view.scale;
    view.panX = page.drag.panX + e.clientX - page.drag.x;
    view.panY = page.drag.panY + e.clientY - page.drag.y;
    layout();
    return;
  }
  const [x0, y0] = page.drag.from, [x1, y1] = inFrame(storedPixel(e));
  if (page.drag.mode === 'rect')
    view.rect = { x: Math.min(x0, x1), y: Math.min(y0, y1), w: Math.abs(x1 - x0) + 1, h: Math.abs(y1 - y0) + 1 };
  else
    view.line = { x0, y0, x1, y1 };
  page.drag.moved = page.drag.moved || x1 !== x0 || y1 !== y0;
  placeOverlay(view);
  if (isPicture(view.shown)) renderMeasure(view, view.shown);
}

window.addEventListener('mousemove', (e) => { if (page.drag) dragTo(e); });
window.addEventListener('mouseup', (e) => {
  if (!page.drag) return;
  dragTo(e);
  /* A click without a drag takes the rectangle or line away. */
  if (page.drag.mode === 'rect' && !page.drag.moved) view.rect = null;
  if (page.drag.mode === 'line' && !page.drag.moved) view.line = null;
  viewport.classList.remove('dragging', 'measuring');
  const measured = page.drag.mode !== 'pan';
  page.drag = null;
  if (measured) { placeOverlay(view); render(); }
  writeHash();
});
window.addEventListener('resize', () => layout());

function clearMeasure() {
  view.rect = null;
  view.line = null;
  placeOverlay(view);
  render();
  writeHash();
}

/* ---- The stored value under the cursor ---- */

viewport.addEventListener('mousemove', (e) => {
  const f = view.shown;
  if (!isPicture(f)) return;
  const [x, y] = storedPixel(e);
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
  const at = (y * f.width + x) * f.channels;
  let text;
  if (f.channels === 3 && view.movie.order === 'bgr')
    text = 'R ' + f.data[at + 2] + ' G ' + f.data[at + 1] + ' B ' + f.data[at];
  else if (f.channels === 1)
    text = String(f.data[at]);
  else
    text = Array.from(f.data.subarray(at, at + f.channels)).join(' ');
  const out = $('readout');
  out.textContent = 'x ' + x + ', y ' + y + ': ' + text;
  out.dataset.x = x;
  out.dataset.y = y;
});
viewport.addEventListener('mouseleave', () => { $('readout').textContent = '\u00a0'; });

/* ---- Levels from the controls ---- */

/* mode 'full' or 'auto', or 'custom' with black and white as typed (checked here: refused with a message). */
function setLevels(mode, black, white) {
  if (mode === 'custom') {
    const checked = checkLevels(black, white, view.movie.sample_bits);
    if (checked.error) {
      view.levelsError = checked.error;
      render();
      return;
    }
    view.levels = { mode, black: checked.black, white: checked.white };
  } else {
    view.levels = { mode, black: 0, white: fullWhite(view.movie.sample_bits) };
  }
  view.levelsError = '';
  render();
  writeHash();
}

function typedLevels() {
  const read = (id) => ($(id).value.trim() === '' ? NaN : Number($(id).value));
  setLevels('custom', read('black'), read('white'));
}

/* ---- The address's fragment: the view, followed both ways ---- */

function writeHash() {
  if (!view.movie) return;
  const hash = writeFragment({ frame: view.index, levels: view.levels, zoom: view.zoom, rect: view.rect,
                               line: view.line });
  if (location.hash !== hash) history.replaceState(null, '', hash);
}

function readHash() {
  const h = readFragment(location.hash);
  const bits = view.movie.sample_bits;
  view.levelsError = '';
  if (h.levels === 'auto') {
    view.levels = { mode: 'auto', black: 0, white: fullWhite(bits) };
  } else if (h.levels) {
    const checked = checkLevels(h.levels.black, h.levels.white, bits);
    if (checked.error) {
      view.levelsError = 'the address\u2019s levels were refused: ' + checked.error;
      $('black').value = h.levels.black;
      $('white').value = h.levels.white;
    }
    view.levels = checked.error ? { mode: 'full', black: 0, white: fullWhite(bits) }
                                : { mode: 'custom', black: checked.black, white: checked.white };
  } else {
    view.levels = { mode: 'full', black: 0, white: fullWhite(bits) };
  }
  if (h.zoom !== null) {
    view.zoom = h.zoom;
    view.panX = (viewport.clientWidth - canvas.width * view.zoom) / 2;
    view.panY = (viewport.clientHeight - canvas.height * view.zoom) / 2;
  } else {
    view.zoom = 'fit';
  }
  view.rect = h.rect;
  view.line = h.line;
  layout();
  go(h.frame !== null ? h.frame : view.index);
  if (view.shown) render();
}

window.addEventListener('hashchange', () => readHash());

/* ---- The scrubber and its damaged frames ---- */

/* ---- Keys and controls ---- */

function toggleHelp(show) { $('help').hidden = show === undefined ? !$('help').hidden : !show; }

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    if (!$('help').hidden) toggleHelp(false);
    else if (view.movie && (view.rect || view.line)) clearMeasure();
    return;
  }
  const t = e.target;
  if (t && (t.tagName === 'INPUT' && t.type !== 'range' && t.type !== 'checkbox' || t.tagName === 'SELECT')) return;
  if (!view.movie || e.ctrlKey || e.metaKey || e.altKey) return;
  const step = e.shiftKey ? 10 : 1;
  let handled = true;
  switch (e.key) {
  case 'ArrowRight': play(false); go(view.index + step); break;
  case 'ArrowLeft': play(false); go(view.index - step); break;
  case 'Home': play(false); go(0); break;
  case 'End': play(false); go(view.movie.frame_count - 1); break;
  case ' ': play(!player.playing); break;
  case '?': toggleHelp(); break;
  case 'f': case 'F': zoomFit(); break;
  case '1': zoomOne(); break;
  case '+': case '=': zoomAt(view.scale * 1.25, viewport.clientWidth / 2, viewport.clientHeight / 2); break;
  case '-': zoomAt(view.scale / 1.25, viewport.clientWidth / 2, viewport.clientHeight / 2); break;
  case 'a': case 'A': setLevels('auto'); break;
  case 'r': case 'R': setLevels('full'); break;
  case 'g': case 'G': $('goto').focus(); $('goto').select(); break;
  case 'p': case 'P': setTool('pan'); break;
  case 'm': case 'M': setTool('rect'); break;
  case 'l': case 'L': setTool('line'); break;
  default: handled = false;
  }
  if (handled) e.preventDefault();
});

$('play').addEventListener('click', () => play(!player.playing));
$('loop').addEventListener('change', (e) => { view.loop = e.target.checked; });
$('zoom-fit').addEventListener('click', zoomFit);
$('zoom-one').addEventListener('click', zoomOne);
$('help-button').addEventListener('click', () => toggleHelp());
$('help').addEventListener('click', () => toggleHelp(false));
$('levels-full').addEventListener('click', () => setLevels('full'));
$('levels-auto').addEventListener('click', () => setLevels('auto'));
$('black').addEventListener('change', typedLevels);
$('white').addEventListener('change', typedLevels);
$('position').addEventListener('input', (e) => { play(false); go(+e.target.value); });
$('rate-mode').addEventListener('change', () => {
  $('rate-value').value = $('rate-mode').value === 'slow' ? 100 : 30;
  player.restart();
});
$('rate-value').addEventListener('change', () => player.restart());
$('goto').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') { e.preventDefault(); goTo(); }
  if (e.key === 'Escape') { e.stopPropagation(); $('goto-error').hidden = true; $('goto').blur(); }
});
$('goto').addEventListener('blur', () => { $('goto-error').hidden = true; });
$('goto').addEventListener('input', () => { $('goto-error').hidden = true; $('goto').classList.remove('invalid'); });
for (const t of ['pan', 'rect', 'line']) $('tool-' + t).addEventListener('click', () => setTool(t));
$('measure-clear').addEventListener('click', clearMeasure);

/* ---- Start ---- */

async function start() {
  let m;
  try {
    const r = await fetch('movie.json');
    m = await r.json();
  } catch (e) {
    showNote(view, 'the server has stopped: start hix view again and open its new address', false);
    return;
  }
  view.movie = m;
  showProperties(m);
  if (m.no_image) showNote(view, m.no_image, false);
  if (!(m.frame_rate > 0)) { /* slowed by a factor of a rate the file does not record: no rate at all */
    const slow = $('rate-mode').querySelector('option[value=slow]');
    slow.disabled = true;
    slow.title = 'the file records no frame rate';
  }
  $('position').max = Math.max(0, m.frame_count - 1);
  canvas.width = Math.max(1, m.width);
  canvas.height = Math.max(1, m.height);
  setTool('pan');
  if (m.frame_count === 0) { showNote(view, 'this movie has no frames', false); return; }
  readHash();
  await loadPresence();
  document.body.dataset.ready = '1';
}

start();
