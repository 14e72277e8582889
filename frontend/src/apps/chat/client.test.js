import test from 'node:test';
import assert from 'node:assert/strict';

import {
  serverPictureUrl, levelOf, withLevel, settingValue, applyMention, auditLabel, channelCounts, coalesced, mentionCandidates, mentionedKeys, mentionQuery, mentions, groupChannels, hasBit, inviteLink, memberName, mergeMessages, messageText, position, positionRange,
  queryText, reactionsByTarget, refusalText, replyTo, typingText, withBit,
} from './client.js';

const msg = (id, seq, extra = {}) => ({ id, seq: String(seq), kind: 'message', body: { text: `m${id}` }, senderPubkey: 'ann', ...extra });

test('a position is the host number once known, else the author number', () => {
  for (const [m, want] of [
    [{ seq: '7' }, 7],
    [{ seq: '7', hostSeq: 12 }, 12],
    [{ seq: '3', hostSeq: null }, 3],
    [{ seq: '9', hostSeq: 0 }, 0],
  ]) assert.equal(position(m), want, JSON.stringify(m));
});

test('merging keeps one copy per id, the newer copy winning, in position order', () => {
  const older = [msg(1, 1), msg(2, 2), msg(3, 3)];
  const page = [msg(5, 5), msg(4, 4), { ...msg(2, 2), editedAt: '2026-01-01T00:00:00Z', body: { text: 'fixed' } }];
  const out = mergeMessages(older, page);
  assert.deepEqual(out.map((m) => m.id), [1, 2, 3, 4, 5]);
  assert.equal(out[1].body.text, 'fixed');
  // A pending message's own number is replaced by the host's when it arrives.
  const moved = mergeMessages(out, [{ ...msg(3, 3), hostSeq: 9 }]);
  assert.deepEqual(moved.map((m) => m.id), [1, 2, 4, 5, 3]);
  assert.deepEqual(positionRange(moved), { low: 1, high: 9 });
  assert.deepEqual(positionRange([]), { low: 0, high: 0 });
});

test('reactions group per target and emoji, count the live ones and name the caller\'s own', () => {
  const r = (id, seq, target, emoji, who, extra = {}) => ({ id, seq: String(seq), kind: 'reaction', senderPubkey: who, body: { targetSeq: target, emoji }, ...extra });
  const list = [
    msg(1, 1),
    r(2, 2, 1, '👍', 'bob'),
    r(3, 3, 1, '👍', 'me'),
    r(4, 4, 1, '🎉', 'bob'),
    r(5, 5, 1, '🎉', 'me', { deletedAt: '2026-01-01T00:00:00Z' }),
    r(6, 6, 7, ':rocket:', 'bob', { hostSeq: 11 }),
    { id: 7, seq: '7', kind: 'reaction', senderPubkey: 'bob', body: '{"targetSeq":"x","emoji":"👍"}' },
  ];
  const got = reactionsByTarget(list, 'me');
  assert.deepEqual(got.get(1), [{ emoji: '👍', count: 2, mine: 3 }, { emoji: '🎉', count: 1, mine: 0 }]);
  assert.deepEqual(got.get(7), [{ emoji: ':rocket:', count: 1, mine: 0 }]);
  assert.equal(got.size, 2, 'a reaction without a numeric target names nothing');
});

test('a message shows its text, a deleted one says so, a body sent as text is read', () => {
  for (const [m, want] of [
    [{ kind: 'message', body: { text: 'hello' } }, 'hello'],
    [{ kind: 'message', body: '{"text":"from json"}' }, 'from json'],
    [{ kind: 'message', body: { text: 'gone' }, deletedAt: '2026-01-01T00:00:00Z' }, 'This message was deleted.'],
    [{ kind: 'poll', body: { question: 'Long or short?' } }, 'Poll: Long or short?'],
    [{ kind: 'code-block', body: { code: 'x = 1' } }, 'x = 1'],
    [{ kind: 'whiteboard', body: { name: 'Plan' } }, 'A whiteboard: Plan'],
  ]) assert.equal(messageText(m), want, JSON.stringify(m));
});

test('a reply names its target as a number or a decimal text, anything else is none', () => {
  for (const [replyToValue, want] of [[12, 12], ['12', 12], [' 5 ', 5], ['12a', 0], [1.5, 0], [null, 0], [undefined, 0]]) {
    assert.equal(replyTo({ body: { text: 'x', replyTo: replyToValue } }), want, String(replyToValue));
  }
});

