// The dashboard's pages, at desk and phone size:
//
//   node dashboard_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// widgets added, moved and resized with the keyboard and kept across a
// reload; a market session bell with a custom session refused line by line
// and then shown open or closed; a candle-close alert on one-minute candles
// through a webhook channel served by this walk, whose reminder must reach
// the listener and show on the page through the server's push; a second
// user who sees none of it and cannot touch it; the phone's stacked grid.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, post, signUpAndIn, webhookSink } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'dash.owner@example.com', username: 'dash.owner', password: 'Dash-Owner-Pass-1!' };
const other = { email: 'dash.other@example.com', username: 'dash.other', password: 'Dash-Other-Pass-1!' };

// The webhook's far end (the reminder tasks run once a minute).
const { base: hookBase, received, requestTo, close: closeHook } = await webhookSink();

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const page = await w.page(DESKTOP, 'owner');
const grid = page.getByRole('list', { name: 'Widgets' });
const widget = (name) => grid.getByRole('listitem', { name, exact: true });
const cellsOf = async (name) => (await widget(name).locator('.widget-arrange .meta').textContent()).trim();
const openDashboard = async (p) => {
  await p.goto(`${base}/views/dashboard`);
  await heading(p, 'Dashboard');
};

await w.step('the owner signs up, lets outbound calls reach loopback and makes a webhook channel', async () => {
  await signUpAndIn(page, base, owner);
  let r = await post(page, '/api/settings', [{ key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  for (const [label, path] of [['Candle hook', '/candle-hook'], ['Bell hook', '/bell-hook']]) {
    r = await post(page, '/api/notification/service/save/webhook', { id: 0, label, config: { url: `${hookBase}${path}`, method: 'POST' } });
    assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  }
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_dashboard' })).body.result, true);
  await openDashboard(page);
  await page.getByText('No widgets yet').waitFor();
  await noSeriousViolations(page, 'the empty dashboard');
  await w.screenshot(page, 'empty');
});

await w.step('two notes and a bell are added, arranged with the keyboard and kept across a reload', async () => {
  for (const kind of ['Note', 'Note', 'Market session bell']) {
    await page.getByLabel('Widget', { exact: true }).selectOption({ label: kind });
    await page.getByRole('button', { name: 'Add widget' }).click();
    await page.locator('.form-status.ok', { hasText: `${kind} added.` }).last().waitFor();
  }
  await widget('Market session bell').waitFor();
  await page.getByRole('button', { name: 'Arrange widgets' }).click();
  // Note 1 at column 1, note 2 beside it, the bell beside that.
  assert.equal(await cellsOf('Note'), 'column 1, row 1, 3 × 3');
  assert.equal(await cellsOf('Note 2'), 'column 4, row 1, 3 × 3');
  // The keyboard: focus the first note's "Wider" and press Enter twice.
  await widget('Note').getByRole('button', { name: 'Wider: Note' }).focus();
  await page.keyboard.press('Enter');
  await page.getByText('column 1, row 1, 4 × 3').waitFor();
  await page.keyboard.press('Enter');
  await page.getByText('column 1, row 1, 5 × 3').waitFor();
  // The grown note pushed the second one below it.
  assert.equal(await cellsOf('Note 2'), 'column 4, row 4, 3 × 3');
  await widget('Market session bell').getByRole('button', { name: 'Move left: Market session bell' }).click();
  await page.getByText('column 6, row 1, 4 × 3').waitFor();
  await widget('Note 2').getByRole('button', { name: 'Taller: Note 2' }).click();
  await page.getByText('column 4, row 4, 3 × 4').waitFor();
  await widget('Note').getByLabel('Text').fill('Check the funding rate');
  await widget('Note').getByRole('button', { name: 'Save note' }).click();
  await widget('Note').getByText('Note saved.').waitFor();
  await noSeriousViolations(page, 'the arranged grid');
  await w.screenshot(page, 'arranged');

  await page.reload();
  await heading(page, 'Dashboard');
  await widget('Note 2').waitFor();
  // Arranging is kept per user in the grid's settings.
  assert.deepEqual((await apiGet(page, '/api/dashboard/grid/load')).body.data, { arrange: true });
  await page.locator('button[aria-pressed="true"]', { hasText: 'Arrange widgets' }).waitFor();
  assert.equal(await cellsOf('Note'), 'column 1, row 1, 5 × 3');
  assert.equal(await cellsOf('Note 2'), 'column 4, row 4, 3 × 4');
  assert.equal(await cellsOf('Market session bell'), 'column 6, row 1, 4 × 3');
  assert.equal(await widget('Note').getByLabel('Text').inputValue(), 'Check the funding rate');
  const stored = (await apiGet(page, '/api/dashboard/widgets')).body.data;
  assert.deepEqual(stored.map((x) => [x.type, x.x, x.y, x.w, x.h]).sort(),
    [['note', 0, 0, 5, 3], ['note', 3, 3, 3, 4], ['sessionBell', 5, 0, 4, 3]].sort());
});

await w.step('the session bell: NYSE status shown, a custom session refused line by line, then saved', async () => {
  const bell = widget('Market session bell');
  await bell.getByText(/^(Open|Closed) · (Opens|Closes) in /).waitFor();
  await bell.getByRole('button', { name: 'Change session: Market session bell' }).click();
  await bell.getByLabel('Session', { exact: true }).selectOption('custom');
  await bell.getByLabel('Session name').fill('Every day');
  await bell.getByLabel('Sessions, one a line').fill('Mon, 0:00 - 23:59\nTue 9-12');
  await bell.getByRole('button', { name: 'Save session' }).click();
  await bell.locator('.field-error', { hasText: 'Line 2 is not a weekday' }).waitFor();
  assert.equal(await bell.getByLabel('Sessions, one a line').getAttribute('aria-invalid'), 'true');
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'].map((d) => `${d}, 0:00 - 23:59`).join('\n');
  await bell.getByLabel('Sessions, one a line').fill(days);
  await bell.getByRole('button', { name: 'Save session' }).click();
  await bell.getByText('Session saved.').waitFor();
  await bell.getByText('Every day').waitFor();
  // Open all day but the last minute before midnight of the server's zone.
  await bell.getByText(/^(Open · Closes|Closed · Opens) in /).waitFor();
  const stored = (await apiGet(page, '/api/dashboard/widgets')).body.data.find((x) => x.type === 'sessionBell');
  assert.equal(stored.config.session, 'custom');
  assert.equal(stored.config.customSession.length, 7);
});

await w.step('a bell reminder a day ahead of the closing, through a webhook, refused while its body is not JSON', async () => {
  const bell = widget('Market session bell');
  await bell.getByText('No reminders.').waitFor();
  await bell.getByRole('button', { name: 'Add a reminder' }).click();
  const form = bell.getByRole('form', { name: 'New reminder of Market session bell' });
  await form.getByLabel('Bell').selectOption('close');
  await form.getByLabel('How long before').fill('25');
  await form.getByLabel('Unit').selectOption('h');
  await form.getByLabel('Notification channel').selectOption({ label: 'Bell hook (webhook)' });
  assert.match(await form.getByLabel('Message').inputValue(), /^\{"session"/, 'a webhook starts with a JSON body');
  await form.getByLabel('Message').fill('{{.countdown}}');
  await form.getByRole('button', { name: 'Save reminder' }).click();
  await form.locator('.field-error', { hasText: 'A webhook sends this as its JSON body' }).waitFor();
  await form.getByLabel('Message').fill('{"session": "{{.session}}", "status": "{{.status}}", "ahead": {{.inAdvance}}}');
  await form.getByRole('button', { name: 'Save reminder' }).click();
  await bell.getByText('Reminder added.').waitFor();
  await bell.getByText('25 hours before the closing · Bell hook').waitFor();
  const stored = (await apiGet(page, '/api/dashboard/widgets')).body.data.find((x) => x.type === 'sessionBell');
  assert.deepEqual(stored.config.reminders.map((r) => [r.event, r.leadTimeValue, r.leadTimeInterval, r.notificationService.name]), [['close', 25, 'h', 'Bell hook']]);
});

let alertId = 0;
await w.step('a candle-close alert on one-minute candles: refused while incomplete, then saved', async () => {
  await page.getByLabel('Widget', { exact: true }).selectOption({ label: 'Candle-close alerts' });
  await page.getByRole('button', { name: 'Add widget' }).click();
  const card = widget('Candle-close alerts');
  await card.getByRole('button', { name: 'Save alerts' }).waitFor();
  await card.getByRole('button', { name: 'Save alerts' }).click();
  await card.locator('.field-error', { hasText: 'Choose the channel the reminders go to.' }).waitFor();
  await card.locator('.field-error', { hasText: 'Choose a timeframe.' }).waitFor();
  await card.getByLabel('Notification channel').selectOption({ label: 'Candle hook (webhook)' });
  assert.match(await card.getByLabel('Message').inputValue(), /^\{"timeframe"/, 'a webhook starts with a JSON body');
  await card.getByLabel('Message').fill('not json {{.message}}');
  await card.getByLabel('Timeframe').selectOption({ label: '1m' });
  await card.getByLabel('Minutes before the close').fill('1');
  await card.getByLabel('Note in the reminder').fill('minute bar');
  await card.getByRole('button', { name: 'Save alerts' }).click();
  await card.locator('.field-error', { hasText: 'A webhook sends this as its JSON body' }).waitFor();
  await card.getByLabel('Message').fill('{"tf": "{{.timeframe}}", "note": "{{.message}}", "mode": "{{.mode}}"}');
  await card.getByRole('button', { name: 'Save alerts' }).click();
  await card.getByText('Alerts saved.').waitFor();
  await card.getByText('Reminders go to Candle hook.').waitFor();
  await card.getByText('No reminder sent yet').waitFor();
  const stored = (await apiGet(page, '/api/dashboard/widgets')).body.data.find((x) => x.type === 'candleCloseAlert');
  alertId = stored.id;
  assert.deepEqual(stored.config.alerts.map((a) => [a.timeframe.value, a.timeframe.unit, a.leadTimeValue, a.mode, a.message]), [[1, 'm', 1, 'repeating', 'minute bar']]);
  await noSeriousViolations(page, 'the alerts widget');
  await w.screenshot(page, 'alert-saved');
});

await w.step('the reminder reaches the webhook with the filled-in body, and the page shows it without a reload', async () => {
  const got = await requestTo('/candle-hook');
  assert.equal(got.method, 'POST');
  assert.equal(got.url, '/candle-hook');
  assert.deepEqual(JSON.parse(got.body), { tf: '1m', note: 'minute bar', mode: 'repeating' });
  const card = widget('Candle-close alerts');
  await card.getByText(/^Last reminder for the close at /).waitFor({ timeout: 30000 });
  const stored = (await apiGet(page, `/api/dashboard/widget/${alertId}`)).body.data;
  assert.ok(Date.parse(stored.config.alerts[0].lastTriggerTime) > 0, 'the close of the reminder is stored');
  await w.screenshot(page, 'alert-sent');
});

await w.step("the bell's reminder arrives with the session's name and shows after a reload", async () => {
  const got = await requestTo('/bell-hook');
  assert.deepEqual(JSON.parse(got.body), { session: 'Every day', status: 'close', ahead: true });
  await page.reload();
  await heading(page, 'Dashboard');
  await widget('Market session bell').getByText(/^Last sent for /).waitFor();
});

await w.step('an AI job: refused without a name and prompt, saved, run now, and its failed run shown from the push', async () => {
  await page.getByLabel('Widget', { exact: true }).selectOption({ label: 'AI job' });
  await page.getByRole('button', { name: 'Add widget' }).click();
  const card = widget('AI job');
  const form = card.getByRole('form', { name: 'Job of AI job' });
  await form.getByRole('button', { name: 'Save job' }).click();
  await form.locator('.field-error', { hasText: 'Name the job.' }).waitFor();
  await form.locator('.field-error', { hasText: 'Write what the job asks the AI.' }).waitFor();
  await form.getByLabel('Job name', { exact: true }).fill('Morning brief');
  await form.getByLabel('Prompt', { exact: true }).fill('Summarise the market in one line.');
  await form.getByLabel('Runs', { exact: true }).selectOption('interval');
  await form.getByLabel('Every', { exact: true }).fill('1d');
  await form.getByRole('button', { name: 'Save job' }).click();
  await form.locator('.field-error', { hasText: 'A duration such as' }).waitFor();
  await form.getByLabel('Every', { exact: true }).fill('6h');
  await form.getByRole('button', { name: 'Save job' }).click();
  await card.getByText('Job saved.').waitFor();
  await card.getByText('Every 6h').waitFor();
  const stored = (await apiGet(page, '/api/dashboard/widgets')).body.data.find((x) => x.type === 'aiJob');
  assert.ok(stored.config.jobId > 0, 'the widget is linked to its job');
  const job = (await apiGet(page, `/api/dashboard/ai-job/${stored.id}`)).body.data;
  assert.deepEqual([job.name, job.scheduleType, job.interval], ['Morning brief', 'interval', '6h']);
  // No AI connection is set up here, so the run fails, and says why.
  await card.getByRole('button', { name: 'Run now' }).click();
  await card.getByRole('status').filter({ hasText: /^Failed/ }).waitFor({ timeout: 30000 });
  await card.locator('.ai-run .form-status.fail').filter({ hasText: /AI features are disabled|no AI datasource found/ }).waitFor();
  await card.getByRole('button', { name: 'Earlier runs' }).click();
  await card.getByText('1 run in all; the newest 1:').waitFor();
  await noSeriousViolations(page, 'the AI job widget');
  await w.screenshot(page, 'ai-job');
});

await w.step('a staking tracker: refused without a connection and a valid address, the server refuses a check without one, then saved with empty totals', async () => {
  const made = await post(page, '/api/datasrc/connection/save', { label: 'Venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-1', region: 'eu' } });
  assert.equal(made.body && made.body.result, true, JSON.stringify(made.body));
  await page.getByLabel('Widget', { exact: true }).selectOption({ label: 'Staking payouts' });
  await page.getByRole('button', { name: 'Add widget' }).click();
  const card = widget('Staking payouts');
  const form = card.getByRole('form', { name: 'Tracking of Staking payouts' });
  await form.getByLabel('Address', { exact: true }).fill('0OIl-not-base58');
  await form.getByRole('button', { name: 'Save tracking' }).click();
  await form.locator('.field-error', { hasText: 'Choose the connection that reads the chain.' }).waitFor();
  await form.locator('.field-error', { hasText: 'A Solana address' }).waitFor();
  await form.getByLabel('Address', { exact: true }).fill('7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU');
  await form.getByRole('button', { name: 'Check address 1' }).click();
  await form.getByRole('status').filter({ hasText: "You don't have permission to use this connection" }).waitFor();
  assert.equal(await form.getByLabel('Address', { exact: true }).inputValue(), '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU', 'what was typed stays');
  await noSeriousViolations(page, 'the staking form');
  await form.getByLabel('Solana connection').selectOption({ label: 'Venue' });
  await form.getByLabel('Label', { exact: true }).fill('Main wallet');
  await form.getByRole('button', { name: 'Save tracking' }).click();
  await card.getByText('Tracking saved.').waitFor();
  // No payouts yet: every period reads zero.
  const totals = card.locator('dl.stats-grid');
  await totals.getByText('0 payouts, 0 wallets').first().waitFor();
  assert.equal(await totals.getByText('0 SOL · 0 USD').count(), 3);
  await card.getByText('No payouts in this period yet.').waitFor();
  const stored = (await apiGet(page, '/api/dashboard/widgets')).body.data.find((x) => x.type === 'stakingPayouts');
  assert.deepEqual(stored.config.trackedAddresses, [{ address: '7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU', label: 'Main wallet', trackMode: 'authority' }]);
  await noSeriousViolations(page, 'the staking totals');
});

await w.step('another user sees none of it and cannot change or remove it', async () => {
  // The administrator lets the plain role use the dashboard.
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_dashboard'] })).body.result, true);
  const p2 = await w.page(DESKTOP, 'other');
  await signUpAndIn(p2, base, other);
  assert.equal((await post(p2, '/api/apps/enable', { appId: 'brimel_dashboard' })).body.result, true);
  await openDashboard(p2);
  await p2.getByText('No widgets yet').waitFor();
  assert.deepEqual((await apiGet(p2, '/api/dashboard/widgets')).body.data, []);
  const one = await apiGet(p2, `/api/dashboard/widget/${alertId}`);
  assert.equal(one.body.result, false);
  const del = await post(p2, '/api/dashboard/widget/delete', { widgetId: alertId });
  assert.deepEqual([del.body.result, del.body.data], [false, 'Widget not found']);
  const take = await post(p2, '/api/dashboard/widget/save', { id: alertId, type: 'note', x: 0, y: 0, w: 2, h: 2, config: {} });
  assert.equal(take.body.result, false);
  const mine = (await apiGet(page, `/api/dashboard/widget/${alertId}`)).body.data;
  assert.equal(mine.type, 'candleCloseAlert', "the owner's widget is unchanged");
  await noSeriousViolations(p2, "the other user's dashboard");
});

await w.step('a widget removed with a second press is gone after a reload', async () => {
  const note2 = widget('Note 2');
  await note2.getByRole('button', { name: 'Remove' }).click();
  await note2.getByRole('button', { name: 'Remove Note 2? Press again' }).click();
  await page.getByText('Note 2 removed.').waitFor();
  await page.reload();
  await heading(page, 'Dashboard');
  await widget('Candle-close alerts').waitFor();
  assert.equal(await widget('Note 2').count(), 0);
});

await w.step("the grid keeps to the user's Max. Width setting", async () => {
  const settings = (await apiGet(page, '/api/settings')).body.data;
  const max = settings.find((x) => x.appId === 'brimel_dashboard' && /(^|\.)grid\.maxWidth$/.test(x.key));
  assert.ok(max, 'the dashboard has its width setting');
  const wide = await grid.evaluate((el) => el.getBoundingClientRect().width);
  assert.ok(wide > 700, `the grid starts wider than 700 px (${wide})`);
  const r = await post(page, '/api/settings', [{ key: max.key, value: 700, type: max.type, appId: 'brimel_dashboard', scope: 'user' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  await page.reload();
  await heading(page, 'Dashboard');
  await page.waitForFunction(() => {
    const el = document.querySelector('ul.widget-grid');
    return el && Math.round(el.getBoundingClientRect().width) === 700;
  });
});

await w.step('on a phone the widgets stack in reading order, one column wide, with no sideways scrolling', async () => {
  const phone = await w.page(PHONE, 'phone');
  await phone.goto(`${base}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(owner.email);
  await phone.getByLabel('Password').fill(owner.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  await openDashboard(phone);
  // The grid's own items (an alerts widget holds a list of its own).
  const items = phone.getByRole('list', { name: 'Widgets' }).locator(':scope > li');
  await items.first().waitFor();
  const boxes = await items.evaluateAll((els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { name: e.querySelector('h2').textContent, left: r.left, top: r.top, width: r.width };
  }));
  assert.deepEqual(boxes.map((b) => b.name), ['Note', 'Market session bell', 'Candle-close alerts', 'AI job', 'Staking payouts']);
  for (let i = 1; i < boxes.length; i += 1) {
    assert.ok(boxes[i].top > boxes[i - 1].top, `${boxes[i].name} is below ${boxes[i - 1].name}`);
    assert.ok(Math.abs(boxes[i].left - boxes[0].left) < 1 && Math.abs(boxes[i].width - boxes[0].width) < 1, 'one column');
  }
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(wide, false, 'no sideways scrolling');
  await noSeriousViolations(phone, 'the dashboard on a phone');
  await w.screenshot(phone, 'phone');
});

closeHook();
await w.finish();
