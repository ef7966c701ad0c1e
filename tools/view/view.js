/*
 * The page of `hix view`.  Frames arrive at full depth (the stored samples,
 * little-endian when two bytes wide, their shape in X-Hix-* headers), and
 * everything shown is computed here: the picture through a lookup table
 * from the levels, the histogram, the value under the cursor.  At the
 * default levels each sample is shifted down to its top 8 significant bits
 * (saturating at 255), which is the movie's 8-bit form exactly.
 */
'use strict';

const $ = (id) => document.getElementById(id);

const state = {
  movie: null,
  index: 0,          /* the frame wanted */
  shown: null,       /* the frame drawn: {index, width, height, channels, bits, data} or {index, damaged} */
  levels: 'full',    /* 'full', 'auto' or 'custom' */
  black: 0, white: 255,
  zoom: 'fit',       /* 'fit' or screen pixels per stored pixel */
  scale: 1, panX: 0, panY: 0,
  playing: false, loop: true,
  damaged: [],       /* [first, last, reason] */
};

/* What the page measures of itself, for the benchmark and for a curious person. */
const stats = { drawn: 0, skipped: 0, lastDrawMs: 0, lastLatencyMs: 0, latencies: [] };
window.hixStats = stats;

/* ---- Frames: fetched once, kept while they fit, fetched ahead while playing ---- */

const cache = new Map();     /* index -> frame, in the order used */
const pending = new Map();   /* index -> Promise */
let cacheBytes = 0;
const cacheLimit = 384 * 1024 * 1024;
const maxInFlight = 6;
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

function keep(f) {
  cache.set(f.index, f);
  cacheBytes += f.bytes;
  for (const [i, old] of cache) {
    if (cacheBytes <= cacheLimit || cache.size <= 2) break;
    if (i === state.index || (state.shown && i === state.shown.index)) continue;
    cache.delete(i);
    cacheBytes -= old.bytes;
  }
}

function cached(i) {
  const f = cache.get(i);
  if (f) { cache.delete(i); cache.set(i, f); }
  return f;
}

/* A frame asked for to be shown goes first; those fetched ahead, after it. */
function fetchFrame(i, ahead) {
  if (cache.has(i)) return Promise.resolve(cached(i));
  if (pending.has(i)) return pending.get(i);
  const p = fetch('frame/' + i, { priority: ahead ? 'low' : 'high' }).then(async (r) => {
    if (!r.ok) {
      let why = 'HTTP ' + r.status;
      try { why = (await r.json()).error || why; } catch (e) { /* not JSON */ }
      noteUnexpectedDamage(i);
      return { index: i, damaged: why, bytes: 64 };
    }
    const buf = await r.arrayBuffer();
    const h = (n) => parseInt(r.headers.get('X-Hix-' + n), 10);
    const f = { index: i, width: h('Width'), height: h('Height'), channels: h('Channels'),
                bits: h('Bits'), sampleBytes: h('Sample-Bytes'), bytes: buf.byteLength };
    if (f.sampleBytes === 2) {
      if (!littleEndian) {
        const v = new DataView(buf);
        for (let k = 0; k + 1 < buf.byteLength; k += 2) v.setUint16(k, v.getUint16(k, true));
      }
      f.data = new Uint16Array(buf);
    } else {
      f.data = new Uint8Array(buf);
    }
    return f;
  }).catch((e) => ({ index: i, damaged: 'not fetched: ' + e.message, bytes: 64, transient: true }))
    .then((f) => {
      pending.delete(i);
      if (!f.transient) keep(f);
      return f;
    });
  pending.set(i, p);
  return p;
}

/* The frames after the current one, as many as the connections allow. */
function prefetch() {
  if (!state.movie) return;
  const n = state.movie.frame_count;
  const ahead = state.playing ? Math.max(12, Math.ceil(playRate() / 4)) : 1;
  for (let k = 1; k <= ahead && pending.size < maxInFlight; k++) {
    let i = state.index + k;
    if (i >= n) { if (!state.loop || !state.playing) break; i -= n; }
    if (!cache.has(i) && !pending.has(i)) fetchFrame(i, true);
  }
}

