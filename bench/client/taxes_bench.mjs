// Figures of the taxes history over 100,000 records, printed and judged
// against 200 ms a page on loopback:
//
//   node bench/client/taxes_bench.mjs --terminal <terminal_testedition> --deps <deps/node-browser> [--out <dir>]
//
// The records go in the way a user's own files do: CSV text through two
// import profiles (95,000 trades, 5,000 transfers) and the import route, in
// files of 20,000 rows. Then, for the history:
// 1. the page route alone, asked from the signed-in page: the first page,
//    a deep page, the last page, a sort, filters (15 runs each);
// 2. the page in the browser: from the click on Next (or on Apply filters,
//    or on a column) to the new rows drawn.
// Exit 1 when a median is over the budget.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, Walk, heading, parseArgs, post, signUpAndIn } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps']);
args.out = args.out ? path.resolve(args.out) : fs.mkdtempSync(path.join(os.tmpdir(), 'taxes-bench-'));
const BUDGET = 200;
const TRADES = 95000;
const TRANSFERS = 5000;
const CHUNK = 20000;
const ASSETS = ['BTC', 'ETH', 'SOL', 'ADA', 'DOT', 'XRP', 'LTC', 'LINK'];
const ACCOUNTS = ['main', 'cold', 'broker', 'savings', 'margin'];
const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const over = [];
const line = (what, xs) => {
  const med = q(xs, 0.5);
  if (med > BUDGET) over.push(`${what}: median ${med.toFixed(1)} ms`);
  console.log(`${what.padEnd(46)} median ${med.toFixed(1).padStart(6)} ms  p95 ${q(xs, 0.95).toFixed(1).padStart(6)} ms  worst ${Math.max(...xs).toFixed(1).padStart(6)} ms`);
};

// A time a few minutes apart per row, from 2020 on, as the profile reads it.
const when = (i) => new Date(Date.UTC(2020, 0, 1) + i * 17 * 60000).toISOString().replace('T', ' ').slice(0, 19);
const tradeRow = (i) => [`b${i}`, when(i), ACCOUNTS[i % 5], ASSETS[i % 8], 'EUR', i % 3 ? 'buy' : 'sell', `${(i % 97) + 1}.${String(i % 1000).padStart(3, '0')}`,
  `${(i * 7919) % 60000}.${String(i % 100).padStart(2, '0')}`, `0.${String(i % 100).padStart(2, '0')}`, 'EUR', `batch ${i % 100}`].join(',');
const transferRow = (i) => [`w${i}`, when(i * 19), ACCOUNTS[i % 5], ASSETS[i % 8], i % 2 ? 'withdrawal' : 'deposit', `${(i % 13) + 1}`,
  ACCOUNTS[i % 5], ACCOUNTS[(i + 1) % 5], '0', ASSETS[i % 8]].join(',');

const w = await Walk.start(args);
const page = await w.page(DESKTOP, 'bench');

