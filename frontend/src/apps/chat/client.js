// The chat app's routes under /api/chat (servers, channels, categories,
// messages, read markers, typing, invites, members and moderation, roles
// and the audit log) and the pure steps the pages build on them: the
// message list kept in position order, the reactions of each message, the
// text of a message, the invite link, the answer's sentence.
//
// A message's position in its channel is COALESCE(hostSeq, seq): the host's
// number once known, else the author's. Every route that names a message
// by "seq" means this position, sent as a decimal text.
import { appClient } from '../../shell/client.js';
import { failureText, get as getPath, post as postPath } from '../../shell/api.js';

const api = appClient('chat');
const enc = encodeURIComponent;
const srv = (id) => `/servers/${enc(id)}`;
const chan = (s, c) => `${srv(s)}/channels/${enc(c)}`;

/** Query text of the defined, non-empty entries of `params`. */
export function queryText(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

// Identity and servers.
export const getIdentity = () => api.get('/identity');
export const createIdentity = (handle) => api.post('/identity', { handle });
export const setHandle = (handle) => api.post('/identity/handle', { handle });
export const listServers = () => api.get('/servers');
export const createServer = (name) => api.post('/servers', { name });
export const renameServer = (id, name) => api.post('/servers/rename', { id, name });
export const joinServer = (inviteUrl, handle) => api.post('/servers/join', handle ? { inviteUrl, handle } : { inviteUrl });
export const leaveServer = (id) => api.post(`${srv(id)}/leave`, {});
/** Where a server's picture is uploaded (a form with one image file). */
export const serverPictureUploadUrl = (id) => `/api/chat${srv(id)}/picture`;
export const removeServerPicture = (id) => api.post(`${srv(id)}/picture/remove`, {});
/** The address of a server's picture, or '' when it has none. */
export const serverPictureUrl = (s) => (s && s.picture ? `/api/chat${srv(s.id)}/picture/${enc(s.picture)}` : '');

// Channels and categories.
export const listChannels = (s) => api.get(`${srv(s)}/channels`);
export const listCategories = (s) => api.get(`${srv(s)}/categories`);
export const createChannel = (s, { name, type = 'chat', categoryId = '' }) => api.post(`${srv(s)}/channels/create`, { name, type, categoryId });
export const createCategory = (s, name) => api.post(`${srv(s)}/categories/create`, { name });
export const renameCategory = (s, id, name) => api.post(`${srv(s)}/categories/rename`, { id, name });
export const deleteCategory = (s, id) => api.post(`${srv(s)}/categories/delete`, { id });
export const renameChannel = (s, id, name) => api.post(`${srv(s)}/channels/rename`, { id, name });
export const deleteChannel = (s, id) => api.post(`${srv(s)}/channels/delete`, { id });

// Messages.
/** A page of history: newest first; `before`/`after` are positions. */
export const listMessages = (s, c, { before, after, limit } = {}) => api.get(`${chan(s, c)}/messages${queryText({ before, after, limit })}`);
export const sendMessage = (s, c, kind, body) => api.post(`${chan(s, c)}/messages/send`, { kind, body });
export const editMessage = (s, c, seq, body) => api.post(`${chan(s, c)}/messages/edit`, { seq: String(seq), body });
export const deleteMessage = (s, c, seq) => api.post(`${chan(s, c)}/messages/delete`, { seq: String(seq) });
export const retryMessage = (s, c, seq) => api.post(`${chan(s, c)}/messages/retry`, { seq: String(seq) });
export const discardMessage = (s, c, seq) => api.post(`${chan(s, c)}/messages/discard`, { seq: String(seq) });

// Media. The page seals its files and uploads them through media.js; a
// "media" message then names each file's blob.
/** A picture with more pixels than this is attached as a file, never decoded. */
export const MAX_DECODE_PIXELS = 40e6;
/**
 * How a "media" message is shown: [{ kind: 'image'|'video'|'file', src,
 * name }] for each file it names (the body's own file first, then its
 * items, each by its own type). A joined server's blob is fetched from its
 * host through this instance, which needs the server's id (or for a
 * direct message the conversation's) to ask. A sealed
 * file adds its key, type, piece size, declared size and thumbnail; a
 * sealed picture without a sane declared size is offered as a file.
 */
export function mediaParts(m, serverId, dmId = '') {
  if (!m || m.kind !== 'media' || m.deletedAt) return [];
  const b = bodyOf(m);
  const refs = [b, ...(Array.isArray(b.items) ? b.items : [])].filter((r) => r && typeof r.blobId === 'string' && r.blobId);
  const url = (id) => `/api/chat/media/${enc(id)}${queryText(dmId ? { dmId } : { serverId })}`;
  return refs.map((r) => {
    const mime = String(r.mime || '');
    let kind = /^image\/(png|jpeg|gif|webp|avif|bmp)$/.test(mime) ? 'image' : /^video\/(mp4|webm|ogg)$/.test(mime) ? 'video' : 'file';
    const part = { kind, src: url(r.blobId), name: String(r.fileName || 'Attached file') };
    if (typeof r.thumbnailBlobId === 'string' && r.thumbnailBlobId) part.thumbSrc = url(r.thumbnailBlobId);
    if (typeof r.decryptionKey !== 'string' || !r.decryptionKey) return part;
    const w = Number(r.width) || 0;
    const h = Number(r.height) || 0;
    if (kind === 'image' && !(w > 0 && h > 0 && w * h <= MAX_DECODE_PIXELS)) kind = 'file';
    Object.assign(part, { kind, key: r.decryptionKey, mime, chunkSize: Number(r.chunkSize) || 0 });
    if (w > 0 && h > 0) Object.assign(part, { width: w, height: h });
    if (Number(r.sizeBytes) > 0) part.size = Number(r.sizeBytes);
    return part;
  });
}
export const markRead = (s, c) => api.post(`${chan(s, c)}/read`, {});
export const readState = (s) => api.get(`${srv(s)}/read-state`);
export const sendTyping = (s, c) => api.post(`${chan(s, c)}/typing`, {});
/** Server-wide search in the server's search language; newest first unless sort is 'oldest'. */
export const searchMessages = (s, { q, sort, limit, offset } = {}) => api.get(`${srv(s)}/search/messages${queryText({ q, sort, limit, offset })}`);

// Invites, members, moderation, roles, audit log.
export const listInvites = (s) => api.get(`${srv(s)}/invites`);
export const createInvite = (s, { maxUses = 0, expiresInHours = 0, note = '' }) => api.post(`${srv(s)}/invites/create`, { maxUses, expiresInHours, note });
export const revokeInvite = (s, code) => api.post(`${srv(s)}/invites/revoke`, { code });
export const listMembers = (s, { q, limit = 200 } = {}) => api.get(`${srv(s)}/members${queryText({ q, limit })}`);
export const kickMember = (s, pubkey, reason = '') => api.post(`${srv(s)}/members/kick`, { pubkey, reason });
export const banMember = (s, pubkey, reason = '') => api.post(`${srv(s)}/members/ban`, { pubkey, reason });
export const timeoutMember = (s, pubkey, durationSeconds) => api.post(`${srv(s)}/members/timeout`, { pubkey, durationSeconds });
export const setSlowMode = (s, pubkey, seconds) => api.post(`${srv(s)}/members/slowmode`, { pubkey, seconds });
export const listBans = (s) => api.get(`${srv(s)}/bans`);
export const getProfile = (s) => api.get(`${srv(s)}/profile`);
export const setProfile = (s, displayName) => api.post(`${srv(s)}/profile`, { displayName });
export const listServerSettings = (s) => api.get(`${srv(s)}/settings`);
export const saveServerSetting = (s, key, value, type) => api.post(`${srv(s)}/settings/save`, { key, value, type });
export const unbanMember = (s, pubkey) => api.post(`${srv(s)}/bans/unban`, { pubkey });
export const listRoles = (s) => api.get(`${srv(s)}/roles`);
export const createRole = (s, name, color) => api.post(`${srv(s)}/roles/create`, { name, color });
export const updateRolePermissions = (s, roleId, permissionBits) => api.post(`${srv(s)}/permissions/roles/update`, { roleId, permissionBits });
export const assignRole = (s, memberId, roleId) => api.post(`${srv(s)}/roles/assign`, { memberId, roleId });
export const revokeRole = (s, memberId, roleId) => api.post(`${srv(s)}/roles/revoke`, { memberId, roleId });
/** The roles, the channel and category overrides and the permission set, for those who manage roles. */
export const listPermissions = (s) => api.get(`${srv(s)}/permissions`);
export const saveOverride = (s, body) => api.post(`${srv(s)}/permissions/overrides/save`, body);
export const deleteOverride = (s, id) => api.post(`${srv(s)}/permissions/overrides/delete`, { id });
export const auditLog = (s, { limit = 100, actions } = {}) => api.get(`${srv(s)}/audit-log${queryText({ limit, actions })}`);

/** The sentence for a failed answer: the server's own words where it gave them. */
export function refusalText(answer) {
  if (answer && (answer.data === null || answer.data === undefined)) {
    if (answer.code === 1009) return 'You are not allowed to do that here.';
    if (answer.code === 1018) return 'That is no longer there.';
  }
  return failureText(answer);
}

/** The position of a message: its host number once known, else its own. */
export function position(m) {
  const v = m.hostSeq !== undefined && m.hostSeq !== null ? m.hostSeq : m.seq;
  return Number(v);
}

/** The message body as an object (the server sends it as JSON). */
export function bodyOf(m) {
  const b = m && m.body;
  if (b && typeof b === 'object') return b;
  if (typeof b === 'string') {
    try { const v = JSON.parse(b); return v && typeof v === 'object' ? v : { text: b }; } catch { return { text: b }; }
  }
  return {};
}

/** Kinds that are changes of other messages, never shown as rows. */
const CHANGE_KINDS = new Set(['reaction', 'edit', 'delete', 'chart-op', 'whiteboard-op', 'kb-pin']);

/** Whether a message is drawn as a row of the channel. */
export const isShown = (m) => !CHANGE_KINDS.has(m.kind);

/** The text a message row shows. */
export function messageText(m) {
  if (m.deletedAt) return 'This message was deleted.';
  const b = bodyOf(m);
  switch (m.kind) {
    case 'message': case 'system': return String(b.text ?? '');
    case 'media': return String(b.text || 'A file');
    case 'poll': return `Poll: ${b.question || ''}`;
    case 'link-preview': return String(b.title || b.url || '');
    case 'code-block': return String(b.code || '');
    case 'chart': return 'A chart';
    case 'whiteboard': return `A whiteboard${b.name ? `: ${b.name}` : ''}`;
    case 'kb-article': return String(b.title || 'An article');
    default: return String(b.text || `A ${m.kind} message`);
  }
}

/** The position the message replies to, or 0 (a number or a decimal text). */
export function replyTo(m) {
  const r = bodyOf(m).replyTo;
  if (typeof r === 'number' && Number.isInteger(r)) return r;
  if (typeof r === 'string' && /^-?\d+$/.test(r.trim())) return Number(r.trim());
  return 0;
}

/**
 * Merges `incoming` messages into `list` (both in any order): one entry
 * per message id, the incoming copy winning; the result in position order
 * (oldest first).
 */
export function mergeMessages(list, incoming) {
  const byId = new Map();
  for (const m of list) byId.set(m.id, m);
  for (const m of incoming) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => position(a) - position(b) || a.id - b.id);
}

