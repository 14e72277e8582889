// The chart workspace against a real server (the test edition):
//
//   node charts_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a trader with a fake exchange connection and a market proxy dataset of
// BTCUSDT 1m candles opens a chart of each; adds SMA 20 and RSI 14 (the
// values the page lists equal a computation of this walk over the same
// candles; a bad period is refused beside its field); saves the layout,
// reloads and finds it as saved; makes, renames, copies and deletes
// layouts (an empty name is refused, the last layout cannot be deleted);
// saves the panel as a template, makes it the default and a new panel
// takes its indicators; a journal position in the market is marked and
// listed under the chart; scrolling back reads older candles. A chart of a
// dataset that starts following a streaming market of the fake exchange
// moves without a reload: its last candle changes, a new one appends, the
// indicators follow, and what it shows equals what the candle route answers
// afterwards. A second user sees none of it and cannot open the
// first user's layout. Desk and phone size, axe-core on each page. Exit 0
// when every step passed, 1 on the first failure, 77 when Chromium cannot
// start.

import assert from 'node:assert/strict';

import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, fitsPhone, grantUserRole, heading, parseArgs, post, settles, signIn, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

// A second dataset, ETHLIVE: 60 one-minute candles ending where the first
// ends. Once it follows the fake exchange's ETH-USD, the venue's live stream
// brings three versions of its last candle and two of the next one, and
// the chart must show their final values without a reload.
const LIVE_COUNT = 60;
const liveLastOpen = Math.floor(Date.now() / 60000) * 60 - 60;
const LIVE = [];
for (let i = 0; i < LIVE_COUNT; i += 1) {
  const close = Math.round((2000 + 35 * Math.sin(i / 4) + (i % 3) * 4.5) * 100) / 100 + 0.25;
  const open = i ? LIVE[i - 1].close : close - 1.5;
  LIVE.push({ time: liveLastOpen - (LIVE_COUNT - 1 - i) * 60, open, high: Math.max(open, close) + 2.5, low: Math.min(open, close) - 2.25, close, volume: 3.5 + (i % 4) });
}
const liveOf = (time, open, close, volume) => ({ openTime: time, open: open.toFixed(2), high: (Math.max(open, close) + 3.5).toFixed(2), low: (Math.min(open, close) - 3.25).toFixed(2), close: close.toFixed(2), volume: volume.toFixed(2) });
const lastLive = LIVE[LIVE_COUNT - 1];
const STREAM = [
  liveOf(lastLive.time, lastLive.open, lastLive.close + 4.5, 5),
  liveOf(lastLive.time, lastLive.open, lastLive.close + 9.25, 6),
  liveOf(lastLive.time, lastLive.open, lastLive.close + 12.75, 7.5),
  liveOf(lastLive.time + 60, lastLive.close + 12.75, lastLive.close + 10.5, 1),
  liveOf(lastLive.time + 60, lastLive.close + 12.75, lastLive.close + 15.25, 2.5),
];
fs.mkdirSync(args.out, { recursive: true });
const streamFile = path.join(args.out, 'stream-candles.json');
fs.writeFileSync(streamFile, JSON.stringify({ 'ETH-USD': STREAM }));
// The served fake exchange replays these on every live stream of ETH-USD.
process.env.TERMINAL_TEST_STREAM_CANDLES = streamFile;