let presenceAsked = 0;
function noteUnexpectedDamage(i) {
  if (state.damaged.some(([a, b]) => i >= a && i <= b)) return;
  const now = performance.now();
  if (now - presenceAsked < 1000) return;
  presenceAsked = now;
  loadPresence();
}

async function loadPresence() {
  const r = await fetch('presence.json');
  if (!r.ok) return;
  state.damaged = (await r.json()).damaged;
  drawMarks();
}

/* ---- Levels: one lookup table from stored value to 8 bits ---- */

let lut = null, lutKey = '';

function fullWhite(bits) { return Math.pow(2, bits) - 1; }

function lookupTable(f) {
  const size = f.sampleBytes === 2 ? 65536 : 256;
  const key = [size, f.bits, state.levels === 'full' ? 'full' : state.black + ':' + state.white].join('/');
  if (key === lutKey) return lut;
  lut = new Uint8Array(size);
  if (state.levels === 'full') {
    const shift = Math.max(0, f.bits - 8);
    for (let v = 0; v < size; v++) lut[v] = Math.min(255, v >> shift);
  } else {
    const b = state.black, w = Math.max(state.white, state.black + 1);
    for (let v = 0; v < size; v++)
      lut[v] = v <= b ? 0 : v >= w ? 255 : Math.round((v - b) * 255 / (w - b));
  }
  lutKey = key;
  return lut;
}

/* Counts of every stored value (all channels), for the histogram and the auto levels; kept from draw to draw. */
let counts16 = null, counts8 = null;
function histogramOf(f) {
  let counts;
  if (f.sampleBytes === 2) counts = counts16 || (counts16 = new Uint32Array(65536));
  else counts = counts8 || (counts8 = new Uint32Array(256));
  counts.fill(0);
  const d = f.data;
  for (let k = 0; k < d.length; k++) counts[d[k]]++;
  return counts;
}

/* The values below which 0.1 % and 99.9 % of the samples lie. */
function autoLevels(counts, total) {
  const lo = total * 0.001, hi = total * 0.999;
  let sum = 0, black = 0, white = counts.length - 1;
  let k = 0;
  for (; k < counts.length; k++) { sum += counts[k]; if (sum > lo) { black = k; break; } }
  for (; k < counts.length; k++) { if (sum >= hi) { white = k; break; } sum += counts[k + 1] || 0; }
  if (white <= black) white = black + 1;
  return [black, white];
}

/* ---- Drawing ---- */

const canvas = $('frame');
const ctx = canvas.getContext('2d', { willReadFrequently: true });
let image = null;

function draw(f) {
  const t0 = performance.now();
  state.shown = f;
  if (f.damaged) {
    showMessage('frame ' + f.index + ' is damaged: ' + f.damaged);
    canvas.dataset.frame = f.index;
    canvas.dataset.damaged = '1';
    updateText();
    return;
  }
  delete canvas.dataset.damaged;
  if (!(f.width > 0 && f.height > 0)) { /* frames of no pixels: nothing to draw, and a canvas cannot be 0 wide */
    showMessage(state.movie.no_image || 'the frames hold no pixels');
    canvas.dataset.frame = f.index;
    updateText();
    return;
  }
  showMessage('');
  if (canvas.width !== f.width || canvas.height !== f.height) {
    canvas.width = f.width;
    canvas.height = f.height;
    image = null;
    layout();
  }
  if (!image) image = ctx.createImageData(f.width, f.height);
  const counts = histogramOf(f);
  if (state.levels === 'auto') {
    [state.black, state.white] = autoLevels(counts, f.data.length);
    showLevels();
  }
  const table = lookupTable(f);
  const out = new Uint32Array(image.data.buffer);
  const d = f.data, n = f.width * f.height, c = f.channels;
  if (c === 3 && state.movie.order === 'bgr') {
    for (let p = 0, s = 0; p < n; p++, s += 3)
      out[p] = 0xff000000 | (table[d[s]] << 16) | (table[d[s + 1]] << 8) | table[d[s + 2]];
  } else if (c === 1) {
    for (let p = 0; p < n; p++) out[p] = 0xff000000 | (table[d[p]] * 0x010101);
  } else {
    for (let p = 0; p < n; p++) out[p] = 0xff000000 | (table[d[p * c]] * 0x010101);
  }
  ctx.putImageData(image, 0, 0);
  drawHistogram(counts, f);
  canvas.dataset.frame = f.index;
  stats.drawn++;
  stats.lastDrawMs = performance.now() - t0;
  updateText();
  if (!warmed) warmUp();
}

