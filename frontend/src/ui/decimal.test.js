import assert from 'node:assert/strict';
import { test } from 'node:test';

import { compareDecimal, formatDecimal, parseDecimal } from './decimal.js';

test('typed decimals become the server form without losing a digit', () => {
  const cases = [
    ['12.5', '12.5'],
    ['0.1', '0.1'],
    ['0.30000000000000000001', '0.30000000000000000001'],
    ['99999999999999999999.99', '99999999999999999999.99'],
    [' 1 234,50 ', '1234.50'],
    ['1,234.50', '1234.50'],
    ["1'000'000", '1000000'],
    ['-.5', '-0.5'],
    ['+3.', '3'],
    ['007', '7'],
    ['-0', '0'],
    ['-0.000', '0.000'],
  ];
  for (const [typed, want] of cases) assert.deepEqual(parseDecimal(typed), { value: want }, typed);
  for (const bad of ['', '  ', '.', '-', '1.2.3', '1e5', 'abc', '12a', '--1', '0x10', 'NaN', 'Infinity']) {
    assert.ok(parseDecimal(bad).error, `"${bad}" is refused`);
  }
  assert.deepEqual(parseDecimal('1.234', { scale: 2 }), { error: 'Enter at most 2 decimal places.' });
  assert.deepEqual(parseDecimal('1.5', { scale: 0 }), { error: 'Enter a whole number.' });
  assert.deepEqual(parseDecimal('1.23', { scale: 2 }), { value: '1.23' });
});

test('decimal order is exact where floating point is not', () => {
  const cases = [
    ['0.3', '0.30', 0], ['0.1', '0.10000000000000000001', -1], ['10', '9.999', 1], ['-10', '-9.999', -1],
    ['-0.0', '0', 0], ['-1', '0', -1], ['123456789012345678901', '123456789012345678900', 1], ['2.5', '2.45', 1],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(compareDecimal(a, b), want, `${a} vs ${b}`);
    assert.equal(compareDecimal(b, a), want === 0 ? 0 : -want, `${b} vs ${a}`);
  }
});

test('shown decimals keep every digit sent and group the whole part', () => {
  const cases = [
    ['1234567.891011', {}, '1\u202f234\u202f567.891011'],
    ['-1000', { group: ',' }, '-1,000'],
    ['999', {}, '999'],
    ['0.00000001', {}, '0.00000001'],
    ['1234.5', { group: '.', mark: ',' }, '1.234,5'],
    ['n/a', {}, 'n/a'],
    [null, {}, ''],
  ];
  for (const [value, opts, want] of cases) assert.equal(formatDecimal(value, opts), want, String(value));
});
