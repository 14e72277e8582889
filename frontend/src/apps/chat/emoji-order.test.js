import test from 'node:test';
import assert from 'node:assert/strict';

import { STANDARD, moveEmoji, pickerGroups, refusalField, reorderBody, withRecent } from './emoji-order.js';
import { emojiParts } from './emoji-client.js';

const ids = (l) => l.map((e) => e.id).join(' ');

test('an emoji moves by its id within its list, and not past either end', () => {
  const list = [{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }];
  for (const [id, delta, want] of [
    ['c', -1, 'a c b d'], ['b', 1, 'a c b d'], ['a', 3, 'b c d a'], ['d', -3, 'd a b c'],
    ['a', -1, 'a b c d'], ['d', 1, 'a b c d'], ['b', 5, 'a b c d'], ['gone', 1, 'a b c d'], ['b', 0, 'a b c d'],
  ]) assert.equal(ids(moveEmoji(list, id, delta)), want, `${id} ${delta}`);
  assert.equal(ids(list), 'a b c d', 'the list given is left as it was');
});

test('the stored order lists every emoji in its new place with its own pack', () => {
  const moved = moveEmoji([{ id: 'a', pack: 'Market', name: 'bull' }, { id: 'b', name: 'bear' }, { id: 'c', pack: '' }], 'c', -2);
  assert.deepEqual(reorderBody(moved), { emojis: [{ id: 'c', pack: '' }, { id: 'a', pack: 'Market' }, { id: 'b', pack: '' }] });
});

test('a pick comes first in the frequently used list, once, and the oldest fall off', () => {
  for (const [recents, code, max, want] of [
    [[], ':bull:', 3, [':bull:']],
    [[':bear:', '👍'], ':bull:', 3, [':bull:', ':bear:', '👍']],
    [[':bear:', ':bull:', '👍'], ':bull:', 3, [':bull:', ':bear:', '👍']],
    [['a', 'b', 'c'], 'd', 3, ['d', 'a', 'b']],
    [null, '👍', 3, ['👍']],
    [['x', '', 7, null, 'y'], 'z', 5, ['z', 'x', 'y']],
    [['x', 'y'], '', 5, ['x', 'y']],
  ]) assert.deepEqual(withRecent(recents, code, max), want, JSON.stringify([recents, code]));
  assert.equal(withRecent(Array.from({ length: 40 }, (_, i) => `e${i}`), 'new').length, 24);
});

const e = (id, name, pack, url = `/api/chat/x/${id}/file`) => ({ id, name, pack, url });

test('the picker groups this server, mine and the other servers by pack, each emoji once', () => {
  const groups = pickerGroups({
    serverId: 's1',
    server: [e('1', 'bull', ''), e('2', 'bear', 'Market'), e('3', 'moon', '')],
    mine: [e('4', 'rocket', ''), e('5', 'bull', ''), e('6', 'gem', 'Shiny')],
    servers: [
      { serverId: 's1', serverName: 'Here', emojis: [e('1', 'bull', '')] },
      { serverId: 's2', serverName: 'Desk', emojis: [e('7', 'coffee', ''), e('8', 'bell', 'Alerts'), e('9', 'rocket', '')] },
    ],
    recents: [':gem:', '👍', ':gone:', '🔥'],
    shown: ['👍'],
  });
  assert.deepEqual(groups.map((g) => [g.label, g.items.map((x) => x.code).join(' ')]).slice(0, -1), [
    ['Frequently used', ':gem: 🔥'],
    ['This server', ':bull: :moon:'],
    ['This server · Market', ':bear:'],
    ['My emojis', ':rocket:'],
    ['Desk', ':coffee:'],
    ['Desk · Alerts', ':bell:'],
  ]);
  const standard = groups[groups.length - 1];
  assert.equal(standard.label, 'Emojis');
  assert.ok(!standard.items.some((x) => x.code === '🔥'), 'a plain emoji already used shows once');
  assert.equal(standard.items.length, STANDARD.length - 1);
  // A frequently used custom code shows the picture of the emoji it names.
  assert.equal(groups[0].items[0].url, '/api/chat/x/6/file');
  const keys = groups.flatMap((g) => g.items.map((x) => x.key));
  assert.equal(new Set(keys).size, keys.length, 'every item has its own key');
});

