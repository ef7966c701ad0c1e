// The page's other parts that need no page: the address's fragment, the
// playback's rate meter and slots, the picture of a frame, a frame from an
// answer, and the frames fetched ahead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameStore, aheadOf, frameFrom } from '../../../tools/view/frames.js';
import { readFragment, writeFragment } from '../../../tools/view/fragment.js';
import { RateMeter, latestHere, slotAt } from '../../../tools/view/playback.js';
import { MISSING_DARK, MISSING_STRIPE, fillMissing, fillPicture } from '../../../tools/view/render.js';
import { lookupTable } from '../../../tools/view/levels.js';

test('the fragment is written in the order the page has always used, and read back', () => {
  const base = { frame: 17, levels: { mode: 'full' }, zoom: 'fit', rect: null, line: null };
  for (const [v, text] of [
    [base, '#frame=17'],
    [{ ...base, levels: { mode: 'custom', black: 1000, white: 3000 } }, '#frame=17&black=1000&white=3000'],
    [{ ...base, levels: { mode: 'auto', black: 3, white: 9 } }, '#frame=17&levels=auto'],
    [{ ...base, zoom: 1 / 3 }, '#frame=17&zoom=0.3333'],
    [{ ...base, zoom: 4, rect: { x: 1, y: 2, w: 3, h: 4 }, line: { x0: 0, y0: 5, x1: 63, y1: 5 } },
     '#frame=17&zoom=4&rect=1,2,3,4&line=0,5,63,5'],
  ])
    assert.equal(writeFragment(v), text);
  assert.deepEqual(readFragment('#frame=17&black=1000&white=3000&zoom=4&rect=1,2,3,4&line=0,5,63,5'),
                   { frame: 17, levels: { black: 1000, white: 3000 }, zoom: 4, rect: { x: 1, y: 2, w: 3, h: 4 },
                     line: { x0: 0, y0: 5, x1: 63, y1: 5 } });
  assert.deepEqual(readFragment('#levels=auto&zoom=1000').levels, 'auto');
  assert.equal(readFragment('#zoom=1000').zoom, 64);
  // parts missing or unreadable are absent; levels need both points (checked by the page, not here)
  assert.deepEqual(readFragment('#frame=&black=5&zoom=-1&rect=1,2&line=x'),
                   { frame: null, levels: null, zoom: null, rect: null, line: null });
  assert.deepEqual(readFragment('#black=5000&white=2').levels, { black: 5000, white: 2 });
});

test('the rate meter says nothing before a full window, then the rate drawn and whether it falls short', () => {
  const m = new RateMeter(2000);
  m.start(0);
  for (let t = 0; t < 1900; t += 1000 / 60) m.drawn(t);
  assert.equal(m.rate(1900), null);
  assert.equal(m.behind(60, 1900), false);
  for (let t = 1900; t < 5000; t += 1000 / 60) m.drawn(t);
  assert.ok(Math.abs(m.rate(5000) - 60) <= 0.5, String(m.rate(5000)));
  assert.equal(m.behind(60, 5000), false);
  assert.equal(m.behind(66, 5000), false); // within a tenth of the rate asked
  assert.equal(m.behind(100, 5000), true);
  // rates so slow that a window holds under four frames are never called short
  const slow = new RateMeter(2000);
  slow.start(0);
  slow.drawn(1000);
  assert.equal(slow.rate(2500), 0.5);
  assert.equal(slow.behind(1.9, 2500), false);
  assert.equal(slow.behind(2, 2500), true);
  // drawing stops: the rate falls to nothing within the window
  assert.equal(m.rate(7100), 0);
  assert.equal(m.behind(2, 7100), true);
  // the display's own ticks: how often the page could draw at all
  for (let t = 5000; t < 7100; t += 1000 / 30) m.ticked(t);
  assert.ok(Math.abs(m.displayRate(7100) - 30) <= 0.5, String(m.displayRate(7100)));
  // started again, it waits for a new full window
  m.start(8000);
  assert.equal(m.rate(9000), null);
  assert.equal(m.displayRate(9000), null);
});

test('slots and the latest frame that is here', () => {
  assert.equal(slotAt(1000, 0, 60), 60);
  assert.equal(slotAt(999, 0, 60), 59);
  assert.equal(slotAt(500, 0, 2), 1);
  const here = new Set([3, 5]);
  assert.equal(latestHere(0, 7, 2, 10, (i) => here.has(i)), 5);
  assert.equal(latestHere(0, 4, 2, 10, (i) => here.has(i)), 3);
  assert.equal(latestHere(0, 4, 3, 10, (i) => here.has(i)), 3); // none after the last shown
  // round the movie: slot 5 from frame 8 is frame 3, slot 4 is frame 2 (not here), slot 1 frame 9
  assert.equal(latestHere(8, 5, 0, 10, (i) => here.has(i)), 5);
  assert.equal(latestHere(8, 4, 0, 10, (i) => here.has(i)), 0);
});

