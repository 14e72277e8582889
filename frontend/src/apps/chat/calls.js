// Voice calls in a direct conversation, in the browser over WebRTC: the
// call button of a conversation, and the call bar that rings when the peer
// calls, answers, shows the call's state and hangs up; and the streaming
// page: what the instance can broadcast and the user's destinations. The call lives in
// this module, so it carries on while the user moves between pages; on
// pages without this bar the shell's own bar shows it (shell/ringing.js).
//
// The caller sends an invite; the peer's server pushes both sides the ICE
// list (STUN, and TURN with credentials where the pair shares a server that
// lets them use voice). Once the peer accepts, the caller makes the offer;
// offer, answer and candidates go as signal frames through the servers.
import { useEffect, useRef, useState } from 'preact/hooks';
import { effect, signal } from '@preact/signals';
import { pageBarShown, reportCall, takeCalls } from '../../shell/ringing.js';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { listChannels, listServers, refusalText } from './client.js';
import * as dm from './direct-client.js';
import * as rtc from './calls-client.js';

const call = signal(rtc.IDLE);
const remote = signal(null);
const problem = signal('');
// The screen the user shares, and the peer's shared screen.
const sharing = signal(false);
// The peer's video streams by stream id, and which of them is a shared screen.
const peerVideos = signal({});
const peerScreenId = signal('');
const camOn = signal(false);
// The strokes drawn on the shared screen, by either side.
const strokes = signal([]);
// The user's own shared screen, shown small so they see what is drawn on it.
const ownScreen = signal(null);

let pc = null;
let local = null;
let screen = null;
let screenSender = null;
let cam = null;
let camSender = null;
let ice = [];
let queued = [];

function dispatch(ev) {
  const next = rtc.callReducer(call.value, ev);
  if (next !== call.value) call.value = next;
  if (next.phase === 'ended') teardown();
}

function teardown() {
  if (pc) { pc.onicecandidate = null; pc.onconnectionstatechange = null; pc.ontrack = null; pc.close(); pc = null; }
  if (local) { local.getTracks().forEach((t) => t.stop()); local = null; }
  if (screen) { screen.getTracks().forEach((t) => t.stop()); screen = null; }
  screenSender = null;
  if (cam) { cam.getTracks().forEach((t) => t.stop()); cam = null; }
  camSender = null;
  camOn.value = false;
  sharing.value = false;
  peerVideos.value = {};
  peerScreenId.value = '';
  strokes.value = [];
  ownScreen.value = null;
  remote.value = null;
  queued = [];
}

const send = async (type, data, extra = {}) => {
  const s = call.value;
  const r = await rtc.sendCallFrame(s.dmId, type, s.callId, { audio: true, ...extra, data });
  if (!r.ok && type !== 'dm_call_end') { problem.value = refusalText(r); dispatch({ kind: 'failed', reason: problem.value }); }
  return r;
};

/** The peer connection with the microphone on it, speaking through the call's frames. */
async function connect() {
  local = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  pc = new RTCPeerConnection(rtc.rtcConfig(ice));
  local.getTracks().forEach((t) => pc.addTrack(t, local));
  pc.ontrack = (e) => {
    if (e.track.kind === 'video') {
      const st = e.streams[0] || new MediaStream([e.track]);
      peerVideos.value = { ...peerVideos.value, [st.id]: st };
    }
    else remote.value = e.streams[0] || new MediaStream([e.track]);
  };
  pc.onicecandidate = (e) => { if (e.candidate) send('dm_call_signal', { candidate: e.candidate.toJSON() }); };
  pc.onconnectionstatechange = () => {
    if (!pc) return;
    if (pc.connectionState === 'connected') dispatch({ kind: 'connected' });
    if (pc.connectionState === 'failed') dispatch({ kind: 'failed' });
  };
}

function dropPeerVideo(id) {
  const { [id]: _gone, ...rest } = peerVideos.value;
  peerVideos.value = rest;
}

async function onSignal(data) {
  if (!pc || !data) return;
  // The peer's camera went off: its picture goes with it.
  if (data.cam && typeof data.cam === 'object' && !data.cam.on) dropPeerVideo(String(data.cam.streamId || ''));
  if (data.sdp) {
    await pc.setRemoteDescription(data.sdp);
    if (data.sdp.type === 'offer') {
      await pc.setLocalDescription(await pc.createAnswer());
      await send('dm_call_signal', { sdp: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } });
    }
    for (const c of queued) await pc.addIceCandidate(c);
    queued = [];
  } else if (data.candidate) {
    if (pc.remoteDescription) await pc.addIceCandidate(data.candidate);
    else queued.push(data.candidate);
  }
}

const guard = (fn) => async (...a) => {
  try { await fn(...a); } catch (err) {
    problem.value = err && err.name === 'NotAllowedError' ? 'The browser was not allowed to use the microphone.' : `The call failed: ${err && err.message ? err.message : err}`;
    dispatch({ kind: 'failed', reason: problem.value });
  }
};

