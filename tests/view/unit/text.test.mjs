// The page's words and numbers: the one time format, UTC times, the kind of
// samples in a user's words, and what the go-to box takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatRate, formatTime, kindWords, parseGoTo, utcTime } from '../../../tools/view/text.js';

test('times below a second are in ms with three decimals, from a second in s with six', () => {
  for (const [s, want] of [
    [0, '+0.000 ms'], [0.0004, '+0.400 ms'], [0.0123456, '+12.346 ms'], [-0.5, '\u2212500.000 ms'],
    [0.9994, '+999.400 ms'], [0.9999996, '+1.000000 s'], [1, '+1.000000 s'], [-1.25, '\u22121.250000 s'],
    [12.3456789, '+12.345679 s'], [3600, '+3600.000000 s'], [-2e-6, '\u22120.002 ms'],
  ])
    assert.equal(formatTime(s), want, String(s));
  assert.equal(formatTime(0.06, false), '60.000 ms');
  assert.equal(formatTime(2.5, false), '2.500000 s');
});

test('UTC times from whole microseconds, before and after 1970', () => {
  assert.equal(utcTime(1766000000500000), '2025-12-17T19:33:20.500000 UTC');
  assert.equal(utcTime(1766000001000000), '2025-12-17T19:33:21.000000 UTC');
  assert.equal(utcTime(1766000002000001), '2025-12-17T19:33:22.000001 UTC');
  assert.equal(utcTime(1766000000999999), '2025-12-17T19:33:20.999999 UTC');
  assert.equal(utcTime(-1), '1969-12-31T23:59:59.999999 UTC');
});

test('the kind of samples in a user\u2019s words', () => {
  for (const [m, want] of [
    [{ sample_bits: 12, order: 'one', cfa: 0, samples: 1 }, '12-bit gray'],
    [{ sample_bits: 8, order: 'one', cfa: 0, samples: 1 }, '8-bit gray'],
    [{ sample_bits: 16, order: 'bgr', cfa: 0, samples: 3 }, '16-bit colour'],
    [{ sample_bits: 8, order: 'bgr', cfa: 0, samples: 3 }, '8-bit colour'],
    [{ sample_bits: 12, order: 'one', cfa: 3, samples: 1 }, '12-bit raw mosaic'],
    [{ sample_bits: 12, order: 'bgr', cfa: 3, samples: 3 }, '12-bit raw mosaic'],
    [{ sample_bits: 8, order: 'stored', cfa: 0, samples: 2 }, '2 samples a pixel, as stored'],
  ])
    assert.equal(kindWords(m), want);
});

test('rates: whole numbers plain, others to two decimals', () => {
  assert.equal(formatRate(60), '60');
  assert.equal(formatRate(29.97), '29.97');
  assert.equal(formatRate(1 / 3), '0.33');
});

test('the go-to box takes an index, a number from the trigger or a time from the trigger', () => {
  // 100 frames numbered -10 to 89 from the trigger, at 1000 frames a second
  const m = { frame_count: 100, first_image_number: -10, frame_rate: 1000 };
  for (const [text, want] of [
    ['0', 0], ['5', 5], [' 99 ', 99], ['007', 7],
    ['n-10', 0], ['n 89', 99], ['N=0', 10], ['n\u22123', 7], ['n+5', 15], ['#-10', 0], ['# 3', 13],
    ['1 ms', 11], ['1ms', 11], ['-5 ms', 5], ['\u22125 ms', 5], ['-0.005 s', 5], ['0.089 s', 99], ['+.02 s', 30],
    ['0.0004 s', 10], ['0.0006 s', 11], ['0 s', 10],
  ])
    assert.deepEqual(parseGoTo(text, m), { index: want }, text);
  // [text, words of the refusal]
  for (const [text, words] of [
    ['100', 'no frame 100: the indices run from 0 to 99'],
    ['n90', 'no frame number 90: the numbers from the trigger run from -10 to 89'],
    ['n-11', 'no frame number -11'],
    ['0.1 s', 'no frame at +100.000 ms'],
    ['-11 ms', 'no frame at \u221211.000 ms'],
    ['', 'type an index'], ['abc', 'type an index'], ['-5', 'type an index'], ['1.5', 'type an index'],
    ['5 fps', 'type an index'], ['n', 'type an index'],
  ]) {
    const r = parseGoTo(text, m);
    assert.ok(r.error && r.error.includes(words), `${text}: ${JSON.stringify(r)}`);
  }
  const noRate = { frame_count: 10, first_image_number: 0, frame_rate: 0 };
  assert.match(parseGoTo('1 ms', noRate).error, /no frame rate/);
  assert.deepEqual(parseGoTo('n3', noRate), { index: 3 });
});