await w.step('100,000 records go in through the CSV import', async () => {
  await signUpAndIn(page, w.base, { email: 'taxes.bench@example.com', username: 'taxes.bench', password: 'B3nch-Taxes-Pass!' });
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_taxes' })).body.result, true);
  const map = (pairs) => pairs.map(([csvColumn, targetField]) => ({ csvColumn, targetField }));
  const trades = (await post(page, '/api/taxes/csv-import/profiles/create', {
    name: 'Bench trades', recordType: 'trade', delimiter: ',', hasHeader: true,
    mappings: map([['Tx ID', 'txId'], ['Date', 'ts'], ['Account', 'account'], ['Asset', 'asset'], ['Quote', 'quote'], ['Side', 'action'],
      ['Amount', 'amount'], ['Price', 'price'], ['Fee', 'feeAmount'], ['Fee Currency', 'feeCurrency'], ['Comment', 'comment']]),
  })).body.data;
  const transfers = (await post(page, '/api/taxes/csv-import/profiles/create', {
    name: 'Bench transfers', recordType: 'transfer', delimiter: ',', hasHeader: true,
    mappings: map([['Tx ID', 'txId'], ['Date', 'ts'], ['Account', 'account'], ['Asset', 'asset'], ['Type', 'action'], ['Amount', 'amount'],
      ['From', 'source'], ['To', 'destination'], ['Fee', 'fee'], ['Fee Currency', 'feeCurrency']]),
  })).body.data;
  const t0 = Date.now();
  let imported = 0;
  const send = async (profile, header, rows) => {
    const r = await post(page, '/api/taxes/csv-import/execute', { profileId: profile.id, csvData: `${header}\n${rows.join('\n')}\n`, duplicateHandling: 'skip' });
    assert.equal(r.body && r.body.result, true, JSON.stringify(r.body).slice(0, 300));
    imported += r.body.data.imported;
  };
  for (let from = 0; from < TRADES; from += CHUNK) {
    const rows = [];
    for (let i = from; i < Math.min(TRADES, from + CHUNK); i += 1) rows.push(tradeRow(i));
    await send(trades, 'Tx ID,Date,Account,Asset,Quote,Side,Amount,Price,Fee,Fee Currency,Comment', rows);
  }
  const rows = [];
  for (let i = 0; i < TRANSFERS; i += 1) rows.push(transferRow(i));
  await send(transfers, 'Tx ID,Date,Account,Asset,Type,Amount,From,To,Fee,Fee Currency', rows);
  assert.equal(imported, TRADES + TRANSFERS);
  console.log(`\n## seeding: ${imported} records through the CSV import route in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
});

const ETH = Math.floor((TRADES - 2) / 8) + 1 + Math.floor((TRANSFERS - 2) / 8) + 1; // i % 8 === 1 in both tables

await w.step('the page route answers each page', async () => {
  const all = { filters: [], logic: 'AND' };
  const cases = [
    ['first page (newest first)', { filterGroup: all, page: 1, pageSize: 50 }, TRADES + TRANSFERS],
    ['page 1,000 of 2,000', { filterGroup: all, page: 1000, pageSize: 50 }, TRADES + TRANSFERS],
    ['last page', { filterGroup: all, page: 2000, pageSize: 50 }, TRADES + TRANSFERS],
    ['sorted by asset, page 500', { filterGroup: all, page: 500, pageSize: 50, orderBy: 'asset', orderDir: 'ASC' }, TRADES + TRANSFERS],
    ['asset is ETH', { filterGroup: { filters: [{ field: 'asset', operator: '=', value: 'ETH' }], logic: 'AND' }, page: 1, pageSize: 50 }, ETH],
    ['comment contains "batch 42"', { filterGroup: { filters: [{ field: 'comment', operator: 'LIKE', value: '*batch 42*' }], logic: 'AND' }, page: 1, pageSize: 50 }, TRADES / 100],
    ['transfers of 2021, by amount', {
      filterGroup: { filters: [{ field: 'recordType', operator: '=', value: 'transfer' }, { field: 'ts', operator: '>=', value: '2021-01-01T00:00:00.000000000Z' },
        { field: 'ts', operator: '<', value: '2022-01-01T00:00:00.000000000Z' }], logic: 'AND' }, page: 1, pageSize: 50, orderBy: 'price', orderDir: 'DESC',
    }, null],
  ];
  console.log('\n## POST /api/taxes/history/page, 50 rows a page (15 runs each)');
  for (const [what, body, count] of cases) {
    const got = await page.evaluate(async ([b, runs]) => {
      const crumb = (await (await fetch('/crumb', { cache: 'no-store' })).json()).data.crumb;
      const times = [];
      let last = null;
      for (let i = 0; i < runs; i += 1) {
        const t0 = performance.now();
        const res = await fetch('/api/taxes/history/page', { method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: JSON.stringify(b) });
        last = await res.json();
        times.push(performance.now() - t0);
      }
      return { times, total: last.data.totalCount, rows: last.data.data.length };
    }, [body, 15]);
    if (count !== null) assert.equal(got.total, count, what);
    assert.ok(got.rows > 0, `${what}: rows`);
    line(what, got.times);
  }
});

/** Clicks `press` in the page and times until the first row differs and `done()` holds, checked each frame. */
async function timed(press, done) {
  return page.evaluate(async ([pressJs, doneJs]) => {
    const first = () => { const r = document.querySelector('.data-table .table-scroll tbody tr:not(.spacer)'); return r ? r.textContent : ''; };
    const before = first();
    // eslint-disable-next-line no-new-func
    const click = new Function(pressJs);
    // eslint-disable-next-line no-new-func
    const ready = new Function(doneJs);
    const t0 = performance.now();
    click();
    await new Promise((resolve) => {
      const check = () => { if (first() !== before && ready()) resolve(); else requestAnimationFrame(check); };
      requestAnimationFrame(check);
    });
    return performance.now() - t0;
  }, [press, done]);
}

await w.step('the history page pages, sorts and filters in the browser', async () => {
  const t0 = Date.now();
  await page.goto(`${w.base}/views/taxes/history`);
  await heading(page, 'Tax history');
  await page.locator('.data-table .table-scroll tbody tr:not(.spacer)').first().waitFor();
  await page.locator('.data-table .table-tools [role="status"]', { hasText: `${TRADES + TRANSFERS} in all` }).waitFor();
  console.log(`\n## the history page in Chromium, 50 rows a page\nopened with its first rows drawn: ${Date.now() - t0} ms (navigation, bundle, first page)`);
  const nextPages = [];
  for (let n = 2; n <= 16; n += 1) {
    nextPages.push(await timed(
      "[...document.querySelectorAll('nav.pager button')].find((b) => b.textContent === 'Next').click()",
      `return /^Page ${n} of /.test(document.querySelector('nav.pager span').textContent)`,
    ));
  }
  line('Next page (pages 2 to 16)', nextPages);
  const sorts = [];
  for (let i = 0; i < 6; i += 1) {
    sorts.push(await timed("[...document.querySelectorAll('.data-table thead button')].find((b) => b.textContent.trim().startsWith('Asset')).click()", 'return true'));
  }
  line('a column sorted (Asset, either way)', sorts);
  const filters = [];
  const panel = page.locator('details.filters');
  await panel.locator('summary').click();
  for (let i = 0; i < 6; i += 1) {
    const clear = panel.getByRole('button', { name: 'Clear filters' });
    if (await clear.isEnabled()) {
      await clear.click();
      await page.locator('.data-table .table-tools [role="status"]', { hasText: `${TRADES + TRANSFERS} in all` }).waitFor();
    }
    await panel.getByRole('button', { name: 'Add condition', exact: true }).click();
    await panel.getByLabel('Field of condition 1', { exact: true }).selectOption({ label: 'Asset' });
    await panel.getByLabel('Comparison of condition 1', { exact: true }).selectOption({ label: 'is' });
    await panel.getByLabel('Value of condition 1', { exact: true }).fill('ETH');
    filters.push(await timed(
      "[...document.querySelectorAll('details.filters button')].find((b) => b.textContent === 'Apply filters').click()",
      `return document.querySelector('.data-table .table-tools [role="status"]').textContent === '${ETH} in all'`,
    ));
  }
  line('filters applied (asset is ETH)', filters);
});

// The figures are CPU-bound sorts of the whole history: a busy machine shows in them.
console.log(`\nload average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(', ')} on ${os.cpus().length} cores`);
if (over.length) await w.fail(new Error(`over ${BUDGET} ms a page: ${over.join('; ')}`));
await w.finish();
