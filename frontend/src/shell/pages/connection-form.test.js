import { test } from 'node:test';
import assert from 'node:assert/strict';
import { configurationFor, missingRequired, initialValues } from './connection-form.js';

const fields = [
  { name: 'apiKey', label: 'API key', mask: true, encrypt: true, required: true },
  { name: 'sandbox', label: 'Sandbox', type: 'checkbox' },
  { name: 'region', label: 'Region', required: true },
];

test('a masked secret of an existing connection is kept, replaced or dropped as chosen', () => {
  const cases = [
    { secrets: { apiKey: 'keep' }, values: { apiKey: 'typed but kept', region: 'eu' }, want: { apiKey: '********', region: 'eu' } },
    { secrets: {}, values: { region: 'eu' }, want: { apiKey: '********', region: 'eu' } },
    { secrets: { apiKey: 'replace' }, values: { apiKey: 'new-key', region: 'eu' }, want: { apiKey: 'new-key', region: 'eu' } },
    // Replacing with nothing typed sends nothing rather than an empty secret.
    { secrets: { apiKey: 'replace' }, values: { region: 'eu' }, want: { region: 'eu' } },
    { secrets: { apiKey: 'drop' }, values: { apiKey: 'x', region: 'eu', sandbox: false }, want: { region: 'eu', sandbox: false } },
  ];
  for (const c of cases) assert.deepEqual(configurationFor(fields, c.values, c.secrets, true), c.want, JSON.stringify(c));
});

test('a new connection sends what was typed, never the mask, and leaves empty fields out', () => {
  assert.deepEqual(configurationFor(fields, { apiKey: 'k', region: '' }, { apiKey: 'keep' }, false), { apiKey: 'k' });
  assert.deepEqual(configurationFor(fields, {}, {}, false), {});
  // Settings the data source does not declare are not sent.
  assert.deepEqual(configurationFor(fields, { region: 'us', stray: 'x' }, {}, false), { region: 'us' });
});

test('required fields are missing unless typed or kept', () => {
  assert.deepEqual(missingRequired(fields, {}, {}, false), ['API key', 'Region']);
  assert.deepEqual(missingRequired(fields, { region: 'eu' }, {}, true), []);
  assert.deepEqual(missingRequired(fields, { region: 'eu' }, { apiKey: 'drop' }, true), ['API key']);
});

test('a new form starts from the declared defaults', () => {
  assert.deepEqual(initialValues([{ name: 'a', default: 5 }, { name: 'b', type: 'checkbox', default: 1 },
    { name: 'c', type: 'select', defaultOption: 'x' }, { name: 'd' }]), { a: '5', b: true, c: 'x' });
});