/**
 * The reactions of each message: Map position -> [{ emoji, count, mine }]
 * in the order the emojis were first used; `mine` is the position of the
 * caller's own reaction (what removing it deletes), else 0. Deleted
 * reactions count for nothing.
 */
export function reactionsByTarget(list, myPubkey) {
  const out = new Map();
  for (const m of list) {
    if (m.kind !== 'reaction' || m.deletedAt) continue;
    const b = bodyOf(m);
    const target = Number(b.targetSeq);
    if (!Number.isInteger(target) || !b.emoji) continue;
    if (!out.has(target)) out.set(target, []);
    const group = out.get(target);
    let e = group.find((x) => x.emoji === b.emoji);
    if (!e) { e = { emoji: b.emoji, count: 0, mine: 0 }; group.push(e); }
    e.count += 1;
    if (m.senderPubkey === myPubkey) e.mine = position(m);
  }
  return out;
}

/** Lowest and highest position of a list (0 when empty). */
export function positionRange(list) {
  if (!list.length) return { low: 0, high: 0 };
  let low = Infinity;
  let high = -Infinity;
  for (const m of list) { const p = position(m); if (p < low) low = p; if (p > high) high = p; }
  return { low, high };
}

/** The link others open to join: `<origin>/public/chat/join#<code>`. */
export const inviteLink = (origin, code) => `${String(origin).replace(/\/+$/, '')}/public/chat/join#${code}`;

