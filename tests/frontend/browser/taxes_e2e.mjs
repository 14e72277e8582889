// The taxes workspace against a real server:
//
//   node taxes_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser>
//        --plugins <built test plugins> --out <screenshot dir>
//
// a trader turns the taxes app on (the FIFO report plugin installed from
// the file picker) and finds an empty history that says what to do; builds
// an import profile for a CSV of 20 trades (the columns named alike are
// mapped by themselves), sees a file with a bad date refused line by line,
// previews and imports the trades, and a profile for 3 transfers; a second
// import of the same file skips every row as a duplicate; the history
// pages and filters on the server; one sale's fee, mistyped in the file,
// is fixed by hand (a bad number refused beside the field first); a record
// entered by hand is refused without its asset, then saved, and deleted
// with everything the filters match after the count is shown; the records
// are converted; the FIFO report for 2024 runs, and the gain of each
// disposal on the page equals the ledger worked out here from the same
// trades, to the cent, as do the monthly total and the summary; the XLSX
// export downloads and openpyxl reads the same gains from it; the run's
// document shows the year's total and pdftotext finds it in the PDF; a batch edit
// changes every filtered row and a batch-edit script the trades it picks
// (a failing script says why); a snapshot taken then brings back a record
// deleted from the selection, with its fixed fee; a note is refused
// without its title beside the field, then kept, changed and deleted;
// records are marked in the user's colours, recoloured, found by their
// mark and cleared; the conversion of a selected trade is cleared and made
// again while the transfer of the same id keeps its own; price routes
// close the missing prices, keep their order and resolve a chain, and the
// search over the connections' markets says what is still missing; the
// account map counts each account's trades and transfers and keeps a node
// where it was dragged or moved by keys; an import plugin's account is
// refused without its key, then run now (its run's outcome shown), renamed
// in its records too and set to run weekly with its key kept, and a run
// the venue refuses says why; at phone size the pages fit; a second user
// is refused the app until it is granted to the user's role, then sees
// none of it and is refused the first user's records and run. Axe-core on
// each page, screenshots kept.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'plugins', 'out']);
// While this file exists the fake venues' market lists do not answer, so a
// route search stays running until the walk lets it go.
const HOLD_MARKETS = path.join(path.resolve(args.out), 'hold-markets');
fs.rmSync(HOLD_MARKETS, { force: true });
process.env.TERMINAL_TEST_HOLD_MARKETS = HOLD_MARKETS;
const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'taxes.trader@example.com', username: 'taxes.trader', password: 'T4xes-Secret-Pass!' };
const second = { email: 'taxes.second@example.com', username: 'taxes.second', password: 'S3cond-Taxes-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

// ---- the trades and the ledger worked out by hand ----

// [txId, time, asset, side, amount, price, fee]; prices and fees in EUR.
// t07's fee is mistyped in the file (100.00) and fixed by hand to 10.00.
const TRADES = [
  ['t01', '2024-01-05 10:00:00', 'BTC', 'buy', '0.5', '40000.00', '5.00'],
  ['t11', '2024-01-10 10:00:00', 'ETH', 'buy', '10', '2200.00', '4.40'],
  ['t02', '2024-01-20 10:00:00', 'BTC', 'buy', '0.25', '42000.50', '2.50'],
  ['t12', '2024-02-01 10:00:00', 'ETH', 'buy', '5.5', '2300.00', '2.53'],
  ['t03', '2024-02-10 10:00:00', 'BTC', 'sell', '0.6', '45000.00', '6.00'],
  ['t04', '2024-02-25 10:00:00', 'BTC', 'buy', '1.2', '50000.00', '12.00'],
  ['t13', '2024-03-03 10:00:00', 'ETH', 'sell', '8', '3400.00', '5.44'],
  ['t05', '2024-03-15 10:00:00', 'BTC', 'sell', '0.4', '60000.25', '4.00'],
  ['t06', '2024-04-01 10:00:00', 'BTC', 'buy', '0.3', '65000.00', '3.00'],
  ['t14', '2024-04-04 10:00:00', 'ETH', 'sell', '4', '3100.50', '2.48'],
  ['t07', '2024-05-05 10:00:00', 'BTC', 'sell', '1.0', '58000.00', '10.00'],
  ['t15', '2024-05-20 10:00:00', 'ETH', 'buy', '3', '2900.00', '1.74'],
  ['t08', '2024-06-10 10:00:00', 'BTC', 'sell', '0.1', '61000.10', '1.00'],
  ['t16', '2024-06-30 10:00:00', 'ETH', 'sell', '2', '3350.75', '1.34'],
  ['t09', '2024-07-01 10:00:00', 'BTC', 'buy', '0.05', '57000.00', '0.50'],
  ['t17', '2024-08-08 10:00:00', 'ETH', 'sell', '3', '2600.00', '1.56'],
  ['t10', '2024-09-09 10:00:00', 'BTC', 'sell', '0.2', '54000.00', '2.00'],
  ['t18', '2024-10-10 10:00:00', 'ETH', 'buy', '1.25', '2450.00', '0.61'],
  ['t19', '2024-11-11 10:00:00', 'ETH', 'sell', '2.5', '3050.00', '1.53'],
  ['t20', '2024-12-12 10:00:00', 'ETH', 'sell', '0.25', '3700.00', '0.23'],
];
const MISTYPED = { t07: '100.00' };
const TRANSFERS = [
  ['w1', '2024-02-02 08:00:00', 'BTC', 'deposit', '0.01', 'Ledger', 'main', '0'],
  ['w2', '2024-06-02 08:00:00', 'ETH', 'withdrawal', '1', 'main', 'Ledger', '0.002'],
  ['w3', '2024-09-02 08:00:00', 'BTC', 'withdrawal', '0.005', 'main', 'Ledger', '0.0001'],
];

// Decimals as BigInt of 10 fractional digits, apart from the page's code.
const SCALE = 10n ** 10n;
const dec = (s) => {
  const [i, f = ''] = String(s).replace(/^-/, '').split('.');
  const v = BigInt(i || '0') * SCALE + BigInt((f + '0000000000').slice(0, 10));
  return String(s).startsWith('-') ? -v : v;
};
const mul = (a, b) => (a * b) / SCALE;
/** Rounded half away from zero to cents, as text ("-12.30"). */
const cents = (v) => {
  const neg = v < 0n;
  const abs = neg ? -v : v;
  const unit = SCALE / 100n;
  let c = abs / unit;
  if ((abs % unit) * 2n >= unit) c += 1n;
  const s = c.toString().padStart(3, '0');
  const text = `${s.slice(0, -2)}.${s.slice(-2)}`;
  return neg && c !== 0n ? `-${text}` : text;
};
/** The exact decimal text of a sum ("29255.405"). */
const sumText = (v) => {
  const neg = v < 0n;
  const abs = neg ? -v : v;
  const frac = (abs % SCALE).toString().padStart(10, '0').replace(/0+$/, '');
  return `${neg ? '-' : ''}${abs / SCALE}${frac ? `.${frac}` : ''}`;
};
/** A decimal text the page or the workbook shows, in cents. */
const shownCents = (text) => cents(dec(String(text).replace(/[\u202f\s,]/g, '')));

// First in, first out per asset: each sale takes the oldest lots; its gain
// is the proceeds less the lots' cost and the sale's own fee.
function ledger() {
  const lots = {};
  const sales = {};
  for (const [tx, , asset, side, amount, price, fee] of TRADES) {
    const q = lots[asset] || (lots[asset] = []);
    if (side === 'buy') { q.push({ left: dec(amount), unit: dec(price) }); continue; }
    let rest = dec(amount);
    let cost = 0n;
    while (rest > 0n) {
      const lot = q[0];
      const take = lot.left < rest ? lot.left : rest;
      cost += mul(take, lot.unit);
      lot.left -= take;
      rest -= take;
      if (lot.left === 0n) q.shift();
    }
    sales[tx] = { cost, gain: mul(dec(amount), dec(price)) - cost - dec(fee) };
  }
  return sales;
}
const SALES = ledger();
const TOTAL = Object.values(SALES).reduce((s, x) => s + x.gain, 0n);

const tradesCsv = (rows) => ['Tx ID,Date,Account,Asset,Quote,Side,Amount,Price,Fee,Fee Currency',
  ...rows.map(([tx, ts, asset, side, amount, price, fee]) => [tx, ts, 'main', asset, 'EUR', side, amount, price, MISTYPED[tx] || fee, 'EUR'].join(','))].join('\n') + '\n';
const transfersCsv = ['Tx ID,Date,Account,Asset,Type,Amount,From,To,Fee,Fee Currency',
  ...TRANSFERS.map(([tx, ts, asset, type, amount, from, to, fee]) => [tx, ts, 'main', asset, type, amount, from, to, fee, asset].join(','))].join('\n') + '\n';
const csvFile = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });
/** Chooses a CSV file on the import page; the page reads it before its columns and its preview are offered. */
async function chooseCsv(p, name, text) {
  await p.getByLabel('CSV file').setInputFiles(csvFile(name, text));
  await p.getByText(`${name}: ${text.length} characters`, { exact: true }).waitFor();
}

