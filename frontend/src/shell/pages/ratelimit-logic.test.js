import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  draftFromDetail, emptyRule, hostFromSearch, hostPath, overrideBody, pauseSeconds, refusedField, ruleDraft, seriesColumns,
} from './ratelimit-logic.js';

// Marks every number the body carries, so a test sees the exact text that
// goes on the wire and that it never passed through a float.
const mark = (text) => `#${text}`;
const rule = (over) => ({ ...emptyRule(), id: 'orders', limit: '10', windowMs: '1000', ...over });

test('override body: each field of a rule as the route reads it, numbers as their own text', () => {
  const cases = [
    ['plain rule', [rule()], '', { host: 'h', rules: [{ id: 'orders', limit: '#10', windowMs: '#1000' }] }],
    ['every field', [rule({ label: ' Orders ', burst: '20', scope: 'credential', perKey: true, weighted: true, paths: ' /api/v3/order \n\n/api/v3/test\n' })], '',
      { host: 'h', rules: [{ id: 'orders', label: 'Orders', limit: '#10', windowMs: '#1000', burst: '#20', scope: 'credential', perKey: true, weighted: true, paths: ['/api/v3/order', '/api/v3/test'] }] }],
    ['burst 0 and empty burst are left out', [rule({ burst: '0' }), rule({ id: 'b', burst: ' ' })], '',
      { host: 'h', rules: [{ id: 'orders', limit: '#10', windowMs: '#1000' }, { id: 'b', limit: '#10', windowMs: '#1000' }] }],
    ['leading zeros and signs are canonical; out-of-range values still go to the server', [rule({ limit: '007', windowMs: '+60000', burst: '-1' })], '',
      { host: 'h', rules: [{ id: 'orders', limit: '#7', windowMs: '#60000', burst: '#-1' }] }],
    ['the largest 64-bit window', [rule({ windowMs: '9223372036854775807' })], '', { host: 'h', rules: [{ id: 'orders', limit: '#10', windowMs: '#9223372036854775807' }] }],
    ['reserve with a comma and more digits than a float holds', [], ' 0,15000000000000000000001 ', { host: 'h', rules: [], tradingReserve: '#0.15000000000000000000001' }],
    ['reserve written .5 and 0', [], '.5', { host: 'h', rules: [], tradingReserve: '#0.5' }],
    ['an empty rule list and no reserve', [], '', { host: 'h', rules: [] }],
  ];
  for (const [name, rules, reserve, want] of cases) assert.deepEqual(overrideBody('h', rules, reserve, mark), { body: want }, name);
});

test('override body: JSON text of the default number writer', () => {
  const { body } = overrideBody('api.example.com', [rule({ burst: '5' })], '0.25');
  assert.equal(JSON.stringify(body), '{"host":"api.example.com","rules":[{"id":"orders","limit":10,"windowMs":1000,"burst":5}],"tradingReserve":0.25}');
});

test('override body: text that is not the number the route reads stays with its field and nothing is sent', () => {
  const cases = [
    ['limit in words', [rule({ limit: 'ten' })], '', ['rules.0.limit']],
    ['empty limit', [rule({ limit: '' })], '', ['rules.0.limit']],
    ['window with decimals', [rule({ windowMs: '1.5' })], '', ['rules.0.windowMs']],
    ['window past 64 bits', [rule({ windowMs: '9223372036854775808' })], '', ['rules.0.windowMs']],
    ['limit past 32 bits', [rule({ limit: '2147483648' })], '', ['rules.0.limit']],
    ['burst with an exponent', [rule(), rule({ id: 'b', burst: '1e3' })], '', ['rules.1.burst']],
    ['reserve as a percentage', [rule()], '20%', ['tradingReserve']],
    ['every bad field at once', [rule({ limit: 'x', windowMs: 'y' })], 'z', ['rules.0.limit', 'rules.0.windowMs', 'tradingReserve']],
  ];
  for (const [name, rules, reserve, fields] of cases) {
    const r = overrideBody('h', rules, reserve, mark);
    assert.equal(r.body, undefined, name);
    assert.deepEqual(Object.keys(r.errors).sort(), [...fields].sort(), name);
    for (const f of fields) assert.ok(r.errors[f].length > 0, `${name}: ${f} has a sentence`);
  }
});

