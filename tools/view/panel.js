/*
 * The panels around the picture, painted from the view: the message over
 * the picture, the levels and histogram, the measurements, where the frame
 * stands, the rectangle and line over the picture, the scrubber's marks
 * and the movie's properties.  Each function writes the page from what it
 * is given and changes nothing else.
 */
import { axisTicks, fullWhite, histogramBins, histogramColumn } from './levels.js';
import { clipRect, lineProfile, regionStats } from './measure.js';
import { drawHistogram, drawProfile } from './render.js';
import { formatRate, formatTime, kindWords, utcTime } from './text.js';

const $ = (id) => document.getElementById(id);

/* The message over the picture: at its middle for a frame not shown, at the top otherwise. */
export function showNote(view, text, overPicture) {
  const el = $('message');
  el.textContent = text || (view.movie && view.movie.no_image) || '';
  el.hidden = !el.textContent;
  el.classList.toggle('over-picture', overPicture);
}

/* Text and values written only when they change, so that drawing a frame costs the page no layout it can spare. */
function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
function setValue(el, value) { if (el.value !== value) el.value = value; }

/* The levels' numbers, their refusal if any, and the histogram with its black and white points. */
export function renderLevels(view, bits, levels, counts) {
  const h = $('histogram');
  const auto = levels.mode === 'auto' && counts === null;
  if (document.activeElement !== $('black') && document.activeElement !== $('white') && !view.levelsError) {
    setValue($('black'), auto ? '' : String(levels.black));
    setValue($('white'), auto ? '' : String(levels.white));
  }
  setText($('levels-mode'), { full: 'full range', auto: 'auto (0.1 %, 99.9 %)', custom: 'typed' }[levels.mode]);
  setText($('levels-error'), view.levelsError);
  $('levels-error').hidden = !view.levelsError;
  for (const id of ['black', 'white']) $(id).classList.toggle('invalid', !!view.levelsError);
  const bins = counts ? histogramBins(counts, bits, h.width) : null;
  const black = auto ? null : histogramColumn(levels.black, bits, h.width);
  const white = auto ? null : histogramColumn(levels.white, bits, h.width);
  drawHistogram(h, bins, black, white);
  h.dataset.blackColumn = black === null ? '' : black;
  h.dataset.whiteColumn = white === null ? '' : white;
  const axis = $('histogram-axis');
  const ticks = axisTicks(bits);
  if (axis.dataset.bits !== String(bits)) {
    axis.textContent = '';
    for (const t of ticks) {
      const s = document.createElement('span');
      s.textContent = t;
      s.style.left = (histogramColumn(t, bits, h.width) / (h.width - 1) * 100) + '%';
      axis.appendChild(s);
    }
    axis.dataset.bits = bits;
  }
}

function fixed(v, digits) { return Number.isFinite(v) ? v.toFixed(digits) : '\u2013'; }

/* The rectangle's statistics and the line's profile on frame f (null: no frame to measure). */
export function renderMeasure(view, f) {
  const m = view.movie;
  if (!view.rect && !view.line && $('region-section').hidden && $('profile-section').hidden) return;
  const table = $('region');
  const region = f && view.rect ? regionStats(f, view.rect, m.order) : null;
  $('region-section').hidden = !view.rect;
  table.tBodies[0].textContent = '';
  if (view.rect) {
    const r = clipRect(view.rect, m.width, m.height) || view.rect;
    $('region-size').textContent = r.w + ' \u00d7 ' + r.h + ' at x ' + r.x + ', y ' + r.y;
    for (const s of region || [{ name: f ? 'outside the frame' : 'no frame' }]) {
      const tr = table.tBodies[0].insertRow();
      tr.insertCell().textContent = s.name;
      tr.insertCell().textContent = fixed(s.mean, 2);
      tr.insertCell().textContent = fixed(s.sd, 2);
      tr.insertCell().textContent = s.min === undefined ? '\u2013' : s.min;
      tr.insertCell().textContent = s.max === undefined ? '\u2013' : s.max;
    }
  }
  const p = $('profile');
  const profile = f && view.line ? lineProfile(f, view.line, m.order) : null;
  $('profile-section').hidden = !view.line;
  const top = fullWhite(m.sample_bits);
  drawProfile(p, profile, top);
  p.dataset.values = profile ? JSON.stringify(profile.channels.map((c) => c.values)) : '';
  if (view.line) {
    const l = view.line;
    $('profile-what').textContent = 'from x ' + l.x0 + ', y ' + l.y0 + ' to x ' + l.x1 + ', y ' + l.y1 + ': ' +
      (profile ? profile.pixels.length + ' pixels' : 'no frame');
    $('profile-top').textContent = top;
    $('profile-length').textContent = profile ? profile.pixels.length + ' px along the line' : '';
  }
}