/** Whose name a public key shows: the member's display name, handle, or a short key. */
export function memberName(members, pubkey) {
  const m = members && members.get ? members.get(pubkey) : null;
  if (m && (m.displayName || m.handle)) return m.displayName || m.handle;
  return pubkey ? `${String(pubkey).slice(0, 8)}…` : 'Someone';
}

/** A channel list grouped for drawing: [{ category (or null), channels }] in the server's order. */
export function groupChannels(channels, categories) {
  const cats = [...(categories || [])].sort((a, b) => a.position - b.position);
  const known = new Set(cats.map((c) => c.id));
  const sorted = [...(channels || [])].sort((a, b) => a.position - b.position);
  const groups = [{ category: null, channels: sorted.filter((c) => !c.categoryId || !known.has(c.categoryId)) }];
  for (const cat of cats) groups.push({ category: cat, channels: sorted.filter((c) => c.categoryId === cat.id) });
  return groups.filter((g) => g.category || g.channels.length);
}

/** The names of those typing now, as a sentence ('' for nobody). */
export function typingText(names) {
  const n = names.length;
  if (n === 0) return '';
  if (n === 1) return `${names[0]} is typing…`;
  if (n === 2) return `${names[0]} and ${names[1]} are typing…`;
  return `${names.slice(0, 2).join(', ')} and ${n - 2} more are typing…`;
}

