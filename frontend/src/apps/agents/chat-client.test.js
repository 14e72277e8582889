import assert from 'node:assert/strict';
import { test } from 'node:test';

import { namedScopes, orderConversations, scopeBody, sendBody, scopeForm, scopeLabel, switchTool, toolGroups } from './chat-client.js';

test('favourites lead the conversation list, each group in the server\'s order', () => {
  const list = [{ id: 'a', favorited: false }, { id: 'b', favorited: true }, { id: 'c', favorited: false }, { id: 'd', favorited: true }];
  assert.deepEqual(orderConversations(list).map((c) => c.id), ['b', 'd', 'a', 'c']);
  assert.deepEqual(orderConversations(null), []);
});

test('a scope key reads as its label, a sub-scope as its parent\'s', () => {
  const scopes = [{ value: 'ai', label: 'General' }, { value: 'trading', label: 'Trading' }];
  for (const [key, want] of [
    ['ai', 'General'],
    ['trading', 'Trading'],
    ['trading:spot', 'Trading (spot)'],
    ['tradingx', 'tradingx'],
    ['', ''],
  ]) assert.equal(scopeLabel(scopes, key), want, key);
  assert.equal(scopeLabel(undefined, 'ai'), 'ai');
});

test('a scope form round-trips into the body the server stores', () => {
  const tools = { available: [], enabled: ['http_request', 'scrape_url'] };
  // No row yet: no choice of tools is sent, so every tool stays on.
  const fresh = scopeForm(null, tools);
  assert.deepEqual(fresh, { name: '', systemPrompt: '', connectionID: '', model: '', enabled: ['http_request', 'scrape_url'], toolsChosen: false });
  assert.deepEqual(scopeBody(fresh), { name: '', systemPrompt: '', enabledTools: null, model: '' });
  // A stored row with a connection and an empty choice (only always-on tools).
  const row = { name: 'Taxes helper', systemPrompt: 'Be brief.', connectionID: 7, model: 'm1', enabledTools: [] };
  const form = scopeForm(row, { enabled: [] });
  assert.deepEqual(scopeBody(form), { name: 'Taxes helper', systemPrompt: 'Be brief.', enabledTools: [], connectionID: 7, model: 'm1' });
  // Without a connection the model is dropped with it; duplicates collapse.
  assert.deepEqual(scopeBody({ name: '  N  ', systemPrompt: '', connectionID: 'x', model: 'm1', enabled: ['a', 'a', 'b'], toolsChosen: true }),
    { name: 'N', systemPrompt: '', enabledTools: ['a', 'b'], model: '' });
});

test('tools group by their app, the scope\'s own first; always-on tools stay on', () => {
  const available = [
    { name: 'write_excel', label: 'Spreadsheet', appId: 'taxes' },
    { name: 'http_request', label: 'Web request' },
    { name: 'get_balance', label: '', appId: 'exchange', alwaysOn: true },
    { name: 'scrape_url', label: 'Read a page' },
  ];
  const groups = toolGroups(available, ['scrape_url', 'write_excel', 'gone']);
  assert.deepEqual(groups.map((g) => g.app), ['', 'exchange', 'taxes']);
  assert.deepEqual(groups.map((g) => g.tools.map((t) => [t.label, t.on, t.alwaysOn])), [
    [['Web request', false, false], ['Read a page', true, false]],
    [['get_balance', true, true]],
    [['Spreadsheet', true, false]],
  ]);
  assert.deepEqual(toolGroups(null, null), []);
});

test('switching a tool adds or removes it once', () => {
  for (const [enabled, name, on, want] of [
    [['a', 'b'], 'c', true, ['a', 'b', 'c']],
    [['a', 'b'], 'a', true, ['b', 'a']],
    [['a', 'b'], 'a', false, ['b']],
    [[], 'x', false, []],
    [undefined, 'x', true, ['x']],
  ]) assert.deepEqual(switchTool(enabled, name, on), want, `${name} ${on}`);
});

test('the composer becomes the send body, or names the fields to correct', () => {
  for (const [text, options, want] of [
    ['hello', {}, { body: { text: 'hello' } }],
    // The text goes as typed; the connection and model override this turn.
    ['  two words ', { connectionID: '4', model: 'm2' }, { body: { text: '  two words ', connectionID: 4, model: 'm2' } }],
    ['hi', { connectionID: '', model: '', temperature: ' 0,7 ', maxOutputTokens: '2 000' }, { body: { text: 'hi', temperature: 0.7, maxOutputTokens: 2000 } }],
    ['hi', { temperature: '0', maxOutputTokens: '' }, { body: { text: 'hi', temperature: 0 } }],
    ['hi', { temperature: '2' }, { body: { text: 'hi', temperature: 2 } }],
    ['hi', { temperature: '2.5' }, { errors: { temperature: 'A number from 0 to 2, or nothing.' } }],
    ['hi', { temperature: '-1', maxOutputTokens: '1.5' }, { errors: { temperature: 'A number from 0 to 2, or nothing.', maxOutputTokens: 'A whole number of tokens, or nothing.' } }],
    ['hi', { temperature: 'warm', maxOutputTokens: '0' }, { errors: { temperature: 'A number from 0 to 2, or nothing.', maxOutputTokens: 'A whole number of tokens, or nothing.' } }],
    ['   ', {}, { errors: { text: 'Write a message first.' } }],
  ]) assert.deepEqual(sendBody(text, options), want, `${JSON.stringify(text)} ${JSON.stringify(options)}`);
});

test('scopes the user named read by that name, with the offered label beside it', () => {
  const available = [{ value: 'ai', label: 'General' }, { value: 'taxes', label: 'Taxes' }, { value: 'trading', label: 'Trading' }, { value: 'x', label: 'X' }];
  const rows = [
    { scope: 'taxes', name: 'Tax helper' },
    { scope: 'trading', name: 'trading' }, // the name the server gives an unnamed row
    { scope: 'x', name: ' X ' },
    { scope: 'gone', name: 'Not offered' },
  ];
  const named = namedScopes(available, rows);
  assert.deepEqual(named.map((s) => [s.value, s.label]), [['ai', 'General'], ['taxes', 'Tax helper (Taxes)'], ['trading', 'Trading'], ['x', 'X']]);
  assert.equal(scopeLabel(named, 'taxes:2024'), 'Tax helper (Taxes) (2024)');
  assert.deepEqual(namedScopes(available, null), available);
});
