// The journal's pages against a real server:
//
//   node journal_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// a trader turns the journal on and finds an empty trade list that says
// what to do; enters a trade by hand, where a bad amount is refused beside
// its field before anything is sent and a missing symbol is refused by the
// server beside the symbol field, with what was typed kept; the saved
// trade's page shows its fills and a realized P&L equal to the figure
// worked out by hand; a short recorded through the create route shows up
// in the list, whose status buttons and P&L sort ask the server; notes and
// the reviewed switch are kept; the statistics page plots the closing
// days; at phone size the pages fit; a second user sees none of it; the
// hand-entered trade is deleted with its fills. Desk and phone size,
// axe-core on each page. Exit 0 when every step passed, 1 on the first
// failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';

import { compareDecimal } from '../../../frontend/src/ui/decimal.js';
import { DESKTOP, PHONE, Walk, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'journal.trader@example.com', username: 'journal.trader', password: 'J0urnal-Secret-Pass!' };
const second = { email: 'journal.second@example.com', username: 'journal.second', password: 'S3cond-Journal-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function fitsPhone(p, what) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `${what} is ${width} px wide at phone size`);
}

const fact = (p, name) => p.getByLabel('Trade figures', { exact: true }).locator('dt', { hasText: new RegExp(`^${name}$`) }).locator('xpath=following-sibling::dd[1]');
/** A decimal the page shows (thin-space grouped, perhaps with its currency) as the server's text. */
const shownDecimal = (text) => text.replace(/[\u202f\s]/g, '').replace(/[A-Z]+$/, '');

async function openJournal(p) {
  const toggle = p.getByRole('button', { name: /^Turn (on|off) Journal$/ });
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') {
    await p.getByRole('button', { name: 'Turn on Journal' }).click();
    await p.getByRole('button', { name: 'Turn off Journal' }).waitFor();
  }
  await p.getByRole('link', { name: 'Journal', exact: true }).first().click();
  await heading(p, 'Trades');
}

const listStatus = (p) => p.locator('.data-table .table-tools [role="status"]');
const positionsTable = (p) => p.getByRole('region', { name: 'Positions' });

let firstId = 0;

await w.step('the trader turns the journal on and finds an empty trade list that says what to do', async () => {
  await signUpAndIn(page, base, trader);
  await openJournal(page);
  await page.getByText('No trades yet').waitFor();
  await listStatus(page).filter({ hasText: /^0 in all$/ }).waitFor();
  await noSeriousViolations(page, 'the empty trade list');
  await w.screenshot(page, 'journal-empty');
});

