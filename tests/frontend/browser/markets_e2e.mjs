// The markets and timeframes page against the test edition:
//
//   node markets_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user adds a market (refused beside its field without an exchange,
// keeping what was typed), renames it, adds a timeframe (a count of 0 is
// refused beside its field, a duplicate is refused), sees the list
// shortest first and deletes with the confirm button; a second user sees
// none of the first user's markets and cannot delete them by ID. Exit 0
// when every step passed, 1 on the first failure, 77 when Chromium cannot
// start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, heading, parseArgs, pressable, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const first = { email: 'first@example.com', username: 'first.user', password: 'F1rst-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

function call(p, method, url, body) {
  return p.evaluate(async ([m, u, b]) => {
    const crumb = await (await fetch('/crumb', { cache: 'no-store' })).json().catch(() => ({}));
    const token = crumb && crumb.data ? crumb.data.crumb : '';
    const init = { method: m, cache: 'no-store', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token } };
    if (b !== undefined) init.body = JSON.stringify(b);
    const res = await fetch(u, init);
    return { status: res.status, body: await res.json().catch(() => null) };
  }, [method, url, body]);
}
const markets = async (p) => (await call(p, 'GET', '/api/markets')).body.data.markets;
const timeframes = async (p) => (await call(p, 'GET', '/api/timeframes')).body.data.map((t) => `${t.value}${t.unit}`).sort();
const shownTimeframes = () => page.getByRole('list', { name: 'Your timeframes' }).locator('strong').allTextContents();
let marketId = 0;

await w.step('the user opens Markets from the menu: no markets, the default timeframes shortest first', async () => {
  await signUpAndIn(page, base, first);
  await page.locator('header nav').getByRole('link', { name: 'Markets', exact: true }).click();
  await heading(page, 'Markets and timeframes');
  await page.getByText('No markets yet').waitFor();
  await page.getByRole('list', { name: 'Your timeframes' }).waitFor();
  assert.deepEqual(await shownTimeframes(), ['1m', '5m', '15m', '30m', '1h', '4h', '1D', '1W', '1M']);
  await noSeriousViolations(page, 'the markets page');
  await w.screenshot(page, 'markets-start');
});

await w.step('a market without an exchange is refused beside the field and keeps what was typed; then it is added', async () => {
  await page.getByRole('button', { name: 'Add a market' }).click();
  const form = page.getByRole('form', { name: 'New market' });
  await form.getByLabel('Category').fill('spot');
  await form.getByLabel('Symbol').fill('XBT-EUR');
  await form.getByLabel('Name').fill('Bitcoin in euro');
  await form.getByLabel('Base asset').fill('XBT');
  await form.getByLabel('Quote asset').fill('EUR');
  await form.getByLabel('Price step').fill('0.10');
  await form.getByLabel('Quantity step').fill('0.00010000');
  await form.getByRole('button', { name: 'Add market' }).click();
  await form.locator('.field-error').filter({ hasText: 'This field is required.' }).waitFor();
  assert.equal(await form.getByLabel('Exchange').getAttribute('aria-invalid'), 'true');
  assert.equal(await form.getByLabel('Symbol').inputValue(), 'XBT-EUR');
  assert.deepEqual(await markets(page), []);
  await form.getByLabel('Exchange').fill('kraken');
  await form.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('status').filter({ hasText: 'Bitcoin in euro is added.' }).waitFor();
  await page.getByRole('cell', { name: 'XBT-EUR', exact: true }).waitFor();
  const stored = await markets(page);
  assert.deepEqual(stored.map((m) => [m.exchange, m.category, m.symbol, m.label, m.assetType, m.priceTick, m.quantityTick]),
    [['kraken', 'spot', 'XBT-EUR', 'Bitcoin in euro', 'spot', '0.10', '0.00010000']], 'decimals arrive as typed');
  marketId = stored[0].id;
});