/** A frame of a call pushed by the server. */
const onFrame = guard(async (f) => {
  if (!f || typeof f !== 'object') return;
  if (f.type === 'dm_call_ice') {
    // The list may come before or after the invite it goes with.
    ice = f.iceServers || [];
    return;
  }
  if (rtc.busyFor(call.value, f)) {
    // Already on a call: the second caller hears that this one is taken.
    const mine = await dm.listDMs();
    const d = mine.ok ? (mine.data || []).find((x) => x.peerPubkey === f.senderPubkey) : null;
    if (d) await rtc.sendCallFrame(d.id, 'dm_call_decline', f.callId);
    return;
  }
  if (f.type === 'dm_call_present' && f.callId === call.value.callId) {
    if (f.active) peerScreenId.value = String(f.streamId || '');
    else { dropPeerVideo(peerScreenId.value); peerScreenId.value = ''; strokes.value = []; }
    return;
  }
  if (f.type === 'dm_call_draw' && f.callId === call.value.callId) {
    if (f.op === 'clear') strokes.value = [];
    else if (rtc.validStroke(f.stroke)) strokes.value = [...strokes.value, f.stroke];
    return;
  }
  const before = call.value;
  dispatch({ kind: 'frame', frame: f });
  const now = call.value;
  if (before.phase === 'ringing-out' && now.phase === 'connecting') {
    await connect();
    await pc.setLocalDescription(await pc.createOffer());
    await send('dm_call_signal', { sdp: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } });
  } else if (f.type === 'dm_call_signal' && f.callId === now.callId && (now.phase === 'connecting' || now.phase === 'connected')) {
    await onSignal(f.data);
  }
});

/** A new offer for a changed set of tracks (a screen added or taken away). */
async function renegotiate() {
  await pc.setLocalDescription(await pc.createOffer());
  await send('dm_call_signal', { sdp: { type: pc.localDescription.type, sdp: pc.localDescription.sdp } });
}

const stopSharing = guard(async () => {
  if (!screenSender || !pc) return;
  pc.removeTrack(screenSender);
  screenSender = null;
  if (screen) { screen.getTracks().forEach((t) => t.stop()); screen = null; }
  sharing.value = false;
  ownScreen.value = null;
  strokes.value = [];
  await send('dm_call_present', undefined, { active: false, video: false });
  await renegotiate();
});

const shareScreen = guard(async () => {
  if (!pc || screenSender) return;
  screen = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
  const track = screen.getVideoTracks()[0];
  // The browser's own "stop sharing" ends the share here too.
  track.onended = () => stopSharing();
  screenSender = pc.addTrack(track, screen);
  sharing.value = true;
  ownScreen.value = screen;
  await send('dm_call_present', undefined, { active: true, video: true, streamId: screen.id });
  await renegotiate();
});

const cameraOff = guard(async () => {
  if (!camSender || !pc) return;
  const id = cam ? cam.id : '';
  pc.removeTrack(camSender);
  camSender = null;
  if (cam) { cam.getTracks().forEach((t) => t.stop()); cam = null; }
  camOn.value = false;
  await send('dm_call_signal', { cam: { on: false, streamId: id } });
  await renegotiate();
});

const cameraOn = guard(async () => {
  if (!pc || camSender) return;
  cam = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
  camSender = pc.addTrack(cam.getVideoTracks()[0], cam);
  camOn.value = true;
  await send('dm_call_signal', { cam: { on: true, streamId: cam.id } });
  await renegotiate();
});

let strokeSeq = 0;
const drawStroke = guard(async (points) => {
  const st = rtc.strokeFrom(`s${Date.now().toString(36)}${(strokeSeq += 1)}`, points);
  if (st.points.length < 2) return;
  strokes.value = [...strokes.value, st];
  const s = call.value;
  await rtc.sendCallFrame(s.dmId, 'dm_call_draw', s.callId, { op: 'stroke', stroke: st });
});

const clearDrawings = guard(async () => {
  strokes.value = [];
  const s = call.value;
  await rtc.sendCallFrame(s.dmId, 'dm_call_draw', s.callId, { op: 'clear' });
});

/**
 * The strokes over a shared screen, and a pen: a drag draws a stroke in
 * the picture's own coordinates, sent to the other side when the pointer
 * lifts.
 */
function DrawLayer({ label }) {
  const el = useRef(null);
  const live = useRef(null);
  const list = strokes.value;
  const paint = () => {
    const c = el.current;
    if (!c) return;
    const w = c.clientWidth;
    const h = c.clientHeight;
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, h);
    for (const st of live.current ? [...list, { color: '#ffcc00', width: 3, points: live.current }] : list) {
      g.strokeStyle = st.color;
      g.lineWidth = st.width || 3;
      g.lineJoin = 'round';
      g.beginPath();
      st.points.forEach(([x, y], i) => (i ? g.lineTo(x * w, y * h) : g.moveTo(x * w, y * h)));
      g.stroke();
    }
  };
  useEffect(paint, [list]);
  const at = (e) => { const r = el.current.getBoundingClientRect(); return [(e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height]; };
  const down = (e) => { el.current.setPointerCapture(e.pointerId); live.current = [at(e)]; };
  const move = (e) => { if (live.current) { live.current.push(at(e)); paint(); } };
  const up = () => { const pts = live.current; live.current = null; if (pts) drawStroke(pts); };
  return html`<canvas ref=${el} class="chat-draw" role="img" aria-label=${label} data-strokes=${list.length}
    style="position:absolute;inset:0;width:100%;height:100%;touch-action:none;cursor:crosshair"
    onPointerDown=${down} onPointerMove=${move} onPointerUp=${up} onPointerCancel=${up}></canvas>`;
}