await w.step('a trade entered by hand is refused beside its fields, then saved with its figures', async () => {
  await page.getByRole('link', { name: 'Enter a trade by hand' }).click();
  await heading(page, 'Manual Trade Entry');
  const form = page.getByRole('form', { name: 'New trade' });
  await form.getByLabel('Account').fill('Desk venue');
  await form.getByLabel('Quote asset (optional)').fill('USDT');
  const one = form.getByRole('listitem', { name: 'Fill 1' });
  await one.getByLabel('Amount').fill('abc');
  await one.getByLabel('Price').fill('100.25');
  await one.getByLabel('Fee (optional)').fill('0.1');
  await one.getByLabel('Time (UTC)').fill('2024-03-01 10:00');
  let sent = 0;
  const count = (r) => { if (r.url().endsWith('/api/journal/positions/manual-create')) sent += 1; };
  page.on('request', count);
  await form.getByRole('button', { name: 'Save trade' }).click();
  await one.locator('.field-error').filter({ hasText: 'Enter a number such as 12.5.' }).waitFor();
  assert.equal(await one.getByLabel('Amount').getAttribute('aria-invalid'), 'true');
  assert.equal(sent, 0, 'a bad amount is not sent');

  // The symbol is left empty: the server's refusal lands beside it.
  await one.getByLabel('Amount').fill('1.5');
  await form.getByRole('button', { name: 'Add a fill' }).click();
  const two = form.getByRole('listitem', { name: 'Fill 2' });
  assert.equal(await two.getByLabel('Side').inputValue(), 'sell');
  await two.getByText('Closes the trade').waitFor();
  await two.getByLabel('Amount').fill('1.5');
  await two.getByLabel('Price').fill('101.75');
  await two.getByLabel('Fee (optional)').fill('0.1');
  await two.getByLabel('Time (UTC)').fill('2024-03-02 15:30');
  await form.getByRole('button', { name: 'Try again' }).click();
  await form.locator('#jm-symbol-error').filter({ hasText: 'This field is required.' }).waitFor();
  page.off('request', count);
  assert.equal(sent, 1);
  assert.equal(await form.getByLabel('Symbol').getAttribute('aria-invalid'), 'true');
  assert.equal(await two.getByLabel('Price').inputValue(), '101.75', 'what was typed stays');
  await noSeriousViolations(page, 'the refused trade form');
  await w.screenshot(page, 'journal-refused');

  await form.getByLabel('Symbol').fill('SOL/USDT');
  await form.getByRole('button', { name: 'Try again' }).click();
  await heading(page, 'SOL/USDT long');
  firstId = Number(new URL(page.url()).pathname.split('/').pop());
  assert.ok(firstId > 0, page.url());
  // By hand: entry and exit 1.5 each, (101.75 − 100.25) × 1.5 − (0.1 + 0.1) = 2.05.
  assert.equal(compareDecimal(shownDecimal(await fact(page, 'Realized P&L').innerText()), '2.05'), 0, await fact(page, 'Realized P&L').innerText());
  assert.equal(await fact(page, 'Status').innerText(), 'closed');
  assert.equal(compareDecimal(shownDecimal(await fact(page, 'Average entry').innerText()), '100.25'), 0);
  assert.equal(compareDecimal(shownDecimal(await fact(page, 'Average exit').innerText()), '101.75'), 0);
  assert.equal(compareDecimal(shownDecimal(await fact(page, 'Fees').innerText()), '0.2'), 0);
  const fills = page.getByRole('region', { name: 'Fills of this trade' });
  assert.deepEqual(await fills.locator('tbody tr td[data-label="Role"]').allInnerTexts(), ['entry', 'exit']);
  assert.deepEqual(await fills.locator('tbody tr td[data-label="Side"]').allInnerTexts(), ['buy', 'sell']);
  // A trade entered by hand has no connection to read candles from.
  await page.getByRole('region', { name: 'Chart' }).getByText('This trade was entered by hand, so no market data is fetched for it.').waitFor();
  await noSeriousViolations(page, 'the position page');
  await w.screenshot(page, 'journal-position');
});

