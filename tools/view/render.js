/*
 * Drawing: each function here paints what it is given into a canvas or a
 * pixel buffer and changes nothing else, so that drawing the same things
 * twice gives the same picture.
 */

/*
 * The 8-bit picture of a frame through a lookup table, into out (a
 * Uint32Array over RGBA bytes, so on a little-endian machine the first
 * byte, red, is the lowest).  Colour stored blue first is turned round;
 * other layouts show their first sample as gray.
 */
export function fillPicture(out, f, table, order) {
  const d = f.data, n = f.width * f.height, c = f.channels;
  if (c === 3 && order === 'bgr') {
    for (let p = 0, s = 0; p < n; p++, s += 3)
      out[p] = 0xff000000 | (table[d[s]] << 16) | (table[d[s + 1]] << 8) | table[d[s + 2]];
  } else if (c === 1) {
    for (let p = 0; p < n; p++) out[p] = 0xff000000 | (table[d[p]] * 0x010101);
  } else {
    for (let p = 0; p < n; p++) out[p] = 0xff000000 | (table[d[p * c]] * 0x010101);
  }
}

/* The colours of the picture drawn in place of a frame that is not there: dark, crossed with stripes. */
export const MISSING_DARK = [24, 26, 30];
export const MISSING_STRIPE = [92, 40, 40];

/* The marked, empty picture for a frame that could not be shown, into out as fillPicture's. */
export function fillMissing(out, width, height) {
  const pack = ([r, g, b]) => 0xff000000 | (b << 16) | (g << 8) | r;
  const dark = pack(MISSING_DARK), stripe = pack(MISSING_STRIPE);
  const period = Math.max(8, Math.round(Math.max(width, height) / 24));
  for (let y = 0, p = 0; y < height; y++)
    for (let x = 0; x < width; x++, p++)
      out[p] = (x + y) % period < period / 4 ? stripe : dark;
}

/* The histogram: log-scaled columns, and the black and white points as upright lines (null: none). */
export function drawHistogram(canvas, bins, blackColumn, whiteColumn) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!bins) return;
  let top = 1;
  for (const b of bins) top = Math.max(top, Math.log1p(b));
  g.fillStyle = '#9aa0a8';
  for (let x = 0; x < canvas.width && x < bins.length; x++) {
    const y = Math.round(Math.log1p(bins[x]) / top * canvas.height);
    if (y) g.fillRect(x, canvas.height - y, 1, y);
  }
  if (blackColumn !== null) {
    g.fillStyle = '#4aa3ff';
    g.fillRect(blackColumn, 0, 1, canvas.height);
  }
  if (whiteColumn !== null) {
    g.fillStyle = '#f0c040';
    g.fillRect(whiteColumn, 0, 1, canvas.height);
  }
}

const profileColours = { R: '#ff6b6b', G: '#6bd86b', B: '#6b9bff' };

/* A line's profile: each channel's values along it, 0 to top upward; null clears the plot. */
export function drawProfile(canvas, profile, top) {
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!profile || !profile.pixels.length) return;
  const n = profile.pixels.length, w = canvas.width, h = canvas.height;
  g.strokeStyle = '#3a3f46';
  g.lineWidth = 1;
  for (const q of [0.25, 0.5, 0.75]) {
    g.beginPath();
    g.moveTo(0, Math.round(h * q) + 0.5);
    g.lineTo(w, Math.round(h * q) + 0.5);
    g.stroke();
  }
  for (const ch of profile.channels) {
    g.strokeStyle = profileColours[ch.name] || '#d8dade';
    g.beginPath();
    ch.values.forEach((v, k) => {
      const x = n === 1 ? w / 2 : k * (w - 1) / (n - 1) + 0.5;
      const y = h - 0.5 - Math.min(v, top) / top * (h - 1);
      if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }
}
