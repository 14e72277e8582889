import test from 'node:test';
import assert from 'node:assert/strict';

import { IDLE, MAX_STROKE_POINTS, NEGOTIATION_IDLE, broadcastStateText, busyFor, callFrame, callReasonText, callReducer, callText, meshPlan, negotiate, newCallId, recvPairsNeeded, rtcConfig, rtmpProblem, sfuDescription, streamingBlockers, strokeFrom, validStroke } from './calls-client.js';

test('a frame carries every field the relay requires, and data only when it is an object', () => {
  assert.deepEqual(callFrame('dm_call_invite', 'c1', { audio: true }),
    { type: 'dm_call_invite', callId: 'c1', streamId: '', op: '', audio: true, video: false, active: false });
  assert.deepEqual(callFrame('dm_call_signal', 'c1', { data: { candidate: { candidate: 'x' } } }).data, { candidate: { candidate: 'x' } });
  assert.equal('data' in callFrame('dm_call_signal', 'c1', { data: 'text' }), false);
});

test('call ids are 32 hex digits of the random bytes', () => {
  assert.equal(newCallId((n) => new Uint8Array(n).fill(171)), 'ab'.repeat(16));
  assert.match(newCallId(), /^[0-9a-f]{32}$/);
});

test('the ICE list becomes an RTC configuration: URLs kept, TURN credentials carried, junk left out', () => {
  const cfg = rtcConfig([
    { urls: 'stun:127.0.0.1:3478' },
    { urls: ['turn:127.0.0.1:3478?transport=udp', '', 7], username: '1700000000:u', credential: 'c2VjcmV0' },
    { urls: [] },
    { username: 'no-url', credential: 'x' },
    null,
    { urls: 'turn:h', username: 'u' },
  ]);
  assert.deepEqual(cfg.iceServers, [
    { urls: ['stun:127.0.0.1:3478'] },
    { urls: ['turn:127.0.0.1:3478?transport=udp'], username: '1700000000:u', credential: 'c2VjcmV0' },
    { urls: ['turn:h'] },
  ]);
  assert.deepEqual(rtcConfig(undefined), { iceServers: [] });
});

const run = (evs, s = IDLE) => evs.reduce(callReducer, s);
const frame = (type, callId = 'c1', extra = {}) => ({ kind: 'frame', frame: { type, callId, senderPubkey: 'kb', senderHandle: 'bob', ...extra } });
const dial = { kind: 'dial', callId: 'c1', peerPubkey: 'ka', peerName: 'ann', dmId: 'dm1' };

test('the phases of a call, from each side', () => {
  for (const [name, evs, phase, text] of [
    ['the caller rings', [dial], 'ringing-out', 'Calling ann…'],
    ['the peer accepts', [dial, frame('dm_call_accept')], 'connecting', 'Connecting to ann…'],
    ['media connects', [dial, frame('dm_call_accept'), { kind: 'connected' }], 'connected', 'Connected with ann'],
    ['the peer declines', [dial, frame('dm_call_decline', 'c1', { senderHandle: '' })], 'ended', 'ann declined the call.'],
    ['the peer hangs up', [dial, frame('dm_call_accept'), { kind: 'connected' }, frame('dm_call_end')], 'ended', 'bob ended the call.'],
    ['frames of another call change nothing', [dial, frame('dm_call_accept', 'other'), frame('dm_call_end', 'other')], 'ringing-out', 'Calling ann…'],
    ['connected only after connecting', [dial, { kind: 'connected' }], 'ringing-out', 'Calling ann…'],
    ['an invite rings', [frame('dm_call_invite')], 'ringing-in', 'bob is calling you'],
    ['answering connects', [frame('dm_call_invite'), { kind: 'answer' }], 'connecting', 'Connecting to bob…'],
    ['declining ends', [frame('dm_call_invite'), { kind: 'decline' }], 'ended', 'You declined the call.'],
    ['an accept frame does not answer for the callee', [frame('dm_call_invite'), frame('dm_call_accept')], 'ringing-in', 'bob is calling you'],
    ['hanging up ends', [dial, { kind: 'hangup' }], 'ended', 'You hung up.'],
    ['a failure ends with its reason', [dial, frame('dm_call_accept'), { kind: 'failed', reason: 'No microphone.' }], 'ended', 'No microphone.'],
    ['a second invite does not replace the call', [dial, frame('dm_call_invite', 'c2')], 'ringing-out', 'Calling ann…'],
    ['after an end a new call may ring', [dial, { kind: 'hangup' }, frame('dm_call_invite', 'c2')], 'ringing-in', 'bob is calling you'],
    ['hanging up with no call does nothing', [{ kind: 'hangup' }], 'idle', ''],
  ]) {
    const s = run(evs);
    assert.equal(s.phase, phase, name);
    assert.equal(callText(s), text, name);
  }
  const incoming = run([frame('dm_call_invite', 'c9')]);
  assert.equal(incoming.callId, 'c9');
  assert.equal(incoming.peerPubkey, 'kb');
});