await w.step('a short recorded through the route shows in the list; status and P&L order ask the server', async () => {
  const made = await post(page, '/api/journal/positions/manual-create', {
    accountLabel: 'Desk venue', symbol: 'ETH/USDT', quote: 'USDT', direction: 'short',
    fills: [
      { side: 'sell', amount: '2', price: '110', fee: '1', executedAt: '2024-03-03T09:00:00Z' },
      { side: 'buy', amount: '2', price: '100', fee: '1', executedAt: '2024-03-03T11:00:00Z' },
    ],
  });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  const open = await post(page, '/api/journal/positions/manual-create', {
    accountLabel: 'Desk venue', symbol: 'BTC/USDT', quote: 'USDT', direction: 'long',
    fills: [{ side: 'buy', amount: '0.5', price: '40000', executedAt: '2024-03-04T09:00:00Z' }],
  });
  assert.equal(open.body.result, true, JSON.stringify(open.body));
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Trades' }).click();
  await heading(page, 'Trades');
  await listStatus(page).filter({ hasText: /^3 in all$/ }).waitFor();
  const table = positionsTable(page);
  // (110 − 100) × 2 − 2 = 18 for the short.
  const eth = table.locator('tbody tr').filter({ has: page.getByRole('link', { name: 'ETH/USDT' }) });
  assert.equal(compareDecimal(shownDecimal(await eth.locator('td[data-label="Realized P&L"]').innerText()), '18'), 0);

  const asked = [];
  const watch = (r) => { if (r.url().endsWith('/api/journal/positions/list')) asked.push(JSON.parse(r.postData())); };
  page.on('request', watch);
  await page.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'Open' }).click();
  await listStatus(page).filter({ hasText: /^1 in all$/ }).waitFor();
  assert.deepEqual(await table.getByRole('link').allInnerTexts(), ['BTC/USDT']);
  assert.deepEqual(asked.at(-1).filterGroup.filters, [{ field: 'status', operator: '=', value: 'open' }]);
  await page.getByRole('group', { name: 'Status' }).getByRole('button', { name: 'Closed' }).click();
  await listStatus(page).filter({ hasText: /^2 in all$/ }).waitFor();
  const sorted = page.waitForRequest((r) => r.url().endsWith('/api/journal/positions/list') && JSON.parse(r.postData()).orderBy === 'realized_pnl_quote');
  await table.getByRole('button', { name: 'Realized P&L' }).click();
  await table.locator('th[aria-sort="ascending"]').waitFor();
  assert.equal(JSON.parse((await sorted).postData()).orderDir, 'asc');
  await table.getByRole('link').first().filter({ hasText: 'SOL/USDT' }).waitFor();
  assert.deepEqual(await table.getByRole('link').allInnerTexts(), ['SOL/USDT', 'ETH/USDT']);
  page.off('request', watch);
  await noSeriousViolations(page, 'the trade list');
  await w.screenshot(page, 'journal-list');
});

await w.step('notes and the reviewed switch of a trade are kept', async () => {
  await page.goto(`${base}/views/journal/trades/${firstId}`);
  await heading(page, 'SOL/USDT long');
  await page.getByLabel('Notes', { exact: true }).fill('Waited for the retest.');
  await page.getByRole('button', { name: 'Save notes' }).click();
  await page.getByRole('status').filter({ hasText: 'Notes saved.' }).waitFor();
  await page.getByRole('button', { name: 'Reviewed' }).click();
  await page.getByRole('button', { name: 'Reviewed', pressed: true }).waitFor();
  await page.reload();
  await heading(page, 'SOL/USDT long');
  await page.getByRole('button', { name: 'Reviewed', pressed: true }).waitFor();
  assert.equal(await page.getByLabel('Notes', { exact: true }).inputValue(), 'Waited for the retest.');
});

await w.step('a tag made on the tags page labels a trade and narrows the list to it', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Tags' }).click();
  await heading(page, 'Tags');
  const tags = page.getByRole('list', { name: 'Your tags' });
  // Every user starts with the mistake tags.
  await tags.getByText('FOMO', { exact: true }).waitFor();
  const form = page.getByRole('form', { name: 'New tag' });
  await form.getByRole('button', { name: 'Add tag' }).click();
  await form.locator('#jt-name-error').filter({ hasText: 'This field is required.' }).waitFor();
  await form.getByLabel('Name').fill('Breakout');
  await form.getByRole('button', { name: 'Add tag' }).click();
  await tags.getByText('Breakout', { exact: true }).waitFor();
  await noSeriousViolations(page, 'the tags page');
  await w.screenshot(page, 'journal-tags');

  await page.goto(`${base}/views/journal/trades/${firstId}`);
  await heading(page, 'SOL/USDT long');
  const box = page.getByRole('group', { name: 'Tags of this trade' }).getByLabel('Breakout', { exact: true });
  await box.check();
  await page.getByRole('status').filter({ hasText: 'Tags saved.' }).waitFor();
  await page.reload();
  await heading(page, 'SOL/USDT long');
  assert.equal(await page.getByRole('group', { name: 'Tags of this trade' }).getByLabel('Breakout', { exact: true }).isChecked(), true);

  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Trades' }).click();
  await heading(page, 'Trades');
  await listStatus(page).filter({ hasText: /^3 in all$/ }).waitFor();
  await page.locator('summary', { hasText: 'Filter by tag' }).click();
  await page.getByRole('group', { name: 'Tags (a trade with any of them)' }).getByLabel('Breakout', { exact: true }).check();
  await listStatus(page).filter({ hasText: /^1 in all$/ }).waitFor();
  assert.deepEqual(await positionsTable(page).getByRole('link').allInnerTexts(), ['SOL/USDT']);
  assert.equal(await positionsTable(page).locator('td[data-label="Tags"]').innerText(), 'Breakout');
});

