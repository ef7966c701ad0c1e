/*
 * Playback: frames on their time slots, the slots missed counted, and the
 * rate reached measured beside the rate asked for.  The player asks its
 * owner for everything about frames (whether one is here, to show one), so
 * it can be driven by a test's clock as well as by the display's.
 */

/* Frames drawn over the last second or so: the rate reached, and whether it falls short of the rate asked. */
export class RateMeter {
  constructor(window = 2000) {
    this.window = window;
    this.times = [];
    this.ticks = [];
    this.since = null;
  }

  start(now) { this.times = []; this.ticks = []; this.since = now; }

  drawn(now) {
    this.times.push(now);
    while (this.times.length && this.times[0] < now - this.window) this.times.shift();
  }

  /* A tick of the display, drawn on or not: how often the display lets the page draw at all. */
  ticked(now) {
    this.ticks.push(now);
    while (this.ticks.length && this.ticks[0] < now - this.window) this.ticks.shift();
  }

  /* The display's ticks a second over the window, null until a full window has passed. */
  displayRate(now) {
    if (this.since === null || now - this.since < this.window) return null;
    return this.ticks.filter((t) => t >= now - this.window).length * 1000 / this.window;
  }

  /* Frames a second over the window up to now, null until a full window has passed since the start. */
  rate(now) {
    if (this.since === null || now - this.since < this.window) return null;
    const inWindow = this.times.filter((t) => t >= now - this.window).length;
    return inWindow * 1000 / this.window;
  }

  /*
   * True when the rate reached is under nine tenths of the rate asked for;
   * never for rates so slow that the window holds fewer than four frames,
   * where one frame more or less is no measure.
   */
  behind(asked, now) {
    const r = this.rate(now);
    return r !== null && asked * this.window / 1000 >= 4 && r < 0.9 * asked;
  }
}

/* The slot a moment falls in, slots of 1/rate seconds from start. */
export function slotAt(now, start, rate) {
  return Math.floor((now - start) * rate / 1000);
}

/*
 * The latest frame that is here, at or before the slot's own: from slot
 * back to just after last, the first k for which has(first + k) holds
 * (frames counted round the movie of n), or last when none is.
 */
export function latestHere(first, slot, last, n, has) {
  let k = slot;
  while (k > last && !has((first + k) % n)) k--;
  return k;
}

/*
 * owner: {frameCount(), index(), loop(), rate(), has(i), show(i), prefetch(), stopped(), changed()}.
 * The player calls owner.show for each frame it plays, owner.stopped when
 * it stops by itself at the end, and owner.changed every half second.
 */
export class Player {
  constructor(owner, stats) {
    this.owner = owner;
    this.stats = stats;
    this.playing = false;
    this.meter = new RateMeter();
    this.start = 0;
    this.first = 0;
    this.last = 0;
    this.changedAt = 0;
    this.tick = this.tick.bind(this);
  }

  play(on) {
    const o = this.owner;
    if (on === this.playing || o.frameCount() === 0) return;
    this.playing = on;
    if (on) {
      if (!o.loop() && o.index() >= o.frameCount() - 1) o.show(0);
      this.first = o.index();
      this.start = -1;
      this.last = 0;
      requestAnimationFrame(this.tick);
    }
  }

  /* From the frame shown now, on slots of the rate asked for now (after the rate was changed). */
  restart() {
    if (!this.playing) return;
    this.first = this.owner.index();
    this.start = -1;
    this.last = 0;
  }

  tick(now) {
    if (!this.playing) return;
    const o = this.owner, rate = o.rate();
    if (this.start < 0) {
      /* The first slot is centred on this tick, so the display's jitter moves no frame to another slot. */
      this.start = now - 500 / Math.max(rate, 1);
      this.meter.start(now);
    }
    this.meter.ticked(now);
    const slot = slotAt(now, this.start, rate);
    if (slot > this.last) {
      const n = o.frameCount();
      if (this.first + slot >= n && !o.loop()) {
        o.show(n - 1);
        this.playing = false;
        o.stopped();
        return;
      }
      const k = latestHere(this.first, slot, this.last, n, (i) => o.has(i));
      if (k > this.last) {
        this.stats.skipped += slot - k;
        this.last = slot;
        o.show((this.first + k) % n);
        this.meter.drawn(now);
      } else {
        o.prefetch();
      }
    }
    if (now - this.changedAt > 500) { o.changed(now); this.changedAt = now; }
    requestAnimationFrame(this.tick);
  }
}