const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'charts@example.com', username: 'chart.trader', password: 'Ch4rts-Secret-Pass!' };
const second = { email: 'other@example.com', username: 'other.trader', password: '0ther-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

// 700 one-minute candles ending a minute before now, prices moving up and
// down so that both indicators change from candle to candle. A chart reads
// the newest 500 first and the rest when the user scrolls back.
const COUNT = 700;
const PAGE = 500;
const lastOpen = Math.floor(Date.now() / 60000) * 60 - 60;
const CANDLES = [];
for (let i = 0; i < COUNT; i += 1) {
  const close = Math.round((30000 + 400 * Math.sin(i / 7) + 90 * Math.cos(i / 3) + (i % 5) * 13.37) * 100) / 100 + 0.25;
  const open = i ? CANDLES[i - 1].close : close - 5.5;
  CANDLES.push({ time: lastOpen - (COUNT - 1 - i) * 60, open, high: Math.max(open, close) + 12.5, low: Math.min(open, close) - 11.25, close, volume: 1.5 + (i % 7) });
}
const iso = (sec) => new Date(sec * 1000).toISOString().replace('.000Z', 'Z');
const CSV = ['openTime,open,high,low,close,volume', ...CANDLES.map((k) => [iso(k.time), k.open.toFixed(2), k.high.toFixed(2), k.low.toFixed(2), k.close.toFixed(2), k.volume.toFixed(2)].join(','))].join('\n');

// This walk's own reading of the two indicators, written from their
// textbook definitions, for the last `n` candles (newest first).
function expectedSma(closes, period, n) {
  const out = [];
  for (let end = closes.length - 1; out.length < n; end -= 1) {
    const window = closes.slice(end - period + 1, end + 1);
    out.push(window.reduce((a, b) => a + b, 0) / period);
  }
  return out;
}
function expectedRsi(closes, period, n) {
  const changes = closes.slice(1).map((c, i) => c - closes[i]);
  let up = changes.slice(0, period).filter((d) => d > 0).reduce((a, b) => a + b, 0) / period;
  let down = -changes.slice(0, period).filter((d) => d < 0).reduce((a, b) => a + b, 0) / period;
  const all = [100 - 100 / (1 + up / down)];
  for (const d of changes.slice(period)) {
    up = (up * (period - 1) + Math.max(d, 0)) / period;
    down = (down * (period - 1) + Math.max(-d, 0)) / period;
    all.push(100 - 100 / (1 + up / down));
  }
  return all.slice(-n).reverse();
}

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function openCharts(p) {
  await p.goto(`${base}/views/apps`);
  await heading(p, 'Apps');
  await turnOnApp(p, 'Charts');
  await p.getByRole('link', { name: 'Charts', exact: true }).first().click();
  await heading(p, 'Charts');
}

const panel = (p, n = 1) => p.getByRole('region', { name: `Panel ${n}`, exact: true });
const layoutPicker = (p) => p.getByRole('combobox', { name: 'Layout', exact: true });
const chosenText = (select) => select.evaluate((el) => el.options[el.selectedIndex] ? el.options[el.selectedIndex].text : '');
// The picker lists the layouts before the one to show has been read, and a
// status line of a change comes before the list is read again.
const chosenLayout = (p, want, message) => settles(() => chosenText(layoutPicker(p)), want, message);
const layoutNames = (p) => layoutPicker(p).locator('option').allInnerTexts();
const statusLine = (p, text) => p.getByRole('status').filter({ hasText: text });

/** The rows of a panel's latest values (of the first panel unless `within` names one), newest first: { close, cells by column name }. */
async function latestValues(p, within = p) {
  const table = within.locator('table.latest').first();
  await table.waitFor();
  const head = await table.locator('thead th').allInnerTexts();
  const rows = [];
  for (const row of await table.locator('tbody tr').all()) {
    const cells = await row.locator('td').allInnerTexts();
    rows.push(Object.fromEntries(head.map((h, i) => [h, cells[i]])));
  }
  return rows;
}

/** Every chart on the page has painted the candles it was given. */
const drawn = (p) => p.waitForFunction(() => [...document.querySelectorAll('.chart[role="figure"]')].every((f) => f.getAttribute('aria-busy') === 'false'));

let proxyId = 0;
let fakeId = 0;

await w.step('the trader has a fake exchange connection and a BTCUSDT dataset of 1m candles', async () => {
  await signUpAndIn(page, base, trader);
  await turnOnApp(page, 'Market Proxy');
  const made = await post(page, '/api/datasrc/connection/save', { label: 'Fake venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-1', region: 'eu' } });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  const before = (await post(page, '/api/datasrc/connections', { categories: ['cex'] })).body.data;
  const venue = before.find((c) => c.service === 'fake_exchange').id;
  // The dataset follows the fake exchange from the day after tomorrow on, so
  // it serves exactly the imported candles until then, even when the walk
  // runs past midnight.
  const later = new Date(Date.now() + 2 * 86400000).toISOString().slice(0, 10);
  const saved = await page.evaluate(async ([csv, conn, start]) => {
    const crumb = await (await fetch('/crumb', { cache: 'no-store' })).json();
    const form = new FormData();
    form.append('config', JSON.stringify({ symbol: 'BTCUSDT', connectionId: conn, market: { symbol: 'BTCUSDT' }, startDate: `${start}T00:00:00Z`, retentionEnabled: false, maxAgeDays: 0, enabled: true }));
    form.append('importFile', new File([csv], 'btc.csv', { type: 'text/csv' }));
    const res = await fetch('/api/market_proxy/config/save', { method: 'POST', body: form, headers: { 'X-CSRF-Token': crumb.data.crumb } });
    return res.json();
  }, [CSV, venue, later]);
  assert.equal(saved.result, true, JSON.stringify(saved));
  const listed = (await post(page, '/api/datasrc/connections', { categories: ['cex'] })).body.data;
  proxyId = listed.find((c) => c.service === 'market_proxy').id;
  fakeId = listed.find((c) => c.service === 'fake_exchange').id;
  assert.ok(proxyId && fakeId, JSON.stringify(listed));
  // A journal position in the market, entered by hand: in 40 candles before
  // the last, out 10 before it.
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_journal' })).body.result, true);
  const inAt = CANDLES[COUNT - 40];
  const outAt = CANDLES[COUNT - 10];
  const position = await post(page, '/api/journal/positions/manual-create', {
    accountLabel: 'Manual', symbol: 'BTCUSDT', direction: 'long',
    fills: [
      { side: 'buy', amount: '0.5', price: inAt.close.toFixed(2), executedAt: iso(inAt.time + 15) },
      { side: 'sell', amount: '0.5', price: outAt.close.toFixed(2), executedAt: iso(outAt.time + 20) },
    ],
  });
  assert.equal(position.body.result, true, JSON.stringify(position.body));
});