await w.step('the statistics page plots the closing days and lists the strategies', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Stats' }).click();
  await heading(page, 'Stats');
  const equity = page.getByRole('region', { name: 'Equity and daily P&L' });
  await equity.getByRole('figure', { name: 'Equity and daily P&L' }).locator('canvas').waitFor();
  await equity.getByText('Equity and daily P&L as figures').click();
  await equity.locator('tbody td[data-label="Day"]').first().waitFor();
  assert.deepEqual(await equity.locator('tbody td[data-label="Day"]').allInnerTexts(), ['2024-03-02', '2024-03-03']);
  await page.getByRole('figure', { name: 'Drawdown curve' }).locator('canvas').waitFor();
  // The comparison is read on its own, after or before the curves.
  const cmp = page.getByRole('region', { name: 'Strategy comparison' });
  await cmp.locator('td[data-label="Strategy"]').first().waitFor();
  assert.deepEqual(await cmp.locator('td[data-label="Strategy"]').allInnerTexts(), ['Unclassified']);
  assert.equal(await cmp.locator('td[data-label="Trades"]').innerText(), '2');
  // A period after both closes has nothing to plot.
  await page.getByLabel('From (YYYY-MM-DD)').fill('2024-03-04');
  await page.getByRole('button', { name: 'Show' }).click();
  await equity.getByText('No closed trades in this period.').waitFor();
  await noSeriousViolations(page, 'the statistics page');
  await w.screenshot(page, 'journal-stats');
});

/** A statistics card of the stats page by its heading. */
const statCard = (p, title) => p.getByRole('list', { name: 'Statistics' }).getByRole('listitem').filter({ has: p.getByRole('heading', { name: title, exact: true }) });

async function typeCode(p, text) {
  const editor = p.locator('.cm-content');
  await editor.waitFor();
  await editor.click();
  await p.keyboard.press('ControlOrMeta+a');
  await p.keyboard.press('Delete');
  await p.keyboard.type(text);
  assert.equal(await editor.innerText(), text, 'the code field holds what was typed');
}