/** A video of the peer's. */
function PeerVideo({ stream, label }) {
  const el = useRef(null);
  useEffect(() => { if (el.current) el.current.srcObject = stream; }, [stream]);
  return html`<video ref=${el} style="display:block;max-width:100%;height:auto" autoplay playsinline muted aria-label=${label}></video>`;
}

/** Calls the peer of conversation `dmId`. */
export const dial = guard(async (dmId, peerPubkey, peerName) => {
  problem.value = '';
  dispatch({ kind: 'dial', callId: rtc.newCallId(), peerPubkey, peerName, dmId });
  if (call.value.phase === 'ringing-out') await send('dm_call_invite');
});

const answer = guard(async () => {
  const s = call.value;
  const mine = await dm.listDMs();
  let d = mine.ok ? (mine.data || []).find((x) => x.peerPubkey === s.peerPubkey) : null;
  if (!d) { const made = await dm.openDM(s.peerPubkey); d = made.ok ? made.data : null; }
  if (!d) { dispatch({ kind: 'failed', reason: 'There is no conversation with the caller to answer in.' }); return; }
  call.value = { ...s, dmId: d.id };
  await connect();
  dispatch({ kind: 'answer' });
  await send('dm_call_accept');
});

const decline = guard(async () => {
  const s = call.value;
  const mine = await dm.listDMs();
  const d = mine.ok ? (mine.data || []).find((x) => x.peerPubkey === s.peerPubkey) : null;
  dispatch({ kind: 'decline' });
  if (d) await rtc.sendCallFrame(d.id, 'dm_call_decline', s.callId);
});

const hangup = guard(async () => {
  const s = call.value;
  dispatch({ kind: 'hangup' });
  if (s.dmId) await rtc.sendCallFrame(s.dmId, 'dm_call_end', s.callId);
});

/**
 * The call actions of the shell's bar. answer resolves to the address of
 * the conversation that holds the call ('' when it could not be answered).
 */
export const shellCalls = {
  async answer() {
    if (call.value.phase !== 'ringing-in') return '';
    await answer();
    // The conversation's page shows the call, or why it ended.
    const s = call.value;
    return s.dmId ? `/views/chat/dm/${encodeURIComponent(s.dmId)}` : '';
  },
  decline: () => decline(),
  hangup: () => hangup(),
};

/** The call button of a conversation. */
export function CallButton({ dmId, peerPubkey, peerName }) {
  const s = call.value;
  return html`<button type="button" class="chat-call-button" disabled=${rtc.inCall(s)}
    onClick=${() => dial(dmId, peerPubkey, peerName)}>Call ${peerName}</button>`;
}

/** The bar of the call under way: ringing, answering, its state, hanging up. */
export function CallBar({ page, inVoicePage = false }) {
  const audio = useRef(null);
  // While this bar is on screen the shell's own call bar steps aside.
  useEffect(() => pageBarShown(), []);
  const stream = remote.value;
  const videos = peerVideos.value;
  const shown = videos[peerScreenId.value] || null;
  const cams = Object.entries(videos).filter(([id]) => id !== peerScreenId.value);
  useEffect(() => { if (audio.current) audio.current.srcObject = stream; }, [stream]);
  const s = call.value;
  const v = voice.value;
  const inVoice = !inVoicePage && v.phase !== 'idle'
    ? html`<p class="meta chat-in-voice">You are in the voice channel ${v.channelName}. <a href="/views/chat/voice" data-route="">Open it</a></p>` : null;
  if (s.phase === 'idle') return inVoice;
  return html`${inVoice}<section class="card chat-call" aria-label="Call" data-phase=${s.phase}>
    <p class="chat-call-state" role="status" aria-live="polite">${rtc.callText(s)}</p>
    <audio ref=${audio} autoplay></audio>
    ${cams.map(([id, st]) => html`<${PeerVideo} key=${id} stream=${st} label=${`${s.peerName || 'Their'} camera`} />`)}
    ${shown ? html`<figure class="chat-call-screen"><div style="position:relative"><${PeerVideo} stream=${shown} label=${`${s.peerName || 'Their'} screen`} />
      <${DrawLayer} label=${`Drawing on ${s.peerName || 'their'} screen`} /></div>
      <figcaption class="meta">${s.peerName || 'They'} ${s.peerName ? 'is' : 'are'} sharing the screen; drag on it to draw</figcaption></figure>` : null}
    ${ownScreen.value ? html`<figure class="chat-call-screen" style="max-width:20rem"><div style="position:relative"><${PeerVideo} stream=${ownScreen.value} label="Your shared screen" />
      <${DrawLayer} label="Drawing on your screen" /></div><figcaption class="meta">What you share</figcaption></figure>` : null}
    ${(shown || ownScreen.value) && strokes.value.length ? html`<button type="button" onClick=${clearDrawings}>Clear drawings</button>` : null}
    <div class="row">
      ${s.phase === 'ringing-in' ? html`
        <button type="button" class="primary" onClick=${answer}>Answer</button>
        <button type="button" onClick=${decline}>Decline</button>` : null}
      ${s.phase === 'connected' && !sharing.value ? html`<button type="button" disabled=${!!shown} onClick=${shareScreen}>Share screen</button>` : null}
      ${s.phase === 'connected' && sharing.value ? html`<button type="button" onClick=${stopSharing}>Stop sharing</button>` : null}
      ${s.phase === 'connected' ? html`<button type="button" aria-pressed=${camOn.value ? 'true' : 'false'} onClick=${camOn.value ? cameraOff : cameraOn}>Camera</button>` : null}
      ${s.phase === 'ringing-out' || s.phase === 'connecting' || s.phase === 'connected' ? html`<button type="button" onClick=${hangup}>Hang up</button>` : null}
      ${s.phase === 'ended' ? html`<button type="button" onClick=${() => { call.value = rtc.IDLE; }}>Dismiss</button>` : null}
    </div>
  </section>`;
}

