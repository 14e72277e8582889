// Custom emojis under /api/chat: a server's (listed by every member,
// uploaded, deleted and put in order by those who manage them), the
// user's own (the same, for the user's identity), those of all the user's
// servers and those of one owner; the frequently used ones kept in the
// user's chat setting; and the pure steps the pages build on them: the
// name's check, the code a reaction or a message carries and the emoji a
// code names.
import { appClient } from '../../shell/client.js';
import { get as getPath, post as postPath } from '../../shell/api.js';

// What the chat bundle itself needs lives in emoji-codes.js; the rest
// loads with the emoji pages.
export { customEmoji, emojiCode, emojiParts, emojisOf, listOwnerEmojis, listServerEmojis } from './emoji-codes.js';

const api = appClient('chat');
const srv = (id) => `/servers/${encodeURIComponent(id)}`;

/** The file types the server takes for an emoji. */
export const EMOJI_TYPES = 'image/png,image/jpeg,image/gif,image/webp';

/** An emoji's name: 2 to 32 letters, digits or "_". The sentence to show, or '' when it is good. */
export function emojiNameError(name) {
  const n = String(name || '');
  if (!n) return 'Give the emoji a name.';
  if (!/^[A-Za-z0-9_]{2,32}$/.test(n)) return 'A name has 2 to 32 letters, digits or "_".';
  return '';
}

/** Where a server emoji is uploaded: a form with the image as "file" and its "name". */
export const serverEmojiUploadUrl = (s) => `/api/chat${srv(s)}/emojis`;
export const deleteServerEmoji = (s, id) => api.post(`${srv(s)}/emojis/delete`, { id });

/**
 * The commit body of a pack import: the preview's token, the pack's name,
 * the chosen candidates and, for those renamed, their new names. { body }
 * or { error } with the first thing to fix.
 */
export function importBody(token, pack, candidates, chosen, names) {
  const ids = (candidates || []).map((c) => c.id).filter((id) => chosen.has(id));
  if (!ids.length) return { error: 'Choose at least one emoji to import.' };
  const renamed = {};
  for (const c of candidates) {
    if (!chosen.has(c.id)) continue;
    const name = String(names[c.id] ?? c.name).trim();
    const err = emojiNameError(name);
    if (err) return { error: `${c.name}: ${err}` };
    if (name !== c.name) renamed[c.id] = name;
  }
  const body = { token, ids };
  if (String(pack || '').trim()) body.pack = String(pack).trim();
  if (Object.keys(renamed).length) body.names = renamed;
  return { body };
}

/** Where a pack (a .zip of pictures) is sent for its preview. */
export const importPreviewUrl = (s) => `/api/chat${srv(s)}/emojis/import`;
export const commitImport = (s, body) => api.post(`${srv(s)}/emojis/import/commit`, body);
export const reorderServerEmojis = (s, body) => api.post(`${srv(s)}/emojis/reorder`, body);

// The user's own emojis: on every server the user belongs to.
export const listMyEmojis = () => api.get('/emojis');
/** Where a personal emoji is uploaded: a form with the image as "file", its "name" and its "pack". */
export const myEmojiUploadUrl = '/api/chat/emojis';
export const deleteMyEmoji = (id) => api.post('/emojis/delete', { id });
export const reorderMyEmojis = (body) => api.post('/emojis/reorder', body);
/** The emojis of every server the user belongs to: [{ serverId, serverName, serverPicture, emojis }]. */
export const listAllServerEmojis = () => api.get('/emojis/all-servers');

/** The user's frequently used emojis (codes and plain emojis), newest first. */
export const RECENTS_KEY = 'app.emoji.recents';
const CHAT_APP = 'brimel_chat';

/** { ok, list } from the user's settings; an unreadable value is the empty list. */
export async function loadRecents() {
  const r = await getPath('/api/settings');
  if (!r.ok || !Array.isArray(r.data)) return { ok: false, list: [], answer: r };
  const s = r.data.find((x) => x.appId === CHAT_APP && (x.key === RECENTS_KEY || x.key === `${CHAT_APP}.${RECENTS_KEY}`));
  const v = s ? s.value : null;
  return { ok: true, list: Array.isArray(v) ? v.filter((x) => typeof x === 'string' && x) : [] };
}

export const saveRecents = (list) => postPath('/api/settings', [{ key: RECENTS_KEY, value: list, type: 'strings', appId: CHAT_APP, scope: 'user' }]);