await w.step('the statistics scripts run with their options, are edited in the code field and restored', async () => {
  await page.goto(`${base}/views/journal/stats`);
  await heading(page, 'Stats');
  // Three trades, two of them closed.
  const count = statCard(page, 'Position Count');
  await count.locator('.stat-value').filter({ hasText: /^2$/ }).waitFor();
  await count.getByLabel('Status').selectOption('all');
  await count.locator('.stat-value').filter({ hasText: /^3$/ }).waitFor();
  const bySymbol = statCard(page, 'PnL by Symbol');
  await bySymbol.getByText('ETH/USDT').waitFor();
  const bars = await bySymbol.getByRole('list', { name: 'PnL by Symbol, bars' }).getByRole('listitem').allInnerTexts();
  assert.equal(bars.length, 2);
  assert.match(bars[0], /^ETH\/USDT\s+18\.00\s+1 trade/);
  assert.match(bars[1], /^SOL\/USDT\s+2\.05\s+1 trade/);
  await noSeriousViolations(page, 'the statistics scripts');
  await w.screenshot(page, 'journal-stat-scripts');

  await count.getByRole('link', { name: 'Edit the script Position Count' }).click();
  await heading(page, 'Position Count');
  await typeCode(page, 'return { kind: "pie", title: "Odd" };');
  await page.getByRole('button', { name: 'Save script' }).click();
  await page.getByRole('status').filter({ hasText: 'Script saved.' }).waitFor();
  await page.getByRole('button', { name: 'Run with its defaults' }).click();
  await page.getByRole('status').filter({ hasText: /^Script must return a valid DashboardStatResult: invalid kind "pie"/ }).waitFor();
  await typeCode(page, 'return { kind: "metric", title: "Ten per trade", data: { value: journal.getPositions().length * 10 } };');
  await page.getByRole('button', { name: 'Save script' }).click();
  await page.getByRole('status').filter({ hasText: 'Script saved.' }).waitFor();
  await page.getByRole('button', { name: 'Run with its defaults' }).click();
  const result = page.getByRole('region', { name: 'Ten per trade' });
  await result.locator('.stat-value').filter({ hasText: /^30$/ }).waitFor();
  await noSeriousViolations(page, 'the script page');
  await w.screenshot(page, 'journal-script');
  await page.getByRole('button', { name: 'Restore the original' }).click();
  await page.getByRole('button', { name: 'Put the original back? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'The original script is back.' }).waitFor();
  assert.match(await page.locator('.cm-content').innerText(), /@config/);
  await page.getByRole('link', { name: 'All statistics' }).click();
  await heading(page, 'Stats');
  await statCard(page, 'Position Count').locator('.stat-value').filter({ hasText: /^2$/ }).waitFor();
});

await w.step('the accounts page says how fills come in and syncs on request', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Accounts' }).click();
  await heading(page, 'Accounts');
  // The trader has no connection that reports its trade history.
  await page.getByText('No connection can report its trades').waitFor();
  await page.getByText('No account syncs yet.').waitFor();
  await page.getByRole('button', { name: 'Sync all accounts' }).click();
  await page.getByRole('status').filter({ hasText: 'No account is switched on for syncing.' }).waitFor();
  const refused = (await post(page, '/api/journal/sync/accounts/create', { connectionId: 987654, account: 'Nowhere' })).body;
  assert.deepEqual([refused.result, refused.data], [false, 'Connection not found']);
  await noSeriousViolations(page, 'the accounts page');
  await w.screenshot(page, 'journal-accounts');
});

await w.step('a saved view narrows the trades and the statistics', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Saved Views' }).click();
  await heading(page, 'Saved Views');
  await page.getByText('No saved views yet').waitFor();
  const form = page.getByRole('form', { name: 'New saved view' });
  await form.getByLabel('Name').fill('Closed shorts');
  await form.getByLabel('Direction').selectOption('short');
  await form.getByRole('group', { name: 'Status' }).getByLabel('closed').check();
  await form.getByLabel('Closed until (YYYY-MM-DD, optional)').fill('2024-02-30');
  await form.getByRole('button', { name: 'Save view' }).click();
  await form.locator('#jv-to-error').waitFor();
  await form.getByLabel('Closed until (YYYY-MM-DD, optional)').fill('');
  await form.getByRole('button', { name: 'Save view' }).click();
  const views = page.getByRole('list', { name: 'Your saved views' });
  await views.getByText('direction: short · status: closed').waitFor();
  await noSeriousViolations(page, 'the saved views page');
  await w.screenshot(page, 'journal-saved-views');
  await views.getByRole('link', { name: 'Trades of Closed shorts' }).click();
  await heading(page, 'Trades');
  await listStatus(page).filter({ hasText: /^1 in all$/ }).waitFor();
  assert.deepEqual(await positionsTable(page).getByRole('link').allInnerTexts(), ['ETH/USDT']);
  await page.getByLabel('Saved view').selectOption({ label: 'None' });
  await listStatus(page).filter({ hasText: /^3 in all$/ }).waitFor();

  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Stats' }).click();
  await heading(page, 'Stats');
  const cmp = page.getByRole('region', { name: 'Strategy comparison' });
  await cmp.locator('td[data-label="Trades"]').filter({ hasText: /^2$/ }).waitFor();
  await page.getByLabel('Saved view').selectOption({ label: 'Closed shorts' });
  await cmp.locator('td[data-label="Trades"]').filter({ hasText: /^1$/ }).waitFor();
});

