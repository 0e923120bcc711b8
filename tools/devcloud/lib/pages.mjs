// The web service's wiki page search over the pages seeded for an organisation.

// What the search answers when the client names no usable limit.
export const DEFAULT_PAGE_LIMIT = 10;
// A snippet is about this many characters of the body, the first match some way into it.
const SNIPPET_CHARS = 160;
const SNIPPET_LEAD = 40;

const str = (v) => (typeof v === 'string' ? v : '');

// Older seeds name the body `text`.
const bodyOf = (page) => str(page.body ?? page.text);

// The query as a literal, case-insensitive pattern: "a.b" must not find "axb".
function pattern(query) {
  return new RegExp(query.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&'), 'iu');
}

// Part of the body around the first match (its start when only the title matched), whitespace folded and
// cut on code points so no surrogate pair is split; "…" marks a cut.
function snippet(body, re) {
  const flat = body.replace(/\s+/g, ' ').trim();
  const chars = Array.from(flat);
  if (chars.length <= SNIPPET_CHARS) return flat;
  const at = re ? flat.search(re) : -1;
  const matchChar = at < 0 ? 0 : Array.from(flat.slice(0, at)).length;
  const start = Math.min(Math.max(0, matchChar - SNIPPET_LEAD), chars.length - SNIPPET_CHARS);
  const end = start + SNIPPET_CHARS;
  return `${start > 0 ? '…' : ''}${chars.slice(start, end).join('')}${end < chars.length ? '…' : ''}`;
}

// A limit is used as given when it is a plain non-negative integer, so a test sees in the answer what
// the client asked for; anything else gets the default.
function limitOf(raw) {
  return typeof raw === 'string' && /^\d{1,6}$/.test(raw) ? Number(raw) : DEFAULT_PAGE_LIMIT;
}

// {pages: [{id, title, url, snippet}], total}: the first `limit` pages, in seeded order, whose title or
// body contains `query` regardless of case (every page for an empty query); `total` counts all matches.
export function searchPages(pages, query, rawLimit) {
  const re = query === '' ? null : pattern(query);
  const hits = [];
  pages.forEach((page, i) => {
    const title = str(page.title);
    const body = bodyOf(page);
    if (re && !re.test(title) && !re.test(body)) return;
    const id = typeof page.id === 'string' || Number.isFinite(page.id) ? page.id : String(i);
    hits.push({ id, title, url: str(page.url), snippet: snippet(body, re) });
  });
  return { pages: hits.slice(0, limitOf(rawLimit)), total: hits.length };
}
