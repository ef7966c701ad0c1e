/*
 * Frames from the server: fetched once, kept while they fit, fetched ahead
 * while playing.  A frame is {index, width, height, channels, bits,
 * sampleBytes, bytes, data} with data the stored samples (Uint8Array or
 * Uint16Array), or, when it could not be had, {index, missing, why} with
 * missing 'damaged' (the file does not hold it whole; kept, as asking again
 * gives the same answer) or 'stopped' (no answer at all: the server is not
 * running; not kept).
 */

const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

/* The frame in a successful answer, from its body and its X-Hix-* headers. */
export function frameFrom(index, buf, header) {
  const h = (n) => parseInt(header('X-Hix-' + n), 10);
  const f = { index, width: h('Width'), height: h('Height'), channels: h('Channels'),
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
}

export class FrameStore {
  /* keepIndices(): the indices never to drop (those on screen and wanted). */
  constructor(keepIndices, limit = 384 * 1024 * 1024, maxInFlight = 6) {
    this.cache = new Map();   /* index -> frame, in the order used */
    this.pending = new Map(); /* index -> Promise */
    this.bytes = 0;
    this.limit = limit;
    this.maxInFlight = maxInFlight;
    this.keepIndices = keepIndices;
    this.serverStopped = false;
    this.onDamaged = () => {};
  }

  has(i) { return this.cache.has(i); }

  busy() { return this.pending.size >= this.maxInFlight; }

  wanted(i) { return this.cache.has(i) || this.pending.has(i); }

  /* The frame when here (now the most recently used), else undefined. */
  get(i) {
    const f = this.cache.get(i);
    if (f) { this.cache.delete(i); this.cache.set(i, f); }
    return f;
  }

  keep(f) {
    this.cache.set(f.index, f);
    this.bytes += f.bytes;
    const keepers = this.keepIndices();
    for (const [i, old] of this.cache) {
      if (this.bytes <= this.limit || this.cache.size <= 2) break;
      if (keepers.includes(i)) continue;
      this.cache.delete(i);
      this.bytes -= old.bytes;
    }
  }

  /* Frame i, from here or from the server; a frame asked for to be shown goes first, those fetched ahead after. */
  fetch(i, ahead) {
    if (this.cache.has(i)) return Promise.resolve(this.get(i));
    if (this.pending.has(i)) return this.pending.get(i);
    /*
     * A fetch that gets no answer is tried once more a moment later: the
     * server may have closed a kept connection just then.  Only when that
     * fails too is the server taken to have stopped.
     */
    const ask = () => fetch('frame/' + i, { priority: ahead ? 'low' : 'high' });
    const p = ask().catch(() => new Promise((again) => setTimeout(again, 150)).then(ask)).then(async (r) => {
      this.serverStopped = false;
      if (!r.ok) {
        let why = 'HTTP ' + r.status;
        try { why = (await r.json()).error || why; } catch (e) { /* not JSON */ }
        if (r.status === 503) return { index: i, missing: 'busy', why, bytes: 0 };
        this.onDamaged(i);
        return { index: i, missing: 'damaged', why, bytes: 64 };
      }
      return frameFrom(i, await r.arrayBuffer(), (n) => r.headers.get(n));
    }).catch((e) => {
      this.serverStopped = true;
      return { index: i, missing: 'stopped', why: e.message, bytes: 0 };
    }).then((f) => {
      this.pending.delete(i);
      if (f.missing !== 'stopped' && f.missing !== 'busy') this.keep(f);
      return f;
    });
    this.pending.set(i, p);
    return p;
  }

  /* Fetches ahead the frames order lists, as many as the connections allow. */
  fetchAhead(order) {
    if (this.serverStopped) return;
    for (const i of order) {
      if (this.busy()) break;
      if (!this.wanted(i)) this.fetch(i, true);
    }
  }
}

/* The indices to fetch ahead of index: count of them, round the movie of n when looping, each once. */
export function aheadOf(index, count, n, wrap) {
  const out = [];
  const last = wrap ? Math.min(count, n - 1) : Math.min(count, n - 1 - index);
  for (let k = 1; k <= last; k++) out.push((index + k) % n);
  return out;
}