await w.step('a chart of the fake exchange and one of BTCUSDT 1m from the market proxy', async () => {
  await openCharts(page);
  await chosenLayout(page, 'Main', 'the first list makes the layout "Main"');
  const p1 = panel(page);
  await p1.getByLabel('Connection').selectOption(String(fakeId));
  await p1.getByLabel('Market').selectOption('BTC-USD');
  await p1.getByLabel('Timeframe').selectOption('1m');
  await p1.getByRole('figure', { name: 'Candles of BTC-USD, 1m' }).locator('canvas').first().waitFor();
  await statusLine(p1, /^\d+ candles of BTC-USD, 1m$/).waitFor();
  await p1.getByLabel('Connection').selectOption(String(proxyId));
  await p1.getByLabel('Market').selectOption('BTCUSDT');
  await statusLine(p1, `${PAGE} candles of BTCUSDT, 1m`).waitFor();
  await p1.getByRole('figure', { name: 'Candles of BTCUSDT, 1m' }).locator('canvas').first().waitFor();
  const rows = await latestValues(page);
  assert.deepEqual(rows.map((r) => Number(r.Close)), CANDLES.slice(-5).reverse().map((k) => k.close), 'the newest candles come first');
  // The journal position is marked, and said in words under the chart.
  const trades = p1.getByRole('list', { name: 'Trades on Panel 1' }).getByRole('listitem');
  await trades.first().waitFor();
  const said = await trades.allInnerTexts();
  assert.equal(said.length, 2, said.join(' | '));
  const price = (n) => n.toFixed(2).replace(/\.?0+$/, '').replace('.', '\\.');
  assert.match(said[0], new RegExp(`^Long @ ${price(CANDLES[COUNT - 40].close)}0*, `));
  assert.match(said[1], new RegExp(`^Exit long @ ${price(CANDLES[COUNT - 10].close)}0*, `));
  await drawn(page);
  await noSeriousViolations(page, 'a chart');
  await w.screenshot(page, 'charts-candles');
});

