// The notes app's notes. The server keeps none (its one route only
// answers while the app is enabled): they live in this browser, one list
// per user, as JSON text under a key of the page. The pure parts here
// read and write that list.

/**
 * @typedef {{ id: string, title: string, body: string, pinned: boolean, createdAt: string, updatedAt: string }} Note
 */

export const MAX_TITLE = 200;
export const MAX_BODY = 20000;

/** The notes kept in `text` (what the browser stored), newest change first; bad entries are dropped. */
export function readNotes(text) {
  let list;
  try { list = JSON.parse(String(text || '[]')); } catch { return []; }
  if (!Array.isArray(list)) return [];
  return sortNotes(list.filter((n) => n && typeof n === 'object' && typeof n.id === 'string' && n.id)
    .map((n) => ({
      id: n.id,
      title: String(n.title || ''),
      body: String(n.body || ''),
      pinned: n.pinned === true,
      createdAt: String(n.createdAt || ''),
      updatedAt: String(n.updatedAt || n.createdAt || ''),
    })));
}

/** Pinned notes first, then the most recently changed. */
export function sortNotes(list) {
  return [...list].sort((a, b) => (Number(b.pinned) - Number(a.pinned)) || String(b.updatedAt).localeCompare(String(a.updatedAt)) || a.id.localeCompare(b.id));
}

/** The note of a form, or { errors }. */
export function noteFromForm(form, { now = new Date(), id = '' } = {}) {
  const errors = {};
  const title = String(form.title || '').trim();
  const body = String(form.body || '');
  if (!title && !body.trim()) errors.title = 'Write a title or some text.';
  if (title.length > MAX_TITLE) errors.title = `At most ${MAX_TITLE} characters.`;
  if (body.length > MAX_BODY) errors.body = `At most ${MAX_BODY} characters.`;
  if (Object.keys(errors).length) return { errors };
  const at = now.toISOString();
  return {
    note: {
      id: form.id || id,
      title,
      body,
      pinned: !!form.pinned,
      createdAt: form.createdAt || at,
      updatedAt: at,
    },
  };
}

/** The list with `note` put in place of the one with its id, or added. */
export function upsertNote(list, note) {
  const rest = list.filter((n) => n.id !== note.id);
  return sortNotes([...rest, note]);
}

/** The list without the note `id`. */
export const removeNote = (list, id) => list.filter((n) => n.id !== id);

/** The notes whose title or text holds every word of `query`, ignoring case. */
export function searchNotes(list, query) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return list;
  return list.filter((n) => {
    const text = `${n.title}\n${n.body}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

/** The name a note shows in the list: its title, or its first line. */
export function noteName(n) {
  if (n.title) return n.title;
  const line = n.body.split('\n').find((l) => l.trim()) || '';
  return line.length > 60 ? `${line.slice(0, 59)}…` : line || 'Untitled';
}

/** A new note's id: time and randomness, unique in one browser. */
export function newId(now = Date.now(), random = Math.random) {
  return `${now.toString(36)}-${Math.floor(random() * 2 ** 32).toString(36)}`;
}
