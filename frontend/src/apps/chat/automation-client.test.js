import test from 'node:test';
import assert from 'node:assert/strict';

import {
  applyCommand, botBody, botProfileBody, botSecrets, commandSuggestions, handlerName, hookBody, invokeOutcome, parseSlash, refusedRight, splitWords, testBody, testOutcome, worded,
} from './automation-client.js';

test('handler names capitalise each part of the event', () => {
  for (const [event, want] of [
    ['member.joined', 'onMemberJoined'],
    ['dm.received', 'onDmReceived'],
    ['slowmode.cleared', 'onSlowmodeCleared'],
  ]) assert.equal(handlerName(event), want);
});

test('a script body is checked before it is sent', () => {
  const ok = { name: ' echo ', event: 'message.created', body: 'chat.x()', enabled: true };
  assert.deepEqual(hookBody(ok), { category: 'chat-hooks', name: 'echo', description: '', event: 'message.created', body: 'chat.x()', enabled: true });
  assert.equal(hookBody({ ...ok, id: '7' }).id, 7);
  // An interceptor's event is always the send, whatever the form held.
  assert.equal(hookBody({ ...ok, category: 'chat-intercept', event: 'member.joined' }).event, 'message.send');
  assert.equal(hookBody({ ...ok, event: 'all' }).event, 'all');
  for (const [form, error] of [
    [{ ...ok, name: '  ' }, 'Give the script a name.'],
    [{ ...ok, name: 'n'.repeat(65) }, 'A name has at most 64 characters.'],
    [{ ...ok, description: 'd'.repeat(301) }, 'A description has at most 300 characters.'],
    [{ ...ok, event: 'message.send' }, 'Choose the event the script reacts to.'],
    [{ ...ok, event: '' }, 'Choose the event the script reacts to.'],
    [{ ...ok, body: ' \n ' }, 'The script is empty.'],
    [{ ...ok, body: 'x'.repeat(65537) }, 'A script has at most 65536 characters.'],
  ]) assert.equal(hookBody(form).error, error, JSON.stringify(form).slice(0, 80));
});

test('command words split on spaces and keep quoted parts whole', () => {
  for (const [text, want] of [
    ['', []],
    ['2 d6', ['2', 'd6']],
    ['  say   "hello there"  ', ['say', 'hello there']],
    ["'it''s'", ['its']],
    ['a "" b', ['a', '', 'b']],
    ['x"y z"', ['xy z']],
  ]) assert.deepEqual(splitWords(text).words, want, text);
  assert.equal(splitWords('say "open').error, 'A quote is not closed.');
});

test('a test run names the event, or the command with its arguments', () => {
  assert.deepEqual(testBody('4'), { body: { id: 4 } });
  assert.deepEqual(testBody(4, { event: 'member.joined' }), { body: { id: 4, event: 'member.joined' } });
  assert.deepEqual(testBody(4, { event: 'member.joined', command: '/roll', argsText: '2 "d 6"' }), { body: { id: 4, command: 'roll', args: ['2', 'd 6'] } });
  assert.match(testBody(4, { command: 'roll', argsText: Array(33).fill('a').join(' ') }).error, /at most 32 arguments/);
  assert.match(testBody(4, { command: 'roll', argsText: 'a'.repeat(257) }).error, /at most 256 characters/);
  assert.match(testBody(4, { command: 'c'.repeat(65) }).error, /at most 64/);
});

test('a test run shows the final value, the script\'s error or the refusal', () => {
  for (const [answer, want] of [
    [{ ok: true, data: { ok: true, result: 42 } }, { ok: true, text: '42' }],
    [{ ok: true, data: { ok: true, result: 'hi' } }, { ok: true, text: 'hi' }],
    [{ ok: true, data: { ok: true, result: { a: [1] } } }, { ok: true, text: '{\n  "a": [\n    1\n  ]\n}' }],
    [{ ok: true, data: { ok: true, result: null } }, { ok: true, text: 'null' }],
    [{ ok: true, data: { ok: true } }, { ok: true, text: 'The script ran and answered no value.' }],
    [{ ok: true, data: { ok: false, error: 'ReferenceError: nope is not defined' } }, { ok: false, text: 'ReferenceError: nope is not defined' }],
    [{ ok: false, code: 0, data: 'Unknown event.' }, { ok: false, text: 'Unknown event.' }],
    [{ ok: false, code: 1009, data: null }, { ok: false, text: 'You are not allowed to do that here.' }],
  ]) assert.deepEqual(testOutcome(answer), want, JSON.stringify(answer));
});

test('a composer text is a slash command only when it starts with one', () => {
  for (const [text, want] of [
    ['/roll 2 d6', { name: 'roll', args: ['2', 'd6'] }],
    ['  /ping  ', { name: 'ping', args: [] }],
    ['/say "a b"', { name: 'say', args: ['a b'] }],
    ['/say "a b', { name: 'say', error: 'A quote is not closed.' }],
    ['hello /roll', null],
    ['/', null],
    ['//etc', null],
    ['/usr/bin', null],
  ]) assert.deepEqual(parseSlash(text), want, text);
});