// ---- helpers ----

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function fitsPhone(p, what) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `${what} is ${width} px wide at phone size`);
}

const listStatus = (p, n = 0) => p.locator('.data-table .table-tools [role="status"]').nth(n);
const inAll = (p, count, n = 0) => listStatus(p, n).filter({ hasText: new RegExp(`^${count} in all$`) }).waitFor();

const taxesLink = (p, name) => p.getByRole('navigation', { name: 'Taxes' }).getByRole('link', { name, exact: true });

async function openTaxes(p) {
  await p.goto(`${base}/views/taxes`);
  await heading(p, 'Tax history');
}

/** Sets the history's filters to `conds` ([field label, comparison, value]) and applies them. */
async function filterBy(p, conds) {
  const panel = p.locator('details.filters');
  if (!(await panel.evaluate((el) => el.open))) await panel.locator('summary').click();
  const clear = panel.getByRole('button', { name: 'Clear filters' });
  if (await clear.isEnabled()) await clear.click();
  for (const [i, [field, op, value]] of conds.entries()) {
    await panel.getByRole('button', { name: 'Add condition', exact: true }).click();
    await panel.getByLabel(`Field of condition ${i + 1}`, { exact: true }).selectOption({ label: field });
    await panel.getByLabel(`Comparison of condition ${i + 1}`, { exact: true }).selectOption({ label: op });
    const v = panel.getByLabel(`Value of condition ${i + 1}`, { exact: true });
    if ((await v.evaluate((el) => el.tagName)) === 'SELECT') await v.selectOption({ label: value }); else await v.fill(value);
  }
  await panel.getByRole('button', { name: 'Apply filters' }).click();
}

async function saveProfile(p, name, type, columns) {
  const form = p.getByRole('form', { name: 'New import profile' });
  await form.getByLabel('Profile name').fill(name);
  await form.getByLabel('Records', { exact: true }).selectOption({ label: type });
  for (const [target, column] of Object.entries(columns)) await form.getByLabel(`Column for ${target}`, { exact: true }).fill(column);
  await form.getByRole('button', { name: 'Save profile' }).click();
  await p.getByText(`Profile ${name} saved.`).waitFor();
}

let runId = 0;
let t07Id = 0;

await w.step('the trader turns the taxes app on and finds an empty history that says what to do', async () => {
  await signUpAndIn(page, base, trader);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_taxes' })).body.result, true);
  // The FIFO report plugin, picked from the file picker's root as a user would.
  const picker = path.join(w.server.dir, 'appdata', 'filepicker');
  fs.mkdirSync(picker, { recursive: true, mode: 0o700 });
  fs.copyFileSync(path.join(args.plugins, 'taxes_report_m6.wasm'), path.join(picker, 'taxes_report_m6.wasm'));
  const prepared = await post(page, '/api/taxes/plugins/install', { path: '/taxes_report_m6.wasm' });
  assert.equal(prepared.body && prepared.body.result, true, JSON.stringify(prepared.body));
  assert.equal((await post(page, '/api/taxes/plugins/install/confirm', prepared.body.data.newPlugin)).body.result, true);
  await openTaxes(page);
  await page.getByText('No records yet').waitFor();
  await inAll(page, 0);
  await noSeriousViolations(page, 'the empty history');
  await w.screenshot(page, 'taxes-empty');
});

await w.step('a CSV of trades goes in through a profile: a bad date is refused by line, then 20 trades are previewed and imported', async () => {
  await page.getByRole('link', { name: 'Import a CSV file' }).click();
  await heading(page, 'CSV import');
  await chooseCsv(page, 'trades.csv', tradesCsv(TRADES));
  await page.getByRole('button', { name: 'New profile' }).click();
  const form = page.getByRole('form', { name: 'New import profile' });
  // The columns named like their fields are mapped already.
  for (const [target, column] of [['txId', 'Tx ID'], ['asset', 'Asset'], ['amount', 'Amount'], ['price', 'Price'], ['feeCurrency', 'Fee Currency']]) {
    assert.equal(await form.getByLabel(`Column for ${target}`, { exact: true }).inputValue(), column, target);
  }
  await noSeriousViolations(page, 'the profile form');
  await form.getByRole('button', { name: 'Save profile' }).click();
  await form.getByText('Name the profile.').waitFor();
  await saveProfile(page, 'Exchange trades', 'Trades', { ts: 'Date', action: 'Side', feeAmount: 'Fee' });

  const broken = tradesCsv(TRADES.slice(0, 2)).replace('2024-01-10 10:00:00', 'tenth of January');
  await chooseCsv(page, 'broken.csv', broken);
  await page.getByRole('button', { name: 'Preview' }).click();
  await page.getByText(/^Line 3: invalid timestamp "tenth of January"/).waitFor();
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: /line 3/i }).waitFor();
  assert.equal(((await apiGet(page, '/api/taxes/history/accounts')).body.data || []).length, 0, 'the refused file left nothing');

  await chooseCsv(page, 'trades.csv', tradesCsv(TRADES));
  await page.getByRole('button', { name: 'Preview' }).click();
  await page.getByRole('heading', { name: 'Preview: 20 rows' }).waitFor();
  assert.equal(await page.getByRole('region', { name: 'Preview rows' }).locator('tbody tr').count(), 20);
  await noSeriousViolations(page, 'the preview');
  await w.screenshot(page, 'taxes-preview');
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByText('Imported 20 records, 0 skipped as duplicates.').waitFor();
});

