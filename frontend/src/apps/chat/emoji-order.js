// The pure steps of the emoji pages and the picker: moving an emoji in its
// list and the body that stores the order, the frequently used list after
// a pick, the picker's groups, and which field a refused upload names.
import { emojiCode } from './emoji-client.js';

/** `list` with the emoji `id` moved `delta` places (up is negative); the same list when it cannot move. */
export function moveEmoji(list, id, delta) {
  const from = list.findIndex((e) => e.id === id);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= list.length || delta === 0) return list;
  const next = list.slice();
  const [e] = next.splice(from, 1);
  next.splice(to, 0, e);
  return next;
}

/** The body that stores `list`'s order; each emoji keeps its pack. */
export const reorderBody = (list) => ({ emojis: list.map((e) => ({ id: e.id, pack: typeof e.pack === 'string' ? e.pack : '' })) });

/** How many frequently used emojis are kept. */
export const RECENTS_MAX = 24;

/** The frequently used list after `code` was picked: it comes first, once, and the oldest fall off. */
export function withRecent(recents, code, max = RECENTS_MAX) {
  const kept = (Array.isArray(recents) ? recents : []).filter((c) => typeof c === 'string' && c);
  if (typeof code !== 'string' || !code) return kept.slice(0, max);
  return [code, ...kept.filter((c) => c !== code)].slice(0, max);
}

/** Plain emojis the picker offers besides the quick ones. */
export const STANDARD = ['😀', '😄', '😅', '🤔', '😮', '😢', '😡', '🙏', '👏', '🙌', '💪', '👎', '🔥', '💯', '✅', '❌',
  '⚠️', '🚀', '📈', '📉', '💰', '💸', '🐂', '🐻', '🌙', '⭐', '☕', '🍕', '🎯', '⏰'];

const item = (e, serverId) => ({ key: `${serverId || ''}/${e.id}`, code: emojiCode(e), url: e.url, name: e.name });
const plain = (c) => ({ key: c, code: c, url: '', name: c });

/** Emojis split by pack in first-seen order: [{ pack, list }]. */
function byPack(list) {
  const packs = new Map();
  for (const e of list) {
    const p = typeof e.pack === 'string' ? e.pack : '';
    if (!packs.has(p)) packs.set(p, []);
    packs.get(p).push(e);
  }
  return [...packs].map(([pack, l]) => ({ pack, list: l }));
}

/**
 * The picker's groups, each { id, label, items: [{ key, code, url, name }] }:
 * the frequently used first, then this server's emojis, the user's own,
 * each other server's (every one split by pack), and plain emojis. An
 * emoji shows once, in the first group that has it, and never when it is
 * in `shown` (the quick ones drawn beside the picker). A frequently used
 * code that no list names any more is left out; empty groups too.
 */
export function pickerGroups({ serverId, server, mine, servers, recents, shown }) {
  const seen = new Set(shown || []);
  const groups = [];
  const add = (id, label, items) => {
    const fresh = items.filter((x) => !seen.has(x.code));
    fresh.forEach((x) => seen.add(x.code));
    if (fresh.length) groups.push({ id, label, items: fresh });
  };
  const here = (server || []).map((e) => item(e, serverId));
  const own = (mine || []).map((e) => item(e, ''));
  const others = (servers || []).filter((s) => s && s.serverId !== serverId);
  // A code names this server's emoji first, then the user's, then another server's.
  const byCode = new Map();
  for (const x of [...here, ...own, ...others.flatMap((s) => (s.emojis || []).map((e) => item(e, s.serverId)))]) {
    if (!byCode.has(x.code)) byCode.set(x.code, x);
  }
  add('recent', 'Frequently used', (recents || []).map((c) => (c.startsWith(':') ? byCode.get(c) : plain(c))).filter(Boolean));
  for (const { pack, list } of byPack(server || [])) add(`server:${pack}`, pack ? `This server · ${pack}` : 'This server', list.map((e) => item(e, serverId)));
  for (const { pack, list } of byPack(mine || [])) add(`mine:${pack}`, pack ? `My emojis · ${pack}` : 'My emojis', list.map((e) => item(e, '')));
  for (const s of others) {
    const name = s.serverName || 'Another server';
    for (const { pack, list } of byPack(s.emojis || [])) add(`other:${s.serverId}:${pack}`, pack ? `${name} · ${pack}` : name, list.map((e) => item(e, s.serverId)));
  }
  add('standard', 'Emojis', STANDARD.map(plain));
  return groups;
}

/**
 * The field of the upload form a refusal is about: "name", "pack" or
 * "file" (size, type, count and anything else the picture decides).
 */
export function refusalField(text) {
  const t = String(text || '');
  if (/^Emoji name |^An emoji with this name /.test(t)) return 'name';
  if (/^Pack label /.test(t)) return 'pack';
  return 'file';
}