/** A field with the error its value has, said beside it. */
function ErrField({ error, ...props }) {
  return html`<${Field} ...${props} aria-invalid=${error ? 'true' : undefined} />${error ? html`<p class="form-status fail field-error">${error}</p>` : null}`;
}

function DestinationForm({ dest, onSaved, onCancel }) {
  const [name, setName] = useState(dest ? dest.name : '');
  const [url, setUrl] = useState(dest ? dest.rtmpUrl : '');
  const [key, setKey] = useState('');
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState('');
  const submit = async (ev) => {
    ev.preventDefault();
    const e = {};
    if (!name.trim()) e.name = 'Give the destination a name.';
    const bad = rtc.rtmpProblem(url);
    if (bad) e.url = bad;
    if (!dest && !key) e.key = 'Paste the stream key the platform gave you.';
    setErrors(e);
    if (Object.keys(e).length) return;
    const r = await rtc.saveDestination({ id: dest ? dest.id : 0, name: name.trim(), rtmpUrl: url.trim(), streamKey: key });
    if (!r.ok) { setStatus(refusalText(r)); return; }
    setStatus('');
    setKey('');
    if (!dest) { setName(''); setUrl(''); }
    onSaved(r.data);
  };
  return html`<form class="stack" aria-label=${dest ? `Change ${dest.name}` : 'New destination'} onSubmit=${submit} noValidate>
    <${ErrField} label="Name" value=${name} error=${errors.name} autocomplete="off" maxlength="200" onInput=${(e) => setName(e.currentTarget.value)} />
    <${ErrField} label="Ingest address" value=${url} error=${errors.url} inputmode="url" autocomplete="off" placeholder="rtmps://live.example.com/app"
      onInput=${(e) => setUrl(e.currentTarget.value)} />
    <${ErrField} label="Stream key" type="password" value=${key} error=${errors.key} autocomplete="off"
      hint=${dest ? `Stored: ${dest.keyHint || 'none'}. Leave empty to keep it.` : 'Kept encrypted on the server; only its last four characters are shown again.'}
      onInput=${(e) => setKey(e.currentTarget.value)} />
    ${status ? html`<p class="form-status fail" role="alert">${status}</p>` : null}
    <div class="row"><button type="submit" class="primary">${dest ? 'Save' : 'Add destination'}</button>
      ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}</div>
  </form>`;
}

function StreamingPage({ page }) {
  const [caps, setCaps] = useState(null);
  const [dests, setDests] = useState(null);
  const [editing, setEditing] = useState(0);
  const [status, setStatus] = useState(null);
  const read = async () => {
    const [c, d] = await Promise.all([rtc.broadcastCapabilities(), rtc.listDestinations()]);
    setCaps(c.ok ? c.data : null);
    setDests(d.ok && Array.isArray(d.data) ? d.data : []);
    if (!c.ok || !d.ok) setStatus({ fail: true, text: refusalText(c.ok ? d : c) });
  };
  useEffect(() => { page.setTitle('Streaming'); read(); }, []);
  const remove = async (d) => {
    const r = d.platform === 'youtube' ? await rtc.youtubeDisconnect(d.id) : await rtc.deleteDestination(d.id);
    setStatus(r.ok ? { text: `${d.name} is gone.` } : { fail: true, text: refusalText(r) });
    read();
  };
  const connectYoutube = async () => {
    const r = await rtc.youtubeAuthUrl();
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    window.open(r.data.url, '_blank', 'noopener');
    setStatus({ text: 'Finish the connection in the new window, then come back here.' });
  };
  const blockers = rtc.streamingBlockers(caps);
  const full = caps && dests && dests.length >= caps.maxDestinations;
  return html`<div class="page chat-streaming">
    <p><a href="/views/chat/dm" data-route="">Direct messages</a></p>
    <h1 id="page-title" tabindex="-1">Streaming</h1>
    ${status && status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
    ${caps === null && dests === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${caps ? html`<section class="card" aria-labelledby="st-caps"><h2 id="st-caps">This instance</h2>
      ${blockers.length ? html`<ul>${blockers.map((b) => html`<li>${b}</li>`)}</ul>` : html`<p>A call can be broadcast from here${caps.ffmpegVersion ? ` (FFmpeg ${caps.ffmpegVersion})` : ''}.</p>`}
      <p class="meta">Up to ${caps.maxDestinations} destinations each.</p></section>` : null}
    ${dests ? html`<section class="card" aria-labelledby="st-dests"><h2 id="st-dests">Destinations</h2>
      ${dests.length ? html`<ul class="chat-destinations" aria-label="Destinations">
        ${dests.map((d) => html`<li class="card chat-destination">
          ${editing === d.id ? html`<${DestinationForm} dest=${d} onSaved=${() => { setEditing(0); setStatus({ text: `${d.name} is saved.` }); read(); }} onCancel=${() => setEditing(0)} />` : html`
            <strong>${d.name}</strong> <span class="meta">${d.platform === 'youtube' ? 'YouTube' : d.rtmpUrl}</span>
            ${d.keyHint ? html` <span class="meta">key ${d.keyHint}</span>` : null}
            ${d.youtubeError ? html`<p class="form-status fail">${d.youtubeError}</p>` : null}
            <div class="row">
              ${d.platform !== 'youtube' ? html`<button type="button" onClick=${() => setEditing(d.id)}>Change</button>` : null}
              <${ConfirmButton} confirmText=${`Remove ${d.name}? Press again`} onConfirm=${() => remove(d)}>Remove<//>
            </div>`}
        </li>`)}
      </ul>` : html`<${EmptyState} title="No destinations yet">Add the ingest address and stream key of the platform you stream to.<//>`}
      ${full ? html`<p class="meta">You have as many destinations as this instance allows.</p>` : html`<${DestinationForm} onSaved=${(v) => { setStatus({ text: `${v.name} is ready.` }); read(); }} />`}
      ${caps && caps.youtubeOauthReady && !dests.some((d) => d.platform === 'youtube') ? html`<p><button type="button" onClick=${connectYoutube}>Connect YouTube</button></p>` : null}
    </section>` : null}
  </div>`;
}


