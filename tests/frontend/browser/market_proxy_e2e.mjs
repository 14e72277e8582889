// The market proxy's pages against a real server:
//
//   node market_proxy_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// a trader turns the app on, makes a dataset from a CSV of candles (the
// file's first rows are shown before the upload; the candle count and the
// first and last candle after it), a CSV without the candle columns is
// refused beside the file field and a good file on "Try again" fills the
// stored dataset; the CSV export's download starts with the export header;
// the dataset's page draws its candles in a chosen timeframe; the dataset
// is switched off and on, emptied and deleted through the
// confirm buttons; the curl example names the trader's API key, holds no
// secret, and, run with the key from the environment, answers the candles;
// a second user sees none of the first user's datasets. Desk and phone
// size, axe-core on each page. Exit 0 when every step passed, 1 on the
// first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { DESKTOP, PHONE, Walk, fitsPhone, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'trader@example.com', username: 'trader.one', password: 'Tr4der-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

const HEADER = 'openTime,open,high,low,close,volume';
const CANDLES = [
  HEADER,
  // Every value has a fraction: the import reads numbers as numbers, and a
  // whole one would come back as 42025.0.
  '2024-01-01T00:00:00Z,42000.5,42010.25,41990.5,42005.75,12.5',
  '2024-01-01T00:01:00Z,42005.75,42020.75,42000.5,42015.5,8.25',
  '2024-01-01T00:02:00Z,42015.5,42030.5,42010.5,42025.25,3.125',
].join('\n');
const csv = (name, text) => ({ name, mimeType: 'text/csv', buffer: Buffer.from(`${text}\n`) });

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/** The dataset's card on the list page. */
const card = (p, symbol) => p.getByRole('list', { name: 'Datasets' }).getByRole('listitem').filter({ has: p.getByRole('heading', { name: symbol }) });
const fact = (c, name) => c.locator('dt', { hasText: name }).locator('xpath=following-sibling::dd[1]');

async function openApp(p) {
  const toggle = p.getByRole('button', { name: /^Turn (on|off) Market Proxy$/ });
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') {
    await p.getByRole('button', { name: 'Turn on Market Proxy' }).click();
    await p.getByRole('button', { name: 'Turn off Market Proxy' }).waitFor();
  }
  await p.getByRole('link', { name: 'Market Proxy', exact: true }).first().click();
  await heading(p, 'Market proxy');
}

await w.step('the trader turns the app on and finds an empty list that says what to do', async () => {
  await signUpAndIn(page, base, trader);
  await openApp(page);
  await page.getByText('No datasets yet').waitFor();
  await page.getByRole('region', { name: 'Recorder' }).getByText('Datasets on this server').waitFor();
  await noSeriousViolations(page, 'the empty list');
  await w.screenshot(page, 'mp-empty');
});

await w.step('a CSV of candles is previewed before the upload and its candles are counted after it', async () => {
  await page.getByRole('button', { name: 'New dataset' }).click();
  const form = page.getByRole('form', { name: 'New dataset' });
  await form.getByLabel('Name').fill('BTC_REC');
  await form.getByLabel('Start date').fill('2024-01-01');
  await form.getByLabel('Candle file (optional)').setInputFiles(csv('candles.csv', CANDLES));
  const preview = page.getByRole('figure', { name: 'Preview of the file' });
  await preview.getByRole('columnheader', { name: 'openTime' }).waitFor();
  assert.deepEqual(await preview.getByRole('columnheader').allInnerTexts(), HEADER.split(','));
  assert.deepEqual(await preview.locator('tbody tr').first().getByRole('cell').allInnerTexts(), CANDLES.split('\n')[1].split(','));
  assert.equal(await preview.locator('tbody tr').count(), 3);
  assert.equal(await preview.locator('.warning').count(), 0, 'a file with every column is not warned about');
  await noSeriousViolations(page, 'the preview');
  await w.screenshot(page, 'mp-preview');
  // The save is held at the network until the page has shown its progress.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/market_proxy/config/save', async (route) => { await held; await route.continue(); });
  await form.getByRole('button', { name: 'Save dataset' }).click();
  await form.getByRole('progressbar', { name: /^(Uploading|Importing)$/ }).waitFor();
  assert.equal(await form.getByRole('button', { name: 'Save dataset' }).isDisabled(), true, 'no second save while one runs');
  await w.screenshot(page, 'mp-progress');
  release();
  await page.getByRole('status').filter({ hasText: 'Dataset BTC_REC saved.' }).waitFor();
  await page.unroute('**/api/market_proxy/config/save');
  assert.equal(await page.getByRole('progressbar').count(), 0);
  const c = card(page, 'BTC_REC');
  await fact(c, 'Candles').filter({ hasText: /^3$/ }).waitFor();
  assert.notEqual(await fact(c, 'First candle').innerText(), '–');
  assert.notEqual(await fact(c, 'Last candle').innerText(), '–');
  assert.equal(await fact(c, 'Source').innerText(), 'Imported candles only');
  await w.screenshot(page, 'mp-imported');
});

