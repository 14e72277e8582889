import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { test } from 'node:test';

import { curlExample, datasetConfig, exportCandles, exportTime, importable, ownDatasets, previewCsv, scopeCovers, unixSeconds } from './client.js';

test('the preview reads the header and the first rows of candle CSV', () => {
  const cases = [
    {
      name: 'plain rows with CRLF, only the first two kept',
      text: 'openTime,open,high,low,close,volume\r\n2024-01-01T00:00:00Z,1.5,2,1,1.75,10\r\n2024-01-01T00:01:00Z,1.75,2.5,1.5,2,11\r\n2024-01-01T00:02:00Z,2,3,2,3,12\r\n',
      max: 2,
      want: { header: ['openTime', 'open', 'high', 'low', 'close', 'volume'], rows: [['2024-01-01T00:00:00Z', '1.5', '2', '1', '1.75', '10'], ['2024-01-01T00:01:00Z', '1.75', '2.5', '1.5', '2', '11']], missing: [] },
    },
    {
      name: 'quoted fields keep commas, quotes and line breaks; blank lines are skipped',
      text: '\uFEFFopenTime,open,note\n\n"2024-01-01 00:00:00","0.000001","a ""b"", c\nd"\n',
      max: 5,
      want: { header: ['openTime', 'open', 'note'], rows: [['2024-01-01 00:00:00', '0.000001', 'a "b", c\nd']], missing: ['high', 'low', 'close', 'volume'] },
    },
    {
      name: 'a last line without its line break is a row of a whole file',
      text: 'time,o\n1,2',
      max: 5,
      want: { header: ['time', 'o'], rows: [['1', '2']], missing: ['openTime', 'open', 'high', 'low', 'close', 'volume'] },
    },
    { name: 'an empty file has no header', text: '', max: 5, want: { header: [], rows: [], missing: ['openTime', 'open', 'high', 'low', 'close', 'volume'] } },
  ];
  for (const c of cases) assert.deepEqual(previewCsv(c.text, c.max), c.want, c.name);
});

test('a preview of the start of a larger file drops its cut-off last line', () => {
  const cut = 'openTime,open,high,low,close,volume\n2024-01-01T00:00:00Z,1,2,1,2,5\n2024-01-01T00:01:00Z,1,2';
  assert.deepEqual(previewCsv(cut, 5, false).rows, [['2024-01-01T00:00:00Z', '1', '2', '1', '2', '5']]);
  assert.equal(previewCsv(cut, 5, true).rows.length, 2);
});

test('only .csv and .parquet files are offered to the import', () => {
  const cases = [['DATA.CSV', true], ['candles.parquet', true], ['data.txt', false], ['data.v2/file', false], ['archive.csv.gz', false], ['', false]];
  for (const [name, want] of cases) assert.equal(importable(name), want, name);
});

test('a new dataset form becomes the saved configuration or names what to correct', () => {
  const ok = datasetConfig({ symbol: ' BTC_REC ', startDate: '2024-02-29', connectionId: '7', market: { id: 3, symbol: 'BTC-USD' }, retentionEnabled: true, maxAgeDays: '30', enabled: true });
  assert.deepEqual(ok, { config: { symbol: 'BTC_REC', connectionId: 7, startDate: '2024-02-29T00:00:00Z', retentionEnabled: true, maxAgeDays: 30, enabled: true, market: { id: 3, symbol: 'BTC-USD' } } });
  const imported = datasetConfig({ symbol: 'X', startDate: '2024-01-01', connectionId: '', retentionEnabled: false, maxAgeDays: '', enabled: false });
  assert.deepEqual(imported.config, { symbol: 'X', connectionId: 0, startDate: '2024-01-01T00:00:00Z', retentionEnabled: false, maxAgeDays: 0, enabled: false });
  const refused = [
    [{ symbol: '', startDate: '2024-01-01' }, ['symbol']],
    [{ symbol: 'A', startDate: '2023-02-29' }, ['startDate']],
    [{ symbol: 'A', startDate: '01/02/2024' }, ['startDate']],
    [{ symbol: 'A', startDate: '2024-01-01', retentionEnabled: true, maxAgeDays: '' }, ['maxAgeDays']],
    [{ symbol: 'A', startDate: '2024-01-01', retentionEnabled: true, maxAgeDays: '1.5' }, ['maxAgeDays']],
    [{ symbol: 'x'.repeat(101), startDate: '' }, ['symbol', 'startDate']],
  ];
  for (const [values, fields] of refused) assert.deepEqual(Object.keys(datasetConfig(values).errors || {}), fields, JSON.stringify(values));
});

test('a page shows only the datasets of its user', () => {
  const list = [{ id: 1, userId: 1 }, { id: 2, userId: 2 }, { id: 3, userId: 1 }];
  assert.deepEqual(ownDatasets(list, 1).map((d) => d.id), [1, 3]);
  assert.deepEqual(ownDatasets(list, 9), []);
  assert.deepEqual(ownDatasets(null, 1), []);
});

