// The rules of a virtual list that need no page: which rows of a long list are in the page (those
// on screen and a margin around them) and how tall the space above and below them is (the pages
// of rows to read for them are hit-pages.js's). Heights are per row, measured once a row has been
// drawn and estimated before.

// Sum of heights[from..to).
export function heightOf(heights, from, to) {
  let sum = 0;
  for (let i = from; i < to; i++) sum += heights[i];
  return sum;
}

// The rows that reach into [top - margin, top + view + margin) of the list: {first, end} (end
// excluded), with `before` the height of the rows above first and `after` that of the rows from
// end on. An empty list gives first = end = 0.
export function visibleRange(heights, top, view, margin) {
  const n = heights.length;
  const from = Math.max(0, top - margin);
  const to = top + view + margin;
  let y = 0;
  let first = 0;
  while (first < n && y + heights[first] <= from) y += heights[first++];
  // At least one row whenever the list has any (a position past the end keeps the last).
  if (first === n && n > 0) y -= heights[--first];
  const before = y;
  let end = first;
  while (end < n && (end === first || y < to)) y += heights[end++];
  return { first, end, before, after: heightOf(heights, end, n) };
}

// The row at the top of the screen (`top` into the list): the first row whose bottom is below it.
export function rowAt(heights, top) {
  let y = 0;
  for (let i = 0; i < heights.length; i++) {
    y += heights[i];
    if (y > top) return i;
  }
  return Math.max(0, heights.length - 1);
}