await w.step('3 transfers come in through a profile of their own, and the trades again are all duplicates', async () => {
  await page.getByRole('button', { name: 'New profile' }).click();
  await chooseCsv(page, 'transfers.csv', transfersCsv);
  await saveProfile(page, 'Wallet transfers', 'Transfers', { txId: 'Tx ID', ts: 'Date', account: 'Account', asset: 'Asset', action: 'Type', amount: 'Amount', source: 'From', destination: 'To', fee: 'Fee', feeCurrency: 'Fee Currency' });
  await page.getByRole('button', { name: 'Preview' }).click();
  await page.getByRole('heading', { name: 'Preview: 3 rows' }).waitFor();
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByText('Imported 3 records, 0 skipped as duplicates.').waitFor();

  await page.getByLabel('Profile', { exact: true }).selectOption({ label: 'Exchange trades (trades)' });
  await chooseCsv(page, 'trades.csv', tradesCsv(TRADES));
  await page.getByRole('button', { name: 'Preview' }).click();
  await page.getByRole('heading', { name: 'Preview: 20 rows' }).waitFor();
  await page.getByRole('button', { name: 'Import', exact: true }).click();
  await page.getByText('Imported 0 records, 20 skipped as duplicates.').waitFor();
});

await w.step('the history pages, sorts and filters on the server', async () => {
  await page.getByRole('link', { name: 'Open the history' }).click();
  await heading(page, 'Tax history');
  await inAll(page, 23);
  await filterBy(page, [['Type', 'is', 'Trade'], ['Asset', 'is', 'BTC']]);
  await inAll(page, 10);
  const table = page.getByRole('region', { name: 'Records' });
  await table.getByRole('button', { name: 'Date' }).click(); // oldest first
  await table.locator('tbody tr').first().filter({ hasText: 't01' }).waitFor();
  await filterBy(page, [['Type', 'is', 'Transfer']]);
  await inAll(page, 3);
  await noSeriousViolations(page, 'the filtered history');
  await w.screenshot(page, 'taxes-history');
});

await w.step('a mistyped fee is fixed by hand, a bad number refused beside the field first', async () => {
  await filterBy(page, [['Transaction ID', 'is', 't07']]);
  await inAll(page, 1);
  await page.getByRole('link', { name: 'Edit trade t07' }).click();
  await heading(page, 'Trade t07');
  const form = page.getByRole('form', { name: 'Edit trade' });
  const fee = form.getByLabel('Fee', { exact: true });
  assert.equal(dec(await fee.inputValue()), dec('100'), 'the fee as imported');
  let sent = 0;
  const count = (r) => { if (r.url().endsWith('/api/taxes/trades/update')) sent += 1; };
  page.on('request', count);
  await fee.fill('ten');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByText('Enter a number such as 12.5.').waitFor();
  assert.equal(await fee.getAttribute('aria-invalid'), 'true');
  assert.equal(sent, 0, 'nothing is sent while a field is wrong');
  await noSeriousViolations(page, 'the refused record form');
  await fee.fill('10.00');
  await form.getByRole('button', { name: 'Try again' }).click();
  await page.getByText('Trade saved.').waitFor();
  page.off('request', count);
  await heading(page, 'Tax history');
  const rows = (await post(page, '/api/taxes/trades/page', { filterGroup: { filters: [{ field: 'tx_id', operator: '=', value: 't07' }], logic: 'AND' }, page: 1, pageSize: 5 })).body.data.data;
  assert.equal(rows.length, 1);
  t07Id = rows[0].id;
  assert.equal(dec(rows[0].fee.amount), dec('10'), 'the stored fee');
  assert.equal(rows[0].amount, '1', 'the rest of the record stayed');
});

await w.step('a record entered by hand is refused without its asset, saved, then deleted with all the filters match after the count', async () => {
  await page.getByRole('link', { name: 'New record' }).first().click();
  await heading(page, 'New record');
  const form = page.getByRole('form', { name: 'New trade' });
  await form.getByLabel('Date and time (UTC)').fill('2023-06-01 12:00');
  await form.getByLabel('Amount').fill('1000');
  await form.getByLabel('Price').fill('0.07');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByText('Asset is required.').waitFor();
  assert.equal(await form.getByLabel('Amount').inputValue(), '1000', 'what was typed stays');
  await form.getByLabel('Asset').fill('DOGE');
  await form.getByRole('button', { name: 'Try again' }).click();
  // The new trade is in the list the save goes back to.
  await heading(page, 'Tax history');
  await inAll(page, 24);
  await filterBy(page, [['Asset', 'is', 'DOGE']]);
  await inAll(page, 1);
  await page.getByRole('button', { name: 'Delete all that match…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete the matching records' });
  await dialog.getByText('1 records match the filters and search.').waitFor();
  await noSeriousViolations(page, 'the delete question');
  await dialog.getByRole('button', { name: 'Delete 1 records' }).click();
  await dialog.getByRole('button', { name: 'Delete 1 records? Press again' }).click();
  await page.getByText('1 records deleted.').waitFor();
  await inAll(page, 0);
  await filterBy(page, []);
  await inAll(page, 23);
});

await w.step('the records are converted into the cost-basis currency', async () => {
  await page.getByRole('button', { name: 'Convert to cost-basis currency' }).click();
  await page.getByText('Conversion started').first().waitFor();
  // The trades are priced in EUR, so each converts directly; the list
  // asks the server again on each push of the job.
  await filterBy(page, [['Type', 'is', 'Trade'], ['Status', 'is', 'converted']]);
  await inAll(page, 20);
  await filterBy(page, [['Type', 'is', 'Trade'], ['Status', 'is', 'imported']]);
  await inAll(page, 0);
  // A record's page shows what the conversion gave it.
  await filterBy(page, [['Transaction ID', 'is', 't03']]);
  await page.getByRole('link', { name: 'Edit trade t03' }).click();
  await heading(page, 'Trade t03');
  const facts = page.getByRole('region', { name: 'Converted figures' });
  const fact = (name) => facts.locator('dt', { hasText: name }).locator('xpath=following-sibling::dd[1]').textContent();
  assert.match(await fact('Price (converted)'), /^45\u202f000 · direct$/);
  assert.match(await fact('Fee (converted)'), /^6 · direct$/);
  await taxesLink(page, 'History').click();
  await heading(page, 'Tax history');
});