test('channels come grouped under their categories in the server\'s order', () => {
  const channels = [
    { id: 'c3', name: 'charts', categoryId: 'k2', position: 2 },
    { id: 'c1', name: 'general', categoryId: '', position: 0 },
    { id: 'c2', name: 'ideas', categoryId: 'k1', position: 1 },
    { id: 'c4', name: 'orphan', categoryId: 'gone', position: 3 },
  ];
  const categories = [{ id: 'k2', name: 'B', position: 1 }, { id: 'k1', name: 'A', position: 0 }, { id: 'k3', name: 'Empty', position: 2 }];
  const groups = groupChannels(channels, categories);
  assert.deepEqual(groups.map((g) => [g.category && g.category.name, g.channels.map((c) => c.id)]), [
    [null, ['c1', 'c4']], ['A', ['c2']], ['B', ['c3']], ['Empty', []],
  ]);
  assert.deepEqual(groupChannels([], []), [], 'nothing to draw for an empty server');
});

test('typing is said in one sentence', () => {
  assert.equal(typingText([]), '');
  assert.equal(typingText(['bob']), 'bob is typing…');
  assert.equal(typingText(['bob', 'cy']), 'bob and cy are typing…');
  assert.equal(typingText(['bob', 'cy', 'dee', 'eve']), 'bob, cy and 2 more are typing…');
});

test('a refusal shows the server\'s sentence, a bare code a sentence of its own', () => {
  assert.equal(refusalText({ ok: false, code: 0, status: 200, data: 'Your message was blocked by this server\'s content rules.' }),
    'Your message was blocked by this server\'s content rules.');
  assert.equal(refusalText({ ok: false, code: 1009, status: 200, data: null }), 'You are not allowed to do that here.');
  assert.equal(refusalText({ ok: false, code: 1018, status: 200, data: null }), 'That is no longer there.');
});

test('invite links, names and query texts', () => {
  assert.equal(inviteLink('http://127.0.0.1:8080/', 'abc_12'), 'http://127.0.0.1:8080/public/chat/join#abc_12');
  const members = new Map([['k1', { handle: 'ann', displayName: '' }], ['k2', { handle: 'bob', displayName: 'Bob J' }]]);
  assert.equal(memberName(members, 'k1'), 'ann');
  assert.equal(memberName(members, 'k2'), 'Bob J');
  assert.equal(memberName(members, 'abcdef0123456789'), 'abcdef01…');
  assert.equal(queryText({ before: 40, after: undefined, limit: 50, q: '' }), '?before=40&limit=50');
  assert.equal(queryText({}), '');
});

test('permission bits switch exactly, beyond 32 bits and for the owner\'s all-bits value', () => {
  const deleteServer = 4294967296;
  assert.equal(withBit(3, deleteServer, true), 3 + deleteServer);
  assert.equal(hasBit(3 + deleteServer, deleteServer), true);
  assert.equal(withBit(3 + deleteServer, 2, false), 1 + deleteServer);
  assert.equal(hasBit(-1, 524288), true, 'the owner holds every right');
  assert.equal(hasBit(3487, 64), false);
});

test('a server counts the unread messages and mentions of its channels but the open one', () => {
  const channels = [{ id: 'a', unread: 3, mentions: 1 }, { id: 'b', unread: 2, mentions: 0 }, { id: 'c' }];
  assert.deepEqual(channelCounts(channels), { unread: 5, mentions: 1 });
  assert.deepEqual(channelCounts(channels, 'a'), { unread: 2, mentions: 0 });
  assert.deepEqual(channelCounts([]), { unread: 0, mentions: 0 });
});

test('audit actions read as words, an unknown one as it came', () => {
  assert.equal(auditLabel('member.timeout_set'), 'timed a member out');
  assert.equal(auditLabel('role.permissions_updated'), 'changed a role\'s permissions');
  assert.equal(auditLabel('member.something_new'), 'member.something_new');
});

test('calls during a run fold into one more run, and a quiet call runs at once', async () => {
  let runs = 0;
  const gates = [];
  const run = coalesced(() => new Promise((resolve) => { runs += 1; gates.push(resolve); }));
  const first = run();
  const joined = [run(), run(), run()];
  assert.equal(runs, 1, 'the burst waits for the run under way');
  gates.shift()();
  await new Promise((r) => setImmediate(r));
  assert.equal(runs, 2, 'the burst becomes one run');
  gates.shift()();
  await Promise.all([first, ...joined]);
  assert.equal(runs, 2);
  const later = run();
  assert.equal(runs, 3, 'after a quiet spell a call runs at once');
  gates.shift()();
  await later;
});

