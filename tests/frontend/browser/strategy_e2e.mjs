// The strategy executor's pages against a real server:
//
//   node strategy_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// a trader turns the app on, adds a fake-exchange connection as an
// account, saves a preset (a refused range first, beside its field), sends
// trade notifications to the desktop (an empty message refused first) and
// makes a trigger from the preset on BTC-USD (a refused risk first); the
// trigger's card shows it waiting for the market proxy, warming up and
// live as the socket pushes it, with the states of the run in order. Once
// the account monitor has reported the account, the walk moves the fake
// exchange's market: a breakout candle places an order group (entry, stop,
// target) that the strategies page explains, the account monitor lists and
// the desktop notification announces, with the range, the signal and the
// candles on the strategy's page; the stop is moved, the target cancelled
// and the position closed by hand, and a manual sell opens and closes
// another; both resets (flips, and the stored data once the advanced tools
// are on in the settings), the trigger switched off and on. A second user
// is refused the app until it is granted, then sees none of it and the
// server refuses them the trigger. Desk and phone size, axe-core on each
// page, screenshots. Nothing waits for a time: each step waits for what the
// page shows. Exit 0 when every step passed, 1 on the first failure, 77
// when Chromium cannot start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, fitsPhone, grantUserRole, heading, parseArgs, post, settles, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
// The fake exchange's live BTC-USD stream (one candle every few ms): a
// closed candle inside the range over and over, and, while the walk's
// market file exists, one that opens in the range (105) and closes above
// it (115). The walk makes that file only once the strategy is live and
// the account monitor has reported the account (a strategy places no
// order before that), and takes it away when the order group is seen, so
// the breakout comes when it is wanted however slow the machine. The open
// times lie half an hour ahead, so the recorded history the strategy
// warms up on (which ends now) never holds them.
const breakoutAt = Math.floor(Date.now() / 60000) * 60 + 1800;
const streamDir = fs.mkdtempSync(path.join(os.tmpdir(), 'strategy-walk-'));
const streamFile = path.join(streamDir, 'stream.json');
const marketMoves = path.join(streamDir, 'breakout');
const inside = { openTime: breakoutAt - 60, open: '105', high: '106', low: '104', close: '106', volume: '1', isClosed: true };
const breakout = { openTime: breakoutAt, open: '105', high: '116', low: '104', close: '115', volume: '3', isClosed: true };
fs.writeFileSync(streamFile, JSON.stringify({ 'BTC-USD': { hold: [inside], move: [breakout], moveWhile: marketMoves } }));
process.env.TERMINAL_TEST_STREAM_CANDLES = streamFile;
const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'strat@example.com', username: 'strat.trader', password: 'Str4tegy-Secret-Pass!' };
const second = { email: 'other@example.com', username: 'other.trader', password: 'Oth3r-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');
let triggerId = 0;

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function openApp(p) {
  await p.goto(`${base}/views/apps`);
  await heading(p, 'Apps');
  await turnOnApp(p, 'Market Proxy');
  await turnOnApp(p, 'Trading');
  await p.getByRole('link', { name: 'Trading', exact: true }).first().click();
  await heading(p, 'Strategies');
}

const statusLine = (p, text) => p.getByRole('status').filter({ hasText: text });
const alertLine = (p, text) => p.getByRole('alert').filter({ hasText: text });
const fact = (scope, name) => scope.locator('dt', { hasText: name }).locator('xpath=following-sibling::dd[1]');
const tab = (p, name) => p.getByRole('navigation', { name: 'Trading' }).getByRole('link', { name });

await w.step('the trader turns the app on and finds an empty page that says what to do', async () => {
  await signUpAndIn(page, base, trader);
  await openApp(page);
  await page.getByText('No strategies yet').waitFor();
  await page.getByRole('link', { name: 'Add an account, then make a trigger' }).waitFor();
  await noSeriousViolations(page, 'the empty strategies page');
  await w.screenshot(page, 'strategy-empty');
});