await w.step('SMA 20 and RSI 14 are drawn and their values equal an independent computation', async () => {
  const p1 = panel(page);
  const form = p1.getByRole('form', { name: 'Add an indicator to Panel 1' });
  await form.getByLabel('Indicator').selectOption('sma');
  await form.getByLabel('Period').fill('0');
  await form.getByRole('button', { name: 'Add indicator' }).click();
  await form.locator('.field-error').filter({ hasText: 'Enter a period from 1 to 500.' }).waitFor();
  assert.equal(await form.getByLabel('Period').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Period').fill('20');
  await form.getByRole('button', { name: 'Add indicator' }).click();
  await form.getByLabel('Indicator').selectOption('rsi');
  assert.equal(await form.getByLabel('Period').inputValue(), '14', 'RSI offers its usual period');
  await form.getByRole('button', { name: 'Add indicator' }).click();
  const chips = p1.getByRole('list', { name: 'Indicators of Panel 1' });
  await chips.getByText('RSI 14').waitFor();
  assert.deepEqual((await chips.getByRole('listitem').allInnerTexts()).map((t) => t.replace(/[■×\s]+/g, ' ').trim()), ['SMA 20', 'RSI 14']);
  await form.getByLabel('Indicator').selectOption('sma');
  await form.getByLabel('Period').fill('20');
  await form.getByRole('button', { name: 'Add indicator' }).click();
  await form.locator('.field-error').filter({ hasText: 'SMA 20 is already on the chart.' }).waitFor();

  const rows = await latestValues(page);
  const closes = CANDLES.slice(-PAGE).map((k) => k.close);
  const sma = expectedSma(closes, 20, 5);
  const rsi = expectedRsi(closes, 14, 5);
  rows.forEach((r, i) => {
    assert.ok(Math.abs(Number(r['SMA 20']) - sma[i]) < 6e-5, `SMA 20 row ${i}: ${r['SMA 20']} vs ${sma[i]}`);
    assert.ok(Math.abs(Number(r['RSI 14']) - rsi[i]) < 6e-5, `RSI 14 row ${i}: ${r['RSI 14']} vs ${rsi[i]}`);
  });
  // The RSI is drawn in a pane of its own below the candles.
  await drawn(page);
  const panes = await p1.getByRole('figure').locator('table tr').evaluateAll((trs) => trs.filter((tr) => tr.querySelector('canvas')).length);
  assert.ok(panes >= 2, `the chart shows ${panes} pane rows`);
  await noSeriousViolations(page, 'a chart with indicators');
  await w.screenshot(page, 'charts-indicators');
});

await w.step('scrolling back reads the older candles and the indicators take them in', async () => {
  const p1 = panel(page);
  const figure = p1.getByRole('figure', { name: 'Candles of BTCUSDT, 1m' });
  await figure.scrollIntoViewIfNeeded();
  const box = await figure.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 3);
  const all = statusLine(p1, `${COUNT} candles of BTCUSDT, 1m`);
  // The wheel zooms out until the first candles come into view.
  for (let i = 0; i < 60 && !(await all.count()); i += 1) await page.mouse.wheel(0, 300);
  await all.waitFor();
  const closes = CANDLES.map((k) => k.close);
  const rsi = expectedRsi(closes, 14, 5);
  const rows = await latestValues(page);
  rows.forEach((r, i) => assert.ok(Math.abs(Number(r['RSI 14']) - rsi[i]) < 6e-5, `RSI 14 row ${i} over all candles: ${r['RSI 14']} vs ${rsi[i]}`));
  await drawn(page);
  await w.screenshot(page, 'charts-scrolled-back');
});