/**
 * The permission bits of roles, by name, as the server defines them; the
 * role editor shows them as switches.
 */
export const PERMISSIONS = [
  ['View channels', 1], ['Send messages', 2], ['Add reactions', 4], ['Embed links', 8],
  ['Attach files', 16], ['Mention everyone', 32], ['Manage messages', 64], ['Create polls', 128],
  ['Use slash commands', 256], ['Pin messages', 512], ['Read history', 1024], ['Connect to voice', 2048],
  ['Manage channels', 65536], ['Manage roles', 131072], ['Manage members', 262144], ['Manage invites', 524288],
  ['Manage bots', 1048576], ['Manage server', 2097152], ['View audit log', 4194304], ['Manage emojis', 8388608],
  ['Delete server', 4294967296],
];

/** Permission bits the pages check. */
export const PERM = { attachFiles: 16, manageServer: 2097152, manageMessages: 64, manageChannels: 65536, manageRoles: 131072, manageMembers: 262144, manageInvites: 524288, viewAuditLog: 4194304 };

/** Whether `bits` hold `bit` (numbers beyond 32 bits kept exact). */
export const hasBit = (bits, bit) => (BigInt(bits || 0) & BigInt(bit)) !== 0n;
/** `bits` with `bit` switched to `on`. */
export function withBit(bits, bit, on) {
  const b = BigInt(bits || 0);
  return Number(on ? b | BigInt(bit) : b & ~BigInt(bit));
}