/** The user's history rows whose field `field` is `value`, read from the server. */
async function historyRows(p, field, value) {
  const r = await post(p, '/api/taxes/history/page', { filterGroup: { filters: [{ field, operator: '=', value }], logic: 'AND' }, page: 1, pageSize: 50 });
  return r.body.data.data;
}

await w.step('records are marked in colour, recoloured, found by their mark and cleared', async () => {
  await filterBy(page, [['Type', 'is', 'Trade'], ['Asset', 'is', 'ETH']]);
  await inAll(page, 10);
  const table = page.getByRole('region', { name: 'Records' });
  await table.getByLabel('Mark of trade t11').selectOption({ label: 'Red' });
  await table.getByLabel('Mark of trade t12').selectOption({ label: 'Green' });
  await table.getByLabel('Mark of trade t13').selectOption({ label: 'Red' });
  await page.waitForFunction(() => [...document.querySelectorAll('select[aria-label^="Mark of trade t1"]')]
    .filter((s) => s.selectedOptions[0] && s.selectedOptions[0].textContent !== 'No mark').length === 3);
  // Recoloured: still marked, with the new colour only.
  await table.getByLabel('Mark of trade t13').selectOption({ label: 'Blue' });
  const t13 = page.getByRole('region', { name: 'Records' }).getByLabel('Mark of trade t13');
  await page.waitForFunction(() => {
    const s = document.querySelector('select[aria-label="Mark of trade t13"]');
    return s && s.selectedOptions[0] && s.selectedOptions[0].textContent === 'Blue';
  });
  const marks = Object.fromEntries((await historyRows(page, 'marked', true)).map((r) => [r.txId, r.markedColor]));
  assert.deepEqual(marks, { t11: '#e63946', t12: '#52b788', t13: '#4cc9f0' }, 'the marks as stored');
  await noSeriousViolations(page, 'the marked history');
  await w.screenshot(page, 'taxes-history-marks');
  await filterBy(page, [['Mark colour', 'is', 'Red']]);
  await inAll(page, 1);
  await table.locator('tbody tr', { hasText: 't11' }).waitFor();
  await filterBy(page, [['Marked', 'is', 'Yes']]);
  await inAll(page, 3);
  await t13.selectOption({ label: 'No mark' });
  await inAll(page, 2);
  await filterBy(page, [['Marked', 'is', 'No']]);
  await inAll(page, 21);
  assert.deepEqual((await historyRows(page, 'txId', 't13')).map((r) => [r.marked, r.markedColor]), [[false, '']], 'cleared');

  // The colours are the user's own setting: a changed list is offered at once.
  const listed = (await apiGet(page, '/api/settings/brimel_taxes')).body.data;
  const colours = listed.find((x) => /(^|\.)display\.markColors$/.test(x.key));
  assert.deepEqual(colours.value, ['#e63946', '#f4a261', '#f9c74f', '#52b788', '#4cc9f0', '#b5179e']);
  const saved = await post(page, '/api/settings', [{ key: colours.key, value: ['#52b788', '#123456'], type: 'strings', appId: 'brimel_taxes', scope: 'user' }]);
  assert.equal(saved.body.result, true, JSON.stringify(saved.body));
  await page.waitForFunction(() => {
    const s = document.querySelector('select[aria-label^="Mark of "]');
    return s && [...s.options].map((o) => o.textContent).join('|') === 'No mark|Green|#123456';
  });
  // Where the setting is changed by hand.
  await page.goto(`${base}/views/taxes/settings`);
  await heading(page, 'Tax settings');
  await page.getByRole('main').getByRole('link', { name: 'Display', exact: true }).click();
  await page.getByText('Mark Colors').first().waitFor();
  await openTaxes(page);
});

await w.step('the conversion of a selection is cleared and made again, the transfer with the same id untouched', async () => {
  const [trade] = await historyRows(page, 'txId', 't01');
  const [transfer] = await historyRows(page, 'txId', 'w1');
  // The walk's first trade and first transfer are numbered alike in their own tables.
  assert.equal(trade.id, transfer.id, 'a trade and a transfer share an id');
  assert.equal(trade.status, 'converted');
  const before = transfer.status;
  await filterBy(page, [['Transaction ID', 'is', 't01']]);
  await inAll(page, 1);
  await page.getByLabel('Select trade t01').check();
  await page.getByRole('button', { name: 'Clear their conversion' }).click();
  await page.getByRole('button', { name: 'Clear the conversion of 1 records? Press again' }).click();
  await page.getByText('Conversion cleared on 1 records.').waitFor();
  const table = page.getByRole('region', { name: 'Records' });
  await table.locator('tbody tr', { hasText: 'imported' }).waitFor();
  assert.equal((await historyRows(page, 'txId', 't01'))[0].status, 'imported');
  assert.equal((await historyRows(page, 'txId', 'w1'))[0].status, before, 'the transfer keeps its conversion');
  await page.getByRole('button', { name: 'Convert the selected again' }).click();
  await page.getByText('Converting 1 records again').waitFor();
  await table.locator('tbody tr', { hasText: 'converted' }).waitFor();
  const again = (await historyRows(page, 'txId', 't01'))[0];
  assert.deepEqual([again.status, dec(again.priceC)], ['converted', dec('40000')]);
  await page.getByRole('button', { name: 'Clear selection' }).click();
});

await w.step('the FIFO report for 2024 runs and each disposal\'s gain equals the hand-made ledger to the cent', async () => {
  await taxesLink(page, 'Reports').click();
  await heading(page, 'Tax reports');
  await page.getByLabel('Tax year').selectOption('2024');
  await page.getByRole('button', { name: 'Generate report' }).click();
  const open = page.getByRole('link', { name: /^Open report of .*, run \d+$/ });
  await open.waitFor();
  runId = Number((await open.getAttribute('href')).split('/').pop());
  await page.getByText('11 entries', { exact: false }).first().waitFor();
  await noSeriousViolations(page, 'the report runs');
  await w.screenshot(page, 'taxes-runs');
  await open.click();
  await page.getByRole('heading', { name: 'Summary' }).waitFor();
  const table = page.getByRole('region', { name: 'Entries' });
  await inAll(page, 11);
  const rows = await table.locator('tbody tr:not(.spacer)').evaluateAll((trs) => trs.map((tr) => ({
    tx: tr.querySelector('td[data-label="Transaction ID"]').textContent,
    gain: tr.querySelector('[data-gain]').textContent,
    cost: tr.querySelector('td[data-label="Cost basis"]').textContent,
  })));
  assert.deepEqual(rows.map((r) => r.tx).sort(), Object.keys(SALES).sort());
  for (const r of rows) {
    assert.equal(shownCents(r.gain), cents(SALES[r.tx].gain), `gain of ${r.tx}`);
    assert.equal(shownCents(r.cost), cents(SALES[r.tx].cost), `cost basis of ${r.tx}`);
  }
  const total = await page.locator('[data-total]').textContent();
  assert.equal(shownCents(total), cents(TOTAL), 'the year\'s total by month');
  const summary = await page.getByRole('region', { name: 'Summary' }).locator('dt', { hasText: 'Total gain' }).locator('xpath=following-sibling::dd[1]').textContent();
  assert.equal(shownCents(summary), cents(TOTAL), 'the report\'s own total');
  await page.getByRole('figure', { name: 'Gains by month' }).locator('canvas').first().waitFor();
  await noSeriousViolations(page, 'the report');
  await w.screenshot(page, 'taxes-report');
});

