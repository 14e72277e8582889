// The part of the custom emojis that the chat bundle carries: the code a
// reaction or a message carries, the emoji a code names, a message's text
// cut at its codes, and the lists of a server's and of one owner's
// emojis. The rest of emoji-client.js loads with the emoji pages.
import { appClient } from '../../shell/client.js';
import { bodyOf } from './client.js';

const api = appClient('chat');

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

/** A ":name:" code in a message's text. */
const CODE = /:([A-Za-z0-9_]{2,32}):/g;

/**
 * A message's text cut into plain pieces and emoji codes: [{ text }] and
 * [{ code, name }] in order. Neighbouring codes share no colon: ":a::b:"
 * is two codes, ":a:b:" one code and a plain "b:".
 */
export function emojiParts(text) {
  const s = String(text ?? '');
  const out = [];
  let last = 0;
  for (const m of s.matchAll(CODE)) {
    if (m.index > last) out.push({ text: s.slice(last, m.index) });
    out.push({ code: m[0], name: m[1] });
    last = m.index + m[0].length;
  }
  if (last < s.length || !out.length) out.push({ text: s.slice(last) });
  return out;
}

/** The list an answer carries, in the server's order. */
export const emojisOf = (data) => (Array.isArray(data) ? data : data && Array.isArray(data.emojis) ? data.emojis : []);

export const listServerEmojis = (s) => api.get(`/servers/${encodeURIComponent(s)}/emojis`);
/** The personal emojis of the identity `pubkey`, as this instance knows them. */
export const listOwnerEmojis = (pubkey) => api.get(`/emojis/owner/${encodeURIComponent(pubkey)}`);

/**
 * The reactions of `byTarget` (position -> [{ emoji, ... }]) each with
 * `by`, the key of the first member in `list` who reacted so: whose own
 * emojis a code is looked up in first.
 */
export function withReactors(byTarget, list) {
  const first = new Map();
  for (const m of list || []) {
    if (m.kind !== 'reaction' || m.deletedAt) continue;
    const b = bodyOf(m);
    const k = `${Number(b.targetSeq)}|${b.emoji}`;
    if (!first.has(k)) first.set(k, m.senderPubkey);
  }
  const out = new Map();
  for (const [target, group] of byTarget) out.set(target, group.map((e) => ({ ...e, by: first.get(`${target}|${e.emoji}`) || '' })));
  return out;
}
