// The journal's sync from the trader's connections, against a real server:
//
//   node journal_sync_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// the served fake exchange reports a trade history per connection region
// (written below): "eu" holds four fills in pages of three, "down" fails
// like a venue under maintenance, quoting the connection's API key. A
// trader adds an account for a connection of each (the same connection
// twice is refused beside its field), syncs them all and sees the totals;
// the failing venue imports nothing and holds up no other, and the page
// names it with the venue's reason (the key masked) and marks its account
// until a later sync of it succeeds. The healthy account's fills become a
// closed BTC-USD long whose P&L equals the figure worked out by hand and an
// open ETH-USD long; a second sync imports nothing new. At phone size
// the accounts page fits. A second user sees none of it and cannot sync
// the first user's connection (and is refused the journal before it is
// granted). Desk and phone size, axe-core on each
// page. Exit 0 when every step passed, 1 on the first failure, 77 when
// Chromium cannot start.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { compareDecimal } from '../../../frontend/src/ui/decimal.js';
import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

const at = (iso) => Date.parse(iso);
const fill = (txId, symbol, side, price, amount, fee, when) => ({
  txId, orderId: `o-${txId}`, timestamp: at(when), symbol, base: symbol.split('-')[0], quote: 'USD',
  side, price, amount, fee, feeCurrency: 'USD', orderType: 'market', assetType: 'spot',
});
const FILLS = [
  fill('t1', 'BTC-USD', 'buy', '100', '0.5', '0.05', '2024-03-04T10:00:00Z'),
  fill('t2', 'BTC-USD', 'buy', '110', '0.5', '0.05', '2024-03-04T11:00:00Z'),
  fill('t3', 'BTC-USD', 'sell', '120', '1', '0.1', '2024-03-04T12:00:00Z'),
  fill('t4', 'ETH-USD', 'buy', '50', '2', '0.1', '2024-03-04T13:00:00Z'),
];
fs.mkdirSync(args.out, { recursive: true });
const historyFile = path.join(args.out, 'trade-history.json');
fs.writeFileSync(historyFile, JSON.stringify({ eu: { records: FILLS, pageSize: 3 }, down: { error: 'venue under maintenance (key k-down refused)' } }));
// The reason the page gives for the venue that is down, in the server's words.
const REFUSED = 'datasrc: venue under maintenance (key ******** refused)';
// The served fake exchange answers each connection's trade history by its region.
process.env.TERMINAL_TEST_TRADE_HISTORY = historyFile;