await w.step('the XLSX export downloads and holds the same gains', async () => {
  await page.getByRole('button', { name: 'Export entries as XLSX' }).click();
  const link = page.getByRole('link', { name: 'Download the XLSX file' });
  await link.waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = path.join(args.out, 'taxes-entries.xlsx');
  await download.saveAs(file);
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const out = execFileSync(python, ['-c', `
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
head = [c.value for c in ws[1]]
rows = [dict(zip(head, [c.value for c in r])) for r in ws.iter_rows(min_row=2)]
print(json.dumps([[r["Tx-ID"], repr(r["PnL"]), repr(r["Cost Basis Total"])] for r in rows]))
`, file], { encoding: 'utf8' });
  const sheet = JSON.parse(out);
  assert.deepEqual(sheet.map((r) => r[0]).sort(), Object.keys(SALES).sort());
  for (const [tx, pnl, cost] of sheet) {
    assert.equal(shownCents(Number(pnl).toFixed(4)), cents(SALES[tx].gain), `workbook gain of ${tx}`);
    assert.equal(shownCents(Number(cost).toFixed(4)), cents(SALES[tx].cost), `workbook cost of ${tx}`);
  }
});

await w.step('the run\'s document shows the year\'s total, and its PDF says the same', async () => {
  const docs = page.getByRole('region', { name: 'Documents' });
  await docs.getByRole('button', { name: 'Show Gains 2024' }).click();
  const dialog = page.getByRole('dialog', { name: 'Gains 2024' });
  await dialog.frameLocator('iframe').getByText(`Total gain: ${sumText(TOTAL)} EUR`).waitFor();
  await noSeriousViolations(page, 'the document');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await docs.getByRole('button', { name: 'Download as PDF (ZIP)' }).click();
  const link = docs.getByRole('link', { name: 'Download the PDF documents' });
  await link.waitFor({ timeout: 60000 });
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const zip = path.join(args.out, 'taxes-documents.zip');
  await download.saveAs(zip);
  const dir = fs.mkdtempSync(path.join(w.server.dir, 'docs-'));
  execFileSync('unzip', ['-q', zip, '-d', dir]);
  const pdfs = fs.readdirSync(dir).filter((f) => f.endsWith('.pdf'));
  assert.deepEqual(pdfs, ['01_Gains 2024.pdf']);
  const text = execFileSync('pdftotext', [path.join(dir, pdfs[0]), '-'], { encoding: 'utf8' });
  assert.match(text, new RegExp(`Total gain: ${sumText(TOTAL).replace('.', '\\.')} EUR`));
});

await w.step('a batch edit changes every filtered row; a snapshot brings back a record deleted from the selection', async () => {
  await openTaxes(page);
  await inAll(page, 23);
  await filterBy(page, [['Type', 'is', 'Trade'], ['Asset', 'is', 'ETH']]);
  await inAll(page, 10);
  await page.locator('summary', { hasText: 'Change a column' }).click();
  const form = page.getByRole('form', { name: 'Change a column' });
  await form.getByLabel('Records').selectOption({ label: 'The selected (0)' });
  await form.getByLabel('New value').fill('checked by hand');
  await form.getByRole('button', { name: 'Change' }).click();
  await form.getByText('Select the records to change first.').waitFor();
  await form.getByLabel('Records').selectOption({ label: 'All that match the filters' });
  await form.getByRole('button', { name: 'Change' }).click();
  await page.getByText('10 records changed.').waitFor();
  await filterBy(page, [['Comment', 'contains', 'checked by hand']]);
  await inAll(page, 10);

  // The same kind of change written as a script: a refused script says why.
  await page.locator('summary', { hasText: 'Edit with a script' }).click();
  const editor = page.getByRole('textbox', { name: 'Batch-edit script' });
  await editor.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText('forEachTrade(function (t) { return nope(); });');
  await page.getByRole('button', { name: 'Run the script on my records' }).click();
  await page.getByRole('alert').filter({ hasText: /nope/ }).waitFor();
  await editor.click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText("forEachTrade(function (t) { if (t.asset === 'BTC' && gte(t.amount, '0.5')) return { comment: 'large BTC trade' }; });");
  await page.getByRole('button', { name: 'Run the script on my records' }).click();
  const large = TRADES.filter(([, , asset, , amount]) => asset === 'BTC' && dec(amount) >= dec('0.5')).length;
  await page.getByText(`The script changed ${large} of 20 records.`).waitFor();
  await filterBy(page, [['Comment', 'contains', 'large BTC trade']]);
  await inAll(page, large);

  await taxesLink(page, 'Snapshots').click();
  await heading(page, 'Snapshots');
  await page.getByText('No snapshot yet').waitFor();
  await page.getByLabel('Comment').fill('after the fee fix');
  await page.getByRole('button', { name: 'Take snapshot' }).click();
  const snap = page.getByRole('list', { name: 'Snapshots' }).getByRole('listitem').filter({ hasText: 'after the fee fix' });
  await snap.getByText('20 trades, 3 transfers').waitFor();
  await noSeriousViolations(page, 'the snapshots');
  await w.screenshot(page, 'taxes-snapshots');

  await taxesLink(page, 'History').click();
  await heading(page, 'Tax history');
  await filterBy(page, [['Transaction ID', 'is', 't07']]);
  await inAll(page, 1);
  await page.getByLabel('Select trade t07').check();
  await page.getByRole('button', { name: 'Delete selected (1)' }).click();
  await page.getByRole('button', { name: 'Delete 1 records? Press again' }).click();
  await page.getByText('1 records deleted.').waitFor();
  await inAll(page, 0);

  await taxesLink(page, 'Snapshots').click();
  await heading(page, 'Snapshots');
  await snap.getByRole('button', { name: 'Restore' }).click();
  await snap.getByRole('button', { name: 'Replace all records? Press again' }).click();
  await page.getByText('Snapshot restored.').waitFor();
  await taxesLink(page, 'History').click();
  await inAll(page, 23);
  const rows = (await post(page, '/api/taxes/trades/page', { filterGroup: { filters: [{ field: 'tx_id', operator: '=', value: 't07' }], logic: 'AND' }, page: 1, pageSize: 5 })).body.data.data;
  assert.equal(rows.length, 1, 't07 is back');
  assert.equal(dec(rows[0].fee.amount), dec('10'), 'with the fee fixed by hand');
  assert.equal(rows[0].comment, 'large BTC trade', 'and the comment the script gave it');
  t07Id = rows[0].id;
});

