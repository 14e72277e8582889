// A server's custom emojis under /api/chat (listed by every member,
// uploaded and deleted by those who manage them) and the pure steps the
// pages build on them: the name's check, the code a reaction carries and
// the emoji a reaction's code names.
import { appClient } from '../../shell/client.js';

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

/** The code a reaction with emoji `e` carries, as members type it: ":name:". */
export const emojiCode = (e) => `:${e.name}:`;

/**
 * The custom emoji that reaction text `text` names among `list`, or null
 * (a plain emoji, or a code of an emoji that is gone).
 */
export function customEmoji(text, list) {
  const m = /^:([A-Za-z0-9_]{2,32}):$/.exec(String(text || ''));
  if (!m) return null;
  return (list || []).find((e) => e && e.name === m[1] && typeof e.url === 'string' && e.url.startsWith('/api/chat/')) || null;
}

/** The list an answer carries, in the server's order. */
export const emojisOf = (data) => (Array.isArray(data) ? data : data && Array.isArray(data.emojis) ? data.emojis : []);

export const listServerEmojis = (s) => api.get(`${srv(s)}/emojis`);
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
