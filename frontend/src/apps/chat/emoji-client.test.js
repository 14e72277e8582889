import test from 'node:test';
import assert from 'node:assert/strict';

import { customEmoji, emojiCode, emojiNameError, emojisOf } from './emoji-client.js';

test('an emoji name is 2 to 32 letters, digits or underscores', () => {
  for (const [name, ok] of [['ok', true], ['Bull_Run_2', true], ['a'.repeat(32), true], ['', false], ['x', false], ['a'.repeat(33), false],
    ['with space', false], ['dash-ed', false], [':colon:', false], ['émoji', false]]) {
    assert.equal(emojiNameError(name) === '', ok, name);
  }
});

test('a reaction code names a custom emoji of the server only when one has that name and a served address', () => {
  const list = [
    { id: 'e1', name: 'bull', url: '/api/chat/servers/s/emojis/e1/file' },
    { id: 'e2', name: 'bear', url: 'https://elsewhere.example/bear.png' },
  ];
  assert.equal(emojiCode(list[0]), ':bull:');
  for (const [text, want] of [[':bull:', 'e1'], ['bull', null], [':bull', null], [':bear:', null], [':gone:', null], ['👍', null], [' :bull: ', null]]) {
    const got = customEmoji(text, list);
    assert.equal(got ? got.id : null, want, text);
  }
  assert.equal(customEmoji(':bull:', null), null);
  assert.deepEqual(emojisOf({ emojis: list }).map((e) => e.id), ['e1', 'e2']);
  assert.deepEqual(emojisOf(null), []);
});

test('a pack import commits the chosen candidates, with new names only for those renamed', async () => {
  const { importBody } = await import('./emoji-client.js');
  const cands = [{ id: 'c1', name: 'bull' }, { id: 'c2', name: 'bear' }, { id: 'c3', name: 'moon' }];
  for (const [chosen, names, pack, want] of [
    [['c1', 'c3'], {}, ' Market ', { body: { token: 't', ids: ['c1', 'c3'], pack: 'Market' } }],
    [['c2'], { c2: 'grizzly', c1: 'ignored' }, '', { body: { token: 't', ids: ['c2'], names: { c2: 'grizzly' } } }],
    [['c2'], { c2: ' bear ' }, '', { body: { token: 't', ids: ['c2'] } }],
    [[], {}, '', { error: 'Choose at least one emoji to import.' }],
    [['c1'], { c1: 'no way' }, '', { error: 'bull: A name has 2 to 32 letters, digits or "_".' }],
    // A bad name of a candidate left out does not stop the import.
    [['c3'], { c1: '!' }, '', { body: { token: 't', ids: ['c3'] } }],
  ]) assert.deepEqual(importBody('t', pack, cands, new Set(chosen), names), want, JSON.stringify(chosen));
});