// ---- Voice channels ---------------------------------------------------

const voice = signal({ phase: 'idle', serverId: '', channelId: '', channelName: '', callId: '', roster: [], error: '' });
const peerStates = signal({});
// The destinations' states of the channel call's broadcast, as pushed.
const broadcastStatus = signal([]);
const peerStreams = signal({});
const mesh = new Map();
let voiceMic = null;
let voiceMe = '';
// The ICE list the call's host pushes to each member.
let voiceIce = null;
const clientId = rtc.newCallId();
// A hosted call: the one connection to the conference server, its
// negotiation, and each other member's received stream by their key.
let sfu = null;
const sfuStreams = signal({});
// The camera the user sends in a hosted call, and whether it is on.
let voiceCam = null;
const voiceCamOn = signal(false);

function setPeer(key, state) { peerStates.value = { ...peerStates.value, [key]: state }; }

function dropPeer(key) {
  const p = mesh.get(key);
  if (p) { p.pc.onicecandidate = null; p.pc.onconnectionstatechange = null; p.pc.close(); mesh.delete(key); }
  const { [key]: _s, ...states } = peerStates.value;
  peerStates.value = states;
  const { [key]: _m, ...streams } = peerStreams.value;
  peerStreams.value = streams;
}

function stopVoiceCam() {
  if (voiceCam) { voiceCam.getTracks().forEach((t) => t.stop()); voiceCam = null; }
  voiceCamOn.value = false;
}

function closeSfu() {
  stopVoiceCam();
  if (!sfu) return;
  sfu.pc.ontrack = null; sfu.pc.onconnectionstatechange = null;
  sfu.pc.close();
  sfu = null;
  sfuStreams.value = {};
}

function voiceLeftHere(error = '') {
  closeSfu();
  voiceIce = null;
  for (const k of [...mesh.keys()]) dropPeer(k);
  if (voiceMic) { voiceMic.getTracks().forEach((t) => t.stop()); voiceMic = null; }
  voice.value = { phase: 'idle', serverId: '', channelId: '', channelName: '', callId: '', roster: [], error };
  broadcastStatus.value = [];
}

const signalTo = (key, data) => { const v = voice.value; return rtc.signalPeer(v.serverId, v.callId, key, data); };

function peerFor(key) {
  let p = mesh.get(key);
  if (p) return p;
  const pc = new RTCPeerConnection(rtc.rtcConfig(voiceIce || ice));
  p = { pc, queued: [] };
  mesh.set(key, p);
  voiceMic.getTracks().forEach((t) => pc.addTrack(t, voiceMic));
  pc.ontrack = (e) => { peerStreams.value = { ...peerStreams.value, [key]: e.streams[0] || new MediaStream([e.track]) }; };
  pc.onicecandidate = (e) => { if (e.candidate) signalTo(key, { candidate: e.candidate.toJSON() }); };
  pc.onconnectionstatechange = () => setPeer(key, pc.connectionState);
  setPeer(key, 'new');
  return p;
}

const voiceGuard = (fn) => async (...a) => {
  try { await fn(...a); } catch (err) {
    voice.value = { ...voice.value, error: err && err.name === 'NotAllowedError' ? 'The browser was not allowed to use the microphone.' : `Voice failed: ${err && err.message ? err.message : err}` };
  }
};

const sfuSignal = (data) => { const v = voice.value; return rtc.signalPeer(v.serverId, v.callId, 'sfu', data); };