/*
 * The loops above run several times slower until the script engine has
 * compiled them, which takes a few calls: the first frame drawn is drawn
 * again twice while the page is idle, so that the first frames asked for
 * are not the slow ones.
 */
let warmed = false;
function warmUp() {
  warmed = true;
  const later = window.requestIdleCallback || ((f) => setTimeout(f, 50));
  let left = 2;
  const again = () => {
    if (!state.playing && state.shown && !state.shown.damaged) draw(state.shown);
    if (--left > 0) later(again);
  };
  later(again);
}

function drawHistogram(counts, f) {
  const h = $('histogram'), g = h.getContext('2d');
  const range = fullWhite(f.bits) + 1;
  const bins = new Float64Array(h.width);
  for (let v = 0; v < counts.length; v++)
    if (counts[v]) bins[Math.min(h.width - 1, Math.floor(v * h.width / range))] += counts[v];
  let top = 1;
  for (const b of bins) top = Math.max(top, Math.log1p(b));
  g.clearRect(0, 0, h.width, h.height);
  g.fillStyle = '#9aa0a8';
  for (let x = 0; x < h.width; x++) {
    const y = Math.round(Math.log1p(bins[x]) / top * h.height);
    if (y) g.fillRect(x, h.height - y, 1, y);
  }
  const [b, w] = state.levels === 'full' ? [0, range - 1] : [state.black, state.white];
  g.fillStyle = '#e0a040';
  g.fillRect(Math.floor(b * h.width / range), 0, 1, h.height);
  g.fillRect(Math.min(h.width - 1, Math.floor(w * h.width / range)), 0, 1, h.height);
}

function showMessage(text) {
  const m = $('message');
  m.textContent = text;
  m.hidden = !text;
}

/* Whole microseconds since 1970 (the server's trigger_microseconds, rounded there) as UTC. */
function utcTime(us) {
  const seconds = Math.floor(us / 1e6);
  const iso = new Date(seconds * 1000).toISOString().replace('.000Z', '');
  return iso + '.' + String(us - seconds * 1e6).padStart(6, '0') + ' UTC';
}

function formatSeconds(s) {
  const a = Math.abs(s), sign = s < 0 ? '\u2212' : '+';
  if (a < 1) return sign + (a * 1000).toFixed(3) + ' ms';
  return sign + a.toFixed(6) + ' s';
}

function updateText() {
  const m = state.movie, i = state.index;
  $('index').textContent = 'frame ' + i + ' of ' + m.frame_count + ' (0 to ' + (m.frame_count - 1) + ')';
  const number = m.first_image_number + i;
  $('number').textContent = 'number ' + number + ' from the trigger';
  $('time').textContent = m.frame_rate > 0 ? 'time ' + formatSeconds(number / m.frame_rate) + ' from the trigger'
                                           : 'time unknown (no frame rate)';
  $('time').title = m.frame_rate > 0 && (m.trigger_seconds || m.trigger_fraction)
    ? utcTime(m.trigger_microseconds + Math.round(number * 1e6 / m.frame_rate)) : '';
  $('position').value = i;
  for (const kind of ['png', 'tif']) {
    const a = $('download-' + kind);
    const ok = m.downloads.includes(kind);
    a.className = ok ? '' : 'off';
    a.href = ok ? 'frame/' + i + '.' + kind : '#';
  }
}

/* ---- Going to a frame ---- */

let wanted = 0;     /* the latest frame asked for, so late answers are not drawn over it */

