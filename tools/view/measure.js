/*
 * Measurements on a frame at full depth: the statistics of a rectangle and
 * the profile along a line, each per channel.  A frame here is
 * {width, height, channels, data} with data the stored samples, pixel after
 * pixel, channels interleaved.  Nothing here touches the page; the functions
 * are tested under Node.
 */

/* The channels to report, in the order a user reads them: [name, offset in a pixel]. */
export function channelsOf(channels, order) {
  if (channels === 3 && order === 'bgr') return [['R', 2], ['G', 1], ['B', 0]];
  if (channels === 1) return [['value', 0]];
  return Array.from({ length: channels }, (_, c) => ['sample ' + c, c]);
}

/* A rectangle {x, y, w, h} cut to the frame; null when nothing of it is inside. */
export function clipRect(r, width, height) {
  const x0 = Math.max(0, Math.floor(r.x)), y0 = Math.max(0, Math.floor(r.y));
  const x1 = Math.min(width, Math.floor(r.x + r.w)), y1 = Math.min(height, Math.floor(r.y + r.h));
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/*
 * Mean, standard deviation (of the samples themselves, dividing by their
 * count), minimum and maximum of each channel inside the rectangle:
 * [{name, count, mean, sd, min, max}], or null when the rectangle misses
 * the frame.  Two passes, so the deviation keeps its precision at 16 bits.
 */
export function regionStats(f, rect, order) {
  const r = clipRect(rect, f.width, f.height);
  if (!r) return null;
  const c = f.channels, d = f.data, count = r.w * r.h;
  return channelsOf(c, order).map(([name, off]) => {
    let sum = 0, min = Infinity, max = -Infinity;
    for (let y = r.y; y < r.y + r.h; y++) {
      for (let k = (y * f.width + r.x) * c + off, end = k + r.w * c; k < end; k += c) {
        const v = d[k];
        sum += v;
        if (v < min) min = v;
        if (v > max) max = v;
      }
    }
    const mean = sum / count;
    let sq = 0;
    for (let y = r.y; y < r.y + r.h; y++) {
      for (let k = (y * f.width + r.x) * c + off, end = k + r.w * c; k < end; k += c) {
        const e = d[k] - mean;
        sq += e * e;
      }
    }
    return { name, count, mean, sd: Math.sqrt(sq / count), min, max };
  });
}

/*
 * The pixels a line from (x0, y0) to (x1, y1) passes, one a step along its
 * longer axis, each the nearest to the line: [[x, y]], cut to the frame.
 */
export function linePixels(line, width, height) {
  const x0 = Math.floor(line.x0), y0 = Math.floor(line.y0), x1 = Math.floor(line.x1), y1 = Math.floor(line.y1);
  const steps = Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0));
  const out = [];
  for (let k = 0; k <= steps; k++) {
    const x = steps ? Math.round(x0 + (x1 - x0) * k / steps) : x0;
    const y = steps ? Math.round(y0 + (y1 - y0) * k / steps) : y0;
    if (x >= 0 && y >= 0 && x < width && y < height) out.push([x, y]);
  }
  return out;
}

/* The stored values along the line, per channel: {pixels, channels: [{name, values}]}. */
export function lineProfile(f, line, order) {
  const pixels = linePixels(line, f.width, f.height);
  const c = f.channels;
  const channels = channelsOf(c, order).map(([name, off]) => ({
    name, values: pixels.map(([x, y]) => f.data[(y * f.width + x) * c + off]),
  }));
  return { pixels, channels };
}

/* A rectangle or line as the address's fragment writes it, and back: "x,y,w,h" / "x0,y0,x1,y1". */
export function rectText(r) { return [r.x, r.y, r.w, r.h].join(','); }
export function lineText(l) { return [l.x0, l.y0, l.x1, l.y1].join(','); }

function fourIntegers(text) {
  if (typeof text !== 'string' || !/^-?\d+,-?\d+,-?\d+,-?\d+$/.test(text)) return null;
  return text.split(',').map((v) => parseInt(v, 10));
}

export function parseRect(text) {
  const v = fourIntegers(text);
  return v && v[2] > 0 && v[3] > 0 ? { x: v[0], y: v[1], w: v[2], h: v[3] } : null;
}

export function parseLine(text) {
  const v = fourIntegers(text);
  return v ? { x0: v[0], y0: v[1], x1: v[2], y1: v[3] } : null;
}