await w.step('a review records the rating, the checklist kept and the mistakes of a trade', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Checklist' }).click();
  await heading(page, 'Checklist');
  const form = page.getByRole('form', { name: 'Checklist' });
  await form.getByRole('button', { name: 'Add a rule' }).click();
  await form.getByRole('textbox', { name: 'Rule 1', exact: true }).fill('Waited for the close');
  await form.getByRole('listitem', { name: 'Rule 1' }).getByLabel('Required').check();
  await form.getByRole('button', { name: 'Add a rule' }).click();
  await form.getByRole('textbox', { name: 'Rule 2', exact: true }).fill('Sized by risk');
  await form.getByRole('button', { name: 'Add a rule' }).click();
  await form.getByRole('button', { name: 'Save checklist' }).click();
  await page.getByRole('status').filter({ hasText: 'Checklist saved.' }).waitFor();
  // The empty third rule is dropped by the server.
  assert.equal(await form.getByRole('listitem').count(), 2);
  await noSeriousViolations(page, 'the checklist page');

  await page.goto(`${base}/views/journal/trades/${firstId}`);
  await heading(page, 'SOL/USDT long');
  const review = page.getByRole('form', { name: 'Review of this trade' });
  await review.getByLabel('Sized by risk').waitFor();
  await review.getByLabel('Rating').selectOption('4');
  await review.getByLabel('Sized by risk').check();
  await review.getByText('Rules kept: 1 of 2 · required but not kept: Waited for the close').waitFor();
  await review.getByRole('group', { name: 'Mistakes' }).getByLabel('FOMO', { exact: true }).check();
  await review.getByLabel('Lesson').fill('Entered late after the breakout.');
  await review.getByRole('button', { name: 'Save review' }).click();
  await review.getByRole('status').filter({ hasText: 'Review saved.' }).waitFor();
  await noSeriousViolations(page, 'a reviewed trade');
  await w.screenshot(page, 'journal-review');
  await page.reload();
  await heading(page, 'SOL/USDT long');
  const again = page.getByRole('form', { name: 'Review of this trade' });
  // The delete button is offered once the stored review is read.
  await again.getByRole('button', { name: 'Delete review' }).waitFor();
  assert.equal(await again.getByLabel('Lesson').inputValue(), 'Entered late after the breakout.');
  assert.equal(await again.getByLabel('Rating').inputValue(), '4');
  assert.equal(await again.getByLabel('Sized by risk').isChecked(), true);
  assert.equal(await again.getByRole('checkbox', { name: /^Waited for the close/ }).isChecked(), false);
  assert.equal(await again.getByRole('group', { name: 'Mistakes' }).getByLabel('FOMO', { exact: true }).isChecked(), true);
  const stored = (await post(page, '/api/journal/reviews/get', { kind: 'position', id: firstId })).body.data;
  assert.equal(stored.rating, 4);
  assert.equal(stored.mistakeTagIds.length, 1);
  // What is left to review: the closed short only (the long is reviewed, the other trade open).
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Inbox' }).click();
  await heading(page, 'Inbox');
  await listStatus(page).filter({ hasText: /^1 in all$/ }).waitFor();
  assert.deepEqual(await page.getByRole('region', { name: 'Trades to review' }).getByRole('link').allInnerTexts(), ['ETH/USDT']);
  await noSeriousViolations(page, 'the inbox');
});