await w.step('a fake-exchange connection becomes the strategy account', async () => {
  const made = await post(page, '/api/datasrc/connection/save', { label: 'Fake venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-strat', region: 'eu' } });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  await tab(page, 'Triggers').click();
  await heading(page, 'Triggers');
  // The form to add an account shows once the accounts and connections are read.
  const form = page.getByRole('form', { name: 'New account' });
  await form.waitFor();
  assert.equal(await page.getByRole('button', { name: 'New trigger' }).isDisabled(), true, 'no trigger without an account');
  await form.getByRole('button', { name: 'Add account' }).click();
  await form.getByText('Choose the connection that trades.').waitFor();
  await form.getByLabel('Connection').selectOption({ label: 'Fake venue (fake_exchange)' });
  await form.getByRole('button', { name: 'Add account' }).click();
  await statusLine(page, 'Account added.').waitFor();
  await page.getByRole('list', { name: 'Accounts' }).getByText('Fake venue · USD', { exact: true }).waitFor();
  // Enabling the app wrote the default presets.
  await page.getByRole('list', { name: 'Presets' }).getByText('Daily Mod X', { exact: true }).waitFor();
});

await w.step('a preset with a range upside down is refused beside the field, then saved', async () => {
  await page.getByRole('button', { name: 'New preset' }).click();
  const form = page.getByRole('form', { name: 'New preset' });
  await form.getByLabel('Preset name').fill('  Walk range ');
  await form.getByLabel('Kind of range').selectOption('custom');
  await form.getByLabel('Range top').fill('100');
  await form.getByLabel('Range bottom').fill('110');
  await form.getByLabel('Candle length').fill('1');
  await form.getByLabel('Unit').selectOption('m');
  await form.getByLabel('Direction changes allowed').fill('2');
  await form.getByRole('button', { name: 'Save preset' }).click();
  await form.locator('.field-error').filter({ hasText: 'The top must be above the bottom.' }).waitFor();
  assert.equal(await form.getByLabel('Range top').getAttribute('aria-invalid'), 'true');
  await noSeriousViolations(page, 'the refused preset');
  await form.getByLabel('Range top').fill('110');
  await form.getByLabel('Range bottom').fill('100');
  await form.getByRole('button', { name: 'Save preset' }).click();
  await statusLine(page, 'Preset Walk range saved.').waitFor();
  await page.getByRole('list', { name: 'Presets' }).getByText('Custom: 110 / 100 · 1m').waitFor();
  // A second preset of the same name, in other letters, is the server's to refuse.
  await page.getByRole('button', { name: 'New preset' }).click();
  const again = page.getByRole('form', { name: 'New preset' });
  await again.getByLabel('Preset name').fill('walk RANGE');
  await again.getByLabel('Kind of range').selectOption('custom');
  await again.getByLabel('Range top').fill('5');
  await again.getByLabel('Range bottom').fill('1');
  await again.getByRole('button', { name: 'Save preset' }).click();
  await again.locator('.field-error').filter({ hasText: 'Preset name already exists' }).waitFor();
  await again.getByRole('button', { name: 'Cancel' }).click();
});

await w.step('trade notifications go to the desktop: a message left empty is refused, then saved and kept', async () => {
  await tab(page, 'Settings').click();
  await heading(page, 'Trading settings');
  const form = page.getByRole('form', { name: 'Trade Notification' });
  await form.getByLabel('Enable Trade Notification').check();
  await form.getByLabel('Channel').selectOption({ label: 'Desktop Notifications (desktopNotification)' });
  assert.equal(await form.getByLabel('Title').inputValue(), 'New trade executed', 'the standard text to start from');
  await form.getByLabel('Message').fill('  ');
  await form.getByRole('button', { name: 'Save trade notification' }).click();
  await form.locator('.field-error').filter({ hasText: 'Enter the message.' }).waitFor();
  assert.equal(await form.getByLabel('Message').getAttribute('aria-invalid'), 'true');
  await form.getByText('Fields the title and message can use').click();
  await form.getByText('{{.avgEntryPrice}}', { exact: true }).waitFor();
  await noSeriousViolations(page, 'the refused notification');
  await form.getByLabel('Message').fill('{{.direction}} {{.symbol}} at {{.avgEntryPrice}}, stop {{.sl}}');
  await form.getByRole('button', { name: 'Save trade notification' }).click();
  await statusLine(form, 'Trade Notification saved.').waitFor();
  await page.reload();
  await heading(page, 'Trading settings');
  const kept = page.getByRole('form', { name: 'Trade Notification' });
  assert.equal(await kept.getByLabel('Enable Trade Notification').isChecked(), true);
  // The channel list comes in after the form: until then only "No channel" is offered.
  await settles(() => kept.getByLabel('Channel').evaluate((s) => s.selectedOptions[0]?.textContent ?? ''),
    'Desktop Notifications (desktopNotification)', 'the channel is kept');
  assert.equal(await kept.getByLabel('Message').inputValue(), '{{.direction}} {{.symbol}} at {{.avgEntryPrice}}, stop {{.sl}}');
  await w.screenshot(page, 'strategy-notification');
  await tab(page, 'Triggers').click();
  await heading(page, 'Triggers');
});