await w.step('a note without a title is refused beside the field, then kept, changed and deleted', async () => {
  await taxesLink(page, 'Notes').click();
  await heading(page, 'Tax notes');
  await page.getByText('No notes yet').waitFor();
  const form = page.getByRole('form', { name: 'New note' });
  await form.getByLabel('Note').fill('Ask for the Ledger statement of February.');
  await form.getByRole('button', { name: 'Add note' }).click();
  await form.getByText('This field is required.').waitFor();
  assert.equal(await form.getByLabel('Title').getAttribute('aria-invalid'), 'true');
  assert.equal(await form.getByLabel('Note').inputValue(), 'Ask for the Ledger statement of February.', 'what was typed stays');
  await form.getByLabel('Title').fill('Missing statement');
  await form.getByRole('button', { name: 'Try again' }).click();
  const notes = page.getByRole('list', { name: 'Notes' });
  await notes.getByRole('heading', { name: 'Missing statement' }).waitFor();
  await noSeriousViolations(page, 'the notes');
  await notes.getByRole('button', { name: 'Edit note Missing statement' }).click();
  const edit = page.getByRole('form', { name: 'Edit note Missing statement' });
  await edit.getByLabel('Title').fill('Statement received');
  await edit.getByRole('button', { name: 'Save' }).click();
  await notes.getByRole('heading', { name: 'Statement received' }).waitFor();
  assert.equal(await notes.getByRole('heading', { name: 'Missing statement' }).count(), 0);
  await notes.getByRole('button', { name: 'Delete' }).click();
  await notes.getByRole('button', { name: 'Press again to confirm' }).click();
  await page.getByText('No notes yet').waitFor();
});

await w.step('price routes close the missing prices one by one, keep their order and resolve a chain', async () => {
  const made = await post(page, '/api/datasrc/connection/save', { label: 'Fake venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-1', region: 'eu' } });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  await taxesLink(page, 'Price routes').click();
  await heading(page, 'Price routes');
  const gaps = page.getByRole('list', { name: 'Currencies without a route' });
  const missingNow = async (want) => {
    await page.waitForFunction((w) => {
      const ul = document.querySelector('ul[aria-label="Currencies without a route"]');
      const got = ul ? [...ul.querySelectorAll('li')].map((li) => li.textContent).sort().join(',') : '';
      return got === w;
    }, want.join(','));
  };
  await gaps.waitFor();
  await missingNow(['BTC', 'ETH']);
  await noSeriousViolations(page, 'the price routes');
  const form = page.getByRole('form', { name: 'New price route' });
  await form.getByRole('button', { name: 'Add route' }).click();
  await form.getByText('Name both currencies, the connection and its market.').waitFor();
  const add = async (from, to, pair) => {
    await form.getByLabel('From currency').fill(from);
    await form.getByLabel('To currency').fill(to);
    await form.getByLabel('Connection').selectOption({ label: 'Fake venue' });
    await form.getByLabel('Market').fill(pair);
    await form.getByRole('button', { name: 'Add route' }).click();
  };
  await add('btc', 'EUR', 'BTC/EUR');
  await missingNow(['ETH']);
  await add('ETH', 'BTC', 'ETH/BTC');
  await page.getByText('Every currency of your records has a route.').waitFor();
  const routes = page.getByRole('list', { name: 'Price routes' }).getByRole('listitem');
  await routes.nth(1).filter({ hasText: 'ETH → BTC' }).waitFor();
  await page.getByRole('button', { name: 'Move ETH → BTC up' }).click();
  await routes.nth(0).filter({ hasText: 'ETH → BTC' }).waitFor();
  const listed = (await apiGet(page, '/api/taxes/price-routes/list')).body.data.map((r) => r.pair);
  assert.deepEqual(listed, ['ETH/BTC', 'BTC/EUR'], 'the order is stored');
  const find = page.getByRole('form', { name: 'Find a route' });
  await find.getByLabel('Price of').fill('eth');
  await find.getByRole('button', { name: 'Find' }).click();
  await find.getByText('ETH/BTC → BTC/EUR').waitFor();
  await find.getByLabel('Price of').fill('XYZ');
  await find.getByRole('button', { name: 'Find' }).click();
  await find.getByText('No route leads from XYZ to EUR.').waitFor();
  await w.screenshot(page, 'taxes-price-routes');
  await routes.filter({ hasText: 'BTC → EUR' }).getByRole('button', { name: 'Delete' }).click();
  await routes.filter({ hasText: 'BTC → EUR' }).getByRole('button', { name: 'Press again to confirm' }).click();
  await missingNow(['BTC', 'ETH']);
  // The search over the connections' markets: the fake venue lists no market
  // it could price BTC or ETH in euros with, and the job says what is left.
  await page.getByRole('button', { name: 'Find routes on my connections' }).click();
  await page.getByRole('status').filter({ hasText: /^Route search: Added 0 route\(s\)\. Still missing: (BTC, ETH|ETH, BTC)\. Add them under Price Routes\.$/ }).waitFor();
  await missingNow(['BTC', 'ETH']);
  await noSeriousViolations(page, 'the price routes after the search');
});

await w.step('a route search held on a new connection is cancelled while it runs: it stops, says so and adds no route', async () => {
  const routesBefore = (await apiGet(page, '/api/taxes/price-routes/list')).body.data;
  const section = page.getByRole('region', { name: 'Missing prices' });
  const findButton = page.getByRole('button', { name: 'Find routes on my connections' });
  fs.writeFileSync(HOLD_MARKETS, 'held\n');
  try {
    // A connection whose markets were never asked for: the search has to ask it, and waits.
    const made = await post(page, '/api/datasrc/connection/save', { label: 'Slow venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-2', region: 'us' } });
    assert.equal(made.body.result, true, JSON.stringify(made.body));
    await findButton.click();
    await section.getByRole('progressbar', { name: /^Route search: Scanning data sources for: (BTC, ETH|ETH, BTC)$/ }).waitFor();
    assert.equal(await findButton.isDisabled(), true, 'no second search while one runs');
    const running = (await apiGet(page, '/api/bgjobs/list')).body.data.filter((j) => j.title === 'Finding Price Routes');
    assert.equal(running.length, 1, JSON.stringify(running));
    assert.equal(running[0].status, 'running');
    await w.screenshot(page, 'taxes-route-search-running');
    await section.getByRole('button', { name: 'Cancel' }).click();
    await section.getByRole('alert').filter({ hasText: /^Route search: Cancelled by user$/ }).waitFor();
    assert.equal(await section.getByRole('button', { name: 'Cancel' }).count(), 0);
    assert.equal(await findButton.isEnabled(), true, 'a new search may start');
    assert.equal((await apiGet(page, '/api/bgjobs/list')).body.data.some((j) => j.id === running[0].id), false, 'no longer running');
    // The ended card is archived a few seconds later, as it is.
    let past = null;
    for (const until = Date.now() + 60000; !past; await page.waitForTimeout(250)) {
      assert.ok(Date.now() < until, 'the cancelled search is archived among the ended jobs');
      past = (await apiGet(page, '/api/bgjobs/past')).body.data.find((j) => j.id === running[0].id);
    }
    assert.equal(past.status, 'cancelled', JSON.stringify(past));
    assert.equal(past.description, 'Cancelled by user');
    await noSeriousViolations(page, 'the price routes after a cancelled search');
  } finally {
    fs.rmSync(HOLD_MARKETS, { force: true });
  }
  // Let go, the venue answers again: a new search runs to its end over both
  // connections, and the cancelled one neither finished late nor added a route.
  await findButton.click();
  await section.getByRole('status').filter({ hasText: /^Route search: Added 0 route\(s\)\. Still missing: (BTC, ETH|ETH, BTC)\. Add them under Price Routes\.$/ }).waitFor();
  assert.deepEqual((await apiGet(page, '/api/taxes/price-routes/list')).body.data, routesBefore);
  const ended = (await apiGet(page, '/api/bgjobs/past')).body.data.filter((j) => j.title === 'Finding Price Routes');
  assert.equal(ended.filter((j) => j.status === 'cancelled').length, 1, JSON.stringify(ended));
  assert.equal(ended.find((j) => j.status === 'cancelled').description, 'Cancelled by user');
});

