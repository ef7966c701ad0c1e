// The page's levels: the 8-bit rule, its saturation of samples above the
// significant range, stretched levels, the checks of typed levels, the
// counts and the histogram's columns.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  autoLevels, axisTicks, checkLevels, countValues, fullWhite, histogramBins, histogramColumn, lookupTable,
  tableKey, valueCount,
} from '../../../tools/view/levels.js';
import { fillPicture } from '../../../tools/view/render.js';

const full = { mode: 'full' };

test('at the full range a sample is shifted down to its top 8 significant bits', () => {
  // [bits, stored value, 8-bit value]
  for (const [bits, v, want] of [
    [8, 0, 0], [8, 200, 200], [8, 255, 255],
    [10, 3, 0], [10, 4, 1], [10, 1023, 255],
    [12, 15, 0], [12, 16, 1], [12, 2048, 128], [12, 4095, 255],
    [14, 16383, 255], [14, 64, 1],
    [16, 65535, 255], [16, 256, 1], [16, 255, 0],
  ]) {
    const lut = lookupTable(valueCount(bits > 8 ? 2 : 1), bits, full);
    assert.equal(lut[v], want, `${bits}-bit ${v}`);
  }
});

test('samples above the significant range saturate at 255 rather than wrap round', () => {
  // A 12-bit movie may hold larger values in its 16-bit words: 4096 >> 4 is 256, which
  // would wrap to 0 in a byte; 5000 >> 4 is 312, which would wrap to 56.
  for (const [bits, values] of [[12, [4096, 5000, 8191, 40000, 65535]], [10, [1024, 1100, 65535]],
                                [14, [16384, 65535]]]) {
    const lut = lookupTable(65536, bits, full);
    for (const v of values) assert.equal(lut[v], 255, `${bits}-bit ${v}`);
    // and the top of the significant range itself is white too, the value just under its 8-bit step not
    assert.equal(lut[fullWhite(bits)], 255);
    assert.equal(lut[fullWhite(bits) - (1 << (bits - 8))], 254);
  }
});

test('the picture of over-range samples is white, as the 8-bit form', () => {
  const f = { width: 4, height: 1, channels: 1, data: new Uint16Array([4095, 4096, 5000, 65535]) };
  const out = new Uint32Array(4);
  fillPicture(out, f, lookupTable(65536, 12, full), 'one');
  const bytes = new Uint8Array(out.buffer);
  for (let p = 0; p < 4; p++)
    assert.deepEqual([...bytes.subarray(p * 4, p * 4 + 4)], [255, 255, 255, 255], `sample ${f.data[p]}`);
});

test('black and white points stretch linearly, rounded to the nearest', () => {
  const lut = lookupTable(65536, 12, { mode: 'custom', black: 1000, white: 3000 });
  for (const [v, want] of [[0, 0], [999, 0], [1000, 0], [1001, 0], [1004, 1], [2000, 128], [2999, 255],
                           [3000, 255], [4095, 255], [60000, 255]])
    assert.equal(lut[v], want, `value ${v}`);
  // a table kept from before is filled again, not left as it was
  const again = lookupTable(65536, 12, { mode: 'custom', black: 0, white: 1 }, lut);
  assert.equal(again, lut);
  assert.equal(again[2000], 255);
});

test('tables are kept under keys that tell their levels apart', () => {
  const keys = [tableKey(65536, 12, full), tableKey(65536, 10, full), tableKey(256, 8, full),
                tableKey(65536, 12, { mode: 'custom', black: 1, white: 2 }),
                tableKey(65536, 12, { mode: 'auto', black: 1, white: 3 })];
  assert.equal(new Set(keys).size, keys.length);
});