/* Shows frame i: at once when it is here, else when it arrives (unless another was asked for meanwhile). */
function go(i, fromPlayback) {
  const n = state.movie.frame_count;
  if (n === 0) return;
  const asked = performance.now();
  i = Math.max(0, Math.min(n - 1, Math.round(i)));
  state.index = i;
  wanted = i;
  const f = cached(i);
  if (f) {
    draw(f);
    if (!fromPlayback) noteLatency(performance.now() - asked);
  } else {
    fetchFrame(i).then((g) => {
      if (!state.playing) prefetch();
      if (g.index !== wanted) return;
      draw(g);
      if (!fromPlayback) noteLatency(performance.now() - asked);
    });
    updateText();
  }
  /* Stopped, the frame ahead is asked for once the one to show is in, not beside it. */
  if (f || state.playing) prefetch();
  if (!fromPlayback) writeHash();
}

/* From asking for a frame to its being drawn, for scrubs and steps. */
function noteLatency(ms) {
  stats.lastLatencyMs = ms;
  stats.latencies.push(ms);
  if (stats.latencies.length > 1000) stats.latencies.shift();
}

/* ---- Playback: frames on their time slots, counting the slots missed ---- */

let playStart = 0, playFirst = 0, lastSlot = 0, hashWritten = 0;

function playRate() {
  const v = parseFloat($('rate-value').value);
  if (!(v > 0)) return 30;
  return $('rate-mode').value === 'slow' ? Math.max(0.01, state.movie.frame_rate / v) : v;
}

function play(on) {
  if (on === state.playing || !state.movie || state.movie.frame_count === 0) return;
  state.playing = on;
  $('play').textContent = on ? 'Pause' : 'Play';
  if (on) {
    if (!state.loop && state.index >= state.movie.frame_count - 1) go(0, true);
    playFirst = state.index;
    playStart = -1;
    lastSlot = 0;
    requestAnimationFrame(tick);
  } else {
    writeHash();
  }
}

function tick(now) {
  if (!state.playing) return;
  const rate = playRate();
  /* The first slot is centred on this tick, so the display's jitter moves no frame to another slot. */
  if (playStart < 0) playStart = now - 500 / Math.max(rate, 1);
  const slot = Math.floor((now - playStart) * rate / 1000);
  if (slot > lastSlot) {
    const n = state.movie.frame_count;
    let target = playFirst + slot;
    if (target >= n && !state.loop) {
      go(n - 1, true);
      play(false);
      return;
    }
    /* The latest frame that is here, at or before the slot's own. */
    let k = slot;
    while (k > lastSlot && !cache.has((playFirst + k) % n)) k--;
    if (k > lastSlot) {
      stats.skipped += slot - k;
      lastSlot = slot;
      go((playFirst + k) % n, true);
    } else {
      prefetch();
    }
    if (now - hashWritten > 500) { writeHash(); hashWritten = now; }
  }
  requestAnimationFrame(tick);
}

/* ---- Zoom and pan ---- */

const viewport = $('viewport');

function layout() {
  const vw = viewport.clientWidth, vh = viewport.clientHeight;
  const w = canvas.width, h = canvas.height;
  if (state.zoom === 'fit') {
    state.scale = Math.min(vw / w, vh / h);
    state.panX = (vw - w * state.scale) / 2;
    state.panY = (vh - h * state.scale) / 2;
  } else {
    state.scale = state.zoom;
  }
  canvas.style.transform = 'translate(' + state.panX + 'px,' + state.panY + 'px) scale(' + state.scale + ')';
  $('zoom-shown').textContent = state.zoom === 'fit' ? 'fit (' + Math.round(state.scale * 100) + ' %)'
                                                     : Math.round(state.scale * 100) + ' %';
}

function zoomAt(scale, cx, cy) {
  scale = Math.max(1 / 64, Math.min(64, scale));
  const x = (cx - state.panX) / state.scale, y = (cy - state.panY) / state.scale;
  state.zoom = scale;
  state.panX = cx - x * scale;
  state.panY = cy - y * scale;
  layout();
  writeHash();
}

function zoomOne() {
  const vw = viewport.clientWidth, vh = viewport.clientHeight;
  state.zoom = 1;
  state.panX = (vw - canvas.width) / 2;
  state.panY = (vh - canvas.height) / 2;
  layout();
  writeHash();
}

function zoomFit() {
  state.zoom = 'fit';
  layout();
  writeHash();
}