// Sends an offer when the negotiation allows one now; else it goes once
// the awaited answer is applied.
async function sfuNegotiate(ev) {
  const s = sfu;
  if (!s) return;
  const { state, offer } = rtc.negotiate(s.neg, ev);
  s.neg = state;
  if (!offer) return;
  let r;
  try {
    await s.pc.setLocalDescription(await s.pc.createOffer());
    if (sfu !== s) return;
    const d = s.pc.localDescription;
    r = await sfuSignal({ type: 'offer', sdp: { type: d.type, sdp: d.sdp } });
  } catch (err) {
    // No answer is coming for an offer that was not sent: the next request goes.
    s.neg = rtc.NEGOTIATION_IDLE;
    throw err;
  }
  if (!r.ok && sfu === s) {
    s.neg = rtc.NEGOTIATION_IDLE;
    voice.value = { ...voice.value, error: rtc.callReasonText(r, refusalText) };
  }
}

function openSfu() {
  if (sfu) return sfu;
  const pc = new RTCPeerConnection({ ...rtc.rtcConfig(voiceIce || ice), bundlePolicy: 'max-bundle' });
  sfu = { pc, neg: rtc.NEGOTIATION_IDLE, pairs: 0, camera: null };
  voiceMic.getTracks().forEach((t) => pc.addTransceiver(t, { direction: 'sendonly', streams: [voiceMic] }));
  // The server names each forwarded stream by its publisher's key.
  pc.ontrack = (e) => {
    const key = e.streams[0] ? e.streams[0].id : '';
    if (!key) return;
    const have = sfuStreams.value[key];
    const st = have || new MediaStream();
    if (!st.getTracks().includes(e.track)) st.addTrack(e.track);
    // A new object each time, so the tiles see the added track.
    sfuStreams.value = { ...sfuStreams.value, [key]: new MediaStream(st.getTracks()) };
  };
  pc.onconnectionstatechange = () => {
    const state = pc.connectionState;
    const others = voice.value.roster.filter((p) => p.pubkey !== voiceMe).map((p) => p.pubkey);
    peerStates.value = Object.fromEntries(others.map((k) => [k, state]));
  };
  return sfu;
}

async function hostedRoster(participants) {
  for (const k of [...mesh.keys()]) dropPeer(k);
  const s = openSfu();
  // Streams of members who left go; their receiving pairs stay, idle.
  const now = new Set(participants.map((p) => p.pubkey));
  const kept = Object.fromEntries(Object.entries(sfuStreams.value).filter(([k]) => now.has(k)));
  if (Object.keys(kept).length !== Object.keys(sfuStreams.value).length) sfuStreams.value = kept;
  const more = rtc.recvPairsNeeded(voiceMe, participants, s.pairs);
  for (let i = 0; i < more; i += 1) {
    s.pc.addTransceiver('audio', { direction: 'recvonly' });
    s.pc.addTransceiver('video', { direction: 'recvonly' });
  }
  s.pairs += more;
  const state = s.pc.connectionState;
  peerStates.value = Object.fromEntries(participants.filter((p) => p.pubkey !== voiceMe).map((p) => [p.pubkey, state]));
  if (more || !s.pc.localDescription) await sfuNegotiate('want');
}

const onSfuSignal = voiceGuard(async (d) => {
  const s = sfu;
  if (!s || !d) return;
  if (d.type === 'answer') {
    if (!s.neg.waiting) return;
    const desc = rtc.sfuDescription(d);
    if (desc) await s.pc.setRemoteDescription(desc);
    if (sfu === s) await sfuNegotiate('answer');
  } else if (d.type === 'candidate' && d.candidate) {
    // The server repeats its answer's candidates; one already known is no fault.
    await s.pc.addIceCandidate(d.candidate).catch(() => {});
  } else if (d.type === 'renegotiate') {
    await sfuNegotiate('want');
  }
});

// The camera goes out on a sending video transceiver of its own, kept
// (idle) while the camera is off so turning it on again reuses it.
const voiceCameraOn = voiceGuard(async () => {
  const s = sfu;
  if (!s || voiceCam) return;
  const st = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
  if (sfu !== s) { st.getTracks().forEach((t) => t.stop()); return; }
  voiceCam = st;
  const track = st.getVideoTracks()[0];
  if (s.camera) {
    await s.camera.sender.replaceTrack(track);
    s.camera.direction = 'sendonly';
  } else {
    s.camera = s.pc.addTransceiver(track, { direction: 'sendonly', streams: [voiceMic] });
  }
  voiceCamOn.value = true;
  await sfuNegotiate('want');
});

const voiceCameraOff = voiceGuard(async () => {
  const s = sfu;
  if (!s || !s.camera || !voiceCam) return;
  stopVoiceCam();
  await s.camera.sender.replaceTrack(null);
  s.camera.direction = 'inactive';
  await sfuNegotiate('want');
});

const onRoster = voiceGuard(async (f) => {
  const v = voice.value;
  if (v.phase === 'idle' || f.serverId !== v.serverId || (f.channelId && f.channelId !== v.channelId)) return;
  voice.value = { ...v, phase: 'in', callId: f.callId, roster: f.participants || [], mode: f.mode || 'mesh' };
  if (f.mode === 'hosted') { await hostedRoster(f.participants || []); return; }
  closeSfu();
  const plan = rtc.meshPlan(voiceMe, f.participants, new Set(mesh.keys()));
  plan.drop.forEach(dropPeer);
  for (const { pubkey, offer } of plan.add) {
    const p = peerFor(pubkey);
    if (offer) {
      await p.pc.setLocalDescription(await p.pc.createOffer());
      await signalTo(pubkey, { sdp: { type: p.pc.localDescription.type, sdp: p.pc.localDescription.sdp } });
    }
  }
});