test('a key serves the history request when a scope covers it', () => {
  const cases = [
    [['market_proxy.ohlcv.history'], true],
    [['market_proxy.*'], true],
    [['market_proxy.ohlcv.*'], true],
    [['market_proxy.ohlcv.stream'], false],
    [['market.*'], false],
    [['market_proxy'], false],
    [['*'], false],
    [[], false],
  ];
  for (const [scopes, want] of cases) assert.equal(scopeCovers(scopes), want, JSON.stringify(scopes));
});

test('times read as Unix seconds; the zero time is none', () => {
  assert.equal(unixSeconds('2024-01-01T00:01:00Z'), 1704067260);
  assert.equal(unixSeconds('0001-01-01T00:00:00Z'), 0);
  assert.equal(unixSeconds(''), 0);
});

/**
 * Runs the example in bash with a `curl` of our own first on the PATH that
 * prints what it was given, so the signature can be checked against the
 * server's rule: HMAC-SHA256 over timestamp, method, path and body.
 */
function runExample(text, env) {
  const fakeCurl = 'curl() { for a in "$@"; do printf "%s\\n" "$a"; done; }';
  return execFileSync('bash', ['--norc', '--noprofile', '-c', `${fakeCurl}\n${text}`], { env: { PATH: process.env.PATH, ...env }, encoding: 'utf8' });
}

test('the curl example signs the history request as the server checks it, and names the key only', () => {
  const text = curlExample({ base: 'https://trade.example:8443/', keyName: "Bob's \"research\" key", symbol: "BTC'REC", timeframe: '1h', from: 1704067200, to: 1704153600, limit: 100 });
  assert.match(text, /API key "Bob's "research" key"/);
  const args = runExample(text, { API_KEY: 'pk_test', API_SECRET: 's3cr3t-value' }).split('\n');
  const header = (name) => args.find((a) => a.startsWith(`${name}: `)).slice(name.length + 2);
  const body = args[args.indexOf('--data') + 1];
  assert.deepEqual(JSON.parse(body), { market: "BTC'REC", timeframe: '1h', from: 1704067200, to: 1704153600, limit: 100, sort: 'asc' });
  assert.ok(args.includes('https://trade.example:8443/extapi/market_proxy/v1/ohlcv/history'), args.join(' '));
  assert.equal(header('X-API-Key'), 'pk_test');
  const ts = header('X-Timestamp');
  assert.match(ts, /^\d{10}$/);
  const want = createHmac('sha256', 's3cr3t-value').update(`${ts}POST/extapi/market_proxy/v1/ohlcv/history${body}`).digest('hex');
  assert.equal(header('X-Signature'), want);
  // No key value, no secret: only the environment's names.
  assert.ok(!text.includes('pk_test') && !text.includes('s3cr3t'));
});

test('the example leaves the limit out when there is none and keeps the key name on one line', () => {
  const text = curlExample({ base: 'http://127.0.0.1:8080', keyName: 'two\nlines', symbol: 'ETH', from: 1, to: 2 });
  assert.match(text, /^# Signed with the API key "two lines"/);
  const args = runExample(text, { API_KEY: 'k', API_SECRET: 's' }).split('\n');
  assert.deepEqual(JSON.parse(args[args.indexOf('--data') + 1]), { market: 'ETH', timeframe: '1m', from: 1, to: 2, sort: 'asc' });
});

test('export open times read as Unix seconds in UTC', () => {
  const cases = [
    ['2024-01-01 00:01:00+00', 1704067260],
    ['2024-01-01 02:01:00+02', 1704067260],
    ['2024-01-01 00:01:00+0000', 1704067260],
    ['2024-01-01 00:01:00', 1704067260],
    ['2024-01-01T00:01:00Z', 1704067260],
    ['2024-01-01 00:01:00.5+00:00', 1704067260],
  ];
  for (const [text, want] of cases) assert.equal(exportTime(text), want, text);
  assert.ok(Number.isNaN(exportTime('yesterday')));
});

test('an export becomes chart candles: oldest first, newest kept, bad rows skipped, prices as text', () => {
  const text = [
    'openTime,open,high,low,close,volume',
    '2024-01-01 00:02:00+00,3.0,3.5,2.5,3.25,0.001',
    '2024-01-01 00:00:00+00,1,1.5,0.5,1.25,10',
    'not a time,1,1,1,1,1',
    '2024-01-01 00:01:00+00,2,2.5,1.5,2.25,20',
    '',
  ].join('\r\n');
  const all = exportCandles(text);
  assert.deepEqual(all.candles.map((c) => c.time), [1704067200, 1704067260, 1704067320]);
  assert.deepEqual(all.candles[2], { time: 1704067320, open: '3.0', high: '3.5', low: '2.5', close: '3.25', volume: '0.001' });
  assert.equal(all.skipped, 1);
  const newest = exportCandles(text, 2);
  assert.deepEqual([newest.candles.map((c) => c.time), newest.cut], [[1704067260, 1704067320], 1]);
  assert.deepEqual(exportCandles('date,price\n2024-01-01,1\n'), { candles: [], skipped: 1, cut: 0 });
});