viewport.addEventListener('wheel', (e) => {
  e.preventDefault();
  const r = viewport.getBoundingClientRect();
  zoomAt(state.scale * Math.pow(1.0015, -e.deltaY), e.clientX - r.left, e.clientY - r.top);
}, { passive: false });

let drag = null;
viewport.addEventListener('mousedown', (e) => {
  drag = { x: e.clientX, y: e.clientY, panX: state.panX, panY: state.panY };
  viewport.classList.add('dragging');
});
window.addEventListener('mouseup', () => { drag = null; viewport.classList.remove('dragging'); });
window.addEventListener('mousemove', (e) => {
  if (drag) {
    if (state.zoom === 'fit') state.zoom = state.scale;
    state.panX = drag.panX + e.clientX - drag.x;
    state.panY = drag.panY + e.clientY - drag.y;
    layout();
  }
});
window.addEventListener('resize', () => layout());

/* ---- The stored value under the cursor ---- */

canvas.addEventListener('mousemove', (e) => {
  const f = state.shown;
  if (!f || f.damaged) return;
  const r = canvas.getBoundingClientRect();
  const x = Math.floor((e.clientX - r.left) / r.width * f.width);
  const y = Math.floor((e.clientY - r.top) / r.height * f.height);
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
  const at = (y * f.width + x) * f.channels;
  let text;
  if (f.channels === 3 && state.movie.order === 'bgr')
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
canvas.addEventListener('mouseleave', () => { $('readout').innerHTML = '&nbsp;'; });

/* ---- Levels from the controls ---- */

function showLevels() {
  const bits = state.movie.sample_bits;
  if (state.levels === 'full') { state.black = 0; state.white = fullWhite(bits); }
  $('black').value = state.black;
  $('white').value = state.white;
  $('levels-mode').textContent = { full: 'full range', auto: 'auto (0.1 %, 99.9 %)', custom: 'typed' }[state.levels];
}

function setLevels(mode, black, white) {
  state.levels = mode;
  if (mode === 'custom') {
    const top = state.movie.sample_bytes === 2 ? 65535 : 255;
    state.black = Math.max(0, Math.min(top - 1, Math.round(black)));
    state.white = Math.max(state.black + 1, Math.min(top, Math.round(white)));
  }
  showLevels();
  if (state.shown && !state.shown.damaged) draw(state.shown);
  writeHash();
}

function typedLevels() {
  const b = parseFloat($('black').value), w = parseFloat($('white').value);
  if (Number.isFinite(b) && Number.isFinite(w)) setLevels('custom', b, w);
}

/* ---- The address's fragment: the view, followed both ways ---- */

function writeHash() {
  if (!state.movie) return;
  const parts = ['frame=' + state.index];
  if (state.levels === 'auto') parts.push('levels=auto');
  if (state.levels === 'custom') parts.push('black=' + state.black, 'white=' + state.white);
  if (state.zoom !== 'fit') parts.push('zoom=' + (+state.zoom.toFixed(4)));
  const hash = '#' + parts.join('&');
  if (location.hash !== hash) history.replaceState(null, '', hash);
}

function readHash() {
  const q = new URLSearchParams(location.hash.slice(1));
  const num = (k) => (q.has(k) && q.get(k) !== '' && Number.isFinite(+q.get(k)) ? +q.get(k) : null);
  const black = num('black'), white = num('white'), zoom = num('zoom'), frame = num('frame');
  if (q.get('levels') === 'auto') state.levels = 'auto';
  else if (black !== null && white !== null) setLevels('custom', black, white);
  else state.levels = 'full';
  showLevels();
  if (zoom !== null && zoom > 0) {
    const vw = viewport.clientWidth, vh = viewport.clientHeight;
    state.zoom = Math.max(1 / 64, Math.min(64, zoom));
    state.panX = (vw - canvas.width * state.zoom) / 2;
    state.panY = (vh - canvas.height * state.zoom) / 2;
  } else {
    state.zoom = 'fit';
  }
  layout();
  lutKey = '';
  go(frame !== null ? frame : state.index);
}

window.addEventListener('hashchange', () => readHash());

/* ---- The scrubber and its damaged frames ---- */

function drawMarks() {
  const marks = $('marks'), n = state.movie.frame_count;
  marks.textContent = '';
  marks.dataset.damaged = state.damaged.map(([a, b]) => a + '-' + b).join(',');
  for (const [a, b, why] of state.damaged.slice(0, 2000)) {
    const d = document.createElement('div');
    d.className = 'damaged';
    d.style.left = (a / n * 100) + '%';
    d.style.width = ((b - a + 1) / n * 100) + '%';
    d.title = (a === b ? 'frame ' + a : 'frames ' + a + ' to ' + b) + ': ' + why;
    marks.appendChild(d);
  }
}

/* ---- Keys and controls ---- */

function toggleHelp(show) { $('help').hidden = show === undefined ? !$('help').hidden : !show; }

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') { toggleHelp(false); return; }
  const t = e.target;
  if (t && (t.tagName === 'INPUT' && t.type !== 'range' && t.type !== 'checkbox' || t.tagName === 'SELECT')) return;
  if (!state.movie) return;
  const step = e.shiftKey ? 10 : 1;
  let handled = true;
  switch (e.key) {
  case 'ArrowRight': play(false); go(state.index + step); break;
  case 'ArrowLeft': play(false); go(state.index - step); break;
  case 'Home': play(false); go(0); break;
  case 'End': play(false); go(state.movie.frame_count - 1); break;
  case ' ': play(!state.playing); break;
  case '?': toggleHelp(); break;
  case 'f': case 'F': zoomFit(); break;
  case '1': zoomOne(); break;
  case '+': case '=': zoomAt(state.scale * 1.25, viewport.clientWidth / 2, viewport.clientHeight / 2); break;
  case '-': zoomAt(state.scale / 1.25, viewport.clientWidth / 2, viewport.clientHeight / 2); break;
  case 'a': case 'A': setLevels('auto'); break;
  case 'r': case 'R': setLevels('full'); break;
  default: handled = false;
  }
  if (handled) e.preventDefault();
});