/** The roles a member can be given or lose: every role but @everyone, the owner's and the system's. */
export const grantableRoles = (roles) => (roles || []).filter((r) => r && !r.isEveryone && !r.isOwner && !r.isSystem);

/** What an override does with `bit`: 'allow', 'deny' or 'inherit' (the role's own bits decide). */
export function overrideChoice(o, bit) {
  if (!o) return 'inherit';
  if (hasBit(o.denyBits, bit)) return 'deny';
  if (hasBit(o.allowBits, bit)) return 'allow';
  return 'inherit';
}

/** The override's bits with `bit` set to `choice`; a bit is never both allowed and denied. */
export function withChoice({ allowBits = 0, denyBits = 0 } = {}, bit, choice) {
  return {
    allowBits: withBit(allowBits, bit, choice === 'allow'),
    denyBits: withBit(denyBits, bit, choice === 'deny'),
  };
}

/**
 * A target of overrides: 'channel:<id>' or 'category:<id>', as the
 * override editor's choice says it; null for anything else.
 */
export function parseTarget(text) {
  const m = /^(channel|category):(.+)$/.exec(String(text || ''));
  return m ? { kind: m[1], id: m[2] } : null;
}

/**
 * The permissions an override can set on a channel of `type` (on a
 * category, `type` is '' and every channel permission counts).
 */
export const overridablePermissions = (infos, type = '') => (infos || []).filter((p) => p && p.category === 'channel'
  && (!type || !Array.isArray(p.channelTypes) || !p.channelTypes.length || p.channelTypes.includes(type)));

/** The override of `roleId` on `target` among `overrides`, or null. */
export function overrideOf(overrides, target, roleId) {
  if (!target) return null;
  const field = target.kind === 'channel' ? 'channelId' : 'categoryId';
  return (overrides || []).find((o) => o && o[field] === target.id && o.roleId === roleId) || null;
}

/** The body of an override's save: the one target, the role and its bits (id when it exists). */
export function overrideBody(target, roleId, bits, id = 0) {
  return {
    id: id || 0,
    channelId: target.kind === 'channel' ? target.id : '',
    categoryId: target.kind === 'category' ? target.id : '',
    roleId,
    allowBits: bits.allowBits || 0,
    denyBits: bits.denyBits || 0,
  };
}

/** "allows A, B; denies C" for an override, by the permissions' labels; '' when it changes nothing. */
export function overrideSummary(o, infos) {
  const named = (bits) => (infos || []).filter((p) => hasBit(bits, p.bit)).map((p) => p.label);
  const allow = named(o.allowBits);
  const deny = named(o.denyBits);
  return [allow.length ? `allows ${allow.join(', ')}` : '', deny.length ? `denies ${deny.join(', ')}` : ''].filter(Boolean).join('; ');
}

// Knowledge-base folders: a channel's folders in their order; made by
// those who may write there, renamed, moved and deleted by those who
// manage channels.
export const listKbFolders = (s) => api.get(`${srv(s)}/kb-folders`);
export const createKbFolder = (s, channelId, name) => api.post(`${srv(s)}/kb-folders/create`, { channelId, name });
export const renameKbFolder = (s, id, name) => api.post(`${srv(s)}/kb-folders/rename`, { id, name });
export const deleteKbFolder = (s, id) => api.post(`${srv(s)}/kb-folders/delete`, { id });
export const reorderKbFolders = (s, channelId, orderedIds) => api.post(`${srv(s)}/kb-folders/reorder`, { channelId, orderedIds });