await w.step('a CSV without the candle columns is refused beside the file field; a good one on "Try again" fills the dataset', async () => {
  await page.getByRole('button', { name: 'New dataset' }).click();
  const form = page.getByRole('form', { name: 'New dataset' });
  await form.getByLabel('Name').fill('ETH_REC');
  await form.getByLabel('Start date').fill('2024-01-01');
  const fileField = form.getByLabel('Candle file (optional)');
  await fileField.setInputFiles(csv('prices.csv', 'date,price\n2024-01-01,1\n'));
  await page.getByRole('figure', { name: 'Preview of the file' }).getByText('this file lacks openTime, open, high, low, close, volume').waitFor();
  await form.getByRole('button', { name: 'Save dataset' }).click();
  const err = form.locator('.field.upload .field-error');
  await err.filter({ hasText: 'Import failed' }).waitFor();
  assert.equal(await fileField.getAttribute('aria-invalid'), 'true');
  assert.match(await fileField.getAttribute('aria-describedby'), /mp-file-error/);
  assert.equal(await form.getByLabel('Name').inputValue(), 'ETH_REC', 'what was typed stays');
  // The server keeps the dataset whose import failed; the list shows it.
  await fact(card(page, 'ETH_REC'), 'Candles').filter({ hasText: /^0$/ }).waitFor();
  await noSeriousViolations(page, 'the refused import');
  await w.screenshot(page, 'mp-bad-csv');
  await fileField.setInputFiles(csv('candles.csv', CANDLES.split('\n').slice(0, 3).join('\n')));
  await form.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('status').filter({ hasText: 'Dataset ETH_REC saved.' }).waitFor();
  await fact(card(page, 'ETH_REC'), 'Candles').filter({ hasText: /^2$/ }).waitFor();
  assert.equal(await card(page, 'ETH_REC').count(), 1, 'the retry filled the stored dataset instead of making another');
});

let datasetUrl = '';

