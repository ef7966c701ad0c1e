/*
 * The words and numbers the page shows: times, what kind of samples a
 * movie holds, and what a user may type to go to a frame.  Nothing here
 * touches the page; the functions are tested under Node.
 */

/*
 * One time format everywhere: below a second in milliseconds with three
 * decimals, from a second on in seconds with six, so both are to the
 * microsecond.  Times from the trigger carry their sign.
 */
export function formatTime(seconds, signed = true) {
  const a = Math.abs(seconds);
  const sign = !signed ? '' : seconds < 0 ? '\u2212' : '+';
  const ms = Math.round(a * 1e6) / 1e3; /* to the microsecond first, so 0.9999996 s is 1.000000 s */
  if (ms < 1000) return sign + ms.toFixed(3) + ' ms';
  return sign + a.toFixed(6) + ' s';
}

/*
 * Whole microseconds since 1970 as UTC: the server's trigger_microseconds
 * (rounded there, the one rounding the tools share), plus the frame's own
 * offset rounded to the microsecond.
 */
export function utcTime(us) {
  const seconds = Math.floor(us / 1e6);
  const iso = new Date(seconds * 1000).toISOString().replace('.000Z', '');
  return iso + '.' + String(us - seconds * 1e6).padStart(6, '0') + ' UTC';
}

/* What the samples are, in a user's words: "12-bit gray", "16-bit colour", "12-bit raw mosaic". */
export function kindWords(m) {
  const bits = m.sample_bits + '-bit';
  if (m.cfa) return bits + ' raw mosaic';
  if (m.order === 'one') return bits + ' gray';
  if (m.order === 'bgr') return bits + ' colour';
  return m.samples + ' samples a pixel, as stored';
}

/* Frames a second as shown: whole numbers plain, others to two decimals at most. */
export function formatRate(r) {
  return Number.isInteger(r) ? String(r) : String(+r.toFixed(2));
}

const timePattern = /^([+\u2212-]?)(\d+(?:\.\d*)?|\.\d+)\s*(ms|s)$/;
const numberPattern = /^[n#]\s*=?\s*([+\u2212-]?\d+)$/;
const indexPattern = /^\d+$/;

/*
 * What a user typed to go to a frame: an index ("120"), a number from the
 * trigger ("n-5", "n 12", "#-5"), or a time from the trigger ("1.5 ms", "-0.2 s",
 * to the nearest frame).  m: the movie's frame_count, first_image_number and
 * frame_rate.  Returns {index} or {error}.
 */
export function parseGoTo(text, m) {
  const t = text.trim().toLowerCase();
  const n = m.frame_count, first = m.first_image_number;
  const last = first + n - 1;
  const minus = (s) => s === '-' || s === '\u2212';
  let index;
  let what;
  let match;
  if (indexPattern.test(t)) {
    index = parseInt(t, 10);
    if (index >= n) return { error: 'no frame ' + index + ': the indices run from 0 to ' + (n - 1) };
    return { index };
  } else if ((match = numberPattern.exec(t))) {
    const v = match[1];
    const number = (minus(v[0]) ? -1 : 1) * parseInt(v.replace(/^[+\u2212-]/, ''), 10);
    index = number - first;
    what = 'no frame number ' + number;
  } else if ((match = timePattern.exec(t))) {
    if (!(m.frame_rate > 0)) return { error: 'the file records no frame rate, so a time names no frame' };
    const seconds = (minus(match[1]) ? -1 : 1) * parseFloat(match[2]) * (match[3] === 'ms' ? 1e-3 : 1);
    const number = Math.round(seconds * m.frame_rate);
    index = number - first;
    what = 'no frame at ' + formatTime(seconds);
  } else {
    return { error: 'type an index (120), a number from the trigger (n-5) or a time (1.5 ms, -0.2 s)' };
  }
  if (index < 0 || index >= n)
    return { error: what + ': the numbers from the trigger run from ' + first + ' to ' + last };
  return { index };
}