await w.step('the layout is saved and reads back after a reload', async () => {
  await page.getByRole('button', { name: /^Save layout/ }).click();
  await statusLine(page, 'Layout Main saved.').waitFor();
  await page.reload();
  await heading(page, 'Charts');
  await chosenLayout(page, 'Main');
  const p1 = panel(page);
  await statusLine(p1, `${PAGE} candles of BTCUSDT, 1m`).waitFor();
  assert.equal(await p1.getByLabel('Connection').inputValue(), String(proxyId));
  assert.equal(await p1.getByLabel('Market').inputValue(), 'BTCUSDT');
  await p1.getByRole('list', { name: 'Indicators of Panel 1' }).getByText('RSI 14').waitFor();
  const rows = await latestValues(page);
  assert.deepEqual(Object.keys(rows[0]), ['Time', 'Close', 'SMA 20', 'RSI 14']);
});

await w.step('layouts are made, renamed, copied and deleted; the server\'s refusals are shown', async () => {
  await page.getByRole('button', { name: 'New layout' }).click();
  let dialog = page.getByRole('dialog', { name: 'New layout' });
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('   ');
  await dialog.getByRole('button', { name: /Create layout|Try again/ }).click();
  await dialog.getByText('Name is required.').waitFor();
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('  Scalping  ');
  await dialog.getByRole('button', { name: /Create layout|Try again/ }).click();
  await statusLine(page, 'Layout Scalping created.').waitFor();
  await chosenLayout(page, 'Scalping');
  assert.equal(await panel(page).getByRole('list', { name: 'Indicators of Panel 1' }).count(), 0, 'a new layout starts empty');
  // An indicator's pane goes with it.
  const paneRows = () => panel(page).getByRole('figure').locator('table tr').evaluateAll((trs) => trs.filter((tr) => tr.querySelector('canvas')).length);
  await statusLine(panel(page), /^\d+ candles of /).waitFor();
  await drawn(page);
  const alone = await paneRows();
  const form = panel(page).getByRole('form', { name: 'Add an indicator to Panel 1' });
  await form.getByLabel('Indicator').selectOption('rsi');
  await form.getByRole('button', { name: 'Add indicator' }).click();
  await panel(page).getByRole('button', { name: 'Remove RSI 14' }).waitFor();
  await drawn(page);
  assert.equal(await paneRows(), alone + 1, 'RSI adds a pane');
  await panel(page).getByRole('button', { name: 'Remove RSI 14' }).click();
  await panel(page).getByRole('list', { name: 'Indicators of Panel 1' }).waitFor({ state: 'detached' });
  await drawn(page);
  assert.equal(await paneRows(), alone, 'the pane goes with the last indicator in it');

  await page.getByRole('button', { name: 'Rename' }).click();
  dialog = page.getByRole('dialog', { name: 'Rename layout' });
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('Scalp 1m');
  await dialog.getByRole('button', { name: 'Rename' }).click();
  await statusLine(page, 'Layout Scalp 1m renamed.').waitFor();

  await layoutPicker(page).selectOption({ label: 'Main' });
  await panel(page).getByRole('list', { name: 'Indicators of Panel 1' }).getByText('SMA 20').waitFor();
  await page.getByRole('button', { name: 'Copy' }).click();
  dialog = page.getByRole('dialog', { name: 'Copy layout' });
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('Main again');
  await dialog.getByRole('button', { name: 'Copy' }).click();
  await statusLine(page, 'Layout Main again copied.').waitFor();
  await chosenLayout(page, 'Main again');
  await panel(page).getByRole('list', { name: 'Indicators of Panel 1' }).getByText('RSI 14').waitFor();
  assert.deepEqual(await layoutNames(page), ['Main', 'Scalp 1m', 'Main again']);

  await page.getByRole('button', { name: 'Delete layout' }).click();
  await page.getByRole('button', { name: 'Delete this layout? Press again' }).click();
  await statusLine(page, 'Layout Main again deleted.').waitFor();
  await settles(() => layoutNames(page), ['Main', 'Scalp 1m'], 'the deleted layout leaves the picker');
  const lastOne = await post(page, '/api/charts/layouts/delete', { id: 999999 });
  assert.deepEqual([lastOne.body.result, lastOne.body.data], [false, 'Layout not found.']);
  await noSeriousViolations(page, 'the layouts');
  await w.screenshot(page, 'charts-layouts');
});