test('typed levels outside the stored range, or black not below white, are refused', () => {
  // [black, white, bits, the words the refusal must hold, or null when accepted]
  for (const [b, w, bits, refusal] of [
    [0, 4095, 12, null], [1000, 3000, 12, null], [0, 1, 8, null], [254, 255, 8, null], [0, 65535, 16, null],
    [-1, 100, 12, 'black point -1 is outside the stored range (0 to 4095'],
    [0, 4096, 12, 'white point 4096 is outside the stored range (0 to 4095'],
    [0, 256, 8, 'outside the stored range (0 to 255'],
    [0, 70000, 16, 'outside the stored range'],
    [300, 300, 12, 'black point 300 must be below the white point 300'],
    [3000, 1000, 12, 'black point 3000 must be below the white point 1000'],
    [1.5, 100, 12, 'whole number'],
    [NaN, 100, 12, 'must be a number'],
    [0, Infinity, 12, 'must be a number'],
  ]) {
    const r = checkLevels(b, w, bits);
    if (refusal === null) assert.deepEqual(r, { black: b, white: w });
    else assert.ok(r.error && r.error.includes(refusal), `${b}, ${w} at ${bits} bits: ${JSON.stringify(r)}`);
  }
});

/* The rule as the tests of the page in the browser state it: the first values whose running counts pass the points. */
function referenceAuto(values, size) {
  const counts = new Array(size).fill(0);
  for (const v of values) counts[v]++;
  let sum = 0, black = -1, white = -1;
  for (let k = 0; k < size; k++) {
    sum += counts[k];
    if (black < 0 && sum > values.length * 0.001) black = k;
    if (white < 0 && sum >= values.length * 0.999) white = k;
  }
  return [black, white];
}

test('auto levels are the 0.1 % and 99.9 % points of the counts', () => {
  let seed = 12345;
  const next = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 4294967296;
  for (const [n, size, shape] of [[1000, 4096, (u) => u], [20000, 4096, (u) => u * u], [5000, 256, (u) => Math.sqrt(u)],
                                  [3001, 65536, (u) => (u < 0.5 ? 0.1 : 0.9)]]) {
    const values = Array.from({ length: n }, () => Math.min(size - 1, Math.floor(shape(next()) * size)));
    const counts = countValues(Uint16Array.from(values), size);
    const [black, white] = autoLevels(counts, n);
    const [rb, rw] = referenceAuto(values, size);
    assert.equal(black, rb);
    assert.equal(white, Math.max(rw, rb + 1));
  }
  // a frame of one value: white just above black
  assert.deepEqual(autoLevels(countValues(new Uint8Array(50).fill(7), 256), 50), [7, 8]);
});

test('counts cover every sample and start from zero when reused', () => {
  const data = new Uint16Array([0, 1, 1, 4095, 5000, 65535]);
  const c = countValues(data, 65536);
  assert.deepEqual([c[0], c[1], c[4095], c[5000], c[65535], c[2]], [1, 2, 1, 1, 1, 0]);
  const again = countValues(new Uint16Array([2]), 65536, c);
  assert.equal(again, c);
  assert.deepEqual([c[0], c[1], c[2]], [0, 0, 1]);
});

test('the histogram bins values over the significant range; values above it go to the last bin', () => {
  const counts = countValues(new Uint16Array([0, 15, 16, 2048, 4095, 4096, 60000]), 65536);
  const bins = histogramBins(counts, 12, 256);
  assert.equal(bins.length, 256);
  assert.equal(bins.reduce((a, b) => a + b, 0), 7);
  assert.equal(bins[0], 2);   // 0 and 15: one bin is 16 values wide at 12 bits into 256
  assert.equal(bins[1], 1);   // 16
  assert.equal(bins[128], 1); // 2048
  assert.equal(bins[255], 3); // 4095 and the two above the range
  assert.equal(histogramColumn(0, 12, 256), 0);
  assert.equal(histogramColumn(4095, 12, 256), 255);
  assert.equal(histogramColumn(65535, 12, 256), 255);
  assert.equal(histogramColumn(1000, 12, 256), 62);
  assert.equal(histogramColumn(128, 8, 256), 128);
});

test('the histogram axis runs from 0 to the top significant value', () => {
  assert.deepEqual(axisTicks(12), [0, 1024, 2048, 3072, 4095]);
  assert.deepEqual(axisTicks(8), [0, 64, 128, 192, 255]);
  assert.deepEqual(axisTicks(16).slice(-1), [65535]);
});