test('an invite while on another call is busy; the same call\'s frames are not', () => {
  const on = run([dial]);
  assert.equal(busyFor(on, { type: 'dm_call_invite', callId: 'c2' }), true);
  assert.equal(busyFor(on, { type: 'dm_call_invite', callId: 'c1' }), false);
  assert.equal(busyFor(IDLE, { type: 'dm_call_invite', callId: 'c2' }), false);
  assert.equal(busyFor(on, { type: 'dm_call_end', callId: 'c2' }), false);
});

test('an RTMP ingest address is checked as the server checks it', () => {
  for (const [url, want] of [
    ['rtmps://live.example.com/app', ''],
    ['RTMP://live.example.com:1935/live2', ''],
    ['  rtmp://h/app  ', ''],
    ['', 'Give the ingest address (rtmp:// or rtmps://).'],
    ['live.example.com/app', 'That is not an address.'],
    ['https://live.example.com/app', 'The address starts with rtmp:// or rtmps://.'],
    ['rtmp://user:pw@live.example.com/app', 'Leave the user name out of the address.'],
    ['rtmp:///app', 'The address needs a host.'],
    ['rtmp://live.example.com', 'The address needs a path (the app name).'],
    ['rtmp://live.example.com/', 'The address needs a path (the app name).'],
    ['rtmp://live.example.com/app?key=1', 'Leave the query and the fragment out of the address.'],
    ['rtmp://live.example.com/app#x', 'Leave the query and the fragment out of the address.'],
  ]) assert.equal(rtmpProblem(url), want, url);
});

test('what keeps an instance from streaming', () => {
  assert.deepEqual(streamingBlockers({ enabled: true, callsEnabled: true, sfuEnabled: true, ffmpegAvailable: true }), []);
  const off = streamingBlockers({ enabled: false, callsEnabled: true, sfuEnabled: true, ffmpegAvailable: false });
  assert.equal(off.length, 1, 'FFmpeg is not asked about while broadcasting is off');
  assert.match(off[0], /switched off/);
  assert.equal(streamingBlockers({ enabled: true, callsEnabled: false, sfuEnabled: false, ffmpegAvailable: false }).length, 3);
  assert.deepEqual(streamingBlockers(null), []);
});

test('a roster tells the mesh whom to connect, who offers, and whom to drop', () => {
  const ps = (...keys) => keys.map((pubkey) => ({ pubkey }));
  for (const [name, me, roster, known, add, drop] of [
    ['alone', 'b', ps('b'), [], [], []],
    ['a newcomer with a larger key waits for the offer', 'b', ps('a', 'b'), [], [{ pubkey: 'a', offer: false }], []],
    ['the smaller key offers', 'a', ps('a', 'b', 'c'), ['b'], [{ pubkey: 'c', offer: true }], []],
    ['one who left is dropped', 'a', ps('a', 'c'), ['b', 'c'], [], ['b']],
    ['an empty roster drops everyone', 'a', [], ['b'], [], ['b']],
    ['entries without a key count for nothing', 'a', [{}, { pubkey: '' }, ...ps('b')], [], [{ pubkey: 'b', offer: true }], []],
  ]) {
    assert.deepEqual(meshPlan(me, roster, new Set(known)), { add, drop }, name);
  }
});

test('call refusals in words, the server\'s own text otherwise; broadcast states', () => {
  const said = (a) => `server: ${a.data}`;
  assert.equal(callReasonText({ ok: false, data: 'broadcast_disabled' }, said), 'Broadcasting is switched off on this instance.');
  assert.equal(callReasonText({ ok: false, data: 'broadcast_not_owner' }, said), 'Only the server\'s owner can broadcast its calls.');
  assert.equal(callReasonText({ ok: false, data: 'Something else' }, said), 'server: Something else');
  assert.equal(callReasonText({ ok: false, data: ['field'] }, said), 'server: field');
  assert.equal(broadcastStateText({ name: 'Desk', state: 'live' }), 'Desk: live');
  assert.equal(broadcastStateText({ name: 'Desk', state: 'failed', detail: 'ingest refused' }), 'Desk: failed (ingest refused)');
  assert.equal(broadcastStateText({ state: 'queued' }), 'Destination: queued');
});

