import assert from 'node:assert/strict';
import { test } from 'node:test';

import { QUIET, barVisible, callBar, followCalls, pageBarShown, pageBars, reportCall, ringStep, takeCalls } from './ringing.js';

const invite = (callId, handle = 'ann') => ({ type: 'dm_call_invite', callId, senderHandle: handle, senderPubkey: `pk-${handle}` });
const ice = (url) => ({ type: 'dm_call_ice', iceServers: [{ urls: [url] }] });
const run = (frames) => frames.reduce(ringStep, QUIET);

test('what the shell keeps of calls before the chat pages take them', () => {
  const cases = [
    ['an invite rings with the caller\'s handle; the ICE list that came first goes with it',
      [ice('stun:a'), invite('c1')], { callId: 'c1', handle: 'ann' }, ['dm_call_ice', 'dm_call_invite']],
    ['a newer ICE list replaces the older, after the invite too',
      [ice('stun:a'), invite('c1'), ice('stun:b')], { callId: 'c1', handle: 'ann' }, ['dm_call_invite', 'dm_call_ice']],
    ['a second caller while one rings leaves the first ringing',
      [invite('c1'), invite('c2', 'cy')], { callId: 'c1', handle: 'ann' }, ['dm_call_invite']],
    ['the caller hanging up ends the ring; the ICE list stays for the next',
      [ice('stun:a'), invite('c1'), { type: 'dm_call_end', callId: 'c1' }], null, ['dm_call_ice']],
    ['the call taken on another page (accepted or declined there) ends the ring',
      [invite('c1'), { type: 'dm_call_accept', callId: 'c1' }], null, []],
    ['the end of another call leaves the ring alone',
      [invite('c1'), { type: 'dm_call_end', callId: 'c9' }, { type: 'dm_call_decline', callId: 'c9' }], { callId: 'c1', handle: 'ann' }, ['dm_call_invite']],
    ['frames that are not calls, and an invite without an id, change nothing',
      [null, 'x', {}, { type: 7 }, { type: 'dm_call_invite' }, { type: 'dm_call_invite', callId: '' }], null, []],
  ];
  for (const [what, frames, ring, kept] of cases) {
    const s = run(frames);
    assert.deepEqual(s.ring && { callId: s.ring.callId, handle: s.ring.handle }, ring, what);
    assert.deepEqual(s.frames.map((f) => f.type), kept, what);
  }
  const s = run([ice('stun:a'), invite('c1'), ice('stun:b')]);
  assert.deepEqual(s.frames[1].iceServers, [{ urls: ['stun:b'] }], 'the latest list is the one kept');
});

test('the shell bar shows a live call only where no chat call bar is on screen', () => {
  const cases = [
    ['idle', 0, false], ['ended', 0, false], ['ringing-in', 0, true], ['ringing-out', 0, true],
    ['connecting', 0, true], ['connected', 0, true], ['ringing-in', 1, false], ['connected', 2, false],
  ];
  for (const [phase, onPage, shown] of cases) assert.equal(barVisible({ phase }, onPage), shown, `${phase} with ${onPage} on the page`);
});

test('rings from the socket, then hands the kept frames and every later one to the chat pages', () => {
  const handlers = {};
  followCalls({ on: (event, fn) => { handlers[event] = fn; } });
  const push = handlers['chat-call-event'];
  assert.equal(typeof push, 'function', 'the shell follows the chat call pushes');

  push(ice('turn:t'));
  push(invite('c1', 'bob'));
  assert.deepEqual(callBar.value, { phase: 'ringing-in', text: 'bob is calling you', path: '' });
  push({ type: 'dm_call_end', callId: 'c1' });
  assert.equal(callBar.value.phase, 'idle', 'the caller hung up before anyone answered');
  push(invite('c2', ''));
  assert.equal(callBar.value.text, 'Someone is calling you', 'a caller without a handle');

  const got = [];
  takeCalls((f) => got.push(f.type));
  assert.deepEqual(got, ['dm_call_ice', 'dm_call_invite'], 'the ICE list and the ringing invite, in order');
  push({ type: 'dm_call_signal', callId: 'c2' });
  assert.deepEqual(got.at(-1), 'dm_call_signal', 'later frames go straight to the chat pages');

  reportCall({ phase: 'connected', text: 'Connected with bob', path: '/views/chat/dm/d1' });
  assert.deepEqual(callBar.value, { phase: 'connected', text: 'Connected with bob', path: '/views/chat/dm/d1' });
});

test('the chat call bars on screen are counted, each once', () => {
  const before = pageBars.value;
  const a = pageBarShown();
  const b = pageBarShown();
  assert.equal(pageBars.value, before + 2);
  a();
  a();
  assert.equal(pageBars.value, before + 1, 'stopping twice counts once');
  b();
  assert.equal(pageBars.value, before);
});