await w.step('the market is renamed; what the edit does not show stays', async () => {
  await page.getByRole('button', { name: 'Edit Bitcoin in euro' }).click();
  const form = page.getByRole('form', { name: 'Edit Bitcoin in euro' });
  await form.getByLabel('Name').fill('BTC / EUR');
  await form.getByLabel('Category').fill('majors');
  await form.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('status').filter({ hasText: 'BTC / EUR is saved.' }).waitFor();
  const stored = await markets(page);
  assert.deepEqual(stored.map((m) => [m.label, m.category, m.symbol, m.priceTick]), [['BTC / EUR', 'majors', 'XBT-EUR', '0.10']]);
  await noSeriousViolations(page, 'a market saved');
  await w.screenshot(page, 'markets-saved');
});

await w.step('timeframes: a count of 0 and a duplicate are refused, 2 hours is added in its place, then deleted', async () => {
  const form = page.getByRole('form', { name: 'New timeframe' });
  await form.getByLabel('Count').fill('0');
  await form.getByRole('button', { name: 'Add timeframe' }).click();
  await form.locator('.field-error').filter({ hasText: 'Enter a whole number greater than 0.' }).waitFor();
  await form.getByLabel('Count').fill('15');
  await form.getByRole('button', { name: 'Try again' }).click();
  await form.getByRole('alert').filter({ hasText: '15m is in your list already.' }).waitFor();
  await form.getByLabel('Count').fill('2');
  await form.getByLabel('Unit').selectOption('h');
  await form.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('status').filter({ hasText: '2h is added.' }).waitFor();
  assert.deepEqual(await shownTimeframes(), ['1m', '5m', '15m', '30m', '1h', '2h', '4h', '1D', '1W', '1M']);
  assert.ok((await timeframes(page)).includes('2h'));
  await page.getByRole('button', { name: 'Delete 2h' }).click();
  await page.getByRole('button', { name: 'Delete 2h? Press again' }).click();
  await page.getByRole('status').filter({ hasText: '2h is deleted.' }).waitFor();
  assert.ok(!(await timeframes(page)).includes('2h'));
  assert.equal((await timeframes(page)).length, 9);
});

await w.step('at phone size the page fits and the market list reads as cards', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, first);
  await phone.goto(`${base}/views/markets`);
  await heading(phone, 'Markets and timeframes');
  await phone.getByRole('button', { name: 'Edit BTC / EUR' }).waitFor();
  assert.ok(await phone.locator('table.cards').count() > 0, 'the list reads as cards');
  assert.ok(await pressable(phone, phone.getByRole('button', { name: 'Delete BTC / EUR' })), 'the card\'s buttons can be pressed');
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide at phone size`);
  await noSeriousViolations(phone, 'markets at phone size');
  await w.screenshot(phone, 'markets-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the first user\'s markets and cannot change them by ID', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await other.goto(`${base}/views/markets`);
  await heading(other, 'Markets and timeframes');
  await other.getByText('No markets yet').waitFor();
  assert.equal(await other.getByText('BTC / EUR').count(), 0);
  assert.deepEqual(await markets(other), []);
  const renamed = await call(other, 'POST', '/api/markets/save', { id: marketId, exchange: 'x', category: 'y', label: 'taken' });
  assert.deepEqual([renamed.body.result, renamed.body.code], [false, 1018]);
  await call(other, 'POST', '/api/markets/delete', { id: marketId });
  assert.deepEqual((await markets(page)).map((m) => m.label), ['BTC / EUR'], 'the first user\'s market stays');
  await w.screenshot(other, 'markets-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('deleting the market asks twice, then it is gone', async () => {
  await page.getByRole('button', { name: 'Delete BTC / EUR' }).click();
  await page.getByRole('button', { name: 'Delete BTC / EUR? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'BTC / EUR is deleted.' }).waitFor();
  await page.getByText('No markets yet').waitFor();
  assert.deepEqual(await markets(page), []);
});

await w.finish();
