import assert from 'node:assert/strict';
import { test } from 'node:test';

import { bindingName, scopeBody, codeState, codeText, commandsText, pairCommand, pairedBy, policyBody, policyForm, toolsText, userPolicyBody } from './client.js';

const offered = [
  { id: 'chatid', label: 'Chat ID' },
  { id: 'whoami', label: 'Who Am I' },
  { id: 'newchat', label: 'New Chat' },
];

test('a pairing code is open until it is used or its time is up', () => {
  const now = Date.parse('2026-12-29T10:00:00Z');
  const cases = [
    [{ expiresAt: '2026-12-29T10:15:00Z', usedAt: null }, { state: 'open', minutes: 15 }, 'valid for 15 more minutes'],
    [{ expiresAt: '2026-12-29T10:00:30Z', usedAt: null }, { state: 'open', minutes: 1 }, 'valid for 1 more minute'],
    [{ expiresAt: '2026-12-29T10:00:00Z', usedAt: null }, { state: 'expired', minutes: 0 }, 'expired'],
    [{ expiresAt: '2026-12-29T10:15:00Z', usedAt: '2026-12-29T09:59:00Z' }, { state: 'used', minutes: 0 }, 'used'],
    [{ expiresAt: 'garbage', usedAt: null }, { state: 'expired', minutes: 0 }, 'expired'],
  ];
  for (const [code, state, text] of cases) {
    assert.deepEqual(codeState(code, now), state, code.expiresAt);
    assert.equal(codeText(code, now), text);
  }
  assert.equal(pairCommand('ABCD-EFGH-JKLM'), '/pair ABCD-EFGH-JKLM');
});

test('a paired chat is named by its label, its title or its ID; the pairing user by name and handle', () => {
  assert.equal(bindingName({ label: ' Desk ', chatTitle: 'ann', chatId: 4242 }), 'Desk');
  assert.equal(bindingName({ label: ' ', chatTitle: 'Traders', chatId: -100 }), 'Traders');
  assert.equal(bindingName({ label: '', chatTitle: '', chatId: -100 }), 'Chat -100');
  assert.equal(pairedBy({ telegramName: 'Ann ', telegramUsername: 'ann', telegramUserId: 77 }), 'Ann @ann');
  assert.equal(pairedBy({ telegramName: '', telegramUsername: '', telegramUserId: 77 }), 'Telegram user 77');
});

test('policy lists: every command as the wildcard, chosen ones in the offered order, tools without blanks or repeats', () => {
  assert.deepEqual(policyBody({ all: true, commands: ['whoami'], tools: [] }, offered), { allowedCommands: ['*'], allowedAgentTools: [] });
  assert.deepEqual(policyBody({ all: false, commands: ['newchat', 'chatid', 'strategy_status'], tools: [' load_scope_context ', '', 'load_scope_context'] }, offered),
    { allowedCommands: ['chatid', 'newchat', 'strategy_status'], allowedAgentTools: ['load_scope_context'] });
  assert.deepEqual(policyForm({ allowedCommands: ['*', 'chatid'], allowedAgentTools: null }), { all: true, commands: ['chatid'], tools: [] });
  assert.deepEqual(policyForm(null), { all: false, commands: [], tools: [] });
});

test('a user override: the ID is checked, and a list left to the chat is sent as null', () => {
  const bad = ['', '12a', '1.5', '12345678901234567890'];
  for (const id of bad) assert.ok(userPolicyBody({ telegramUserId: id }, offered).errors.telegramUserId, id);
  assert.deepEqual(userPolicyBody({ telegramUserId: ' -77 ', displayName: ' Ann ', inheritCommands: false, commands: ['whoami'], inheritTools: true, tools: ['x'] }, offered).body,
    { telegramUserId: -77, displayName: 'Ann', allowedCommands: ['whoami'], allowedAgentTools: null });
  assert.deepEqual(userPolicyBody({ telegramUserId: '77', inheritCommands: false, commands: [], inheritTools: false, tools: [] }, offered).body,
    { telegramUserId: 77, displayName: '', allowedCommands: [], allowedAgentTools: [] }, 'an empty list replaces the default');
});

test('policies read as words', () => {
  const cases = [[null, 'as the chat'], [['*'], 'every command'], [[], 'only help'], [['chatid', 'custom'], 'Chat ID, custom']];
  for (const [list, want] of cases) assert.equal(commandsText(list, offered), want);
  assert.deepEqual([toolsText(null), toolsText([]), toolsText(['a', 'b'])], ['as the chat', 'AI off', 'a, b']);
});

test('the AI choice keeps what else the scope stored, and names a connection of the user', () => {
  const connections = [{ id: 4, label: 'OpenAI' }];
  assert.deepEqual(scopeBody(null, { connectionId: '', model: ' ' }, connections).errors, {
    connectionId: 'Choose the AI connection the chat talks through.', model: 'Enter the model the connection offers, such as its model name.',
  });
  assert.ok(scopeBody(null, { connectionId: '9', model: 'm' }, connections).errors.connectionId, 'another connection');
  assert.deepEqual(scopeBody(null, { connectionId: '4', model: ' gpt-x ' }, connections).body, { name: 'Telegram Bot', systemPrompt: '', connectionID: 4, model: 'gpt-x' });
  const stored = { name: 'My bot', systemPrompt: 'Be brief.', enabledTools: ['load_scope_context'], connectionID: 2, model: 'old' };
  assert.deepEqual(scopeBody(stored, { connectionId: '4', model: 'new' }, connections).body,
    { name: 'My bot', systemPrompt: 'Be brief.', enabledTools: ['load_scope_context'], connectionID: 4, model: 'new' });
});