/** The folders of `channelId` in a folder-list answer, in the server's order. */
export function foldersOf(data, channelId) {
  const list = data && data.channels && typeof data.channels === 'object' ? data.channels[channelId] : null;
  return Array.isArray(list) ? [...list].sort((a, b) => (a.position || 0) - (b.position || 0)) : [];
}

/** The folder ids with the one at `index` moved by `step` (-1 up, 1 down); null when it cannot move. */
export function movedIds(folders, index, step) {
  const to = index + step;
  if (index < 0 || index >= folders.length || to < 0 || to >= folders.length) return null;
  const ids = folders.map((f) => f.id);
  [ids[index], ids[to]] = [ids[to], ids[index]];
  return ids;
}

/** The members of a member-list answer: a page ({ members, total }) or the whole list. */
export function membersOf(data) {
  if (Array.isArray(data)) return data;
  return data && Array.isArray(data.members) ? data.members : [];
}

/**
 * A server's unread and mention counts: the sums of its channels', leaving
 * out the channel open now (what it shows is read).
 */
export function channelCounts(channels, openId = '') {
  let unread = 0;
  let mentions = 0;
  for (const c of channels || []) {
    if (c.id === openId) continue;
    unread += Number(c.unread) || 0;
    mentions += Number(c.mentions) || 0;
  }
  return { unread, mentions };
}

const AUDIT_LABELS = {
  'member.kick': 'kicked a member', 'member.ban': 'banned a member', 'member.unban': 'lifted a ban',
  'member.timeout_set': 'timed a member out', 'member.timeout_cleared': 'ended a time-out',
  'member.slowmode_set': 'set a member\'s slow mode', 'member.slowmode_cleared': 'ended a member\'s slow mode',
  'member.role_assigned': 'gave a role', 'member.role_revoked': 'took a role back',
  'role.created': 'created a role', 'role.updated': 'changed a role', 'role.deleted': 'deleted a role',
  'role.reordered': 'reordered the roles', 'role.permissions_updated': 'changed a role\'s permissions',
  'override.saved': 'saved a channel override', 'override.deleted': 'deleted a channel override',
  'hook.created': 'created a hook', 'hook.updated': 'changed a hook', 'hook.deleted': 'deleted a hook',
};

/** What an audit entry's action says, in words (an unknown action as it came). */
export const auditLabel = (action) => AUDIT_LABELS[action] || String(action || '');

/**
 * `fn` run one call at a time: calls that come while a run is under way
 * fold into a single run after it, so a burst of pushes costs two reads,
 * not one per push. The returned function resolves when the run it joined
 * has ended.
 */
export function coalesced(fn) {
  let running = null;
  let again = false;
  const loop = async () => {
    try {
      do { again = false; await fn(); } while (again);
    } finally {
      running = null;
    }
  };
  return () => {
    if (running) { again = true; return running; }
    running = loop();
    return running;
  };
}

/**
 * The mention being typed where the caret is: { start (of the "@"), query }
 * when the caret ends an "@word" that starts the text or follows a space;
 * null otherwise.
 */
export function mentionQuery(text, caret) {
  const before = String(text).slice(0, caret);
  const m = /(^|\s)@([^\s@]{0,32})$/.exec(before);
  if (!m) return null;
  return { start: before.length - m[2].length - 1, query: m[2] };
}

/** The text with the "@word" from `start` to `caret` replaced by "@handle ", and the caret after it. */
export function applyMention(text, start, caret, handle) {
  const insert = `@${handle} `;
  return { text: `${text.slice(0, start)}${insert}${text.slice(caret)}`, caret: start + insert.length };
}

/** Members a mention may name (those with a handle) whose handle or name starts with `query`. */
export function mentionCandidates(members, query, myPubkey, max = 6) {
  const q = String(query || '').toLowerCase();
  const out = [];
  for (const m of members) {
    if (!m.handle || m.pubkey === myPubkey || m.isBot) continue;
    const names = [m.handle, m.displayName || ''].map((x) => x.toLowerCase());
    if (names.some((n) => n.startsWith(q))) out.push(m);
    if (out.length === max) break;
  }
  return out;
}