await w.step('a panel saved as the default template fills a new panel', async () => {
  await layoutPicker(page).selectOption({ label: 'Main' });
  await panel(page).getByRole('list', { name: 'Indicators of Panel 1' }).getByText('RSI 14').waitFor();
  const card = page.getByRole('region', { name: 'Templates' });
  await card.getByText('My default (default)').waitFor();
  await card.getByRole('button', { name: 'Save as a new template' }).click();
  const dialog = page.getByRole('dialog', { name: 'New template' });
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('Trend');
  await dialog.getByRole('button', { name: 'Save template' }).click();
  await statusLine(page, 'Template Trend saved.').waitFor();
  await card.getByRole('button', { name: 'Make Trend the default' }).click();
  await card.getByText('Trend (default)').waitFor();
  await page.getByRole('button', { name: 'Add panel' }).click();
  const p2 = panel(page, 2);
  await p2.getByRole('list', { name: 'Indicators of Panel 2' }).getByText('RSI 14').waitFor();
  assert.deepEqual((await p2.getByRole('list', { name: 'Indicators of Panel 2' }).getByRole('listitem').allInnerTexts()).map((t) => t.replace(/[■×\s]+/g, ' ').trim()), ['SMA 20', 'RSI 14']);
  await statusLine(p2, `${PAGE} candles of BTCUSDT, 1m`).waitFor();
  await page.getByRole('button', { name: /^Save layout/ }).click();
  await statusLine(page, 'Layout Main saved.').waitFor();
  await page.reload();
  await heading(page, 'Charts');
  await panel(page, 2).getByRole('list', { name: 'Indicators of Panel 2' }).getByText('SMA 20').waitFor();
  await noSeriousViolations(page, 'two panels');
  await w.screenshot(page, 'charts-two-panels');
});

await w.step('a CSV of candles imported on the market proxy page is what the chart of the dataset shows', async () => {
  // ETHLIVE records from the fake venue's BTC-USD, a quiet market, and
  // holds the imported candles until it follows another.
  const market = await post(page, '/api/markets/save', { exchange: 'fake_exchange', category: 'spot', symbol: 'BTC-USD', label: 'Bitcoin on the fake venue', base: 'BTC', quote: 'USD', assetType: 'spot', priceTick: '0.5', quantityTick: '0.001' });
  assert.equal(market.body.result, true, JSON.stringify(market.body));
  const csv = ['openTime,open,high,low,close,volume', ...LIVE.map((k) => [iso(k.time), k.open.toFixed(2), k.high.toFixed(2), k.low.toFixed(2), k.close.toFixed(2), k.volume.toFixed(2)].join(','))].join('\n');
  await page.goto(`${base}/views/market_proxy`);
  await heading(page, 'Market proxy');
  await page.getByRole('button', { name: 'New dataset' }).click();
  const form = page.getByRole('form', { name: 'New dataset' });
  await form.getByLabel('Name').fill('ETHLIVE');
  await form.getByLabel('Start date').fill(new Date(Date.now() + 2 * 86400000).toISOString().slice(0, 10));
  await form.getByLabel('Record from').selectOption({ label: 'Fake venue' });
  await form.getByLabel('Market', { exact: true }).selectOption({ label: 'Bitcoin on the fake venue (fake_exchange)' });
  if (!(await form.getByLabel('Switched on').isChecked())) await form.getByLabel('Switched on').check();
  await form.getByLabel('Candle file (optional)').setInputFiles({ name: 'eth.csv', mimeType: 'text/csv', buffer: Buffer.from(`${csv}\n`) });
  await page.getByRole('figure', { name: 'Preview of the file' }).getByRole('columnheader', { name: 'openTime' }).waitFor();
  await form.getByRole('button', { name: 'Save dataset' }).click();
  await page.getByRole('status').filter({ hasText: 'Dataset ETHLIVE saved.' }).waitFor();
  await w.screenshot(page, 'charts-dataset-imported');

  await page.goto(`${base}/views/charts`);
  await heading(page, 'Charts');
  const p2 = panel(page, 2);
  await statusLine(p2, `${PAGE} candles of BTCUSDT, 1m`).waitFor();
  await p2.getByLabel('Connection').selectOption(String(proxyId));
  await p2.getByLabel('Market').locator('option', { hasText: 'ETHLIVE' }).first().waitFor({ state: 'attached' });
  await p2.getByLabel('Market').selectOption('ETHLIVE');
  await statusLine(p2, `${LIVE_COUNT} candles of ETHLIVE, 1m`).waitFor();
  const rows = await latestValues(page, p2);
  assert.deepEqual(rows.map((r) => Number(r.Close)), LIVE.slice(-5).reverse().map((k) => k.close), 'the imported candles, newest first');
  const closes = LIVE.map((k) => k.close);
  const sma = expectedSma(closes, 20, 5);
  rows.forEach((r, i) => assert.ok(Math.abs(Number(r['SMA 20']) - sma[i]) < 6e-5, `SMA 20 row ${i}: ${r['SMA 20']} vs ${sma[i]}`));
  await drawn(page);
  await w.screenshot(page, 'charts-imported');
});

