// The chat routes of direct messages and friends under /api/chat: the
// caller's handle, conversations and their messages, read markers, DM
// requests, blocks, friend requests and friendships, handle look-up and
// contact invites; and the pure steps the pages build on them.
//
// A DM message is named by its "seq" in the conversation, a decimal text.
import { appClient } from '../../shell/client.js';
import { request } from '../../shell/api.js';
import { bodyOf, queryText } from './client.js';

const api = appClient('chat');
const enc = encodeURIComponent;
const dm = (id) => `/dms/${enc(id)}`;
const del = (path) => request('DELETE', `/api/chat${path}`);

// The caller's identity and handle.
export const getIdentity = () => api.get('/identity');
export const createIdentity = (handle) => api.post('/identity', { handle });
export const setHandle = (handle) => api.post('/identity/handle', { handle });

// Conversations and messages.
export const listDMs = () => api.get('/dms');
export const openDM = (peerPubkey) => api.post('/dms/create', { peerPubkey });
export const deleteConversation = (id) => api.post(`${dm(id)}/delete`, {});
/** A page of a conversation, newest first; `q` narrows it with the search language. */
export const listDMMessages = (id, { before, after, limit, q } = {}) => api.get(`${dm(id)}/messages${queryText({ before, after, limit, q })}`);
export const sendDM = (id, text) => api.post(`${dm(id)}/messages/send`, textBody(text));
/** A "media" message naming files already uploaded to the conversation. */
export const sendDMMedia = (id, body) => api.post(`${dm(id)}/messages/send`, { kind: 'media', body });
export const editDM = (id, seq, text) => api.post(`${dm(id)}/messages/edit`, { seq: String(seq), body: { text } });
export const deleteDM = (id, seq) => api.post(`${dm(id)}/messages/delete`, { seq: String(seq) });
export const retryDM = (id, seq) => api.post(`${dm(id)}/messages/retry`, { seq: String(seq) });
export const discardDM = (id, seq) => api.post(`${dm(id)}/messages/discard`, { seq: String(seq) });
export const markDMRead = (id, seq) => api.post(`${dm(id)}/read`, { seq: Number(seq) });
export const peerReadState = (id) => api.get(`${dm(id)}/read-state`);

// DM requests and blocks.
export const listDMRequests = () => api.get('/dms/requests');
export const respondDMRequest = (id, accept) => api.post(`/dms/requests/${enc(id)}/respond`, { action: accept ? 'accept' : 'deny' });
export const listBlocks = () => api.get('/blocks');
export const block = (pubkey) => api.post('/blocks', { pubkey });
export const unblock = (pubkey) => del(`/blocks/${enc(pubkey)}`);

// Friends.
export const listFriends = () => api.get('/friends');
export const listFriendRequests = () => api.get('/friends/requests');
export const lookupHandle = (handle) => api.get(`/friends/lookup${queryText({ handle })}`);
export const requestFriend = (pubkey) => api.post('/friends/request', { pubkey });
export const respondFriendRequest = (id, accept) => api.post(`/friends/requests/${enc(id)}/respond`, { action: accept ? 'accept' : 'deny' });
export const removeFriend = (pubkey) => del(`/friends/${enc(pubkey)}`);

// Contact invites.
export const listContactInvites = () => api.get('/friends/contact-invites');
export const createContactInvite = ({ maxUses = 0, expiresInHours = 0 } = {}) => api.post('/friends/contact-invites', { maxUses, expiresInHours });
export const revokeContactInvite = (id) => api.post('/friends/contact-invites/revoke', { id });
/** Redeems a contact link; `origin` is where the inviter's instance reaches this one. */
export const redeemContactInvite = (url, origin) => api.post('/friends/contact/redeem', { url, origin });

/** The send body of a text message. */
export function textBody(text) {
  return { kind: 'message', body: { text: String(text) } };
}

/** The link another instance's user redeems: `<origin>/public/chat/contact#<code>`. */
export const contactLink = (origin, code) => `${String(origin).replace(/\/+$/, '')}/public/chat/contact#${code}`;

/** The messages of a list answer, whatever its shape. */
export function messagesOf(data) {
  if (Array.isArray(data)) return data;
  return data && Array.isArray(data.messages) ? data.messages : [];
}

/**
 * Merges `incoming` DM messages into `list`: one entry per id (the incoming
 * copy wins), oldest first by seq. Changes (edits, deletes) are folded by
 * the server into the rows they change, so every row is drawn.
 */
export function mergeDMs(list, incoming) {
  const byId = new Map();
  for (const m of list) byId.set(m.id, m);
  for (const m of incoming) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => Number(a.seq) - Number(b.seq) || a.id - b.id);
}

