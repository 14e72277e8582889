import test from 'node:test';
import assert from 'node:assert/strict';

import {
  contactInviteLive, contactInviteState, contactLink, dmText, friendOutcomeText, lastPeerSeq, mergeDMs, messagesOf,
  overrideChoice, overrideOf, personName, refreshDMs, relationOf, seenByPeer, textBody, unreadTotal,
} from './direct-client.js';

const msg = (id, seq, sender = 'peer', extra = {}) => ({ id, seq: String(seq), senderPubkey: sender, kind: 'message', body: { text: `m${id}` }, ...extra });
const seqs = (l) => l.map((m) => m.seq);

test('merging keeps one row per id, the newer copy, in seq order (numbers, not text)', () => {
  const a = [msg(1, 9), msg(2, 10)];
  const out = mergeDMs(a, [msg(3, 2), { ...msg(2, 10), editedAt: 'x', body: { text: 'changed' } }]);
  assert.deepEqual(seqs(out), ['2', '9', '10']);
  assert.equal(dmText(out[2]), 'changed');
  assert.equal(out[2].editedAt, 'x');
});

test('reading the newest page again drops rows deleted since, keeps older loaded pages', () => {
  const loaded = [msg(1, 1), msg(2, 2), msg(3, 3), msg(4, 4), msg(5, 5)];
  // 4 was deleted; the page covers 3 and up and there is more before it.
  assert.deepEqual(seqs(refreshDMs(loaded, [msg(6, 6), msg(5, 5), msg(3, 3)], true)), ['1', '2', '3', '5', '6']);
  // The whole conversation in one page: what it leaves out is gone.
  assert.deepEqual(seqs(refreshDMs(loaded, [msg(2, 2), msg(5, 5)], false)), ['2', '5']);
  assert.deepEqual(refreshDMs(loaded, [], false), []);
  // An empty page that says there is more changes nothing.
  assert.deepEqual(seqs(refreshDMs(loaded, [], true)), seqs(loaded));
});

test('what a row says', () => {
  for (const [m, want] of [
    [msg(1, 1), 'm1'],
    [{ ...msg(1, 1), body: '{"text":"from json"}' }, 'from json'],
    [{ ...msg(1, 1), body: 'plain' }, 'plain'],
    [{ ...msg(1, 1), deletedAt: '2026-01-01T00:00:00Z' }, 'This message was deleted.'],
    [{ ...msg(1, 1), kind: 'media', body: {} }, 'A file'],
    [{ ...msg(1, 1), body: null }, ''],
  ]) assert.equal(dmText(m), want, JSON.stringify(m));
});

test('the read marker goes to the peer\'s newest message, never to the caller\'s own', () => {
  const l = [msg(1, 1, 'peer'), msg(2, 7, 'me'), msg(3, 4, 'peer')];
  assert.equal(lastPeerSeq(l, 'me'), 4);
  assert.equal(lastPeerSeq([msg(1, 3, 'me')], 'me'), 0);
  assert.equal(seenByPeer(msg(1, 4), '4'), true);
  assert.equal(seenByPeer(msg(1, 5), 4), false);
  assert.equal(seenByPeer(msg(1, 1), 0), false);
});

test('where the caller stands with someone', () => {
  const people = {
    me: 'k0',
    friends: [{ pubkey: 'k1' }],
    requests: { incoming: [{ pubkey: 'k2', requestId: 'r2' }], outgoing: [{ pubkey: 'k3', requestId: 'r3' }] },
    blocks: [{ pubkey: 'k4' }, { pubkey: 'k1b' }],
  };
  for (const [k, want] of [['k0', 'self'], ['k1', 'friend'], ['k2', 'incoming'], ['k3', 'outgoing'], ['k4', 'blocked'], ['k9', 'none']]) {
    assert.equal(relationOf(k, people), want, k);
  }
  // A blocked friend shows as blocked: blocking wins.
  assert.equal(relationOf('k1', { ...people, blocks: [{ pubkey: 'k1' }] }), 'blocked');
  assert.equal(relationOf('k1', {}), 'none');
});

test('names fall back from display name to handle to a short key', () => {
  for (const [p, want] of [
    [{ displayName: 'Ann D', handle: 'ann' }, 'Ann D'],
    [{ handle: 'ann' }, 'ann'],
    [{ peerHandle: 'bob', peerPubkey: 'abcdef0123456789' }, 'bob'],
    [{ initiatorHandle: 'cy' }, 'cy'],
    [{ peerPubkey: 'abcdef0123456789' }, 'abcdef01…'],
    [null, 'Someone'],
    [{}, 'Someone'],
  ]) assert.equal(personName(p), want, JSON.stringify(p));
});

test('contact invites: link, state and whether they still work', () => {
  assert.equal(contactLink('https://a.example/', 'CODE12345678'), 'https://a.example/public/chat/contact#CODE12345678');
  const now = Date.parse('2026-06-01T12:00:00Z');
  for (const [inv, state, live] of [
    [{ uses: 0, maxUses: 0 }, '0 uses, no limit', true],
    [{ uses: 1, maxUses: 0 }, '1 use, no limit', true],
    [{ uses: 1, maxUses: 3 }, '1 of 3 uses', true],
    [{ uses: 3, maxUses: 3 }, 'used up', false],
    [{ uses: 0, maxUses: 3, revokedAt: '2026-05-01T00:00:00Z' }, 'revoked', false],
    [{ uses: 0, maxUses: 0, expiresAt: '2026-06-01T11:59:59Z' }, 'expired', false],
    [{ uses: 0, maxUses: 0, expiresAt: '2026-06-01T12:00:01Z' }, '0 uses, no limit', true],
  ]) {
    assert.equal(contactInviteState(inv, now), state, JSON.stringify(inv));
    assert.equal(contactInviteLive(inv, now), live, JSON.stringify(inv));
  }
});

test('answers in words, bodies and counts', () => {
  assert.equal(friendOutcomeText({ result: 'accepted' }, 'ann'), 'You and ann are friends now.');
  assert.equal(friendOutcomeText({ result: 'forwarded' }, 'ann'), 'Your request is on its way to ann.');
  assert.equal(friendOutcomeText({ result: 'pending' }, 'ann'), 'You already asked ann; the request is waiting.');
  assert.equal(friendOutcomeText({ result: 'created' }, 'ann'), 'Friend request sent to ann.');
  assert.deepEqual(textBody(12), { kind: 'message', body: { text: '12' } });
  assert.deepEqual(messagesOf({ messages: [1], hasMore: false }), [1]);
  assert.deepEqual(messagesOf([2]), [2]);
  assert.deepEqual(messagesOf(null), []);
  assert.equal(unreadTotal([{ unread: 2 }, { unread: 0 }, {}, { unread: '3' }]), 5);
});

test('a server\'s privacy choice and the override it sends go both ways', () => {
  for (const [v, choice] of [[true, 'on'], [false, 'off'], [null, 'default'], [undefined, 'default']]) {
    assert.equal(overrideChoice(v), choice);
    assert.equal(overrideOf(choice), v === undefined ? null : v);
  }
  assert.equal(overrideOf('anything else'), null);
});