$('play').addEventListener('click', () => play(!state.playing));
$('loop').addEventListener('change', (e) => { state.loop = e.target.checked; });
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
});

/* ---- Start ---- */

function showProperties(m) {
  const trigger = m.trigger_seconds || m.trigger_fraction
    ? utcTime(m.trigger_microseconds) : 'not recorded';
  const rows = [
    ['file', m.name], ['format', m.format], ['size', m.width + ' \u00d7 ' + m.height],
    ['frames', m.frame_count], ['rate', m.frame_rate + ' frames/s'],
    ['significant bits', m.sample_bits], ['samples a pixel', m.samples],
    ['first frame number', m.first_image_number], ['trigger', trigger],
    ['bits a pixel', m.pixel_bits], ['display bits', m.display_bits], ['compression', m.compression],
    ['colour filter', m.cfa || 'none'], ['saturation', m.saturation], ['gamma', m.gamma],
    ['brightness', m.brightness], ['contrast', m.contrast], ['frame bytes', m.full_frame_bytes],
  ];
  const t = $('props');
  for (const [k, v] of rows) {
    const tr = t.insertRow();
    tr.insertCell().textContent = k;
    tr.insertCell().textContent = v;
  }
  $('name').textContent = m.name;
  $('format').textContent = m.format;
  document.title = m.name + ' \u2013 hix view';
  $('download-note').textContent = m.downloads.length
    ? m.download_depth + ' bits a sample, written as hix export --depth 16 writes it'
    : 'not for this movie';
}

async function start() {
  const r = await fetch('movie.json');
  const m = await r.json();
  state.movie = m;
  showProperties(m);
  if (m.no_image) showMessage(m.no_image);
  if (!(m.frame_rate > 0)) { /* slowed by a factor of a rate the file does not record: no rate at all */
    const slow = $('rate-mode').querySelector('option[value=slow]');
    slow.disabled = true;
    slow.title = 'the file records no frame rate';
  }
  $('position').max = Math.max(0, m.frame_count - 1);
  canvas.width = Math.max(1, m.width);
  canvas.height = Math.max(1, m.height);
  if (m.frame_count === 0) { showMessage('this movie has no frames'); return; }
  readHash();
  await loadPresence();
  document.body.dataset.ready = '1';
}

start();