await w.step('a trigger made from the preset goes from waiting to warming up to live', async () => {
  await page.getByRole('button', { name: 'New trigger' }).click();
  const form = page.getByRole('form', { name: 'New trigger' });
  await form.getByLabel('Start from a preset').selectOption({ label: 'Walk range (Custom: 110 / 100)' });
  assert.equal(await form.getByLabel('Range top').inputValue(), '110');
  assert.equal(await form.getByLabel('Candle length').inputValue(), '1');
  await form.getByLabel('Account').selectOption({ label: 'Fake venue · USD' });
  await form.getByLabel('Market').fill('BTC-USD');
  await form.getByLabel('Risk per trade').fill('0');
  await form.getByLabel('Target distance (range heights)').fill('2');
  await form.getByRole('button', { name: 'Save trigger' }).click();
  await form.locator('.field-error').filter({ hasText: 'Enter an amount greater than 0.' }).waitFor();
  assert.equal(await form.getByLabel('Market').inputValue(), 'BTC-USD', 'what was typed stays');
  await noSeriousViolations(page, 'the refused trigger form');
  await w.screenshot(page, 'strategy-trigger-form');

  await form.getByLabel('Risk per trade').fill('50');
  // The page hears the strategy's pushes from its first one on.
  await page.locator('#live-state[data-state="open"]').waitFor();
  await form.getByRole('button', { name: 'Save trigger' }).click();
  const saved = statusLine(page, /Trigger \d+ saved; its strategy starts\./);
  await saved.waitFor();
  triggerId = Number((await saved.innerText()).match(/Trigger (\d+)/)[1]);
  const card = page.getByRole('listitem', { name: `Trigger ${triggerId}` });
  await fact(card, 'State').getByText('Live').waitFor({ timeout: 120000 });
  // The card keeps the states of this run as the socket pushed them.
  await fact(card, 'This run').getByText(/^Waiting for the market proxy \S+ → Warming up \S+ → Live \S+$/).waitFor();
  await fact(card, 'Range').getByText('Custom: 110 / 100').waitFor();
  await noSeriousViolations(page, 'the triggers page');
  await w.screenshot(page, 'strategy-triggers');
});

await w.step('a breakout out of the range places an order group; the pages say so and why', async () => {
  await tab(page, 'Strategies').click();
  await heading(page, 'Strategies');
  const card = page.getByRole('listitem', { name: `Strategy ${triggerId}` });
  await fact(card, 'State').getByText('Live').waitFor();
  await card.getByRole('link', { name: 'BTC-USD (spot) · 1m' }).click();
  await heading(page, 'BTC-USD (spot) · 1m');
  const now = page.getByRole('region', { name: 'What it is doing' });
  const monitor = page.getByRole('region', { name: 'Account monitor' });
  await fact(now, 'Active range').getByText('100 – 110').waitFor();
  await fact(now, 'Stop / target').getByText('No breakout yet').waitFor();
  // The market moves once the monitor has reported the account: the
  // strategy knows its position and trades the next breakout.
  await fact(monitor, 'Last report').getByText(/\d/).waitFor({ timeout: 120000 });
  assert.equal(await fact(monitor, 'Position').innerText(), 'Flat');
  // Every notice the shell shows from here on, kept (a toast goes away).
  await page.evaluate(() => {
    window.noticesSeen = [];
    const box = document.getElementById('toasts');
    new MutationObserver(() => {
      for (const el of box.querySelectorAll('.toast')) if (!window.noticesSeen.includes(el.textContent)) window.noticesSeen.push(el.textContent);
    }).observe(box, { subtree: true, childList: true, characterData: true });
  });
  fs.writeFileSync(marketMoves, 'up');

  // The breakout candle comes on the live stream: a buy group at its
  // close, the stop and target measured from the range.
  const trades = page.getByRole('list', { name: 'Trade events' });
  await trades.getByText(/trade opened, buy [\d.]+ BTC-USD at 115/).waitFor({ timeout: 120000 });
  await trades.getByText(/buy signal at 115$/).waitFor();
  // The trade notification came through the desktop channel, in the trader's words.
  await page.waitForFunction(() => window.noticesSeen.some((t) => /^New trade executed: buy BTC-USD at 115(\.0+)?, stop \d/.test(t)));
  await fact(now, 'Market proxy').getByText(/^Ready, \d+ candles$/).waitFor();
  await fact(now, 'Breakouts in this range').getByText(/^1 /).waitFor();
  await fact(now, 'Stop / target').getByText(/^\d[\d.]* \/ \d/).waitFor();
  await page.getByRole('list', { name: 'Signals' }).getByText(/Buy at 115, stop /).waitFor();
  const chart = page.getByRole('figure', { name: 'Candles of BTC-USD, 1m' });
  await chart.locator('canvas').first().waitFor();
  await page.locator('.chart[aria-busy="false"]').waitFor();

  const orders = monitor.getByRole('list', { name: 'Open orders' });
  await orders.getByText('sell stop_market').waitFor({ timeout: 60000 });
  await orders.getByText('sell take_profit_market').waitFor();
  await fact(monitor, 'Position').getByText(/^Long /).waitFor({ timeout: 60000 });
  // The market calms again: no later candle leaves the range.
  fs.rmSync(marketMoves);
  await noSeriousViolations(page, 'the strategy page with an order group');
  await w.screenshot(page, 'strategy-order-group');

  // The strategies page says at a glance what it did and why.
  await tab(page, 'Strategies').click();
  await heading(page, 'Strategies');
  await card.getByText(/^Placed a buy order group on BTC-USD: [\d.]+ at 115, stop [\d.]+, target [\d.]+\.$/).waitFor();
  await fact(card, 'Active range').getByText(/^100 – 110, 1 breakout, stop [\d.]+ \/ target [\d.]+$/).waitFor();
  await noSeriousViolations(page, 'the strategies page');
  await w.screenshot(page, 'strategy-glance');
  await card.getByRole('link', { name: 'BTC-USD (spot) · 1m' }).click();
  await heading(page, 'BTC-USD (spot) · 1m');
  await fact(monitor, 'Position').getByText(/^Long /).waitFor();
  await orders.getByText('sell take_profit_market').waitFor();
});