await w.step('a chart follows the live candles of a dataset that starts following a streaming market', async () => {
  const p2 = panel(page, 2);
  let rows = await latestValues(page, p2);
  assert.equal(Number(rows[0].Close), LIVE[LIVE_COUNT - 1].close);

  // The dataset now follows ETH-USD; the page is not reloaded. The proxy
  // stores what the stream brings at its next flush, within a minute.
  const listed = (await post(page, '/api/market_proxy/config/list', { pagination: { page: 1, limit: 500, sortBy: 'symbol', sortDir: 'asc' } })).body.data;
  const row = listed.find((d) => d.symbol === 'ETHLIVE');
  const edited = await page.evaluate(async (cfg) => {
    const crumb = await (await fetch('/crumb', { cache: 'no-store' })).json();
    const form = new FormData();
    form.append('config', JSON.stringify(cfg));
    const res = await fetch('/api/market_proxy/config/save', { method: 'POST', body: form, headers: { 'X-CSRF-Token': crumb.data.crumb } });
    return res.json();
  }, { id: row.id, symbol: row.symbol, connectionId: row.connectionId, market: { symbol: 'ETH-USD' }, startDate: row.startDate, retentionEnabled: false, maxAgeDays: 0, enabled: true });
  assert.equal(edited.result, true, JSON.stringify(edited));
  const finalLast = Number(STREAM[2].close);
  const finalNew = Number(STREAM[4].close);
  // The newest two closes of Panel 2's latest values, as the user reads them.
  await page.waitForFunction((want) => {
    const sec = [...document.querySelectorAll('section.chart-panel')].find((x) => x.querySelector('h2')?.textContent === 'Panel 2');
    const trs = sec ? sec.querySelectorAll('table.latest tbody tr') : [];
    return trs.length > 1 && Number(trs[0].children[1].textContent) === want[0] && Number(trs[1].children[1].textContent) === want[1];
  }, [finalNew, finalLast], { timeout: 150000 });
  rows = await latestValues(page, p2);
  const closes = [...LIVE.slice(0, -1).map((k) => k.close), finalLast, finalNew];
  assert.deepEqual(rows.map((r) => Number(r.Close)), closes.slice(-5).reverse(), 'the last candle moved and a new one was appended');
  // The indicators follow the live candles.
  const sma = expectedSma(closes, 20, 5);
  const rsi = expectedRsi(closes, 14, 5);
  rows.forEach((r, i) => {
    assert.ok(Math.abs(Number(r['SMA 20']) - sma[i]) < 6e-5, `SMA 20 row ${i}: ${r['SMA 20']} vs ${sma[i]}`);
    assert.ok(Math.abs(Number(r['RSI 14']) - rsi[i]) < 6e-5, `RSI 14 row ${i}: ${r['RSI 14']} vs ${rsi[i]}`);
  });
  // What the chart shows is what the candle route answers now.
  const route = await post(page, `/api/datasrc/connections/${proxyId}/command`, { name: 'getOHLCV', params: { market: { symbol: 'ETHLIVE' }, timeframe: '1m', limit: 5 } });
  assert.equal(route.body.result, true, JSON.stringify(route.body));
  const served = [...route.body.data].sort((a, b) => b.openTime - a.openTime).map((k) => Number(k.close));
  assert.deepEqual(rows.map((r) => Number(r.Close)), served);
  const servedTimes = [...route.body.data].map((k) => k.openTime).sort((a, b) => b - a);
  assert.equal(servedTimes[0], lastLive.time + 60);
  await drawn(page);
  await noSeriousViolations(page, 'a live chart');
  await w.screenshot(page, 'charts-live');

  // A closed panel reads no more: while Panel 1 goes on reading its newest
  // candles, nothing asks for ETHLIVE's.
  const reads = [];
  const onRequest = (r) => {
    if (!r.url().endsWith(`/api/datasrc/connections/${proxyId}/command`)) return;
    const b = r.postDataJSON();
    if (b && b.name === 'getOHLCV' && b.params && b.params.market) reads.push(`${b.params.market.symbol}:${b.params.limit}`);
  };
  page.on('request', onRequest);
  await p2.getByRole('button', { name: 'Remove Panel 2' }).click();
  await p2.waitFor({ state: 'detached' });
  const followUp = () => page.waitForRequest((r) => r.url().endsWith(`/api/datasrc/connections/${proxyId}/command`) && (r.postDataJSON() || {}).params?.limit === 3);
  await followUp();
  const from = reads.length;
  await followUp();
  await followUp();
  page.off('request', onRequest);
  assert.deepEqual(reads.slice(from).filter((r) => r.startsWith('ETHLIVE')), [], reads.join(' '));
  assert.ok(reads.slice(from).includes('BTCUSDT:3'), reads.join(' '));
});