/* Whether the file records the trigger's time (and the server gave it, whole microseconds since 1970). */
function triggerKnown(m) {
  return !!(m.trigger_seconds || m.trigger_fraction) && Number.isSafeInteger(m.trigger_microseconds);
}

/* Where the frame stands: index, number and time from the trigger; the downloads. */
export function renderText(view) {
  const m = view.movie, i = view.index;
  setText($('index'), 'frame ' + i + ' of ' + m.frame_count + ' (0 to ' + (m.frame_count - 1) + ')');
  const number = m.first_image_number + i;
  setText($('number'), 'number ' + number + ' from the trigger');
  setText($('time'), m.frame_rate > 0 ? 'time ' + formatTime(number / m.frame_rate) + ' from the trigger'
                                      : 'time unknown (no frame rate)');
  $('time').title = m.frame_rate > 0 && triggerKnown(m)
    ? utcTime(m.trigger_microseconds + Math.round(number * 1e6 / m.frame_rate)) : '';
  $('position').value = i;
  for (const kind of ['png', 'tif']) {
    const a = $('download-' + kind);
    const ok = m.downloads.includes(kind);
    a.className = ok ? '' : 'off';
    a.href = ok ? 'frame/' + i + '.' + kind : '#';
  }
}

/* The rectangle and the line over the picture, in screen pixels. */
export function placeOverlay(view) {
  const s = view.scale, r = view.rect, l = view.line;
  const rect = $('overlay-rect'), line = $('overlay-line');
  rect.style.display = r ? '' : 'none';
  if (r) {
    rect.setAttribute('x', view.panX + r.x * s);
    rect.setAttribute('y', view.panY + r.y * s);
    rect.setAttribute('width', Math.max(1, r.w * s));
    rect.setAttribute('height', Math.max(1, r.h * s));
  }
  line.style.display = l ? '' : 'none';
  if (l) {
    line.setAttribute('x1', view.panX + (l.x0 + 0.5) * s);
    line.setAttribute('y1', view.panY + (l.y0 + 0.5) * s);
    line.setAttribute('x2', view.panX + (l.x1 + 0.5) * s);
    line.setAttribute('y2', view.panY + (l.y1 + 0.5) * s);
  }
}

export function drawMarks(view) {
  const marks = $('marks'), n = view.movie.frame_count;
  marks.textContent = '';
  marks.dataset.damaged = view.damaged.map(([a, b]) => a + '-' + b).join(',');
  for (const [a, b, why] of view.damaged.slice(0, 2000)) {
    const d = document.createElement('div');
    d.className = 'damaged';
    d.style.left = (a / n * 100) + '%';
    d.style.width = ((b - a + 1) / n * 100) + '%';
    d.title = (a === b ? 'frame ' + a : 'frames ' + a + ' to ' + b) + ': ' + why;
    marks.appendChild(d);
  }
}

function fillTable(t, rows) {
  for (const [k, v] of rows) {
    const tr = t.insertRow();
    tr.insertCell().textContent = k;
    tr.insertCell().textContent = v;
  }
}

/* The movie's properties in a user's words; the library's own terms under Details. */
export function showProperties(m) {
  const trigger = triggerKnown(m) ? utcTime(m.trigger_microseconds) : 'not recorded';
  const last = m.first_image_number + m.frame_count - 1;
  fillTable($('props'), [
    ['file', m.name], ['samples', kindWords(m)], ['size', m.width + ' \u00d7 ' + m.height],
    ['frames', m.frame_count], ['rate', m.frame_rate > 0 ? formatRate(m.frame_rate) + ' frames/s' : 'not recorded'],
    ['duration', m.frame_rate > 0 ? formatTime(m.frame_count / m.frame_rate, false) : 'unknown'],
    ['numbers', m.frame_count ? m.first_image_number + ' to ' + last + ' from the trigger' : 'none'],
    ['trigger', trigger],
  ]);
  const details = [
    ['format', m.format], ['sample_bits', m.sample_bits], ['samples', m.samples], ['sample_bytes', m.sample_bytes],
    ['pixel_bits', m.pixel_bits], ['display_bits', m.display_bits],
  ];
  if (m.out_pixel_bytes !== undefined) details.push(['out_pixel_bytes', m.out_pixel_bytes]);
  details.push(['compression', m.compression], ['cfa', m.cfa], ['saturation', m.saturation], ['gamma', m.gamma],
               ['brightness', m.brightness], ['contrast', m.contrast], ['full_frame_bytes', m.full_frame_bytes]);
  fillTable($('props-details'), details);
  $('name').textContent = m.name;
  $('name').title = m.name;
  $('format').textContent = kindWords(m);
  document.title = m.name + ' \u2013 hix view';
  $('download-note').textContent = m.downloads.length
    ? m.download_depth + ' bits a sample, written as hix export --depth 16 writes it'
    : 'not for this movie';
  const top = fullWhite(m.sample_bits);
  for (const id of ['black', 'white']) $(id).max = top;
}