await w.step('by hand: the stop is moved, the target cancelled, the position closed, a sell signal sent', async () => {
  const monitor = page.getByRole('region', { name: 'Account monitor' });
  const orders = monitor.getByRole('list', { name: 'Open orders' });
  const trades = page.getByRole('list', { name: 'Trade events' });
  const stop = orders.getByRole('listitem').filter({ hasText: 'stop_market' });
  const stopId = (await stop.getAttribute('aria-label')).replace('Order ', '');
  // A price that is no number is not sent.
  await stop.getByLabel(`New price of ${stopId}`).fill('9x6');
  await stop.getByRole('button', { name: `Move order ${stopId}` }).click();
  await stop.locator('.field-error').filter({ hasText: 'Enter a number such as 12.5.' }).waitFor();
  await stop.getByLabel(`New price of ${stopId}`).fill('96');
  await stop.getByRole('button', { name: `Move order ${stopId}` }).click();
  await statusLine(page, /^Order moved; it is now /).waitFor();
  const target = orders.getByRole('listitem').filter({ hasText: 'take_profit_market' });
  const targetId = (await target.getAttribute('aria-label')).replace('Order ', '');
  await target.getByRole('button', { name: `Cancel order ${targetId}` }).click();
  await target.getByRole('button', { name: `Cancel order ${targetId}? Press again` }).click();
  await statusLine(page, `Order ${targetId} cancelled.`).waitFor();
  await orders.getByRole('listitem', { name: `Order ${targetId}` }).waitFor({ state: 'detached', timeout: 30000 });
  await orders.getByRole('listitem', { name: `Order ${stopId}` }).waitFor({ state: 'detached', timeout: 30000 });
  await orders.getByText('sell stop_market').waitFor();

  await monitor.getByRole('button', { name: 'Close position' }).click();
  await monitor.getByRole('button', { name: 'Close the position at market? Press again' }).click();
  await statusLine(page, 'Close order placed.').waitFor();
  await fact(monitor, 'Position').getByText('Flat').waitFor({ timeout: 30000 });
  await trades.getByText(/position closed, long/).waitFor({ timeout: 30000 });
  assert.equal(await monitor.getByRole('button', { name: 'Close position' }).isDisabled(), true, 'nothing left to close');
  await w.screenshot(page, 'strategy-closed');

  await monitor.getByRole('button', { name: 'Manual sell' }).click();
  await statusLine(page, 'Sell signal handed to the strategy.').waitFor();
  await trades.getByText(/trade opened, sell [\d.]+ BTC-USD at \d/).waitFor({ timeout: 30000 });
  await fact(monitor, 'Position').getByText(/^Short /).waitFor({ timeout: 30000 });
  await monitor.getByRole('button', { name: 'Close position' }).click();
  await monitor.getByRole('button', { name: 'Close the position at market? Press again' }).click();
  await fact(monitor, 'Position').getByText('Flat').waitFor({ timeout: 30000 });
});

