import assert from 'node:assert/strict';
import { test } from 'node:test';

import { certificateSummary, parseDomains, parsePort } from './certificates.js';

test('domain names: commas or blanks between them, lower-cased; the first bad one named', () => {
  assert.deepEqual(parseDomains(' Example.com, www.example.com  desk.example.org'), { names: ['example.com', 'www.example.com', 'desk.example.org'] });
  assert.deepEqual(parseDomains(''), { names: [] });
  for (const bad of ['localhost', 'exa mple..com', '-bad.example.com', 'a_b.example.com', 'http://example.com']) {
    assert.ok(parseDomains(bad).error, bad);
  }
});

test('the challenge port is 1 to 65535', () => {
  const cases = [['80', 80], [' 8080 ', 8080], ['65535', 65535], ['0', null], ['65536', null], ['80a', null], ['', null]];
  for (const [text, want] of cases) assert.equal(parsePort(text), want, text);
});

test('the certificate as a sentence: none, days left, due, expired; each name once', () => {
  const now = Date.parse('2027-01-01T00:00:00Z');
  assert.equal(certificateSummary({ exists: false, domains: null }, now), 'The server holds no certificate.');
  assert.equal(certificateSummary(null, now), 'The server holds no certificate.');
  const info = { exists: true, domains: ['a.example.com', 'a.example.com', 'b.example.com'], notAfter: '2027-03-01T12:00:00Z', needsRenewal: false };
  assert.equal(certificateSummary(info, now), 'The certificate for a.example.com, b.example.com is valid for 59 more days.');
  assert.equal(certificateSummary({ ...info, notAfter: '2027-01-02T06:00:00Z', needsRenewal: true }, now),
    'The certificate for a.example.com, b.example.com is valid for 1 more day and is due for renewal.');
  assert.equal(certificateSummary({ ...info, notAfter: '2026-12-31T00:00:00Z' }, now), 'The certificate for a.example.com, b.example.com has expired.');
});
