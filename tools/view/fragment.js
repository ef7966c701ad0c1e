/*
 * The address's fragment holds the view, so that a link reopens it:
 * frame=17&black=200&white=700&zoom=4&rect=10,12,30,20&line=0,5,63,5
 * (levels=auto in place of black and white for the auto levels).  Nothing
 * here touches the page; the functions are tested under Node.
 */
import { lineText, parseLine, parseRect, rectText } from './measure.js';

/* view: {frame, levels: {mode, black, white}, zoom: 'fit' or a scale, rect, line}. */
export function writeFragment(view) {
  const parts = ['frame=' + view.frame];
  if (view.levels.mode === 'auto') parts.push('levels=auto');
  if (view.levels.mode === 'custom') parts.push('black=' + view.levels.black, 'white=' + view.levels.white);
  if (view.zoom !== 'fit') parts.push('zoom=' + (+view.zoom.toFixed(4)));
  if (view.rect) parts.push('rect=' + rectText(view.rect));
  if (view.line) parts.push('line=' + lineText(view.line));
  return '#' + parts.join('&');
}

/*
 * What a fragment asks for, each part null when absent or not readable:
 * {frame, levels ('auto', or {black, white} as numbers, unchecked), zoom, rect, line}.
 */
export function readFragment(hash) {
  const q = new URLSearchParams(hash.replace(/^#/, ''));
  const num = (k) => (q.has(k) && q.get(k).trim() !== '' && Number.isFinite(+q.get(k)) ? +q.get(k) : null);
  const black = num('black'), white = num('white'), zoom = num('zoom'), frame = num('frame');
  let levels = null;
  if (q.get('levels') === 'auto') levels = 'auto';
  else if (black !== null && white !== null) levels = { black, white };
  return {
    frame,
    levels,
    zoom: zoom !== null && zoom > 0 ? Math.max(1 / 64, Math.min(64, zoom)) : null,
    rect: parseRect(q.get('rect')),
    line: parseLine(q.get('line')),
  };
}