// A one-pixel PNG: the upload recognises images by their bytes.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
let shotId = 0;

await w.step('a screenshot is kept with a trade; a file that is no image is refused', async () => {
  await page.goto(`${base}/views/journal/trades/${firstId}`);
  await heading(page, 'SOL/USDT long');
  const shots = page.getByRole('region', { name: 'Screenshots' });
  await shots.getByText('No screenshots yet').waitFor();
  await shots.getByLabel('Add a screenshot').setInputFiles({ name: 'notes.txt', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  await shots.getByRole('status').filter({ hasText: 'File is not a recognized image' }).waitFor();
  await shots.getByLabel('Caption of the next screenshot (optional)').fill('Entry on the retest');
  await shots.getByLabel('Add a screenshot').setInputFiles({ name: 'entry.png', mimeType: 'image/png', buffer: PNG });
  const img = shots.getByRole('img', { name: 'Entry on the retest' });
  await img.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
  const listed = (await page.evaluate(async (id) => (await (await fetch(`/api/journal/positions/${id}/screenshots`, { cache: 'no-store' })).json()).data, firstId));
  assert.equal(listed.length, 1);
  shotId = listed[0].id;
  assert.equal(listed[0].caption, 'Entry on the retest');
  await noSeriousViolations(page, 'a trade with a screenshot');
  await w.screenshot(page, 'journal-screenshot');
});

await w.step('a strategy made on its page is assigned to a trade and compared on the statistics page', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Strategies' }).click();
  await heading(page, 'Strategies');
  await page.getByText('No strategies yet').waitFor();
  const form = page.getByRole('form', { name: 'New strategy' });
  await form.getByRole('button', { name: 'Add strategy' }).click();
  await form.locator('#jst-name-error').filter({ hasText: 'This field is required.' }).waitFor();
  await form.getByLabel('Name').fill('Retest');
  await form.getByRole('button', { name: 'Add strategy' }).click();
  await page.getByRole('list', { name: 'Your strategies' }).getByText('Retest', { exact: true }).waitFor();
  await noSeriousViolations(page, 'the strategies page');

  await page.goto(`${base}/views/journal/trades/${firstId}`);
  await heading(page, 'SOL/USDT long');
  await page.getByLabel('Strategy', { exact: true }).selectOption({ label: 'Retest' });
  await page.getByRole('status').filter({ hasText: 'Strategy saved.' }).waitFor();
  await page.reload();
  await heading(page, 'SOL/USDT long');
  await page.getByLabel('Strategy', { exact: true }).locator('option:checked', { hasText: 'Retest' }).waitFor({ state: 'attached' });

  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Stats' }).click();
  await heading(page, 'Stats');
  const cmp = page.getByRole('region', { name: 'Strategy comparison' });
  await cmp.getByRole('cell', { name: 'Retest' }).waitFor();
  const names = (await cmp.locator('td[data-label="Strategy"]').allInnerTexts()).sort();
  assert.deepEqual(names, ['Retest', 'Unclassified']);
  assert.deepEqual(await cmp.locator('td[data-label="Trades"]').allInnerTexts(), ['1', '1']);
});

await w.step('a setup is planned with its zone and stop, refused prices marked beside their field', async () => {
  await page.getByRole('navigation', { name: 'Journal' }).getByRole('link', { name: 'Setups' }).click();
  await heading(page, 'Setups');
  await page.getByText('No setups planned').waitFor();
  const form = page.getByRole('form', { name: 'New setup' });
  await form.getByLabel('Symbol').fill('BTC/USDT');
  await form.getByLabel('Entry zone from (optional)').fill('41500');
  await form.getByLabel('Entry zone to (optional)').fill('41000');
  await form.getByRole('button', { name: 'Save setup' }).click();
  await form.locator('#jsu-high-error').filter({ hasText: 'The top of the zone is below its bottom.' }).waitFor();
  await form.getByLabel('Entry zone to (optional)').fill('42000.25');
  await form.getByLabel('Planned stop-loss (optional)').fill('40000');
  await form.getByRole('button', { name: 'Save setup' }).click();
  await page.getByRole('status').filter({ hasText: 'Setup on BTC/USDT saved.' }).waitFor();
  const table = page.getByRole('region', { name: 'Setups' });
  await table.locator('td[data-label="State"]').filter({ hasText: 'planned' }).waitFor();
  assert.equal(await table.locator('td[data-label="Entry zone"]').innerText(), '41\u202f500 – 42\u202f000.25');
  await noSeriousViolations(page, 'the setups page');
  await w.screenshot(page, 'journal-setups');
});

await w.step('at phone size the trade list, a trade and the entry form fit', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, trader);
  await phone.goto(`${base}/views/journal/trades`);
  await heading(phone, 'Trades');
  await listStatus(phone).filter({ hasText: /^3 in all$/ }).waitFor();
  await positionsTable(phone).locator('table.cards').waitFor();
  await fitsPhone(phone, 'the trade list');
  await noSeriousViolations(phone, 'the trade list at phone size');
  await w.screenshot(phone, 'journal-phone-list');
  await positionsTable(phone).getByRole('link', { name: 'SOL/USDT' }).tap();
  await heading(phone, 'SOL/USDT long');
  await phone.getByRole('region', { name: 'Fills of this trade' }).locator('table.cards').waitFor();
  await fitsPhone(phone, 'a trade');
  await noSeriousViolations(phone, 'a trade at phone size');
  await w.screenshot(phone, 'journal-phone-position');
  await phone.goto(`${base}/views/journal/manual-entry`);
  await heading(phone, 'Manual Trade Entry');
  await fitsPhone(phone, 'the entry form');
  await noSeriousViolations(phone, 'the entry form at phone size');
  await w.screenshot(phone, 'journal-phone-entry');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the trader\'s trades and cannot change them', async () => {
  await grantUserRole(page, ['brimel_journal']);
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await openJournal(other);
  await other.getByText('No trades yet').waitFor();
  assert.equal(await other.getByText('SOL/USDT').count(), 0);
  const shot = await other.evaluate(async (id) => (await (await fetch(`/api/journal/screenshots/${id}/thumb`, { cache: 'no-store' })).json()), shotId);
  assert.deepEqual([shot.result, shot.data], [false, 'Screenshot not found']);
  const del = (await post(other, '/api/journal/positions/delete', { id: firstId })).body;
  assert.deepEqual([del.result, del.data], [false, 'Position not found']);
  await other.goto(`${base}/views/journal/trades/${firstId}`);
  await other.getByRole('alert').filter({ hasText: 'Position not found' }).waitFor();
  await other.goto(`${base}/views/journal/stats`);
  await heading(other, 'Stats');
  await other.getByRole('region', { name: 'Equity and daily P&L' }).getByText('No closed trades in this period.').waitFor();
  await noSeriousViolations(other, 'the second user\'s statistics');
  await w.screenshot(other, 'journal-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('the hand-entered trade is deleted with its fills through a confirmation', async () => {
  await page.goto(`${base}/views/journal/trades/${firstId}`);
  await heading(page, 'SOL/USDT long');
  await page.getByRole('button', { name: 'Delete trade' }).click();
  await page.getByRole('button', { name: 'Delete with its fills? Press again' }).click();
  await heading(page, 'Trades');
  await listStatus(page).filter({ hasText: /^2 in all$/ }).waitFor();
  assert.equal(await positionsTable(page).getByRole('link', { name: 'SOL/USDT' }).count(), 0);
  const left = (await page.evaluate(async (id) => (await (await fetch(`/api/journal/positions/${id}/executions`, { cache: 'no-store' })).json()).data, firstId));
  assert.deepEqual(left || [], []);
});

await w.finish();
