// Measurements at full depth: a rectangle's statistics per channel, a line's
// pixels and profile, and how both are written into the address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  clipRect, lineProfile, linePixels, lineText, parseLine, parseRect, rectText, regionStats,
} from '../../../tools/view/measure.js';

const close = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} against ${b}`);

/* A 4x3 gray frame whose sample at (x, y) is 10 y + x, 16-bit. */
const gray = { width: 4, height: 3, channels: 1, data: Uint16Array.from({ length: 12 }, (_, k) => 10 * Math.floor(k / 4) + (k % 4)) };

test('a rectangle\u2019s mean, deviation, minimum and maximum', () => {
  const [s] = regionStats(gray, { x: 1, y: 0, w: 2, h: 2 }, 'one'); // 1, 2, 11, 12
  assert.equal(s.name, 'value');
  assert.equal(s.count, 4);
  close(s.mean, 6.5, 'mean');
  close(s.sd, Math.sqrt((5.5 ** 2 * 2 + 4.5 ** 2 * 2) / 4), 'deviation');
  assert.equal(s.min, 1);
  assert.equal(s.max, 12);
  const [one] = regionStats(gray, { x: 3, y: 2, w: 1, h: 1 }, 'one');
  assert.deepEqual([one.mean, one.sd, one.min, one.max], [23, 0, 23, 23]);
});

test('a rectangle partly outside the frame is cut to it; one wholly outside measures nothing', () => {
  assert.deepEqual(clipRect({ x: -2, y: 1, w: 4, h: 10 }, 4, 3), { x: 0, y: 1, w: 2, h: 2 });
  const [s] = regionStats(gray, { x: -2, y: 1, w: 4, h: 10 }, 'one'); // 10, 11, 20, 21
  assert.equal(s.count, 4);
  close(s.mean, 15.5, 'mean');
  assert.equal(regionStats(gray, { x: 4, y: 0, w: 2, h: 2 }, 'one'), null);
  assert.equal(regionStats(gray, { x: -3, y: 0, w: 3, h: 2 }, 'one'), null);
});

test('colour is measured per channel, red first though blue is stored first', () => {
  // two pixels, stored blue, green, red
  const f = { width: 2, height: 1, channels: 3, data: new Uint16Array([1, 100, 4000, 3, 300, 4095]) };
  const s = regionStats(f, { x: 0, y: 0, w: 2, h: 1 }, 'bgr');
  assert.deepEqual(s.map((c) => c.name), ['R', 'G', 'B']);
  assert.deepEqual(s.map((c) => [c.mean, c.min, c.max]), [[4047.5, 4000, 4095], [200, 100, 300], [2, 1, 3]]);
  close(s[1].sd, 100, 'green deviation');
});

test('the deviation keeps its precision at the top of 16 bits', () => {
  const n = 1 << 20;
  const data = new Uint16Array(n);
  for (let k = 0; k < n; k++) data[k] = k & 1 ? 65535 : 65534;
  const [s] = regionStats({ width: 1024, height: 1024, channels: 1, data }, { x: 0, y: 0, w: 1024, h: 1024 }, 'one');
  close(s.mean, 65534.5, 'mean');
  close(s.sd, 0.5, 'deviation');
});

test('a line passes one pixel a step along its longer axis, from its start to its end', () => {
  assert.deepEqual(linePixels({ x0: 0, y0: 1, x1: 3, y1: 1 }, 4, 3), [[0, 1], [1, 1], [2, 1], [3, 1]]);
  assert.deepEqual(linePixels({ x0: 3, y0: 1, x1: 0, y1: 1 }, 4, 3), [[3, 1], [2, 1], [1, 1], [0, 1]]);
  assert.deepEqual(linePixels({ x0: 2, y0: 0, x1: 2, y1: 2 }, 4, 3), [[2, 0], [2, 1], [2, 2]]);
  assert.deepEqual(linePixels({ x0: 0, y0: 0, x1: 2, y1: 2 }, 4, 3), [[0, 0], [1, 1], [2, 2]]);
  assert.deepEqual(linePixels({ x0: 0, y0: 0, x1: 3, y1: 1 }, 4, 3), [[0, 0], [1, 0], [2, 1], [3, 1]]);
  assert.deepEqual(linePixels({ x0: 1, y0: 1, x1: 1, y1: 1 }, 4, 3), [[1, 1]]);
  assert.deepEqual(linePixels({ x0: -1, y0: 0, x1: 4, y1: 0 }, 4, 3), [[0, 0], [1, 0], [2, 0], [3, 0]]);
});

test('a line\u2019s profile holds the stored values along it, per channel', () => {
  const p = lineProfile(gray, { x0: 0, y0: 0, x1: 2, y1: 2 }, 'one');
  assert.deepEqual(p.channels, [{ name: 'value', values: [0, 11, 22] }]);
  const f = { width: 2, height: 1, channels: 3, data: new Uint8Array([1, 2, 3, 4, 5, 6]) };
  assert.deepEqual(lineProfile(f, { x0: 0, y0: 0, x1: 1, y1: 0 }, 'bgr').channels.map((c) => c.values),
                   [[3, 6], [2, 5], [1, 4]]);
});

test('rectangles and lines in the address read back as written; anything else is no measurement', () => {
  for (const r of [{ x: 0, y: 0, w: 1, h: 1 }, { x: 10, y: 12, w: 30, h: 20 }])
    assert.deepEqual(parseRect(rectText(r)), r);
  for (const l of [{ x0: 0, y0: 5, x1: 63, y1: 5 }, { x0: 9, y0: 9, x1: 0, y1: 0 }])
    assert.deepEqual(parseLine(lineText(l)), l);
  for (const bad of [null, '', '1,2,3', '1,2,3,4,5', 'a,b,c,d', '1,2,0,4', '1,2,3,-4', '1.5,2,3,4', '1,2,3,4 '])
    assert.equal(parseRect(bad), null, String(bad));
  for (const bad of [null, '1,2,3', '1;2;3;4', '1,2,3,x'])
    assert.equal(parseLine(bad), null, String(bad));
});