await w.step('the account map counts each account\'s trades and transfers, and keeps a node where it is dropped', async () => {
  await taxesLink(page, 'Account map').click();
  await heading(page, 'Account map');
  const table = (name) => page.getByRole('table', { name, exact: true }).locator('tbody tr');
  const rows = async (name) => (await table(name).allTextContents()).length ? (await table(name).evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)))) : [];
  await table('Accounts').first().waitFor();
  // From the walk's records: 20 trades in main, w1 from the Ledger to main, w2 and w3 back.
  assert.deepEqual(await rows('Accounts'), [['Ledger', '0', '2', '1'], ['main', '20', '1', '2']]);
  assert.deepEqual((await rows('Transfers between accounts')).sort(), [['Ledger', 'main', '1'], ['main', 'Ledger', '2']]);
  await page.getByLabel('Year').selectOption('2023');
  await page.getByText('No accounts in these records').waitFor();
  await page.getByLabel('Year').selectOption('');
  const node = page.getByRole('button', { name: 'main (20): drag, or move with the arrow keys' });
  await node.waitFor();
  const before = await node.getAttribute('transform');
  await node.scrollIntoViewIfNeeded();
  const box = await node.locator('circle').boundingBox();
  const saved = () => page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
  let answer = saved();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 120, box.y + box.height / 2 - 60, { steps: 6 });
  await page.mouse.up();
  await answer;
  const dropped = await node.getAttribute('transform');
  assert.notEqual(dropped, before, 'the node moved with the pointer');
  answer = saved();
  await node.focus();
  await page.keyboard.press('ArrowLeft');
  await answer;
  const [x, y] = dropped.match(/-?\d+(\.\d+)?/g).map(Number);
  assert.equal(await node.getAttribute('transform'), `translate(${x - 10} ${y})`, 'an arrow key moves it by ten');
  await noSeriousViolations(page, 'the account map');
  await w.screenshot(page, 'taxes-account-map');
  await page.reload();
  await heading(page, 'Account map');
  await page.waitForFunction((want) => {
    const g = document.querySelector('[aria-label="main (20): drag, or move with the arrow keys"]');
    return g && g.getAttribute('transform') === want;
  }, `translate(${x - 10} ${y})`);
  const phone = await w.page(PHONE, 'phone-map');
  await signIn(phone, base, trader);
  await phone.goto(`${base}/views/taxes/account-map`);
  await heading(phone, 'Account map');
  await phone.getByRole('table', { name: 'Accounts', exact: true }).waitFor();
  await fitsPhone(phone, 'the account map');
  await noSeriousViolations(phone, 'the account map at phone size');
  await w.screenshot(phone, 'taxes-account-map-phone');
});

await w.step('at phone size the history and the report fit and become cards', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, trader);
  await openTaxes(phone);
  await inAll(phone, 23);
  await phone.locator('table.cards').first().waitFor();
  await fitsPhone(phone, 'the history');
  // A card's buttons and links are inside it, not cut off below.
  const card = phone.getByRole('region', { name: 'Records' }).locator('tbody tr:not(.spacer)').first();
  for (const [what, el] of [['the mark box', card.getByRole('combobox', { name: /^Mark of / })], ['the edit link', card.getByRole('link', { name: /^Edit / })]]) {
    // The card clips what overflows it, so the control must lie within the card's own box.
    const inside = await el.evaluate((x) => {
      const b = x.getBoundingClientRect();
      const c = x.closest('tr').getBoundingClientRect();
      return b.height > 0 && b.top >= c.top - 1 && b.bottom <= c.bottom + 1;
    });
    assert.ok(inside, `${what} fits its card`);
  }
  await noSeriousViolations(phone, 'the history at phone size');
  await w.screenshot(phone, 'taxes-history-phone');
  await phone.goto(`${base}/views/taxes/reports/${runId}`);
  await phone.getByRole('heading', { name: 'Summary' }).waitFor();
  await inAll(phone, 11);
  await fitsPhone(phone, 'the report');
  await noSeriousViolations(phone, 'the report at phone size');
  await w.screenshot(phone, 'taxes-report-phone');
  await phone.goto(`${base}/views/taxes/csv-import`);
  await heading(phone, 'CSV import');
  await fitsPhone(phone, 'the import');
  await w.screenshot(phone, 'taxes-import-phone');
});