test('a refused override points at the first field the server checks: rules in order, then the reserve', () => {
  const cases = [
    ['empty ID wins over a bad limit of the same rule', [rule({ id: ' ', limit: '0' })], '', 'rules.0.id'],
    ['limit 0', [rule({ limit: '0' })], '', 'rules.0.limit'],
    ['negative window', [rule({ windowMs: '-1' })], '', 'rules.0.windowMs'],
    ['negative burst of the second rule', [rule(), rule({ id: 'b', burst: '-1' })], '', 'rules.1.burst'],
    ['scope in upper case', [rule({ scope: 'IP' })], '', 'rules.0.scope'],
    ['a bad rule before a bad reserve', [rule({ limit: '0' })], '0.95', 'rules.0.limit'],
    ['reserve above 0.9', [rule()], '0.95', 'tradingReserve'],
    ['reserve just above 0.9', [], '0.9000000000000000001', 'tradingReserve'],
    ['negative reserve', [], '-0.1', 'tradingReserve'],
    ['reserve 0.9 passes', [rule()], '0.9', null],
    ['reserve 0 passes', [rule({ burst: '0' })], '0', null],
    ['no rule and no reserve pass', [], '', null],
  ];
  for (const [name, rules, reserve, field] of cases) {
    const r = refusedField(rules, reserve);
    assert.equal(r ? r.field : null, field, name);
    if (r) assert.ok(r.reason.length > 0, `${name}: a reason`);
  }
});

test('the editor starts from the override, else from the rules in force, and saves them back unchanged', () => {
  const effective = [{ id: 'a', label: 'All', limit: 1200, windowMs: 60000, burst: 50, scope: 'ip', perKey: true, paths: ['/api'], source: 'manifest', owner: 'binance' }];
  const override = { rules: [{ id: 'o', limit: 5, windowMs: 1000, weighted: true }], tradingReserve: 0.35, updatedAt: 1 };
  const withOverride = draftFromDetail({ rules: effective, override });
  assert.equal(withOverride.reserve, '0.35');
  assert.deepEqual(overrideBody('h', withOverride.rules, withOverride.reserve).body, { host: 'h', rules: override.rules, tradingReserve: 0.35 });
  const without = draftFromDetail({ rules: effective, override: undefined });
  assert.equal(without.reserve, '');
  const { source, owner, ...plain } = effective[0];
  assert.deepEqual(overrideBody('h', without.rules, without.reserve).body, { host: 'h', rules: [plain] });
  assert.deepEqual(draftFromDetail({ rules: null }), { rules: [], reserve: '' });
  assert.deepEqual(ruleDraft({ id: 'x', limit: 1, windowMs: 2 }), { ...emptyRule(), id: 'x', limit: '1', windowMs: '2' });
});

test('history points as chart columns: sorted, seconds, missing buckets drawn as 0', () => {
  const pts = [
    { t: 180000, counters: { requests: 3, rejected: 1 } },
    { t: 0, counters: { requests: 1, waited: 1, status429: 2 } },
  ];
  const [times, requests, waited, rejected, s429, s5xx, errors] = seriesColumns(pts, 60000);
  assert.deepEqual(times, [0, 60, 120, 180]);
  assert.deepEqual(requests, [1, 0, 0, 3]);
  assert.deepEqual(waited, [1, 0, 0, 0]);
  assert.deepEqual(rejected, [0, 0, 0, 1]);
  assert.deepEqual(s429, [2, 0, 0, 0]);
  assert.deepEqual(s5xx, [0, 0, 0, 0]);
  assert.deepEqual(errors, [0, 0, 0, 0]);
  assert.deepEqual(seriesColumns(pts, 0)[0], [0, 180], 'without a step only the points');
  assert.deepEqual(seriesColumns([{ t: 0, counters: {} }, { t: 1e9, counters: {} }], 1)[0], [0, 1e6], 'no million empty buckets for an odd step');
  assert.deepEqual(seriesColumns([], 60000).map((c) => c.length), [0, 0, 0, 0, 0, 0, 0]);
});

test('the pause length: whole seconds from 1 to a day, anything else refused before sending', () => {
  const cases = [['300', 300], [' 1 ', 1], ['86400', 86400], ['86401', null], ['0', null], ['-5', null], ['1.5', null], ['1e3', null], ['', null]];
  for (const [text, want] of cases) assert.equal(pauseSeconds(text), want, text);
});

test('a host page address carries the host exactly as the list shows it', () => {
  for (const host of ['api.example.com', 'fd00::1:8443', 'a.example.com:8080', 'x&y=z#?', '_other']) {
    const path = hostPath(host);
    assert.ok(path.startsWith('/views/admin/ratelimits?host='), path);
    assert.equal(hostFromSearch(path.slice(path.indexOf('?'))), host);
  }
  assert.equal(hostFromSearch(''), '');
});