await w.step('both resets, told apart; the trigger is switched off and on', async () => {
  await tab(page, 'Triggers').click();
  await heading(page, 'Triggers');
  const card = page.getByRole('listitem', { name: `Trigger ${triggerId}` });
  await card.getByRole('button', { name: `Reset flips of trigger ${triggerId}` }).click();
  await statusLine(page, `Trigger ${triggerId}: direction changes counted again from 0; ranges and trades kept.`).waitFor();
  // Deleting the stored data is an advanced tool, switched on in the settings.
  assert.equal(await card.getByRole('button', { name: `Reset data of trigger ${triggerId}` }).count(), 0);
  await tab(page, 'Settings').click();
  await heading(page, 'Trading settings');
  const settings = page.getByRole('form', { name: 'Trading settings' });
  await settings.getByLabel('Enable Advanded Trigger Tools').check();
  await settings.getByRole('button', { name: 'Save settings' }).click();
  await statusLine(page, 'Settings saved.').waitFor();
  await noSeriousViolations(page, 'the settings page');
  await w.screenshot(page, 'strategy-settings');
  await tab(page, 'Triggers').click();
  await heading(page, 'Triggers');
  await card.getByRole('button', { name: `Reset data of trigger ${triggerId}` }).click();
  await card.getByRole('button', { name: `Delete the ranges, signals and trades of trigger ${triggerId}? Press again` }).click();
  await statusLine(page, `Trigger ${triggerId}: ranges, signals and trades deleted; the strategy starts again.`).waitFor();
  await fact(card, 'State').getByText('Live').waitFor({ timeout: 120000 });
  await card.getByRole('button', { name: `Switch off trigger ${triggerId}` }).click();
  await statusLine(page, `Trigger ${triggerId} disabled.`).waitFor();
  await fact(card, 'State').getByText('Off').waitFor();
  assert.equal(await fact(card, 'This run').count(), 0, 'a trigger switched off has no run to show');
  // Without a running strategy the server has no flips to reset.
  await card.getByRole('button', { name: `Reset flips of trigger ${triggerId}` }).click();
  await alertLine(page, 'No running strategy found for trigger').waitFor();
  await card.getByRole('button', { name: `Switch on trigger ${triggerId}` }).click();
  await statusLine(page, `Trigger ${triggerId} enabled.`).waitFor();
  await fact(card, 'State').getByText('Live').waitFor({ timeout: 120000 });
});

await w.step('a trigger is changed in its form (a scale-out level refused, then kept), a preset renamed and another removed', async () => {
  const card = page.getByRole('listitem', { name: `Trigger ${triggerId}` });
  await card.getByRole('button', { name: `Change trigger ${triggerId}` }).click();
  const form = page.getByRole('form', { name: 'Change trigger' });
  assert.equal(await form.getByLabel('Market').inputValue(), 'BTC-USD');
  assert.equal(await form.getByLabel('Risk per trade').inputValue(), '50');
  await form.getByLabel('Risk per trade').fill('60.5');
  await form.getByLabel('Scale out of positions').check();
  await form.getByRole('button', { name: 'Add a level' }).click();
  const level = form.getByRole('listitem', { name: 'Level 1' });
  await level.getByLabel('Share of the entry (%)').fill('150');
  await form.getByRole('button', { name: 'Save trigger' }).click();
  await level.locator('.field-error').filter({ hasText: 'Enter the share to close, in percent from above 0 to 100.' }).waitFor();
  await noSeriousViolations(page, 'the refused scale-out level');
  await level.getByLabel('Share of the entry (%)').fill('25');
  await level.getByLabel('Progress towards the target (%)').fill('60');
  await form.getByRole('button', { name: 'Save trigger' }).click();
  await statusLine(page, `Trigger ${triggerId} saved; its strategy starts.`).waitFor();
  await fact(card, 'Risk').getByText('60.5 · stop 1× · target 2×').waitFor();
  await fact(card, 'Scale-out').getByText('25 % at 60 % (market)').waitFor();

  const presets = page.getByRole('list', { name: 'Presets' });
  await presets.getByRole('button', { name: 'Change preset Walk range' }).click();
  const pf = page.getByRole('form', { name: 'Change preset' });
  assert.equal(await pf.getByLabel('Range top').inputValue(), '110');
  await pf.getByLabel('Preset name').fill('Walk box');
  await pf.getByRole('button', { name: 'Save preset' }).click();
  await statusLine(page, 'Preset Walk box saved.').waitFor();
  await presets.getByText('Walk box', { exact: true }).waitFor();
  assert.equal(await presets.getByText('Walk range', { exact: true }).count(), 0, 'a renamed preset leaves its old name');
  await presets.getByRole('button', { name: 'Remove preset Daily Mod Y' }).click();
  await presets.getByRole('button', { name: 'Remove preset Daily Mod Y? Press again' }).click();
  await statusLine(page, 'Preset Daily Mod Y removed.').waitFor();
  await presets.getByText('Daily Mod Y', { exact: true }).waitFor({ state: 'detached' });
});