/** What a DM row shows. */
export function dmText(m) {
  if (m.deletedAt) return 'This message was deleted.';
  const b = bodyOf(m);
  if (m.kind === 'media') return String(b.text || 'A file');
  return String(b.text ?? '');
}

/** The highest seq among the peer's messages (what reading the page marks), or 0. */
export function lastPeerSeq(list, myPubkey) {
  let top = 0;
  for (const m of list) {
    const s = Number(m.seq);
    if (m.senderPubkey !== myPubkey && Number.isInteger(s) && s > top) top = s;
  }
  return top;
}

/** Whether the peer has seen the caller's message: its seq is at or below the peer's marker. */
export const seenByPeer = (m, peerPos) => Number(peerPos) > 0 && Number(m.seq) <= Number(peerPos);

/** The name a friend, request or block entry shows. */
export function personName(p) {
  if (!p) return 'Someone';
  const n = p.displayName || p.handle || p.peerHandle || p.initiatorHandle;
  if (n) return String(n);
  const k = p.pubkey || p.peerPubkey || p.initiatorPubkey || '';
  return k ? `${String(k).slice(0, 8)}…` : 'Someone';
}

/**
 * Where the caller stands with `pubkey`: 'self', 'friend', 'incoming'
 * (they asked), 'outgoing' (the caller asked), 'blocked' or 'none'.
 */
export function relationOf(pubkey, { me = '', friends = [], requests = { incoming: [], outgoing: [] }, blocks = [] } = {}) {
  if (pubkey === me) return 'self';
  if (blocks.some((b) => b.pubkey === pubkey)) return 'blocked';
  if (friends.some((f) => f.pubkey === pubkey)) return 'friend';
  if ((requests.incoming || []).some((r) => r.pubkey === pubkey)) return 'incoming';
  if ((requests.outgoing || []).some((r) => r.pubkey === pubkey)) return 'outgoing';
  return 'none';
}

/** The sentence for what a friend request did ({ result } of the answer). */
export function friendOutcomeText(out, name) {
  switch (out && out.result) {
    case 'accepted': return `You and ${name} are friends now.`;
    case 'pending': return `You already asked ${name}; the request is waiting.`;
    case 'forwarded': return `Your request is on its way to ${name}.`;
    default: return `Friend request sent to ${name}.`;
  }
}

/** A contact invite's state in words: its uses, and whether it still works at `now`. */
export function contactInviteState(inv, now = Date.now()) {
  const uses = Number(inv.uses) || 0;
  const max = Number(inv.maxUses) || 0;
  if (inv.revokedAt) return 'revoked';
  if (inv.expiresAt && Date.parse(inv.expiresAt) <= now) return 'expired';
  if (max > 0 && uses >= max) return 'used up';
  return max > 0 ? `${uses} of ${max} uses` : `${uses} use${uses === 1 ? '' : 's'}, no limit`;
}

/** Whether a contact invite can still be redeemed at `now`. */
export function contactInviteLive(inv, now = Date.now()) {
  const s = contactInviteState(inv, now);
  return s !== 'revoked' && s !== 'expired' && s !== 'used up';
}

/** The sum of the conversations' unread counts. */
export const unreadTotal = (dms) => (dms || []).reduce((n, d) => n + (Number(d.unread) || 0), 0);

/**
 * The list after reading the newest page again: `fresh` stands for every
 * message from its lowest seq up (a message deleted since is left out of
 * it, so it goes), older loaded rows stay; with `hasMore` false the page is
 * the whole conversation.
 */
export function refreshDMs(list, fresh, hasMore) {
  if (!hasMore || !fresh.length) return hasMore ? mergeDMs(list, fresh) : mergeDMs([], fresh);
  let low = Infinity;
  for (const m of fresh) low = Math.min(low, Number(m.seq));
  return mergeDMs(list.filter((m) => Number(m.seq) < low), fresh);
}

// Who may reach the caller: the account-wide defaults, and each server's
// own choice (null follows the default).
export const setDMsEnabled = (enabled) => api.post('/identity/dms', { enabled: !!enabled });
export const setFriendRequestsEnabled = (enabled) => api.post('/identity/friend-req', { enabled: !!enabled });
export const setServerDMs = (serverId, override) => api.post(`/servers/${enc(serverId)}/members/me/dm-override`, { override });
export const setServerFriendRequests = (serverId, override) => api.post(`/servers/${enc(serverId)}/members/me/friend-req-override`, { override });

/** A server's override as the choice a select shows: 'default', 'on' or 'off'. */
export const overrideChoice = (v) => (v === true ? 'on' : v === false ? 'off' : 'default');
/** The override a select's choice sends. */
export const overrideOf = (choice) => (choice === 'on' ? true : choice === 'off' ? false : null);