test('the mention being typed is the "@word" the caret ends', () => {
  for (const [text, caret, want] of [
    ['@an', 3, { start: 0, query: 'an' }],
    ['hi @an', 6, { start: 3, query: 'an' }],
    ['hi @', 4, { start: 3, query: '' }],
    ['hi @an there', 6, { start: 3, query: 'an' }],
    ['mail a@b.c', 10, null],
    ['hi @an there', 12, null],
    ['', 0, null],
  ]) assert.deepEqual(mentionQuery(text, caret), want, `${text}|${caret}`);
  assert.deepEqual(applyMention('hi @an there', 3, 6, 'ann'), { text: 'hi @ann  there', caret: 8 });
});

test('mention candidates have a handle, match by handle or name and leave out the writer', () => {
  const members = [
    { pubkey: 'k1', handle: 'ann', displayName: 'Ann Smith' },
    { pubkey: 'k2', handle: '', displayName: 'Anna' },
    { pubkey: 'k3', handle: 'trader7', displayName: 'Annette' },
    { pubkey: 'me', handle: 'andy' },
    { pubkey: 'k4', handle: 'anbot', isBot: true },
  ];
  assert.deepEqual(mentionCandidates(members, 'An', 'me').map((m) => m.pubkey), ['k1', 'k3']);
  assert.deepEqual(mentionCandidates(members, '', 'me', 1).map((m) => m.pubkey), ['k1']);
});

test('a chosen mention counts while its "@handle" stays in the text', () => {
  const chosen = [{ pubkey: 'k1', handle: 'ann' }, { pubkey: 'k3', handle: 'a.b' }, { pubkey: 'k1', handle: 'ann' }];
  assert.deepEqual(mentionedKeys('@ann look, @a.b!', chosen), ['k1', 'k3']);
  assert.deepEqual(mentionedKeys('@annette and a@ann', chosen), [], 'a longer handle or a mid-word @ is no mention');
  assert.deepEqual(mentionedKeys('axb @axb', [{ pubkey: 'k3', handle: 'a.b' }]), [], 'a handle\'s dot is no wildcard');
});

test('a message mentions a key when the server listed it or everyone', () => {
  assert.equal(mentions({ mentionPubkeys: '["k1"]' }, 'k1'), true);
  assert.equal(mentions({ mentionPubkeys: '["@everyone"]' }, 'k9'), true);
  assert.equal(mentions({ mentionPubkeys: '["k2"]' }, 'k1'), false);
  assert.equal(mentions({}, 'k1'), false);
  assert.equal(mentions({ mentionPubkeys: 'garbled' }, 'k1'), false);
});

test('a setting\'s text becomes the value of its type, or says why not', () => {
  for (const [type, input, want] of [
    ['int', ' 20 ', { value: 20 }], ['int', '-3', { value: -3 }], ['int', '2.5', { error: 'Type a whole number.' }],
    ['int', '1e3', { error: 'Type a whole number.' }], ['int', '', { error: 'Type a whole number.' }],
    ['int', '99999999999999999999', { error: 'The number is too large.' }],
    ['bool', true, { value: true }], ['bool', false, { value: false }], ['string', ' keep ', { value: 'keep' }],
  ]) assert.deepEqual(settingValue(type, input), want, `${type} ${input}`);
});

test('a channel\'s notification level is its own, else its server\'s, else every message', () => {
  const levels = { 's1|c1': 'none', 's1|': 'mentions', 's2|c9': 7 };
  assert.equal(levelOf(levels, 's1', 'c1'), 'none');
  assert.equal(levelOf(levels, 's1', 'c2'), 'mentions');
  assert.equal(levelOf(levels, 's2', 'c9'), 'all', 'a level that is no text counts for nothing');
  assert.equal(levelOf(null, 's3', 'c1'), 'all');
  const next = withLevel(levels, 's1', 'c2', 'all');
  assert.equal(levelOf(next, 's1', 'c2'), 'all');
  assert.equal(next['s1|c1'], 'none', 'other channels keep theirs');
  assert.equal(levels['s1|c2'], undefined, 'the stored object is not changed in place');
});

test('a server\'s picture address names the server and the stored file, escaped', () => {
  assert.equal(serverPictureUrl({ id: 'srv_1', picture: 'a b.png' }), '/api/chat/servers/srv_1/picture/a%20b.png');
  assert.equal(serverPictureUrl({ id: 'srv_1', picture: '' }), '');
});