test('the picker with no custom emojis offers the plain ones only', () => {
  const groups = pickerGroups({ serverId: 's', server: [], mine: [], servers: [], recents: [], shown: STANDARD.slice(0, 2) });
  assert.deepEqual(groups.map((g) => g.id), ['standard']);
  assert.equal(groups[0].items[0].code, STANDARD[2]);
});

test('a refused upload is shown beside the field it is about', () => {
  for (const [text, field] of [
    ['Emoji name must be 2-32 characters: letters, digits, underscores.', 'name'],
    ['An emoji with this name already exists.', 'name'],
    ['Pack label too long (max 64 characters).', 'pack'],
    ['File type not allowed.', 'file'],
    ['Emoji limit reached (100).', 'file'],
    ['Image dimensions too large (max 4096x4096).', 'file'],
    ['The file is too large.', 'file'],
    ['', 'file'],
  ]) assert.equal(refusalField(text), field, text);
});

test('a message is cut into its text and its emoji codes', () => {
  for (const [text, want] of [
    ['no codes here', [{ text: 'no codes here' }]],
    ['', [{ text: '' }]],
    [':rocket:', [{ code: ':rocket:', name: 'rocket' }]],
    ['up :rocket: now', [{ text: 'up ' }, { code: ':rocket:', name: 'rocket' }, { text: ' now' }]],
    [':a1::b_2:', [{ code: ':a1:', name: 'a1' }, { code: ':b_2:', name: 'b_2' }]],
    [':ab:cd:', [{ code: ':ab:', name: 'ab' }, { text: 'cd:' }]],
    ['at 10:30:45', [{ text: 'at 10' }, { code: ':30:', name: '30' }, { text: '45' }]],
    [':x: and :with space: and :dash-ed:', [{ text: ':x: and :with space: and :dash-ed:' }]],
  ]) assert.deepEqual(emojiParts(text), want, text);
});

test('each reaction names the first member who reacted so, whose own emojis its code is looked up in', async () => {
  const { withReactors } = await import('./emoji-codes.js');
  const r = (seq, sender, target, emoji, extra = {}) => ({ seq: String(seq), kind: 'reaction', senderPubkey: sender, body: { targetSeq: target, emoji }, ...extra });
  const list = [
    { seq: '1', kind: 'message', senderPubkey: 'ann', body: { text: ':gem:' } },
    r(2, 'cy', 1, ':gem:', { deletedAt: '2026-01-01T00:00:00Z' }),
    r(3, 'bob', 1, ':gem:'),
    r(4, 'ann', 1, ':gem:'),
    { seq: '5', kind: 'reaction', senderPubkey: 'ann', body: JSON.stringify({ targetSeq: 1, emoji: '👍' }) },
    r(6, 'cy', 7, ':gem:'),
  ];
  const byTarget = new Map([[1, [{ emoji: ':gem:', count: 2, mine: 0 }, { emoji: '👍', count: 1, mine: 5 }]], [7, [{ emoji: ':gem:', count: 1, mine: 0 }]]]);
  const got = withReactors(byTarget, list);
  assert.deepEqual(got.get(1), [{ emoji: ':gem:', count: 2, mine: 0, by: 'bob' }, { emoji: '👍', count: 1, mine: 5, by: 'ann' }]);
  assert.deepEqual(got.get(7), [{ emoji: ':gem:', count: 1, mine: 0, by: 'cy' }]);
  assert.equal(byTarget.get(1)[0].by, undefined, 'the map given is left as it was');
});
