// The example app's entries: a list kept in this browser per user (the
// app's server side only greets), to show how a page keeps and checks
// what its user types. The pure parts are here.

export const MAX_TITLE = 120;

/** The entries stored as `text`, newest first; unreadable ones are dropped. */
export function readEntries(text) {
  let list;
  try { list = JSON.parse(String(text || '[]')); } catch { return []; }
  if (!Array.isArray(list)) return [];
  return list
    .filter((e) => e && typeof e.id === 'string' && e.id && typeof e.title === 'string' && e.title)
    .map((e) => ({ id: e.id, title: e.title, createdAt: String(e.createdAt || '') }))
    .sort((a, b) => b.createdAt.localeCompare(a.createdAt) || a.id.localeCompare(b.id));
}

/** The list with a new entry of `title` first, or { error } for the title field. */
export function addEntry(list, title, { now = new Date(), id } = {}) {
  const t = String(title || '').trim();
  if (!t) return { error: 'Give the entry a title.' };
  if (t.length > MAX_TITLE) return { error: `At most ${MAX_TITLE} characters.` };
  if (list.some((e) => e.title.toLowerCase() === t.toLowerCase())) return { error: 'An entry of that title is there already.' };
  const entry = { id: id || `${now.getTime().toString(36)}-${Math.random().toString(36).slice(2, 8)}`, title: t, createdAt: now.toISOString() };
  return { list: [entry, ...list], entry };
}
