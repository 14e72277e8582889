// The articles of a knowledge-base channel: messages of kind "kb-article"
// whose body carries a title, a document (here {"text"}), and the folder
// the article is filed in: "folderId" names one of the channel's folders;
// older articles carry only a free-text "folder" name instead.

/** The live articles among a channel's messages, by title (then oldest first). */
export function articlesOf(messages) {
  return (messages || [])
    .filter((m) => m && m.kind === 'kb-article' && !m.deletedAt)
    .sort((a, b) => titleOf(a).localeCompare(titleOf(b), undefined, { sensitivity: 'base' }) || Number(a.id) - Number(b.id));
}

function bodyObject(m) {
  const b = m && m.body;
  if (b && typeof b === 'object' && !Array.isArray(b)) return b;
  if (typeof b === 'string') {
    try { const v = JSON.parse(b); return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; } catch { return {}; }
  }
  return {};
}

/** The article's body as an object ({} for one that is none). */
export const articleOf = (m) => bodyObject(m);

/** The title an article shows. */
export function titleOf(m) {
  const t = articleOf(m).title;
  return typeof t === 'string' && t.trim() ? t.trim() : 'Untitled article';
}

/** The article's text: its document's text, else nothing. */
export function textOf(m) {
  const doc = articleOf(m).doc;
  if (doc && typeof doc === 'object' && typeof doc.text === 'string') return doc.text;
  return '';
}

/**
 * The id of the folder among `folders` ({id, name, legacyName}) that the
 * article is filed under, '' when unfiled: the folder of its "folderId";
 * without one, the folder made from its trimmed legacy "folder" name. A
 * "folderId" that names no folder (a deleted one) leaves it unfiled.
 */
export function folderIdOf(m, folders) {
  const body = articleOf(m);
  const list = folders || [];
  const id = typeof body.folderId === 'string' ? body.folderId : '';
  if (id) return list.some((f) => f.id === id) ? id : '';
  const legacy = typeof body.folder === 'string' ? body.folder.trim() : '';
  if (!legacy) return '';
  const f = list.find((x) => x.legacyName && x.legacyName === legacy);
  return f ? f.id : '';
}

/**
 * The articles grouped for the list: every folder in the channel's order
 * with its articles, then the unfiled ones (a group with `folder` null,
 * present only when it holds any).
 */
export function fileArticles(articles, folders) {
  const groups = (folders || []).map((f) => ({ folder: f, articles: [] }));
  const byId = new Map(groups.map((g) => [g.folder.id, g]));
  const unfiled = [];
  for (const a of articles || []) {
    const id = folderIdOf(a, folders);
    (id ? byId.get(id).articles : unfiled).push(a);
  }
  if (unfiled.length) groups.push({ folder: null, articles: unfiled });
  return groups;
}

/**
 * The body to send for an article written or edited: what `base` (the
 * article's body before, or nothing) held beside, with the title, the
 * text and the folder given. Choosing a folder (or none) drops the old
 * free-text folder name, so the choice is the one the list follows.
 */
export function articleBody(base, { title, text, folderId }) {
  const out = { ...(base && typeof base === 'object' ? base : {}) };
  delete out.folder;
  delete out.folderId;
  out.title = String(title || '').trim();
  out.doc = { ...(out.doc && typeof out.doc === 'object' ? out.doc : {}), text: String(text || '') };
  if (folderId) out.folderId = String(folderId);
  return out;
}

/** What is wrong with an article about to be sent, '' when nothing. */
export function articleProblem({ title }) {
  if (!String(title || '').trim()) return 'Give the article a title.';
  return '';
}

/** The name of the folder `id` for the reader ("Unfiled" for none or an unknown one). */
export function folderName(folders, id) {
  const f = (folders || []).find((x) => x.id === id);
  return f ? f.name : 'Unfiled';
}