await w.step('an import plugin\'s account is refused without its key, then saved, run now, renamed in its records and rescheduled; a refused run says why', async () => {
  const picker = path.join(w.server.dir, 'appdata', 'filepicker');
  fs.copyFileSync(path.join(args.plugins, 'taxes_import_cfg.wasm'), path.join(picker, 'taxes_import_cfg.wasm'));
  const prepared = await post(page, '/api/taxes/plugins/install', { path: '/taxes_import_cfg.wasm' });
  assert.equal(prepared.body && prepared.body.result, true, JSON.stringify(prepared.body));
  assert.equal((await post(page, '/api/taxes/plugins/install/confirm', prepared.body.data.newPlugin)).body.result, true);
  await taxesLink(page, 'Accounts').click();
  await heading(page, 'Accounts and imports');
  await page.getByText('No imports yet').waitFor();
  const form = page.getByRole('form', { name: 'New import' });
  await form.getByLabel('Records from').selectOption('plugin:taxcfgimport');
  await form.getByLabel('Account', { exact: true }).fill('Keyed');
  await form.getByLabel('Region').fill('eu');
  await form.getByRole('button', { name: 'Save import' }).click();
  await form.getByText('API key is required.').waitFor();
  await noSeriousViolations(page, 'the refused import form');
  await form.getByLabel('API key').fill('s3cret');
  await form.getByRole('button', { name: 'Save import' }).click();
  const item = page.getByRole('list', { name: 'Imports' }).getByRole('listitem').filter({ hasText: 'Keyed' });
  await item.getByText('By hand · last fetched never').waitFor();
  await item.getByRole('button', { name: 'Run now the import of Keyed' }).click();
  await page.getByText('Import of Keyed started.').waitFor();
  await item.getByText(/last fetched (?!never)/).waitFor();
  const got = (await post(page, '/api/taxes/trades/page', { filterGroup: { filters: [{ field: 'tx_id', operator: '=', value: 'cfg-1' }], logic: 'AND' }, page: 1, pageSize: 5 })).body.data.data;
  assert.deepEqual(got.map((t) => t.comment), ['s3cret'], 'the plugin imported with the key it was given');
  await item.getByText('Last run: Import Finished').waitFor();
  // A record of the account, entered by hand, follows a rename made in the records too.
  const hand = await post(page, '/api/taxes/trades/create', { txId: 'hand-keyed', ts: '2024-05-02T10:00:00Z', account: 'Keyed', asset: 'BTC', quote: 'EUR', amount: '1', price: '1', value: '1' });
  assert.equal(hand.body.result, true, JSON.stringify(hand.body));
  // Renamed in its records too, and run every week: a bad interval is refused beside its field first.
  await item.getByRole('button', { name: 'Change Keyed' }).click();
  const change = page.getByRole('form', { name: 'Change Keyed' });
  await change.getByLabel('Account name').fill('Keyed wallet');
  await change.getByLabel('Every how many days (empty: only by hand)').fill('a week');
  await change.getByRole('button', { name: 'Save changes' }).click();
  await change.getByText('Enter whole days, or leave it empty for none.').waitFor();
  await noSeriousViolations(page, 'the refused change of an import');
  await change.getByLabel('Every how many days (empty: only by hand)').fill('7');
  await change.getByRole('button', { name: 'Save changes' }).click();
  await page.getByText('Import of Keyed wallet saved.').waitFor();
  const renamed = page.getByRole('list', { name: 'Imports' }).getByRole('listitem').filter({ hasText: 'Keyed wallet' });
  await renamed.getByText(/^Every 7 days · last fetched (?!never)/).waitFor();
  const stored = (await apiGet(page, '/api/taxes/import/configs')).body.data;
  assert.deepEqual(stored.map((c) => [c.account, c.configuration.apiKey, c.intervalDays]), [['Keyed wallet', '********', 7]], 'renamed, rescheduled, the key kept and masked');
  const moved = (await post(page, '/api/taxes/trades/page', { filterGroup: { filters: [{ field: 'tx_id', operator: '=', value: 'hand-keyed' }], logic: 'AND' }, page: 1, pageSize: 5 })).body.data.data;
  assert.deepEqual(moved.map((t) => t.account), ['Keyed wallet'], 'the records follow the new name');
  assert.equal((await post(page, '/api/taxes/trades/delete', { ids: [hand.body.data.id] })).body.data.deleted, 1);
  // A run the venue refuses says why on its import.
  await form.getByLabel('Records from').selectOption('plugin:taxcfgimport');
  await form.getByLabel('Account', { exact: true }).fill('Refused');
  await form.getByLabel('API key').fill('k');
  await form.getByLabel('Region').fill('fail');
  await form.getByRole('button', { name: 'Save import' }).click();
  const refused = page.getByRole('list', { name: 'Imports' }).getByRole('listitem').filter({ hasText: 'Refused' });
  await refused.getByRole('button', { name: 'Run now the import of Refused' }).click();
  await refused.getByRole('alert').filter({ hasText: /^Last run: Import failed: .*venue refused the key/ }).waitFor();
  await noSeriousViolations(page, 'an import whose run failed');
  await w.screenshot(page, 'taxes-imports');
  await refused.getByRole('button', { name: 'Delete' }).click();
  await refused.getByRole('button', { name: 'Press again to confirm' }).click();
  await refused.waitFor({ state: 'detached' });
  // The menu's plugin page lists both plugins the walk installed.
  await page.goto(`${base}/views/taxes/plugins`);
  await heading(page, 'Tax plugins');
  const installed = page.getByRole('list', { name: 'Installed plugins' }).getByRole('listitem');
  await installed.filter({ hasText: 'taxreport-fifo' }).getByText(/^Report/).waitFor();
  await installed.filter({ hasText: 'taxcfgimport' }).getByText(/^Import/).waitFor();
  assert.equal(await installed.count(), 2);
  await noSeriousViolations(page, 'the plugins');
});

await w.step('a second user sees none of it and is refused the first user\'s records and run', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  // Until the app is granted to the user's role, the server refuses it.
  assert.equal((await post(other, '/api/apps/enable', { appId: 'brimel_taxes' })).body.result, false, 'enable before the grant');
  const early = await post(other, '/api/taxes/history/page', { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 50 });
  assert.ok(early.status >= 400 && !(early.body && early.body.result), `the history before the grant: ${early.status}`);
  await grantUserRole(page, ['brimel_taxes']);
  assert.equal((await post(other, '/api/apps/enable', { appId: 'brimel_taxes' })).body.result, true);
  await openTaxes(other);
  await other.getByText('No records yet').waitFor();
  await inAll(other, 0);
  await taxesLink(other, 'Reports').click();
  await heading(other, 'Tax reports');
  await other.getByText('No report made yet.').waitFor();
  await taxesLink(other, 'CSV import').click();
  await other.getByText('No import profile yet').waitFor();
  const change = await post(other, '/api/taxes/trades/update', { id: t07Id, ts: '2024-05-05T10:00:00Z', asset: 'BTC', amount: '5' });
  assert.deepEqual([change.body.result, change.body.data], [false, 'Trade not found'], 'the first user\'s trade');
  const peek = await apiGet(other, `/api/taxes/trades/${t07Id}`);
  assert.deepEqual([peek.status, peek.body], [200, { result: false, data: 'Trade not found', code: 1000 }], 'reading the first user\'s trade');
  await other.goto(`${base}/views/taxes/records/trade/${t07Id}`);
  await other.getByRole('alert').filter({ hasText: 'Trade not found' }).waitFor();
  await other.goto(`${base}/views/taxes/account-map`);
  await heading(other, 'Account map');
  await other.getByText('No accounts in these records').waitFor();
  const own = await post(other, '/api/taxes/history/page', { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 50 });
  assert.equal(own.body.data.totalCount, 0);
  const entries = await post(other, '/api/taxes/reports/entries', { reportRunId: runId });
  assert.equal(entries.body.result, false);
  assert.equal(entries.body.data, 'Report run not found');
  await other.goto(`${base}/views/taxes/reports/${runId}`);
  await other.getByText('This report run is not there (any more).').waitFor();
  await noSeriousViolations(other, 'the second user\'s report page');
  await w.screenshot(other, 'taxes-second-user');
});

await w.finish();
