/*
 * Levels: how stored samples become the 8 bits a screen shows, and the
 * counts of stored values that the histogram and the auto levels use.
 * Nothing here touches the page; the functions are tested under Node.
 */

/* The top value of a sample of this many significant bits. */
export function fullWhite(bits) {
  return Math.pow(2, bits) - 1;
}

/* The values a sample of this many bytes can hold: 256 or 65536. */
export function valueCount(sampleBytes) {
  return sampleBytes === 2 ? 65536 : 256;
}

/*
 * The lookup table from stored value to 8 bits.  At the full range each
 * sample is shifted down to its top 8 significant bits; a sample above the
 * significant range (a 12-bit movie holding 5000, say) saturates at 255
 * rather than wrapping round to a dark value.  Between a black and a white
 * point the values are stretched linearly, rounded to the nearest.
 * levels: {mode: 'full'} or {mode: 'auto' | 'custom', black, white}.
 */
export function lookupTable(size, bits, levels, table) {
  const lut = table && table.length === size ? table : new Uint8Array(size);
  if (levels.mode === 'full') {
    const shift = Math.max(0, bits - 8);
    for (let v = 0; v < size; v++) lut[v] = Math.min(255, v >> shift);
  } else {
    const b = levels.black, w = Math.max(levels.white, levels.black + 1);
    for (let v = 0; v < size; v++)
      lut[v] = v <= b ? 0 : v >= w ? 255 : Math.round((v - b) * 255 / (w - b));
  }
  return lut;
}

/* The key under which a table may be kept and used again. */
export function tableKey(size, bits, levels) {
  return levels.mode === 'full' ? size + '/' + bits + '/full' : size + '/' + levels.black + ':' + levels.white;
}

/* Counts of every stored value over all channels, into counts (reused) when given. */
export function countValues(data, size, counts) {
  const c = counts && counts.length === size ? counts : new Uint32Array(size);
  c.fill(0);
  for (let k = 0; k < data.length; k++) c[data[k]]++;
  return c;
}

/* The values below which 0.1 % and 99.9 % of the samples lie, as [black, white] with white above black. */
export function autoLevels(counts, total) {
  const lo = total * 0.001, hi = total * 0.999;
  let sum = 0, black = 0, white = counts.length - 1;
  let k = 0;
  for (; k < counts.length; k++) { sum += counts[k]; if (sum > lo) { black = k; break; } }
  for (; k < counts.length; k++) { if (sum >= hi) { white = k; break; } sum += counts[k + 1] || 0; }
  if (white <= black) white = black + 1;
  return [black, white];
}

/*
 * A black and a white point as typed, checked against the stored range
 * (0 to the top value of the significant bits): {black, white} when they
 * may be used, else {error} saying why.  Whole numbers only.
 */
export function checkLevels(black, white, bits) {
  const top = fullWhite(bits);
  const range = '0 to ' + top + ' for ' + bits + '-bit samples';
  for (const [name, v] of [['black', black], ['white', white]]) {
    if (typeof v !== 'number' || !Number.isFinite(v))
      return { error: 'the ' + name + ' point must be a number (' + range + ')' };
    if (!Number.isInteger(v))
      return { error: 'the ' + name + ' point must be a whole number (' + range + ')' };
    if (v < 0 || v > top)
      return { error: 'the ' + name + ' point ' + v + ' is outside the stored range (' + range + ')' };
  }
  if (black >= white)
    return { error: 'the black point ' + black + ' must be below the white point ' + white };
  return { black, white };
}

/*
 * The histogram's columns: counts summed into width bins over 0 to the
 * top significant value; values above it fall into the last bin.
 */
export function histogramBins(counts, bits, width) {
  const range = fullWhite(bits) + 1;
  const bins = new Float64Array(width);
  for (let v = 0; v < counts.length; v++)
    if (counts[v]) bins[Math.min(width - 1, Math.floor(v * width / range))] += counts[v];
  return bins;
}

/* The column of the histogram at which a stored value lies. */
export function histogramColumn(value, bits, width) {
  const range = fullWhite(bits) + 1;
  return Math.max(0, Math.min(width - 1, Math.floor(value * width / range)));
}

/* Tick values for the histogram's axis: 0, the quarters and the top value. */
export function axisTicks(bits) {
  const top = fullWhite(bits);
  return [0, 0.25, 0.5, 0.75, 1].map((q) => (q === 1 ? top : Math.round(q * (top + 1))));
}