const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'sync.trader@example.com', username: 'sync.trader', password: 'Sync-Trader-Pass1!' };
const second = { email: 'sync.second@example.com', username: 'sync.second', password: 'Sync-Second-Pass1!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}
const fact = (p, name) => p.getByLabel('Trade figures', { exact: true }).locator('dt', { hasText: new RegExp(`^${name}$`) }).locator('xpath=following-sibling::dd[1]');
/** A decimal the page shows (thin-space grouped, perhaps with its currency) as the server's text. */
const shownDecimal = (text) => text.replace(/[\u202f\s]/g, '').replace(/[A-Z]+$/, '');
const accountCard = (p, name) => p.getByRole('list', { name: 'Sync accounts' }).getByRole('listitem').filter({ has: p.getByRole('heading', { name, exact: true }) });
const positionsTable = (p) => p.getByRole('region', { name: 'Positions' });
/** The totals a finished sync shows (in the page's status line and its toast). */
const finished = (p, text) => p.getByText(text, { exact: true }).first().waitFor();

async function openAccounts(p) {
  await p.goto(`${base}/views/journal/accounts`);
  await heading(p, 'Accounts');
}

/** A phone-sized page of the trader, signed in, on the accounts page. */
async function phoneAccounts(name) {
  const phone = await w.page(PHONE, name);
  await phone.goto(`${base}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(trader.email);
  await phone.getByLabel('Password').fill(trader.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  await openAccounts(phone);
  return phone;
}

async function closePage(p) {
  await p.context().close();
  w.pages.splice(w.pages.indexOf(p), 1);
}

let venueId = 0;
let downId = 0;
const failuresAlert = (p) => p.getByRole('alert').filter({ hasText: 'could not be synced' });
const failureMark = (p, name) => accountCard(p, name).getByText(/^Last sync failed: /);

await w.step('the trader has a connection of a venue that reports its fills and one of a venue that is down', async () => {
  await signUpAndIn(page, base, trader);
  await turnOnApp(page, 'Journal');
  for (const [label, region] of [['Fake venue', 'eu'], ['Closed venue', 'down']]) {
    const made = await post(page, '/api/datasrc/connection/save', { label, category: 'cex', service: 'fake_exchange', configuration: { apiKey: `k-${region}`, region } });
    assert.equal(made.body && made.body.result, true, JSON.stringify(made.body));
  }
  const listed = (await post(page, '/api/datasrc/connections', { categories: ['cex'] })).body.data;
  venueId = listed.find((c) => c.label === 'Fake venue').id;
  downId = listed.find((c) => c.label === 'Closed venue').id;
  assert.ok(venueId > 0 && downId > 0, JSON.stringify(listed));
});

await w.step('an account is added for each connection; the same connection twice is refused beside its field', async () => {
  await openAccounts(page);
  await page.getByText('No account syncs yet.').waitFor();
  const form = page.getByRole('form', { name: 'New account' });
  for (const label of ['Fake venue', 'Closed venue']) {
    await form.getByLabel('Connection').selectOption({ label });
    await form.getByRole('button', { name: 'Add account' }).click();
    await page.getByRole('status').filter({ hasText: `${label} added.` }).waitFor();
    await accountCard(page, label).waitFor();
  }
  await form.getByLabel('Connection').selectOption({ label: 'Fake venue' });
  await form.getByRole('button', { name: 'Add account' }).click();
  await form.getByText('Connection already added').waitFor();
  assert.equal(await form.getByLabel('Connection').getAttribute('aria-invalid'), 'true');
  assert.equal(await page.getByRole('list', { name: 'Sync accounts' }).getByRole('listitem').count(), 2);
  await noSeriousViolations(page, 'the accounts page with its accounts');
});

await w.step('syncing all accounts imports the reporting venue\'s fills across its pages; the venue that is down imports none', async () => {
  await page.getByRole('button', { name: 'Sync all accounts' }).click();
  await finished(page, 'Sync finished: 4 imported, 0 already there, 0 removed.');
  await accountCard(page, 'Fake venue').getByText(/4 fills imported/).waitFor();
  await accountCard(page, 'Closed venue').getByText(/0 fills imported/).waitFor();
  await page.getByRole('button', { name: 'Sync all accounts' }).and(page.locator(':not([disabled])')).waitFor();
  await w.screenshot(page, 'journal-sync-accounts');
});

await w.step('the page names the venue that failed with its reason, marks its account, and never shows the key', async () => {
  const alert = failuresAlert(page);
  await alert.waitFor();
  assert.equal(await alert.getByText('1 account could not be synced:', { exact: true }).count(), 1);
  assert.deepEqual(await alert.getByRole('listitem').allInnerTexts(), [`Closed venue: ${REFUSED}`]);
  assert.equal(await failureMark(page, 'Closed venue').innerText(), `Last sync failed: ${REFUSED}`);
  assert.equal(await failureMark(page, 'Fake venue').count(), 0);
  assert.equal(await page.getByText('k-down').count(), 0);
  await noSeriousViolations(page, 'the accounts page naming a failed account');
  await w.screenshot(page, 'journal-sync-failed-account');

  // A sync of the healthy account alone ends without failures; the other
  // keeps its mark, as it has not synced since.
  await accountCard(page, 'Fake venue').getByRole('button', { name: 'Sync Fake venue now' }).click();
  await finished(page, 'Sync finished: 0 imported, 4 already there, 0 removed.');
  await alert.waitFor({ state: 'detached' });
  await failureMark(page, 'Closed venue').waitFor();
  assert.equal(await failureMark(page, 'Fake venue').count(), 0);

  // At phone size a sync of all names the failed account the same way.
  const phone = await phoneAccounts('phone-failure');
  await accountCard(phone, 'Closed venue').waitFor();
  // The run's end comes over the page's socket.
  await phone.locator('#live-state[data-state="open"]').waitFor({ state: 'attached' });
  await phone.getByRole('button', { name: 'Sync all accounts' }).click();
  const onPhone = failuresAlert(phone);
  await onPhone.waitFor();
  assert.deepEqual(await onPhone.getByRole('listitem').allInnerTexts(), [`Closed venue: ${REFUSED}`]);
  assert.equal(await failureMark(phone, 'Closed venue').innerText(), `Last sync failed: ${REFUSED}`);
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the accounts page naming a failed account at phone size');
  await w.screenshot(phone, 'journal-sync-failed-account-phone');
  await closePage(phone);

  // The venue is back (its connection now names a region that answers):
  // the next sync of its account clears the mark.
  const mended = await post(page, '/api/datasrc/connection/save', { id: downId, label: 'Closed venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: '********', region: 'mended' } });
  assert.equal(mended.body && mended.body.result, true, JSON.stringify(mended.body));
  await accountCard(page, 'Closed venue').getByRole('button', { name: 'Sync Closed venue now' }).click();
  await finished(page, 'Sync finished: 0 imported, 0 already there, 0 removed.');
  await failureMark(page, 'Closed venue').waitFor({ state: 'detached' });
  assert.equal(await failuresAlert(page).count(), 0);
});

await w.step('the synced fills make a closed long whose P&L equals the figure worked out by hand, and an open one', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Trades' }).click();
  await heading(page, 'Trades');
  const table = positionsTable(page);
  await table.getByRole('link', { name: 'ETH-USD' }).waitFor();
  assert.deepEqual((await table.getByRole('link').allInnerTexts()).sort(), ['BTC-USD', 'ETH-USD']);
  await table.getByRole('link', { name: 'BTC-USD' }).click();
  await heading(page, 'BTC-USD long');
  // By hand: entry 0.5 at 100 and 0.5 at 110 (average 105), exit 1 at 120:
  // (120 − 105) × 1 − (0.05 + 0.05 + 0.1) = 14.8.
  const cases = [['Realized P&L', '14.8'], ['Average entry', '105'], ['Average exit', '120'], ['Fees', '0.2']];
  for (const [name, want] of cases) {
    const shown = await fact(page, name).innerText();
    assert.equal(compareDecimal(shownDecimal(shown), want), 0, `${name}: ${shown}`);
  }
  assert.equal(await fact(page, 'Status').innerText(), 'closed');
  const fills = page.getByRole('region', { name: 'Fills of this trade' });
  assert.deepEqual(await fills.locator('tbody tr td[data-label="Role"]').allInnerTexts(), ['entry', 'entry', 'exit']);
  assert.deepEqual(await fills.locator('tbody tr td[data-label="Side"]').allInnerTexts(), ['buy', 'buy', 'sell']);
  await noSeriousViolations(page, 'the synced position');
  await w.screenshot(page, 'journal-sync-position');

  await page.goBack();
  await heading(page, 'Trades');
  await positionsTable(page).getByRole('link', { name: 'ETH-USD' }).click();
  await heading(page, 'ETH-USD long');
  assert.equal(await fact(page, 'Status').innerText(), 'open');
  assert.equal(compareDecimal(shownDecimal(await fact(page, 'Average entry').innerText()), '50'), 0);
});

await w.step('a second sync of the account finds every fill already there', async () => {
  await openAccounts(page);
  await accountCard(page, 'Fake venue').getByRole('button', { name: 'Sync Fake venue now' }).click();
  await finished(page, 'Sync finished: 0 imported, 4 already there, 0 removed.');
  await accountCard(page, 'Fake venue').getByText(/4 fills imported/).waitFor();
});

await w.step('at phone size the accounts page fits', async () => {
  const phone = await phoneAccounts('phone');
  await accountCard(phone, 'Fake venue').getByText(/4 fills imported/).waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the accounts page at phone size');
  await w.screenshot(phone, 'journal-sync-phone');
  await closePage(phone);
});

await w.step('a second user is refused the journal until it is granted, then sees none of the accounts or trades and cannot sync the first user\'s connection', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  const before = await apiGet(other, '/api/journal/sync/accounts');
  assert.ok(before.status >= 400 && !(before.body && before.body.result), `${before.status} ${JSON.stringify(before.body)}`);
  await grantUserRole(page, ['brimel_journal']);
  await other.reload();
  await heading(other, 'Apps');
  await turnOnApp(other, 'Journal');
  await openAccounts(other);
  await other.getByText('No connection can report its trades').waitFor();
  await other.getByText('No account syncs yet.').waitFor();
  const theirs = await apiGet(other, '/api/journal/sync/accounts');
  assert.deepEqual(theirs.body.data || [], []);
  const refused = (await post(other, '/api/journal/sync/accounts/create', { connectionId: venueId, account: 'Borrowed' })).body;
  assert.deepEqual([refused.result, refused.data], [false, 'Connection not found']);
  const positions = (await post(other, '/api/journal/positions/list', { page: 1, pageSize: 50, orderBy: '', orderDir: 'desc' })).body.data;
  assert.deepEqual(positions.items || [], []);
  await noSeriousViolations(other, 'the second user\'s accounts page');
  await w.screenshot(other, 'journal-sync-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.finish();