await w.step('at phone size the workspace fits', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, trader);
  await phone.goto(`${base}/views/charts`);
  await heading(phone, 'Charts');
  await statusLine(panel(phone), `${PAGE} candles of BTCUSDT, 1m`).waitFor();
  await panel(phone).getByRole('figure', { name: 'Candles of BTCUSDT, 1m' }).locator('canvas').first().waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the workspace at phone size');
  await drawn(phone);
  await w.screenshot(phone, 'charts-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the first user\'s layouts or templates', async () => {
  const mine = (await page.evaluate(async () => (await (await fetch('/api/charts/layouts', { cache: 'no-store' })).json()).data));
  await grantUserRole(page, ['brimel_charts']);
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await openCharts(other);
  // The picker is filled from one list: once "Main" is there, all of it is.
  await layoutPicker(other).locator('option', { hasText: 'Main' }).waitFor({ state: 'attached' });
  await panel(other).waitFor();
  // The connections are read: none of the first user's serves this one.
  await other.getByRole('note').filter({ hasText: 'No connection serves candles yet.' }).waitFor();
  assert.deepEqual(await layoutPicker(other).locator('option').allInnerTexts(), ['Main']);
  assert.equal(await panel(other).getByRole('list', { name: 'Indicators of Panel 1' }).count(), 0);
  assert.equal(await panel(other, 2).count(), 0);
  assert.equal(await other.getByRole('list', { name: /^Trades on/ }).count(), 0, 'no marker of the first user\'s journal');
  const card = other.getByRole('region', { name: 'Templates' });
  await card.getByText('My default (default)').waitFor();
  assert.equal(await card.getByText('Trend').count(), 0);
  for (const l of mine) {
    const r = (await post(other, '/api/charts/layouts/open', { id: l.id })).body;
    assert.deepEqual([r.result, r.data], [false, 'Layout not found.'], l.name);
  }
  await noSeriousViolations(other, 'the second user\'s workspace');
  await w.screenshot(other, 'charts-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.finish();