const onVoiceSignal = voiceGuard(async (f) => {
  const v = voice.value;
  if (v.phase !== 'in' || f.callId !== v.callId || !f.from || !f.data) return;
  if (f.from === 'sfu') { await onSfuSignal(f.data); return; }
  if (v.mode === 'hosted') return;
  const p = peerFor(f.from);
  const d = f.data;
  if (d.sdp) {
    await p.pc.setRemoteDescription(d.sdp);
    if (d.sdp.type === 'offer') {
      await p.pc.setLocalDescription(await p.pc.createAnswer());
      await signalTo(f.from, { sdp: { type: p.pc.localDescription.type, sdp: p.pc.localDescription.sdp } });
    }
    for (const c of p.queued) await p.pc.addIceCandidate(c);
    p.queued = [];
  } else if (d.candidate) {
    if (p.pc.remoteDescription) await p.pc.addIceCandidate(d.candidate);
    else p.queued.push(d.candidate);
  }
});

function onVoiceFrame(f) {
  const v = voice.value;
  if (v.phase === 'idle' || !f) return;
  if (f.type === 'call_ice' && (!v.callId || f.callId === v.callId)) voiceIce = Array.isArray(f.iceServers) ? f.iceServers : [];
  else if (f.type === 'call_broadcast_status' && f.callId === v.callId) broadcastStatus.value = Array.isArray(f.statuses) ? f.statuses : [];
  else if (Array.isArray(f.participants)) onRoster(f);
  else if (f.type === 'call_signal') onVoiceSignal(f);
  else if (f.type === 'call_end' && f.callId === v.callId) voiceLeftHere('The call ended.');
}

const joinVoice = voiceGuard(async (server, channel, me) => {
  if (voice.value.phase !== 'idle') return;
  voiceMe = me;
  voice.value = { phase: 'joining', serverId: server.id, channelId: channel.id, channelName: channel.name, callId: '', roster: [], error: '' };
  voiceMic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  const r = await rtc.voiceJoin(server.id, channel.id, clientId);
  if (!r.ok) { voiceLeftHere(refusalText(r)); return; }
  // Hosted here the roster is the answer; on another instance it comes as a push.
  if (r.data && Array.isArray(r.data.participants)) await onRoster(r.data);
});

const leaveVoice = voiceGuard(async () => {
  const v = voice.value;
  voiceLeftHere();
  if (v.callId) await rtc.leaveCall(v.serverId, v.callId);
});

function PeerAudio({ stream }) {
  const el = useRef(null);
  useEffect(() => { if (el.current) el.current.srcObject = stream; }, [stream]);
  return html`<audio ref=${el} autoplay></audio>`;
}

/** A member's video in a hosted call: muted here, as their audio plays on its own. */
function MemberTile({ stream, name }) {
  const el = useRef(null);
  useEffect(() => { if (el.current) el.current.srcObject = stream; }, [stream]);
  return html`<figure class="chat-tile" style="margin:0;width:min(320px,100%)"><video ref=${el} style="display:block;width:100%;height:auto" autoplay playsinline muted aria-label=${`Video of ${name}`}></video><figcaption class="meta">${name}</figcaption></figure>`;
}

const PEER_WORDS = { new: 'waiting', connecting: 'connecting…', connected: 'connected', disconnected: 'lost, reconnecting…', failed: 'could not connect', closed: 'left' };

/** Starting and stopping a broadcast of the channel's call to the user's destinations, with their states. */
function BroadcastControls({ v }) {
  const [dests, setDests] = useState(null);
  const [chosen, setChosen] = useState([]);
  const [status, setStatus] = useState(null);
  const readDests = async () => { const r = await rtc.listDestinations(); setDests(r.ok && Array.isArray(r.data) ? r.data : []); };
  useEffect(() => { readDests(); }, []);
  const start = async () => {
    const r = await rtc.startBroadcast(v.serverId, v.callId, chosen);
    if (!r.ok) { setStatus({ fail: true, text: rtc.callReasonText(r, refusalText) }); return; }
    if (Array.isArray(r.data)) broadcastStatus.value = r.data;
    setStatus({ text: 'The broadcast is starting.' });
  };
  const stop = async () => {
    const r = await rtc.stopBroadcast(v.serverId, v.callId, []);
    setStatus(r.ok ? { text: 'The broadcast is stopping.' } : { fail: true, text: rtc.callReasonText(r, refusalText) });
  };
  const pick = (id, on) => setChosen((c) => (on ? [...c, id] : c.filter((x) => x !== id)));
  // Opening the controls reads the destinations again (they may have changed on the streaming page).
  return html`<details class="chat-broadcast" onToggle=${(e) => { if (e.currentTarget.open) readDests(); }}><summary>Broadcast this call</summary>
    ${dests && !dests.length ? html`<p class="meta">You have no destinations yet: add one on the <a href="/views/chat/broadcast" data-route="">streaming page</a>.</p>` : null}
    ${dests && dests.length ? html`<fieldset><legend>Destinations</legend>
      ${dests.map((d) => html`<label class="check"><input type="checkbox" checked=${chosen.includes(d.id)} onChange=${(e) => pick(d.id, e.currentTarget.checked)} /> ${d.name}</label>`)}
    </fieldset>
    <div class="row"><button type="button" class="primary" onClick=${start}>Start broadcast</button>
      <button type="button" onClick=${stop}>Stop broadcast</button></div>` : null}
    ${broadcastStatus.value.length ? html`<ul aria-label="Broadcast state">${broadcastStatus.value.map((x) => html`<li>${rtc.broadcastStateText(x)}</li>`)}</ul>` : null}
    ${status ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
  </details>`;
}