/** The keys of the chosen mentions whose "@handle" is still in the text, once each. */
export function mentionedKeys(text, chosen) {
  const keys = [];
  for (const c of chosen) {
    const re = new RegExp(`(^|\\s)@${c.handle.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?=$|[\\s.,!?:;])`);
    if (re.test(text) && !keys.includes(c.pubkey)) keys.push(c.pubkey);
  }
  return keys;
}

/** Whether a message names `pubkey` among its mentions (the server's list, a JSON array as text). */
export function mentions(m, pubkey) {
  if (!pubkey || !m.mentionPubkeys) return false;
  try { const v = JSON.parse(m.mentionPubkeys); return Array.isArray(v) && (v.includes(pubkey) || v.includes('@everyone')); } catch { return false; }
}

/**
 * A setting's typed text as the value its type takes: { value } or
 * { error }. Whole numbers stay exact (no fraction, no exponent); a
 * switch's value is a boolean already.
 */
export function settingValue(type, input) {
  if (type === 'bool') return { value: !!input };
  const text = String(input ?? '').trim();
  if (type === 'int') {
    if (!/^-?\d+$/.test(text)) return { error: 'Type a whole number.' };
    const n = Number(text);
    return Number.isSafeInteger(n) ? { value: n } : { error: 'The number is too large.' };
  }
  return { value: text };
}

/**
 * Per-channel notification levels live in the user's chat setting
 * "notifications.levels": an object keyed by "<server>|<channel>" (or
 * "<server>|" for a whole server) with "all", "mentions" or "none".
 */
export const LEVELS_KEY = 'notifications.levels';
export const CHAT_APP_ID = 'brimel_chat';
export const LEVELS = [['all', 'Every message'], ['mentions', 'Only mentions of me'], ['none', 'Nothing']];

/** The level of a channel: its own, else its server's, else "all". */
export function levelOf(levels, server, channel) {
  const l = levels && typeof levels === 'object' ? levels : {};
  for (const k of [`${server}|${channel}`, `${server}|`]) if (typeof l[k] === 'string') return l[k];
  return 'all';
}

/** `levels` with the channel's level set (the other entries kept). */
export const withLevel = (levels, server, channel, level) => ({ ...(levels || {}), [`${server}|${channel}`]: level });

/** The user's chat setting `key` from the settings list (an app's keys come with the app's id in front). */
function chatSetting(list, key) {
  return list.find((x) => x.appId === CHAT_APP_ID && (x.key === key || x.key === `${CHAT_APP_ID}.${key}`));
}

export const DESKTOP_KEY = 'chat.notifications.desktop';

/** The user's notification choices: { ok, levels, desktop }. */
export async function loadNotifyPrefs() {
  const r = await getPath('/api/settings');
  if (!r.ok || !Array.isArray(r.data)) return { ok: false, levels: {}, desktop: true, answer: r };
  const l = chatSetting(r.data, LEVELS_KEY);
  const d = chatSetting(r.data, DESKTOP_KEY);
  return {
    ok: true,
    levels: (l && l.value && typeof l.value === 'object') ? l.value : {},
    desktop: d ? d.value !== false : true,
  };
}

/** Stores whether messages that pass their channel's level show a desktop notification. */
export const saveDesktop = (on) => postPath('/api/settings', [{ key: DESKTOP_KEY, value: !!on, type: 'bool', appId: CHAT_APP_ID, scope: 'user' }]);

/** Stores the user's levels. */
export const saveLevels = (levels) => postPath('/api/settings', [{ key: LEVELS_KEY, value: levels, type: 'keyval', appId: CHAT_APP_ID, scope: 'user' }]);