test('the picture: gray to equal channels, colour stored blue first turned round to red first', () => {
  const lut = lookupTable(256, 8, { mode: 'full' });
  const out = new Uint32Array(2);
  fillPicture(out, { width: 2, height: 1, channels: 3, data: new Uint8Array([10, 20, 30, 40, 50, 60]) }, lut, 'bgr');
  assert.deepEqual([...new Uint8Array(out.buffer)], [30, 20, 10, 255, 60, 50, 40, 255]);
  fillPicture(out, { width: 2, height: 1, channels: 1, data: new Uint8Array([7, 200]) }, lut, 'one');
  assert.deepEqual([...new Uint8Array(out.buffer)], [7, 7, 7, 255, 200, 200, 200, 255]);
});

test('a frame not there is drawn dark and striped, all of it', () => {
  const w = 64, h = 48, out = new Uint32Array(w * h);
  fillMissing(out, w, h);
  const bytes = new Uint8Array(out.buffer);
  const seen = new Set();
  for (let p = 0; p < w * h; p++) seen.add([...bytes.subarray(p * 4, p * 4 + 4)].join(','));
  assert.deepEqual([...seen].sort(), [[...MISSING_DARK, 255].join(','), [...MISSING_STRIPE, 255].join(',')].sort());
});

test('a frame from an answer: its shape from the headers, two-byte samples as 16-bit values', () => {
  const headers = { 'X-Hix-Width': '2', 'X-Hix-Height': '1', 'X-Hix-Channels': '1', 'X-Hix-Bits': '12',
                    'X-Hix-Sample-Bytes': '2' };
  const f = frameFrom(4, new Uint8Array([0xff, 0x0f, 0x01, 0x00]).buffer, (n) => headers[n]);
  assert.deepEqual([f.index, f.width, f.height, f.channels, f.bits, f.sampleBytes, f.bytes], [4, 2, 1, 1, 12, 2, 4]);
  assert.deepEqual([...f.data], [4095, 1]);
  const g = frameFrom(0, new Uint8Array([1, 2]).buffer, (n) => ({ ...headers, 'X-Hix-Sample-Bytes': '1' })[n]);
  assert.ok(g.data instanceof Uint8Array);
});

test('frames fetched ahead follow the current one, round the movie only when asked', () => {
  assert.deepEqual(aheadOf(5, 3, 10, false), [6, 7, 8]);
  assert.deepEqual(aheadOf(8, 4, 10, false), [9]);
  assert.deepEqual(aheadOf(8, 4, 10, true), [9, 0, 1, 2]);
  // never past the last frame, nor the same frame twice in a movie shorter than the count
  assert.deepEqual(aheadOf(0, 12, 2, true), [1]);
  assert.deepEqual(aheadOf(1, 12, 3, true), [2, 0]);
  assert.deepEqual(aheadOf(0, 12, 1, true), []);
  assert.deepEqual(aheadOf(9, 3, 10, false), []);
});

/* fetch answering from a list: each entry an answer {status, body, headers} or 'drop' (no answer at all). */
function fakeFetch(answers) {
  const asked = [];
  globalThis.fetch = async (url) => {
    asked.push(url);
    const a = answers.shift();
    if (a === 'drop' || a === undefined) throw new TypeError('Failed to fetch');
    return { ok: a.status === 200, status: a.status, headers: { get: (n) => (a.headers || {})[n] ?? null },
             arrayBuffer: async () => a.body, json: async () => JSON.parse(a.body) };
  };
  return asked;
}

const frameHeaders = { 'X-Hix-Width': '1', 'X-Hix-Height': '1', 'X-Hix-Channels': '1', 'X-Hix-Bits': '8',
                       'X-Hix-Sample-Bytes': '1' };

test('a frame whose answer is lost once is asked for again, and the server is not taken to have stopped', async () => {
  const saved = globalThis.fetch;
  try {
    const asked = fakeFetch(['drop', { status: 200, body: new Uint8Array([9]).buffer, headers: frameHeaders }]);
    const store = new FrameStore(() => []);
    const f = await store.fetch(3);
    assert.deepEqual([f.index, f.missing, [...f.data]], [3, undefined, [9]]);
    assert.equal(store.serverStopped, false);
    assert.deepEqual(asked, ['frame/3', 'frame/3']);
    assert.ok(store.has(3));
  } finally {
    globalThis.fetch = saved;
  }
});

test('no answer twice: the server has stopped, and nothing is kept; a 404 is a damaged frame, kept', async () => {
  const saved = globalThis.fetch;
  try {
    fakeFetch(['drop', 'drop', { status: 404, body: '{"frame": 5, "error": "the frame\'s rows run past the end"}' }]);
    const store = new FrameStore(() => []);
    const damaged = [];
    store.onDamaged = (i) => damaged.push(i);
    const f = await store.fetch(4);
    assert.deepEqual([f.index, f.missing], [4, 'stopped']);
    assert.equal(store.serverStopped, true);
    assert.ok(!store.has(4));
    const g = await store.fetch(5);
    assert.deepEqual([g.index, g.missing, g.why], [5, 'damaged', "the frame's rows run past the end"]);
    assert.equal(store.serverStopped, false); // it answered
    assert.deepEqual(damaged, [5]);
    assert.ok(store.has(5));
  } finally {
    globalThis.fetch = saved;
  }
});