function VoicePage({ page }) {
  const [channels, setChannels] = useState(null);
  const [me, setMe] = useState('');
  useEffect(() => {
    page.setTitle('Voice channels');
    (async () => {
      const [id, servers] = await Promise.all([dm.getIdentity(), listServers()]);
      if (id.ok && id.data) setMe(id.data.publicKey || '');
      const list = servers.ok && Array.isArray(servers.data) ? servers.data : [];
      const all = await Promise.all(list.map(async (s) => {
        const c = await listChannels(s.id);
        return (c.ok && Array.isArray(c.data) ? c.data : []).filter((x) => x.type === 'voice').map((x) => ({ server: s, channel: x }));
      }));
      setChannels(all.flat());
    })();
  }, []);
  const v = voice.value;
  const states = peerStates.value;
  const streams = peerStreams.value;
  const hosted = sfuStreams.value;
  const nameOf = (k) => { const p = v.roster.find((x) => x.pubkey === k); return (p && p.handle) || `${k.slice(0, 8)}…`; };
  return html`<div class="page chat-voice">
    <p><a href="/views/chat/dm" data-route="">Direct messages</a></p>
    <h1 id="page-title" tabindex="-1">Voice channels</h1>
    <${CallBar} page=${page} inVoicePage=${true} />
    ${v.error ? html`<p class="form-status fail" role="alert">${v.error}</p>` : null}
    ${v.phase !== 'idle' ? html`<section class="card chat-call" aria-label="Voice">
      <p role="status">${v.phase === 'joining' ? `Joining ${v.channelName}…` : `In ${v.channelName}`}</p>
      ${v.mode === 'hosted' ? html`<p class="meta">This call runs through the conference server (it grew past the size members connect to directly, or it is being broadcast).</p>` : null}
      <ul aria-label="In the channel">
        ${v.roster.map((p) => html`<li>${p.pubkey === me ? 'You' : p.handle || `${p.pubkey.slice(0, 8)}…`}${p.pubkey === me ? null : html` <span class="meta">· ${PEER_WORDS[states[p.pubkey]] || 'waiting'}</span>`}${p.muted ? html` <span class="meta">· muted</span>` : null}</li>`)}
      </ul>
      ${Object.entries(streams).map(([k, st]) => html`<${PeerAudio} key=${k} stream=${st} />`)}
      ${Object.entries(hosted).map(([k, st]) => html`<${PeerAudio} key=${`a-${k}`} stream=${st} />`)}
      ${Object.entries(hosted).some(([, st]) => st.getVideoTracks().length) ? html`<div class="chat-tiles" role="group" aria-label="Video" style="display:flex;flex-wrap:wrap;gap:0.5rem">
        ${Object.entries(hosted).filter(([, st]) => st.getVideoTracks().length).map(([k, st]) => html`<${MemberTile} key=${k} stream=${st} name=${nameOf(k)} />`)}
      </div>` : null}
      ${v.phase === 'in' && v.mode === 'hosted' ? html`<button type="button" aria-pressed=${voiceCamOn.value ? 'true' : 'false'} onClick=${voiceCamOn.value ? voiceCameraOff : voiceCameraOn}>Camera</button>` : null}
      ${v.phase === 'in' ? html`<${BroadcastControls} v=${v} />` : null}
      <button type="button" onClick=${leaveVoice}>Leave voice</button>
    </section>` : null}
    ${channels === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${channels && !channels.length ? html`<${EmptyState} title="No voice channels">None of your servers has a voice channel yet.<//>` : null}
    ${channels && channels.length ? html`<ul class="chat-people" aria-label="Voice channels of your servers">
      ${channels.map(({ server, channel }) => html`<li class="card"><strong>${channel.name}</strong> <span class="meta">${server.name}</span>
        <button type="button" disabled=${v.phase !== 'idle' || !me} aria-label=${`Join ${channel.name} on ${server.name}`} onClick=${() => joinVoice(server, channel, me)}>Join</button></li>`)}
    </ul>` : null}
  </div>`;
}

export const pages = [{ path: 'broadcast', component: StreamingPage }, { path: 'voice', component: VoicePage }];

// The shell follows the call pushes from sign-in on; from the moment this
// module is loaded it hands every one here (those that came before it
// first), so a call carries on while the user is on any page. One stream of
// frames serves both the conversation call and the voice channel.
takeCalls((f) => { onFrame(f); onVoiceFrame(f); });
effect(() => {
  const s = call.value;
  reportCall({ phase: s.phase, text: rtc.callText(s), path: s.dmId ? `/views/chat/dm/${encodeURIComponent(s.dmId)}` : '' });
});