await w.step('the CSV export downloads the history with the export header first', async () => {
  await card(page, 'BTC_REC').getByRole('link', { name: 'BTC_REC' }).click();
  await heading(page, 'BTC_REC');
  datasetUrl = page.url();
  const form = page.getByRole('form', { name: 'Export history' });
  await form.getByLabel('Timeframe').fill('0m');
  await form.getByRole('button', { name: 'Export' }).click();
  await form.locator('.field-error').filter({ hasText: /^(Timeframe must be at least 1m|Invalid timeframe format)$/ }).waitFor();
  assert.equal(await form.getByLabel('Timeframe').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Timeframe').fill('1m');
  await form.getByLabel('Format').selectOption('csv');
  await form.getByRole('button', { name: 'Export' }).click();
  const link = page.getByRole('link', { name: 'Download BTC_REC_1m.csv' });
  await link.waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const text = fs.readFileSync(await download.path(), 'utf8');
  const lines = text.trim().split('\n');
  assert.equal(lines[0], HEADER);
  assert.equal(lines.length, 4, text);
  assert.match(lines[1], /,42000\.5,42010\.25,41990\.5,42005\.75,12\.5$/);
  await noSeriousViolations(page, 'the dataset page');
  await w.screenshot(page, 'mp-export');
});

await w.step('the dataset page draws its candles in the chosen timeframe', async () => {
  const form = page.getByRole('form', { name: 'Show candles' });
  await form.getByRole('button', { name: 'Show candles' }).click();
  await page.getByRole('status').filter({ hasText: /^3 candles of 1m$/ }).waitFor();
  await page.getByRole('figure', { name: 'Candles of BTC_REC, 1m' }).locator('canvas').first().waitFor();
  await form.getByLabel('Chart timeframe').fill('1h');
  await form.getByRole('button', { name: 'Show candles' }).click();
  await page.getByRole('status').filter({ hasText: /^1 candle of 1h$/ }).waitFor();
  await page.getByRole('figure', { name: 'Candles of BTC_REC, 1h' }).locator('canvas').first().waitFor();
  await form.getByLabel('Chart timeframe').fill('0m');
  await form.getByRole('button', { name: 'Show candles' }).click();
  await form.locator('.field-error').filter({ hasText: /^(Timeframe must be at least 1m|Invalid timeframe format)$/ }).waitFor();
  assert.equal(await page.getByRole('figure', { name: /^Candles of BTC_REC/ }).count(), 0);
  await form.getByLabel('Chart timeframe').fill('1m');
  await form.getByRole('button', { name: 'Show candles' }).click();
  await page.getByRole('figure', { name: 'Candles of BTC_REC, 1m' }).locator('canvas').first().waitFor();
  await noSeriousViolations(page, 'the candle chart');
  await w.screenshot(page, 'mp-chart');
});

await w.step('the curl example names the API key, holds no secret, and answers the candles when run', async () => {
  await page.getByRole('region', { name: 'Read it from a program' }).getByText('No API key for this yet').waitFor();
  const made = await post(page, '/api/extapi_keys/save', { name: 'Research bot', description: '', scopes: ['market_proxy.ohlcv.history'], ipWhitelist: [], enabled: true });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  const { key, secret } = made.body.data;
  assert.ok(key && secret);
  await page.reload();
  await heading(page, 'BTC_REC');
  const example = page.getByLabel('curl example');
  await example.waitFor();
  const text = await example.innerText();
  assert.match(text, /API key "Research bot"/);
  assert.ok(!text.includes(secret) && !text.includes(key), 'neither the key nor its secret is on the page');
  const out = execFileSync('bash', ['--norc', '--noprofile', '-c', text], { env: { PATH: process.env.PATH, API_KEY: key, API_SECRET: secret }, encoding: 'utf8', timeout: 20000 });
  const answer = JSON.parse(out);
  assert.equal(answer.result, true, out);
  assert.equal(answer.data.count, 3, out);
  assert.deepEqual(answer.data.ohlcv.map((c) => c.close), ['42005.75', '42015.5', '42025.25']);
  await noSeriousViolations(page, 'the curl example');
  await w.screenshot(page, 'mp-curl');
});

await w.step('the dataset is switched off and on, emptied and deleted through confirmations', async () => {
  await page.goto(`${base}/views/market_proxy`);
  await heading(page, 'Market proxy');
  const c = card(page, 'BTC_REC');
  await fact(c, 'State').filter({ hasText: /^STOPPED$/ }).waitFor();
  await c.getByRole('button', { name: 'Switch off BTC_REC' }).click();
  await fact(c, 'State').filter({ hasText: /^off$/ }).waitFor();
  await c.getByRole('button', { name: 'Switch on BTC_REC' }).click();
  await fact(c, 'State').filter({ hasText: /^STOPPED$/ }).waitFor();
  await c.getByRole('button', { name: 'Empty' }).click();
  await c.getByRole('button', { name: 'Delete all candles of BTC_REC? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'BTC_REC: Market data truncated.' }).waitFor();
  await fact(c, 'Candles').filter({ hasText: /^0$/ }).waitFor();
  await c.getByRole('button', { name: 'Delete', exact: true }).click();
  await c.getByRole('button', { name: 'Delete BTC_REC? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'BTC_REC: Config deleted.' }).waitFor();
  await card(page, 'BTC_REC').waitFor({ state: 'detached' });
  await page.goto(datasetUrl);
  await page.getByText('Dataset not found').waitFor();
  await page.goto(`${base}/views/market_proxy`);
  await heading(page, 'Market proxy');
  await card(page, 'ETH_REC').waitFor();
  await noSeriousViolations(page, 'the list after the changes');
});

await w.step('at phone size the list and a dataset fit', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, trader);
  await phone.goto(`${base}/views/market_proxy`);
  await heading(phone, 'Market proxy');
  const c = card(phone, 'ETH_REC');
  await fact(c, 'Candles').filter({ hasText: /^2$/ }).waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the list at phone size');
  await w.screenshot(phone, 'mp-phone-list');
  await c.getByRole('link', { name: 'ETH_REC' }).tap();
  await heading(phone, 'ETH_REC');
  await phone.getByLabel('curl example').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'a dataset at phone size');
  await w.screenshot(phone, 'mp-phone-dataset');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the first user\'s datasets and cannot change them', async () => {
  const listed = (await post(page, '/api/market_proxy/config/list', { pagination: { page: 1, limit: 50 } })).body.data;
  const eth = listed.find((d) => d.symbol === 'ETH_REC');
  await grantUserRole(page, ['market_proxy']);
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await openApp(other);
  await other.getByText('No datasets yet').waitFor();
  assert.equal(await other.getByText('ETH_REC').count(), 0);
  for (const route of ['toggle', 'truncate', 'delete']) {
    const r = (await post(other, `/api/market_proxy/config/${route}`, { id: eth.id })).body;
    assert.deepEqual([r.result, r.data], [false, 'Config not found'], route);
  }
  await other.goto(`${base}/views/market_proxy/datasets/${eth.id}`);
  await other.getByText('Dataset not found').waitFor();
  assert.equal(await other.getByText('ETH_REC').count(), 0);
  await noSeriousViolations(other, 'the second user\'s page');
  await w.screenshot(other, 'mp-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.finish();