test('a media message is shown by its blob, inline only for a picture or video type the browser plays', async () => {
  const { mediaParts } = await import('./client.js');
  const media = (body, extra = {}) => ({ id: 1, seq: '1', kind: 'media', body, ...extra });
  for (const [m, serverId, want] of [
    [media({ blobId: 'blob_a', text: 'look', fileName: 'chart.png', mime: 'image/png', sizeBytes: 2048 }), 'srv 1', [{ kind: 'image', src: '/api/chat/media/blob_a?serverId=srv+1', name: 'chart.png' }]],
    [media({ blobId: 'blob_v', mime: 'video/webm' }), 's', [{ kind: 'video', src: '/api/chat/media/blob_v?serverId=s', name: 'Attached file' }]],
    // A type the page must not draw inline (a script in an SVG) is offered as a file.
    [media({ blobId: 'blob_s', mime: 'image/svg+xml', fileName: 'x.svg' }), 's', [{ kind: 'file', src: '/api/chat/media/blob_s?serverId=s', name: 'x.svg' }]],
    [media({ blobId: 'blob_a', mime: 'image/png', items: [{ blobId: 'blob_b' }, {}, { blobId: 7 }] }), 's',
      [{ kind: 'image', src: '/api/chat/media/blob_a?serverId=s', name: 'Attached file' }, { kind: 'file', src: '/api/chat/media/blob_b?serverId=s', name: 'Attached file' }]],
    [media({ blobId: 'blob_a', mime: 'image/png' }, { deletedAt: '2026-01-01T00:00:00Z' }), 's', []],
    [{ ...media({ blobId: 'blob_a' }), kind: 'message' }, 's', []],
    [media({ blobId: '../x' }), 's', [{ kind: 'file', src: '/api/chat/media/..%2Fx?serverId=s', name: 'Attached file' }]],
  ]) assert.deepEqual(mediaParts(m, serverId), want, JSON.stringify(m.body));
});

test('a sealed file is shown with its key, thumbnail and piece size; a sealed picture without a sane size is offered as a file', async () => {
  const { mediaParts } = await import('./client.js');
  const media = (items) => ({ id: 1, seq: '1', kind: 'media', body: { text: 'x', items } });
  const key = 'a2V5'.repeat(11);
  for (const [items, want] of [
    [[{ blobId: 'b1', thumbnailBlobId: 't1', decryptionKey: key, fileName: 'desk.png', mime: 'image/png', width: 640, height: 320 }],
      [{ kind: 'image', src: '/api/chat/media/b1?serverId=s', name: 'desk.png', key, mime: 'image/png', chunkSize: 0, width: 640, height: 320, thumbSrc: '/api/chat/media/t1?serverId=s' }]],
    [[{ blobId: 'v1', decryptionKey: key, fileName: 'clip.webm', mime: 'video/webm', sizeBytes: 3000000, formatVersion: 2, chunkSize: 1048576, totalChunks: 3 }],
      [{ kind: 'video', src: '/api/chat/media/v1?serverId=s', name: 'clip.webm', key, mime: 'video/webm', chunkSize: 1048576, size: 3000000 }]],
    // Declared far beyond what the page decodes, or not declared at all: a file to save.
    [[{ blobId: 'p1', decryptionKey: key, fileName: 'huge.png', mime: 'image/png', width: 100000, height: 100000 }],
      [{ kind: 'file', src: '/api/chat/media/p1?serverId=s', name: 'huge.png', key, mime: 'image/png', chunkSize: 0, width: 100000, height: 100000 }]],
    [[{ blobId: 'p2', decryptionKey: key, mime: 'image/png' }],
      [{ kind: 'file', src: '/api/chat/media/p2?serverId=s', name: 'Attached file', key, mime: 'image/png', chunkSize: 0 }]],
    // A file sent without a key (a bot's) is shown as it is, from the server.
    [[{ blobId: 'v2', mime: 'video/mp4', fileName: 'bot.mp4', thumbnailBlobId: 't2' }],
      [{ kind: 'video', src: '/api/chat/media/v2?serverId=s', name: 'bot.mp4', thumbSrc: '/api/chat/media/t2?serverId=s' }]],
  ]) assert.deepEqual(mediaParts(media(items), 's'), want, JSON.stringify(items));
  // A direct message's files are asked for by its conversation.
  assert.deepEqual(mediaParts(media([{ blobId: 'd1', thumbnailBlobId: 'd2', decryptionKey: key, mime: 'video/webm' }]), '', 'dm 1').map((p) => [p.src, p.thumbSrc]),
    [['/api/chat/media/d1?dmId=dm+1', '/api/chat/media/d2?dmId=dm+1']]);
});
