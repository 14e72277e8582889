// The articles of a knowledge-base channel: messages of kind "kb-article"
// whose body carries a title, a document (here {"text"}), and the folder
// the article is filed in: "folderId" names one of the channel's folders;
// older articles carry only a free-text "folder" name instead. Beside
// those an article may carry tags ({label, color}; a bare string is a
// label), sealed files ("media", named as a "media" message names its
// items) and sources: the channel messages it was written from, each
// {channelId, seq, senderPubkey, sentAt}. The server keeps an article's
// sources across edits, so they are chosen when it is written.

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

const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

/** The article's tags as {label, color}: bare strings are labels, blank labels and repeats (in any case) left out. */
export function tagsOf(m) {
  const raw = articleOf(m).tags;
  const out = [];
  const seen = new Set();
  for (const t of Array.isArray(raw) ? raw : []) {
    const label = (typeof t === 'string' ? t : isObject(t) && typeof t.label === 'string' ? t.label : '').trim();
    if (!label || seen.has(label.toLowerCase())) continue;
    seen.add(label.toLowerCase());
    const color = isObject(t) && typeof t.color === 'string' ? t.color : '';
    out.push(color ? { label, color } : { label });
  }
  return out;
}

/**
 * The tags typed into the form ("risk, setups"), as the body keeps them:
 * trimmed, repeats dropped, each keeping the colour `before` (the tags it
 * had) gave the same label.
 */
export function parseTags(text, before = []) {
  const colors = new Map(before.filter((t) => t.color).map((t) => [t.label.toLowerCase(), t.color]));
  return tagsOf({ body: { tags: String(text || '').split(',') } })
    .map((t) => (colors.has(t.label.toLowerCase()) ? { label: t.label, color: colors.get(t.label.toLowerCase()) } : t));
}

/** The tags as the form shows them to change. */
export const tagsText = (tags) => tags.map((t) => t.label).join(', ');

/** The files of an article: the entries of its "media" that name a blob. */
export function mediaOf(m) {
  const raw = articleOf(m).media;
  return (Array.isArray(raw) ? raw : []).filter((r) => isObject(r) && typeof r.blobId === 'string' && r.blobId);
}

/** The article's sources that name a channel and a message in it. */
export function sourcesOf(m) {
  const raw = articleOf(m).sources;
  return (Array.isArray(raw) ? raw : []).filter((s) => isObject(s) && typeof s.channelId === 'string' && s.channelId
    && Number.isSafeInteger(s.seq) && s.seq > 0);
}

/** A channel message of `channelId` as an article's source: where it is, who wrote it and when. */
export function sourceOf(message, channelId) {
  const v = message.hostSeq !== undefined && message.hostSeq !== null ? message.hostSeq : message.seq;
  const out = { channelId: String(channelId), seq: Number(v) };
  if (message.senderPubkey) out.senderPubkey = String(message.senderPubkey);
  if (message.sentAt) out.sentAt = String(message.sentAt);
  return out;
}

/** Whether `list` already names the message of `source`. */
export const hasSource = (list, source) => list.some((s) => s.channelId === source.channelId && s.seq === source.seq);

/**
 * The body to send for an article written or edited: what `base` (the
 * article's body before, or nothing) held beside, with the title, the
 * text, the folder, the tags, the files and (for a new article) the
 * sources given; each list is left out when empty, and a list not given
 * stays as it was. Choosing a folder (or none) drops the old free-text
 * folder name, so the choice is the one the list follows.
 */
export function articleBody(base, { title, text, folderId, tags, media, sources }) {
  const out = { ...(isObject(base) ? base : {}) };
  delete out.folder;
  delete out.folderId;
  out.title = String(title || '').trim();
  out.doc = { ...(isObject(out.doc) ? out.doc : {}), text: String(text || '') };
  if (folderId) out.folderId = String(folderId);
  for (const [key, list] of [['tags', tags], ['media', media], ['sources', sources]]) {
    const given = list === undefined ? out[key] : list;
    if (Array.isArray(given) && given.length) out[key] = given.map((x) => (isObject(x) ? { ...x } : x));
    else if (list !== undefined) delete out[key];
  }
  return out;
}

/** The ways the article list is ordered, by the value of the user's "kb.indexMode". */
export const INDEX_MODES = [
  { id: 'folders', label: 'By folder' },
  { id: 'recent', label: 'Most recent change first' },
];
export const INDEX_MODE_KEY = 'kb.indexMode';

/** The index mode a settings list holds for the user: "folders" unless it names another known mode. */
export function indexModeOf(list) {
  const s = (Array.isArray(list) ? list : []).find((x) => x && (x.key === INDEX_MODE_KEY || x.key === `brimel_chat.${INDEX_MODE_KEY}`));
  const v = s ? s.value : '';
  return INDEX_MODES.some((m) => m.id === v) ? v : 'folders';
}

/** When an article last changed: its edit, else its sending (ms, 0 when unknown). */
export function changedAt(m) {
  const t = Date.parse((m && (m.editedAt || m.sentAt)) || '');
  return Number.isFinite(t) ? t : 0;
}

/** The articles newest change first; equal times newest message first. */
export function byRecentChange(articles) {
  return [...(articles || [])].sort((a, b) => changedAt(b) - changedAt(a) || Number(b.id) - Number(a.id));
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