test('suggestions follow the typed start of a command name until a space', () => {
  const commands = [{ name: 'roll' }, { name: 'remind' }, { name: 'Ping' }, { name: 'r' }, {}];
  const names = (text) => commandSuggestions(text, commands).map((c) => c.name);
  assert.deepEqual(names('/'), ['Ping', 'r', 'remind', 'roll']);
  assert.deepEqual(names('/r'), ['r', 'remind', 'roll']);
  assert.deepEqual(names('/RO'), ['roll']);
  assert.deepEqual(names('/pi'), ['Ping']);
  assert.deepEqual(names('/roll '), []);
  assert.deepEqual(names('roll'), []);
  assert.deepEqual(names('/x'), []);
  assert.deepEqual(commandSuggestions('/r', null), []);
  assert.equal(applyCommand({ name: 'roll' }), '/roll ');
});

test('a bot registration carries well-formed keys and an http webhook', () => {
  const ed = `ed25519_${'ab'.repeat(32)}`;
  const x = `x25519_${'0f'.repeat(32)}`;
  const ok = { handle: ' relay ', identityPubkey: ed, x25519Pubkey: x };
  assert.deepEqual(botBody(ok).body, { handle: 'relay', identityPubkey: ed, x25519Pubkey: x });
  assert.equal(botBody({ ...ok, webhookUrl: 'https://bots.example/in' }).body.webhookUrl, 'https://bots.example/in');
  for (const [form, error] of [
    [{ ...ok, handle: '' }, /handle/],
    [{ ...ok, handle: 'h'.repeat(33) }, /at most 32/],
    [{ ...ok, identityPubkey: ed.toUpperCase() }, /identity key/],
    [{ ...ok, identityPubkey: x }, /identity key/],
    [{ ...ok, x25519Pubkey: `${x}0` }, /encryption key/],
    [{ ...ok, webhookUrl: 'ftp://bots.example/in' }, /http or https/],
    [{ ...ok, webhookUrl: 'not a url' }, /http or https/],
    [{ ...ok, webhookUrl: `https://b.example/${'p'.repeat(512)}` }, /at most 512/],
  ]) assert.match(botBody(form).error || '', error, JSON.stringify(form).slice(0, 90));
});

test('the secrets shown once are those the registration answered', () => {
  assert.deepEqual(botSecrets({ pubkey: 'p', apiKey: 'k', apiSecret: 's' }), [['API key', 'k'], ['API secret', 's']]);
  assert.deepEqual(botSecrets({ apiKey: 'k', apiSecret: 's', webhookSecret: 'w' }).map(([l]) => l), ['API key', 'API secret', 'Webhook signing secret']);
  assert.deepEqual(botSecrets(null), []);
});

test('a refused list reads in words, and only a refusal of the right hides the forms', () => {
  const refused = { ok: false, status: 200, code: 1009, data: null };
  assert.equal(worded(refused).data, 'You are not allowed to do that here.');
  assert.equal(worded({ ok: false, code: 0, data: 'Hooks are unavailable' }).data, 'Hooks are unavailable');
  const ok = { ok: true, data: [] };
  assert.equal(worded(ok), ok);
  for (const [r, want] of [[refused, true], [{ ok: false, code: 0, data: 'x' }, false], [ok, false], [null, false]]) assert.equal(refusedRight(r), want);
});

test('the server bot\'s profile keeps a trimmed name of at most 100 characters', () => {
  assert.deepEqual(botProfileBody({ displayName: '  Desk bot ', dmsEnabled: 1 }), { body: { displayName: 'Desk bot', dmsEnabled: true } });
  assert.deepEqual(botProfileBody({}), { body: { displayName: '', dmsEnabled: false } });
  assert.equal(botProfileBody({ displayName: 'b'.repeat(101) }).error, 'A display name has at most 100 characters.');
});

test('an invoked command says whether the bot answered, or why it was refused', () => {
  for (const [answer, want] of [
    [{ ok: true, data: { ok: true, name: 'roll', replied: true, whispered: false } }, { ok: true, text: '/roll answered in the channel.' }],
    [{ ok: true, data: { ok: true, name: 'roll', replied: true, whispered: true } }, { ok: true, text: '/roll answered you alone in the channel.' }],
    [{ ok: true, data: { ok: true, name: 'roll' } }, { ok: true, text: '/roll ran.' }],
    [{ ok: true, data: { ok: true, name: 'roll', replyError: 'channel gone' } }, { ok: false, text: 'The command ran, but its answer was not posted: channel gone' }],
    [{ ok: false, code: 0, data: { ok: false, code: 'unknown_command', error: 'Unknown command: /nope' } }, { ok: false, text: 'Unknown command: /nope' }],
    [{ ok: false, code: 1009, data: null }, { ok: false, text: 'You are not allowed to do that here.' }],
  ]) assert.deepEqual(invokeOutcome(answer), want, JSON.stringify(answer));
});
