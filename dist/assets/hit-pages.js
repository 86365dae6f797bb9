// The reading of one hit list's pages, apart from the page's DOM: which pages to ask for, how many
// at a time, and which answers still belong to the list.
//
// The first page holds rows [0, firstSize), each later one `size` rows from there on. At most
// MAX_IN_FLIGHT pages are asked for at once; the next one is chosen when an answer comes, from the
// rows near the screen at that moment (`want`), the page nearest the screen's middle first, so a
// drag across a long list asks only for the pages where it stops. Held pages that left the
// neighbourhood of the screen are dropped. Every answer carries the list's `total` and `mark`: an
// answer whose total or mark is not the list's is of another list (a hit came or went between the
// pages), its rows are never kept, and `onStale` is called once so the owner can search again.

export const MAX_IN_FLIGHT = 2;
// Held pages further than this many pages from the rows near the screen are dropped.
export const KEEP_PAGES = 2;

// The offset of the page that holds `row`, and the number of rows of the page at `at`.
export function pageStart(row, firstSize, size) {
  return row < firstSize ? 0 : firstSize + Math.floor((row - firstSize) / size) * size;
}
export function pageRows(at, firstSize, size) { return at === 0 ? firstSize : size; }

// read(offset, limit) -> Promise of {total, hits, mark}; onPage(offset, hits) stores a page's rows;
// onDrop(offset, limit) forgets them; onStale() once, when an answer is of another list.
// `held` lists the pages whose rows the owner has already (the first page, as a rule).
export function hitPages({ total, mark, firstSize, size, read, onPage, onDrop, onStale, held = [0] }) {
  const known = new Set(held);
  const flying = new Set();
  const dirty = new Set();   // held pages to read again: the space changed since they were read
  const failed = new Set();  // asked again only once the screen moved
  let range = { from: 0, to: 0 };
  let round = 0;             // bumps with every refresh: answers asked before it may be old
  let stale = false;
  let stopped = false;

  const rowsOf = (at) => pageRows(at, firstSize, size);
  const near = (at, pages) => at + rowsOf(at) + pages * size > range.from && at - pages * size < range.to;

  function pagesInRange() {
    const out = [];
    if (range.to <= range.from) return out;
    for (let at = pageStart(range.from, firstSize, size); at < Math.min(range.to, total); at += rowsOf(at)) out.push(at);
    return out;
  }

  // The page to ask for next: a missing one before one read again, the nearest to the middle first.
  function next() {
    const middle = (range.from + range.to) / 2;
    const distance = (at) => Math.abs(at + rowsOf(at) / 2 - middle);
    const open = pagesInRange().filter((at) => !flying.has(at) && !failed.has(at) && (!known.has(at) || dirty.has(at)));
    open.sort((a, b) => (known.has(a) - known.has(b)) || distance(a) - distance(b));
    return open[0];
  }

  function pump() {
    while (!stale && !stopped && flying.size < MAX_IN_FLIGHT) {
      const at = next();
      if (at === undefined) return;
      ask(at);
    }
  }

  function ask(at) {
    const mine = round;
    flying.add(at);
    dirty.delete(at);
    read(at, rowsOf(at)).then((answer) => {
      flying.delete(at);
      if (stopped || stale) return;
      if (answer.total !== total || answer.mark !== mark) {
        stale = true;
        onStale();
        return;
      }
      if (mine !== round) {
        if (known.has(at)) dirty.add(at);  // read before the change: read again
      } else if (near(at, KEEP_PAGES)) {
        known.add(at);
        onPage(at, answer.hits);
      }
      pump();
    }, () => {
      flying.delete(at);
      failed.add(at);
      pump();
    });
  }

  return {
    // The rows near the screen are [from, to): asks for what they lack, drops what is far from them.
    want(from, to) {
      if (from !== range.from || to !== range.to) failed.clear();
      range = { from, to };
      for (const at of [...known]) {
        if (!near(at, KEEP_PAGES)) { known.delete(at); dirty.delete(at); onDrop(at, rowsOf(at)); }
      }
      pump();
    },
    // The space changed: the held pages are read again (their rows stay until the answers come).
    refresh() {
      round += 1;
      for (const at of known) dirty.add(at);
      pump();
    },
    has(at) { return known.has(at); },
    inFlight() { return flying.size; },
    stop() { stopped = true; },
  };
}
