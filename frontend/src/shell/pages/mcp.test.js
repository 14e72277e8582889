import assert from 'node:assert/strict';
import { test } from 'node:test';

import { expiryText, filterTools, keyBody, parseExpiry } from './mcp.js';

test('an expiry: a real local date (and time) or nothing; anything else is refused', () => {
  assert.equal(parseExpiry(''), null);
  assert.equal(parseExpiry('  '), null);
  assert.equal(parseExpiry('2027-03-04 10:30'), new Date(2027, 2, 4, 10, 30).toISOString());
  assert.equal(parseExpiry('2027-03-04'), new Date(2027, 2, 4, 23, 59).toISOString(), 'a bare date lasts the day');
  for (const bad of ['2027-02-30', '2027-13-01', '04.03.2027', '2027-03-04 25:00', 'tomorrow']) assert.equal(parseExpiry(bad), undefined, bad);
  const iso = parseExpiry('2027-03-04 10:30');
  assert.equal(expiryText(iso), '2027-03-04 10:30', 'shown again as typed');
  assert.equal(expiryText('0001-01-01T00:00:00Z'), '');
  assert.equal(expiryText(null), '');
});

test('the key body: lists from lines, the id kept, a bad expiry named as its field', () => {
  const { body } = keyBody(7, { name: ' desk ', description: '', scopes: 'probe.read\n\n taxes.read ', ipWhitelist: '', expiresAt: '', enabled: false });
  assert.deepEqual(body, { id: 7, name: 'desk', description: '', scopes: ['probe.read', 'taxes.read'], ipWhitelist: [], enabled: false, expiresAt: null });
  assert.equal(keyBody(0, { name: 'x', enabled: true, code: ' 123456 ' }).body.code, '123456');
  assert.equal(keyBody(0, { name: 'x' }).body.enabled, true, 'enabled unless switched off');
  assert.deepEqual(keyBody(0, { name: 'x', expiresAt: 'soon' }), { refused: { field: 'expiresAt', tag: 'datetime' } });
});

test('tools are found by name, app or description, ignoring case', () => {
  const tools = [{ name: 'probe_echo', appScope: 'probe', description: 'Echo the text back' },
    { name: 'list_trades', appScope: 'taxes', description: 'Trades of the user' }];
  const names = (q) => filterTools(tools, q).map((t) => t.name);
  assert.deepEqual(names(''), ['probe_echo', 'list_trades']);
  assert.deepEqual(names('ECHO'), ['probe_echo']);
  assert.deepEqual(names('taxes'), ['list_trades']);
  assert.deepEqual(names('nothing'), []);
});