test('a stroke is clipped to the picture, rounded, without repeats, and small enough for the relay', () => {
  const s = strokeFrom('s1', [[-0.5, 0.25], [0.123456, 0.5], [0.123456, 0.5], [2, 1.5], [NaN, 0]], { color: '#ff0000', width: 4 });
  assert.deepEqual(s, { id: 's1', color: '#ff0000', width: 4, points: [[0, 0.25], [0.1235, 0.5], [1, 1]] });
  const long = strokeFrom('s2', Array.from({ length: 5000 }, (_, i) => [i / 5000, 0.5]));
  assert.equal(long.points.length, MAX_STROKE_POINTS);
  assert.deepEqual(long.points[0], [0, 0.5]);
  assert.deepEqual(long.points[long.points.length - 1], [0.9998, 0.5]);
  assert.ok(JSON.stringify(long).length < 8 * 1024, 'under the relay\'s stroke limit');
  assert.equal(validStroke(long), true);
});

test('only drawable strokes are drawn', () => {
  for (const [stroke, ok] of [
    [{ color: '#00ff00', points: [[0, 0], [1, 1]] }, true],
    [{ color: 'red', points: [[0, 0]] }, false],
    [{ color: '#00ff00', points: [] }, false],
    [{ color: '#00ff00', points: [[0, 1.2]] }, false],
    [{ color: '#00ff00', points: [[0]] }, false],
    [{ color: '#00ff00', points: [['0', 0]] }, false],
    [null, false],
  ]) assert.equal(validStroke(stroke), ok, JSON.stringify(stroke));
});

test('a hosted call receives one audio and one video per other publishing member, added as the roster grows', () => {
  const me = 'k-me';
  const m = (pubkey, role = '') => ({ pubkey, role });
  const cases = [
    ['alone', [m(me)], 0, 0],
    ['one other, none yet', [m(me), m('k-a')], 0, 1],
    ['two others, one pair there', [m(me), m('k-a'), m('k-b')], 1, 1],
    ['enough already', [m(me), m('k-a')], 1, 0],
    ['someone left: pairs are kept, never negative', [m(me)], 2, 0],
    ['a viewer sends nothing', [m(me), m('k-a'), m('k-v', 'viewer')], 0, 1],
    ['a repeated key counts once, an entry without a key not at all', [m(me), m('k-a'), m('k-a'), {}, null], 0, 1],
    ['no roster', undefined, 0, 0],
  ];
  for (const [name, roster, have, want] of cases) assert.equal(recvPairsNeeded(me, roster, have), want, name);
});

test('at most one offer is out: a request while an answer is awaited goes once that answer is applied', () => {
  // Each row: the events in order, and after each whether an offer is sent now.
  const runs = [
    ['first offer', ['want'], [true]],
    ['asked while waiting, offered after the answer', ['want', 'want', 'answer', 'answer'], [true, false, true, false]],
    ['several requests while waiting make one offer', ['want', 'want', 'want', 'answer', 'answer', 'want'], [true, false, false, true, false, true]],
    ['a stale answer changes nothing', ['answer', 'want', 'answer', 'answer', 'want'], [false, true, false, false, true]],
    ['an unknown event changes nothing', ['want', 'noise', 'answer'], [true, false, false]],
  ];
  for (const [name, events, offers] of runs) {
    let s = NEGOTIATION_IDLE;
    const got = events.map((ev) => { const r = negotiate(s, ev); s = r.state; return r.offer; });
    assert.deepEqual(got, offers, name);
    assert.equal(s.again, false, `${name}: nothing left pending`);
  }
  // Between an offer and its answer the state says so, whatever was asked.
  const out = negotiate(NEGOTIATION_IDLE, 'want').state;
  assert.equal(out.waiting, true);
  assert.deepEqual(negotiate(out, 'want').state, { waiting: true, again: true });
});

test('the conference server\'s answer is taken as a description object or as bare SDP text', () => {
  assert.deepEqual(sfuDescription({ type: 'answer', sdp: { type: 'answer', sdp: 'v=0\r\n' } }), { type: 'answer', sdp: 'v=0\r\n' });
  assert.deepEqual(sfuDescription({ type: 'answer', sdp: 'v=0\r\n' }), { type: 'answer', sdp: 'v=0\r\n' });
  for (const bad of [{}, { sdp: '' }, { sdp: { type: 'pranswer', sdp: 'v=0' } }, { sdp: { type: 'answer' } }, null]) {
    assert.equal(sfuDescription(bad), null, JSON.stringify(bad));
  }
});
