// The chat routes of direct-message calls under /api/chat and the pure
// steps of a call: the frame body the relay takes, the RTC configuration
// of the ICE list the server pushes, and the call's phases as a reducer of
// what the user does and what the peer's frames say.
//
// A DM call is two browsers speaking WebRTC to each other; its offer,
// answer and candidates travel as "dm_call_signal" frames through the
// servers, which deliver the peer's frames as "chat-call-event" pushes.
import { appClient } from '../../shell/client.js';

const api = appClient('chat');

/** The body of a DM call frame: every field the route requires, set. */
export function callFrame(type, callId, { audio = false, video = false, active = false, streamId = '', op = '', data, stroke } = {}) {
  const f = { type, callId, streamId, op, audio, video, active };
  if (data && typeof data === 'object') f.data = data;
  if (stroke && typeof stroke === 'object') f.stroke = stroke;
  return f;
}

/** Sends a frame of a call to the peer of conversation `dmId`. */
export const sendCallFrame = (dmId, type, callId, opts) => api.post(`/dms/${encodeURIComponent(dmId)}/call/frame`, callFrame(type, callId, opts));

/** A fresh call id: 16 random bytes in hex. */
export function newCallId(rand = (n) => crypto.getRandomValues(new Uint8Array(n))) {
  return [...rand(16)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The RTC configuration of a pushed ICE list: entries with a URL kept,
 * TURN credentials carried, anything else left out.
 */
export function rtcConfig(iceServers) {
  const out = [];
  for (const e of Array.isArray(iceServers) ? iceServers : []) {
    if (!e || typeof e !== 'object') continue;
    const urls = Array.isArray(e.urls) ? e.urls.filter((u) => typeof u === 'string' && u) : typeof e.urls === 'string' && e.urls ? [e.urls] : [];
    if (!urls.length) continue;
    const s = { urls };
    if (typeof e.username === 'string' && typeof e.credential === 'string') { s.username = e.username; s.credential = e.credential; }
    out.push(s);
  }
  return { iceServers: out };
}

export const IDLE = Object.freeze({ phase: 'idle', callId: '', peerPubkey: '', peerName: '', dmId: '', reason: '' });

const live = (s) => s.phase === 'ringing-out' || s.phase === 'ringing-in' || s.phase === 'connecting' || s.phase === 'connected';

/** Whether a call is under way (ringing or talking). */
export const inCall = live;

/**
 * The call after `ev`: what the user did ({ kind: 'dial' | 'answer' |
 * 'decline' | 'hangup' | 'connected' | 'failed' }) or a peer's frame
 * ({ kind: 'frame', frame }). Frames of another call change nothing.
 */
export function callReducer(s, ev) {
  switch (ev.kind) {
    case 'dial':
      if (live(s)) return s;
      return { ...IDLE, phase: 'ringing-out', callId: ev.callId, peerPubkey: ev.peerPubkey, peerName: ev.peerName || '', dmId: ev.dmId || '' };
    case 'answer':
      return s.phase === 'ringing-in' ? { ...s, phase: 'connecting' } : s;
    case 'decline':
      return s.phase === 'ringing-in' ? { ...s, phase: 'ended', reason: 'You declined the call.' } : s;
    case 'hangup':
      return live(s) ? { ...s, phase: 'ended', reason: 'You hung up.' } : s;
    case 'connected':
      return s.phase === 'connecting' ? { ...s, phase: 'connected' } : s;
    case 'failed':
      return live(s) ? { ...s, phase: 'ended', reason: ev.reason || 'The call could not connect.' } : s;
    case 'frame': {
      const f = ev.frame || {};
      const name = f.senderHandle || s.peerName;
      if (f.type === 'dm_call_invite') {
        if (live(s)) return s;
        return { ...IDLE, phase: 'ringing-in', callId: f.callId, peerPubkey: f.senderPubkey || '', peerName: f.senderHandle || '' };
      }
      if (!live(s) || f.callId !== s.callId) return s;
      if (f.type === 'dm_call_accept' && s.phase === 'ringing-out') return { ...s, phase: 'connecting' };
      if (f.type === 'dm_call_decline' && s.phase === 'ringing-out') return { ...s, phase: 'ended', reason: `${name || 'They'} declined the call.` };
      if (f.type === 'dm_call_end') return { ...s, phase: 'ended', reason: `${name || 'They'} ended the call.` };
      return s;
    }
    default:
      return s;
  }
}

/** What the call bar says in each phase. */
export function callText(s) {
  const who = s.peerName || 'them';
  switch (s.phase) {
    case 'ringing-out': return `Calling ${who}…`;
    case 'ringing-in': return `${who} is calling you`;
    case 'connecting': return `Connecting to ${who}…`;
    case 'connected': return `Connected with ${who}`;
    case 'ended': return s.reason || 'The call ended.';
    default: return '';
  }
}

/** Whether an invite while already in a call should be turned down as busy. */
export const busyFor = (s, f) => !!f && f.type === 'dm_call_invite' && live(s) && f.callId !== s.callId;

// Streaming: the instance's broadcast capabilities and the user's
// destinations (RTMP ingests, and a YouTube connection).
export const broadcastCapabilities = () => api.get('/broadcast/capabilities');
export const listDestinations = () => api.get('/broadcast/destinations');
/** Saves a destination; an empty `streamKey` on an update keeps the stored key. */
export const saveDestination = ({ id = 0, name, rtmpUrl, streamKey = '' }) =>
  api.post(id ? '/broadcast/destinations/update' : '/broadcast/destinations/create', { id, name, rtmpUrl, streamKey });
export const deleteDestination = (id) => api.post('/broadcast/destinations/delete', { id });
export const youtubeAuthUrl = () => api.get('/broadcast/youtube/auth-url');
export const youtubeDisconnect = (id) => api.post('/broadcast/youtube/disconnect', { id });

/**
 * What is wrong with an RTMP ingest address, in words, or '' when the
 * server would take it: rtmp or rtmps, a host and a path, no user part,
 * query or fragment.
 */
export function rtmpProblem(url) {
  const text = String(url || '').trim();
  if (!text) return 'Give the ingest address (rtmp:// or rtmps://).';
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):\/\/([^/?#]*)([^?#]*)(.*)$/.exec(text);
  if (!m) return 'That is not an address.';
  if (!/^rtmps?$/i.test(m[1])) return 'The address starts with rtmp:// or rtmps://.';
  if (m[2].includes('@')) return 'Leave the user name out of the address.';
  if (!m[2]) return 'The address needs a host.';
  if (!m[3] || m[3] === '/') return 'The address needs a path (the app name).';
  if (m[4]) return 'Leave the query and the fragment out of the address.';
  return '';
}

/** Why this instance cannot stream now, as sentences (none when it can). */
export function streamingBlockers(caps) {
  if (!caps) return [];
  const out = [];
  if (!caps.enabled) out.push('Broadcasting is switched off on this instance (an administrator can switch it on in the chat settings).');
  if (!caps.callsEnabled) out.push('Calls are switched off on this instance.');
  if (!caps.sfuEnabled) out.push('The conference server is not running, so there is no call to broadcast.');
  if (caps.enabled && !caps.ffmpegAvailable) out.push('FFmpeg was not found on the server.');
  return out;
}

// Voice channels: the first member in starts the channel's call, later
// ones join it; its members pair up over signal frames the host relays.
const srv = (s) => `/servers/${encodeURIComponent(s)}`;
export const voiceJoin = (serverId, channelId, clientId) =>
  api.post(`${srv(serverId)}/channels/${encodeURIComponent(channelId)}/voice/join`, { callId: '', clientId, muted: false, deafened: false });
export const leaveCall = (serverId, callId) => api.post(`${srv(serverId)}/call/${encodeURIComponent(callId)}/leave`, {});
export const signalPeer = (serverId, callId, target, data) => api.post(`${srv(serverId)}/call/${encodeURIComponent(callId)}/signal`, { target, data });

/**
 * What a new roster asks of the mesh: the peers to connect (`add`, with
 * `offer` true where this side makes the offer: the smaller key offers, so
 * two sides never both do) and the peers to drop.
 */
export function meshPlan(me, participants, known) {
  const now = new Set((participants || []).map((p) => p.pubkey).filter((k) => k && k !== me));
  const add = [...now].filter((k) => !known.has(k)).map((k) => ({ pubkey: k, offer: me < k }));
  const drop = [...known].filter((k) => !now.has(k));
  return { add, drop };
}

// A broadcast of a server's call: started and stopped by the server's
// owner, its destinations' states pushed as "call_broadcast_status".
export const startBroadcast = (serverId, callId, destinationIds) =>
  api.post(`${srv(serverId)}/call/${encodeURIComponent(callId)}/broadcast/start`, { destinationIds });
export const stopBroadcast = (serverId, callId, destinationIds = []) =>
  api.post(`${srv(serverId)}/call/${encodeURIComponent(callId)}/broadcast/stop`, { destinationIds });

const CALL_REASONS = {
  unknown_call: 'That call is over.',
  not_in_call: 'You are not in that call.',
  calls_disabled: 'Calls are switched off on this instance.',
  server_calls_disabled: 'Calls are switched off on this server.',
  call_permission_denied: 'You may not join voice in this channel.',
  broadcast_not_owner: 'Only the server\'s owner can broadcast its calls.',
  broadcast_disabled: 'Broadcasting is switched off on this instance.',
  broadcast_unavailable: 'Broadcasting is not available yet (FFmpeg was not found, or is still being looked for): try again shortly.',
  conference_mode_unavailable: 'The conference server is not running, so the call cannot be broadcast.',
  broadcast_unknown_destination: 'Choose at least one of your destinations.',
  relay_not_connected: 'The server\'s host cannot be reached right now.',
};

/** The sentence for a call route's refusal: a known reason in words, else the server's own text. */
export function callReasonText(answer, fallback) {
  const d = answer && answer.data;
  if (typeof d === 'string' && CALL_REASONS[d]) return CALL_REASONS[d];
  return fallback(answer);
}

/** A destination's broadcast state as the status list shows it. */
export function broadcastStateText(s) {
  const words = { starting: 'starting…', live: 'live', running: 'live', stopping: 'stopping…', stopped: 'stopped', failed: 'failed', error: 'failed' };
  const w = words[s && s.state] || String((s && s.state) || 'unknown');
  return `${(s && s.name) || 'Destination'}: ${w}${s && s.detail ? ` (${s.detail})` : ''}`;
}

// Drawing on a shared screen: strokes in coordinates of the picture (0 to
// 1 each way), so every side draws them where they were drawn whatever its
// size. The relay takes a stroke of up to 8 KB.
export const MAX_STROKE_POINTS = 300;

/** A stroke to send: points clipped to the picture, rounded, repeats dropped, at most MAX_STROKE_POINTS. */
export function strokeFrom(id, points, { color = '#ffcc00', width = 3 } = {}) {
  const out = [];
  const clip = (v) => Math.round(Math.min(1, Math.max(0, v)) * 10000) / 10000;
  for (const [x, y] of points) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    const p = [clip(x), clip(y)];
    const last = out[out.length - 1];
    if (last && last[0] === p[0] && last[1] === p[1]) continue;
    out.push(p);
  }
  if (out.length > MAX_STROKE_POINTS) {
    // Every n-th point, keeping the last, so the stroke keeps its shape.
    const step = out.length / (MAX_STROKE_POINTS - 1);
    const thin = [];
    for (let i = 0; i < MAX_STROKE_POINTS - 1; i += 1) thin.push(out[Math.floor(i * step)]);
    thin.push(out[out.length - 1]);
    return { id, color, width, points: thin };
  }
  return { id, color, width, points: out };
}

/** Whether a received stroke can be drawn: points in the picture, a colour of the form #rrggbb. */
export function validStroke(s) {
  if (!s || typeof s !== 'object' || !Array.isArray(s.points) || !s.points.length) return false;
  if (typeof s.color !== 'string' || !/^#[0-9a-fA-F]{6}$/.test(s.color)) return false;
  return s.points.every((p) => Array.isArray(p) && p.length >= 2 && [p[0], p[1]].every((v) => Number.isFinite(v) && v >= 0 && v <= 1));
}

// A call on the conference server: one connection per page, which sends
// the microphone (and camera or screen when on) and receives every other
// member's audio and video. The page offers, the server answers; the server
// asks for a new offer ("renegotiate") when what it forwards changes.

/**
 * How many more receiving pairs (one audio, one video) the connection
 * needs for a roster: one per other member who publishes (viewers of a
 * broadcast send nothing), less the `have` already there. Never negative:
 * pairs of members who left stay and go idle.
 */
export function recvPairsNeeded(me, participants, have) {
  const others = new Set((participants || []).filter((p) => p && p.pubkey && p.pubkey !== me && p.role !== 'viewer').map((p) => p.pubkey));
  return Math.max(0, others.size - (have || 0));
}

export const NEGOTIATION_IDLE = Object.freeze({ waiting: false, again: false });

/**
 * At most one offer out: what to do after `ev` ('want' when the page or
 * the server's "renegotiate" asks for an offer, 'answer' when one came).
 * Returns the next state and whether to send an offer now. A request while
 * an answer is awaited is kept and sent once that answer is applied; an
 * answer with no offer out is stale and changes nothing.
 */
export function negotiate(s, ev) {
  if (ev === 'want') {
    if (s.waiting) return { state: { waiting: true, again: true }, offer: false };
    return { state: { waiting: true, again: false }, offer: true };
  }
  if (ev === 'answer') {
    if (!s.waiting) return { state: s, offer: false };
    if (s.again) return { state: { waiting: true, again: false }, offer: true };
    return { state: NEGOTIATION_IDLE, offer: false };
  }
  return { state: s, offer: false };
}

/** The session description of a conference server message: an object, or the bare SDP text of an answer. */
export function sfuDescription(msg) {
  const d = msg && msg.sdp;
  if (typeof d === 'string' && d) return { type: 'answer', sdp: d };
  if (d && typeof d === 'object' && typeof d.sdp === 'string' && (d.type === 'answer' || d.type === 'offer')) return { type: d.type, sdp: d.sdp };
  return null;
}