await w.step('at phone size the pages fit the screen and work by touch', async () => {
  const phone = await w.page(PHONE, 'phone');
  await phone.goto(`${base}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(trader.email);
  await phone.getByLabel('Password').fill(trader.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  await phone.goto(`${base}/views/zelk5_yqv`);
  await heading(phone, 'Strategies');
  await fact(phone.getByRole('listitem', { name: `Strategy ${triggerId}` }), 'State').getByText('Live').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the strategies page at phone size');
  await w.screenshot(phone, 'strategy-phone');
  await phone.getByRole('link', { name: 'BTC-USD (spot) · 1m' }).tap();
  await heading(phone, 'BTC-USD (spot) · 1m');
  await phone.getByRole('figure', { name: 'Candles of BTC-USD, 1m' }).locator('canvas').first().waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the strategy page at phone size');
  await w.screenshot(phone, 'strategy-page-phone');
  await phone.goto(`${base}/views/zelk5_yqv/triggers`);
  await heading(phone, 'Triggers');
  await phone.getByRole('button', { name: 'New trigger' }).tap();
  await phone.getByRole('form', { name: 'New trigger' }).getByLabel('Start from a preset').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the trigger form at phone size');
  await w.screenshot(phone, 'strategy-form-phone');
  await phone.goto(`${base}/views/zelk5_yqv/settings`);
  await heading(phone, 'Trading settings');
  await phone.getByRole('form', { name: 'Trade Notification' }).getByLabel('Message').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the settings at phone size');
  await w.screenshot(phone, 'strategy-settings-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user is refused the app until granted, then sees none of it and is refused the trigger', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  // Not granted the app: the server refuses its routes.
  const refused = await post(other, '/api/zelk5_yqv/triggers/active-range', { triggerID: triggerId });
  assert.equal(refused.status, 403, JSON.stringify(refused));
  await grantUserRole(page, ['zelk5_yqv', 'market_proxy']);
  await openApp(other);
  await other.getByText('No strategies yet').waitFor();
  await other.goto(`${base}/views/zelk5_yqv/triggers/${triggerId}`);
  await heading(other, 'Strategy not found');
  await other.goto(`${base}/views/zelk5_yqv/triggers`);
  await heading(other, 'Triggers');
  await other.getByText('No triggers yet').waitFor();
  assert.equal(await other.getByText('Walk box').count(), 0, 'the trader\'s preset stays the trader\'s');
  for (const [path, body] of [
    ['/api/zelk5_yqv/triggers/active-range', { triggerID: triggerId }],
    ['/api/zelk5_yqv/triggers/manual-signal', { id: triggerId, direction: 'buy' }],
    ['/api/zelk5_yqv/triggers/remove', { id: triggerId }],
  ]) {
    const r = await post(other, path, body);
    assert.equal(r.body && r.body.code, 1018, `${path}: ${JSON.stringify(r.body)}`);
  }
  await noSeriousViolations(other, 'the second user\'s triggers page');
  await w.screenshot(other, 'strategy-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('the trigger is removed after its confirmation', async () => {
  await page.reload();
  await heading(page, 'Triggers');
  const card = page.getByRole('listitem', { name: `Trigger ${triggerId}` });
  await card.getByRole('button', { name: `Remove trigger ${triggerId}` }).click();
  await card.getByRole('button', { name: `Remove trigger ${triggerId}? Press again` }).click();
  await statusLine(page, `Trigger ${triggerId} removed.`).waitFor();
  await page.getByText('No triggers yet').waitFor();
});

await w.finish();
fs.rmSync(streamDir, { recursive: true, force: true });
