// The planner's pages, at desk and phone size:
//
//   node planner_e2e.mjs --terminal <binary> --deps <deps/node-browser> --plugins <built test plugins> --out <screenshot dir>
//
// A browser in New York's time zone makes a week: a second calendar with
// its colour, a tag, two events (one refused until it has a title, one
// with an attached file) and a market bias (with its own file); one event is dragged two
// hours later and the server holds the new instant, then resized; a reminder rule refused while its
// webhook message is not JSON is then saved, and its message reaches a
// webhook served by this walk a minute before the matching event starts.
// With the test import plugin installed, an import run fills a calendar
// and its events are removed again. A second user is refused while the app is not granted, then sees none
// of it and cannot write into the owner's calendar; the phone shows the
// day. Exit 0 when every step passed, 1 on the first failure, 77 when
// Chromium cannot start here.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, post, signIn, signUpAndIn, webhookSink } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'plugins', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'plan.owner@example.com', username: 'plan.owner', password: 'Plan-Owner-Pass-1!' };
const other = { email: 'plan.other@example.com', username: 'plan.other', password: 'Plan-Other-Pass-1!' };
const ZONE = 'America/New_York';

// The webhook's far end (the reminder task runs at the start of every minute).
const { base: hookBase, received, requestTo, close: closeHook } = await webhookSink();

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const pad = (n) => String(n).padStart(2, '0');
/** A datetime-local text of the instant `ms` in New York. */
function nyLocal(ms) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('en-CA', {
    timeZone: ZONE, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).formatToParts(new Date(ms)).map((p) => [p.type, p.value]));
  return `${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}`;
}
/** The instant of a New York wall time, as the server writes it (whole seconds, UTC). */
function nyInstant(local) {
  // The zone's offset at that wall time, found from the guess that it is UTC.
  const guess = Date.parse(`${local}:00Z`);
  const shown = Date.parse(`${nyLocal(guess)}:00Z`);
  return new Date(guess + (guess - shown)).toISOString().replace('.000Z', 'Z');
}
const sameInstant = (a, b) => Date.parse(a) === Date.parse(b);

const desk = { ...DESKTOP, timezoneId: ZONE };
const page = await w.page(desk, 'owner');
const openPlanner = async (p, title = 'Planner') => {
  await p.goto(`${base}/views/planner`);
  await heading(p, title);
  await p.locator('.fc-view-harness').waitFor();
};
/** The owner's events of a wide range, from the server. */
const storedEvents = async (p) => (await post(p, '/api/planner/event/list', { from: '2000-01-01T00:00:00Z', to: '2100-01-01T00:00:00Z', quickFilter: '', tagFilter: [] })).body.data;
const entry = (p, title) => p.locator('.planner-view .fc-event', { hasText: title });
/** Saves an event through the route the event dialog posts to: the answer's body. */
const saveEvent = (p, event) => p.evaluate(async (ev) => {
  const crumb = (await (await fetch('/crumb')).json()).data.crumb;
  const form = new FormData();
  form.append('event', JSON.stringify(ev));
  const res = await fetch('/api/planner/event/save', { method: 'POST', headers: { 'X-CSRF-Token': crumb }, body: form });
  return res.json();
}, event);

// Today in New York. The first event starts at ten, is dragged two hours
// later and stretched to end four hours after its first start. The second
// starts a few minutes from now; while now is near those hours the first is
// put in the late afternoon, or the second, drawn over it, takes the drag.
const today = nyLocal(Date.now()).slice(0, 10);
const nowHour = Number(nyLocal(Date.now()).slice(11, 13));
const firstHour = nowHour >= 8 && nowHour < 15 ? 16 : 10;
/** Today in New York, `h` hours after the first event's start. */
const at = (h) => `${today}T${String(firstHour + h).padStart(2, '0')}:00`;
/** The time grid's lane of that hour. */
const laneTime = (h) => `${String(firstHour + h).padStart(2, '0')}:00:00`;
const fomcStart = at(0);
const fomcEnd = at(1);

await w.step('the owner signs up, lets outbound calls reach loopback, makes a webhook channel and a market, and opens the planner', async () => {
  await signUpAndIn(page, base, owner);
  let r = await post(page, '/api/settings', [{ key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  r = await post(page, '/api/notification/service/save/webhook', { id: 0, label: 'Planner hook', config: { url: `${hookBase}/planner-hook`, method: 'POST' } });
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  r = await post(page, '/api/markets/save', { exchange: 'binance', category: 'spot', symbol: 'BTCUSDT', label: 'BTC/USDT', base: 'BTC', quote: 'USDT', assetType: 'spot', priceTick: '0.01', quantityTick: '0.00001' });
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_planner' })).body.result, true);
  await openPlanner(page);
  // Every user who signs in has a calendar to start with.
  await page.locator('.planner-cals li', { hasText: 'Trading' }).waitFor();
  await page.getByText(`Times in ${ZONE}.`).waitFor();
  await page.locator('.fc-timeGridWeek-view').waitFor();
  await noSeriousViolations(page, 'the empty week');
  await w.screenshot(page, 'empty-week');
});

let tradingId = 0;
await w.step('a second calendar with its own colour and a tag of the first', async () => {
  await page.getByRole('button', { name: 'New calendar' }).click();
  const dlg = page.getByRole('dialog', { name: 'New calendar' });
  await dlg.getByRole('button', { name: 'Save calendar' }).click();
  await dlg.locator('.field-error', { hasText: 'Give the calendar a name.' }).waitFor();
  await dlg.getByLabel('Name').fill('Macro');
  await dlg.getByLabel('Colour').fill('#ffd166');
  await dlg.getByRole('button', { name: 'Save calendar' }).click();
  await page.getByText('Calendar Macro saved.').waitFor();
  await page.getByRole('button', { name: 'Edit Macro' }).waitFor();
  const cals = (await post(page, '/api/planner/calendar/list')).body.data;
  assert.deepEqual(cals.map((c) => [c.name, c.color, c.visible]), [['Macro', '#ffd166', true], ['Trading', '#1c56df', true]]);
  tradingId = cals.find((c) => c.name === 'Trading').id;
  // The menu lists each calendar once the server has told the shell.
  await page.locator('header nav').getByRole('link', { name: 'Macro' }).waitFor();

  const tags = page.getByRole('form', { name: 'New tag' });
  await tags.getByLabel('Tag', { exact: true }).fill('FOMC');
  await tags.getByLabel('Tag calendar').selectOption({ label: 'Trading' });
  await tags.getByRole('button', { name: 'Add tag' }).click();
  await page.getByText('Tag FOMC added.').waitFor();
  const stored = (await post(page, '/api/planner/tag/list')).body.data;
  assert.deepEqual(stored.map((t) => [t.label, t.calendarId]), [['FOMC', tradingId]]);
});

await w.step('an event is refused without a title and saved with it, in New York time, with its tag', async () => {
  await page.getByRole('button', { name: 'New event' }).click();
  const dlg = page.getByRole('dialog', { name: 'New event' });
  await dlg.getByLabel('Starts').fill(fomcStart);
  await dlg.getByLabel('Ends').fill(fomcEnd);
  await dlg.getByLabel('Calendar').selectOption({ label: 'Trading' });
  await dlg.getByRole('button', { name: 'Save event' }).click();
  await dlg.locator('.field-error', { hasText: 'Give the event a title.' }).waitFor();
  assert.equal(await dlg.getByLabel('Title').getAttribute('aria-invalid'), 'true');
  assert.equal(await dlg.getByLabel('Starts').inputValue(), fomcStart, 'what was typed stays');
  await dlg.getByLabel('Title').fill('FOMC minutes');
  await dlg.getByLabel('FOMC').check();
  await dlg.getByLabel('Notes').fill('Watch the dollar');
  await dlg.getByLabel('Add files').setInputFiles({ name: 'minutes.txt', mimeType: 'text/plain', buffer: Buffer.from('Rates held.') });
  await dlg.getByRole('button', { name: 'Save event' }).click();
  await page.getByText('Event FOMC minutes saved.').waitFor();
  await entry(page, 'FOMC minutes').waitFor();
  const [ev] = await storedEvents(page);
  assert.deepEqual(ev.attachments.map((a) => [a.fileName, a.fileSize, a.mimeType]), [['minutes.txt', 11, 'text/plain']]);
  const file = await page.evaluate(async (name) => (await fetch(`/api/planner/attachment/${name}`)).text(), ev.attachments[0].internalName);
  assert.equal(file, 'Rates held.');
  assert.equal(ev.title, 'FOMC minutes');
  assert.ok(sameInstant(ev.startDate, nyInstant(fomcStart)), `${ev.startDate} is ${fomcStart} in New York`);
  assert.ok(sameInstant(ev.endDate, nyInstant(fomcEnd)));
  assert.deepEqual([ev.timezone, ev.calendarId, ev.tags.map((t) => t.label)], [ZONE, tradingId, ['FOMC']]);
});

await w.step('a reminder rule: refused while its webhook message is not JSON, then saved', async () => {
  await page.getByRole('navigation', { name: 'Planner' }).getByRole('link', { name: 'Reminders' }).click();
  await heading(page, 'Reminders');
  await page.getByText('No reminders yet').waitFor();
  const form = page.getByRole('form', { name: 'New reminder' });
  await form.getByLabel('How long before').fill('1');
  await form.getByLabel('Unit').selectOption('m');
  await form.getByRole('button', { name: 'Add a condition' }).click();
  await form.getByLabel('Text 1').fill('cpi');
  await form.getByLabel('Notification channel').selectOption({ label: 'Planner hook (webhook)' });
  assert.match(await form.getByLabel('Message').inputValue(), /^\{"event"/, 'a webhook starts with a JSON body');
  await form.getByLabel('Message').fill('{{.title}} soon');
  await form.getByRole('button', { name: 'Save reminder' }).click();
  await form.locator('.field-error', { hasText: 'A webhook sends this as its JSON body' }).waitFor();
  await form.getByLabel('Message').fill('{"event": "{{.title}}", "minutes": {{.minutes}}}');
  await form.getByRole('button', { name: 'Save reminder' }).click();
  await page.getByText('Reminder added.').waitFor();
  await page.getByText('1 minute before events whose title contains “cpi”').waitFor();
  await page.getByText('To Planner hook').waitFor();
  const rules = (await apiGet(page, '/api/planner/reminders/list')).body.data;
  assert.deepEqual(rules.map((r) => [r.enabled, r.leadTimeValue, r.leadTimeInterval, r.patterns, r.notificationService.name]),
    [[true, 1, 'm', [{ field: 'title', op: 'contains', value: 'cpi' }], 'Planner hook']]);
  await noSeriousViolations(page, 'the reminders page');
  await w.screenshot(page, 'reminders');
});

let cpiStart = '';
await w.step('a second event, on the other calendar, a few minutes from now', async () => {
  // The next minute but two: the rule above fires one minute before it.
  // The rule is there already, so only the saving of this event comes
  // between now and that minute.
  cpiStart = nyLocal(Math.ceil(Date.now() / 60000) * 60000 + 3 * 60000);
  await openPlanner(page);
  await page.getByRole('button', { name: 'New event' }).click();
  const dlg = page.getByRole('dialog', { name: 'New event' });
  await dlg.getByLabel('Title').fill('US CPI release');
  await dlg.getByLabel('Calendar').selectOption({ label: 'Macro' });
  await dlg.getByLabel('Starts').fill(cpiStart);
  await dlg.getByLabel('Ends').fill(cpiStart);
  await dlg.getByRole('button', { name: 'Save event' }).click();
  await page.getByText('Event US CPI release saved.').waitFor();
  const cpi = (await storedEvents(page)).find((e) => e.title === 'US CPI release');
  assert.ok(sameInstant(cpi.startDate, nyInstant(cpiStart)));
});

await w.step('a market bias for today, refused without a market, shown in the day row', async () => {
  await openPlanner(page);
  await page.getByRole('button', { name: 'New market bias' }).click();
  const dlg = page.getByRole('dialog', { name: 'New market bias' });
  await dlg.getByLabel('Day').fill(today);
  await dlg.getByLabel('Timeframe').selectOption({ label: '4h' });
  await dlg.getByLabel('Direction').selectOption('bearish');
  await dlg.getByRole('button', { name: 'Save bias' }).click();
  await dlg.locator('.field-error', { hasText: 'Choose a market.' }).waitFor();
  await dlg.getByLabel('Market', { exact: true }).selectOption({ label: 'BTC/USDT' });
  await dlg.getByLabel('Notes').fill('Below the weekly open');
  await dlg.getByLabel('Add files').setInputFiles({ name: 'chart-notes.txt', mimeType: 'text/plain', buffer: Buffer.from('Lower highs since Monday.') });
  await dlg.getByRole('button', { name: 'Save bias' }).click();
  await page.getByText('Bias for BTC/USDT saved.').waitFor();
  await entry(page, 'Bias: BTC/USDT - 4h - bearish').waitFor();
  const biases = (await post(page, '/api/planner/bias/list', { from: '2000-01-01T00:00:00Z', to: '2100-01-01T00:00:00Z', quickFilter: '', tagFilter: [] })).body.data;
  assert.deepEqual(biases.map((b) => [b.date, b.bias, b.title, b.notes]), [[today, 'bearish', 'BTC/USDT - 4h - bearish', 'Below the weekly open']]);
  // The bias's file is stored with it and served back whole.
  assert.deepEqual(biases[0].attachments.map((a) => [a.fileName, a.fileSize, a.mimeType]), [['chart-notes.txt', 25, 'text/plain']]);
  const file = await page.evaluate(async (name) => (await fetch(`/api/planner/attachment/${name}`)).text(), biases[0].attachments[0].internalName);
  assert.equal(file, 'Lower highs since Monday.');
  await noSeriousViolations(page, 'a week with two events and a bias');
  await w.screenshot(page, 'week');
});

await w.step('dragging an event two hours later saves its new time; dragging its lower edge makes it longer; the keyboard opens it', async () => {
  const ev = entry(page, 'FOMC minutes');
  await ev.scrollIntoViewIfNeeded();
  // Points in the middle of a half hour of the day's grid (the drop snaps
  // to half hours), so that it lands on the half hour meant.
  const lane = async (time) => page.locator(`.fc-timegrid-slot-lane[data-time="${time}"]`).boundingBox();
  const first = await lane(laneTime(0));
  const second = await lane(laneTime(1));
  const hour = second.y - first.y;
  const box = await ev.boundingBox();
  const x = box.x + box.width / 2;
  await page.mouse.move(x, box.y + hour / 4);
  await page.mouse.down();
  await page.mouse.move(x, (await lane(laneTime(1))).y + hour / 4, { steps: 8 });
  await page.mouse.move(x, (await lane(laneTime(2))).y + hour / 4, { steps: 8 });
  await page.mouse.up();
  await page.getByRole('status').filter({ hasText: /^FOMC minutes now / }).waitFor();
  let stored = (await storedEvents(page)).find((e) => e.title === 'FOMC minutes');
  assert.ok(sameInstant(stored.startDate, nyInstant(at(2))), `two hours later: ${stored.startDate}`);
  assert.ok(sameInstant(stored.endDate, nyInstant(at(3))), 'an hour long still');
  assert.deepEqual([stored.notes, stored.tags.map((t) => t.label), stored.attachments.map((a) => a.fileName)], ['Watch the dollar', ['FOMC'], ['minutes.txt']], 'what the drag does not touch stays');

  const moved = await entry(page, 'FOMC minutes').boundingBox();
  await page.mouse.move(moved.x + moved.width / 2, moved.y + moved.height / 2);
  const handle = entry(page, 'FOMC minutes').locator('.fc-event-resizer-end');
  await handle.waitFor();
  const h = await handle.boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + h.width / 2, (await lane(laneTime(3))).y + hour / 2, { steps: 6 });
  // The last half hour of the fourth hour after its start.
  await page.mouse.move(h.x + h.width / 2, (await lane(laneTime(4))).y - hour / 4, { steps: 6 });
  await page.mouse.up();
  await page.getByRole('status').filter({ hasText: new RegExp(`^FOMC minutes now .* to .*${at(4).slice(11)}\\.$`) }).waitFor();
  stored = (await storedEvents(page)).find((e) => e.title === 'FOMC minutes');
  assert.ok(sameInstant(stored.startDate, nyInstant(at(2))));
  assert.ok(sameInstant(stored.endDate, nyInstant(at(4))), `now two hours long: ${stored.endDate}`);
  await w.screenshot(page, 'dragged');
  // The keyboard reaches the same: an entry opens with Enter, its times are fields.
  await entry(page, 'FOMC minutes').focus();
  await page.keyboard.press('Enter');
  const dlg = page.getByRole('dialog', { name: 'Event FOMC minutes' });
  assert.deepEqual([await dlg.getByLabel('Starts').inputValue(), await dlg.getByLabel('Ends').inputValue()], [at(2), at(4)]);
  await page.keyboard.press('Escape');
  await dlg.waitFor({ state: 'detached' });
});

await w.step('the month view shows the entries; a hidden calendar takes its events out of the view', async () => {
  await page.getByRole('button', { name: 'Month', exact: true }).click();
  await page.locator('.fc-dayGridMonth-view').waitFor();
  await entry(page, 'FOMC minutes').waitFor();
  await entry(page, 'US CPI release').waitFor();
  await page.locator('.planner-cals li', { hasText: 'Macro' }).getByRole('checkbox').uncheck();
  await entry(page, 'US CPI release').waitFor({ state: 'detached' });
  await entry(page, 'FOMC minutes').waitFor();
  const cals = (await post(page, '/api/planner/calendar/list')).body.data;
  assert.equal(cals.find((c) => c.name === 'Macro').visible, false);
  await page.locator('.planner-cals li', { hasText: 'Macro' }).getByRole('checkbox').check();
  await entry(page, 'US CPI release').waitFor();
  await noSeriousViolations(page, 'the month view');
  await w.screenshot(page, 'month');
});

await w.step('the imports page says to install an import plugin first', async () => {
  await page.getByRole('navigation', { name: 'Planner' }).getByRole('link', { name: 'Imports' }).click();
  await heading(page, 'Imports');
  await page.getByText('No import plugin yet').waitFor();
  await page.getByRole('link', { name: 'Install an import plugin' }).waitFor();
  assert.deepEqual((await post(page, '/api/planner/import-jobs/list')).body.data, []);
  await noSeriousViolations(page, 'the imports page');
  await w.screenshot(page, 'imports');
});

await w.step('with the import plugin installed, an import fills a calendar when run, and its events are removed again', async () => {
  // The test import plugin, picked from the file picker's root.
  const picker = path.join(w.server.dir, 'appdata', 'filepicker');
  fs.mkdirSync(picker, { recursive: true, mode: 0o700 });
  fs.copyFileSync(path.join(args.plugins, 'planner_import.wasm'), path.join(picker, 'planner_import.wasm'));
  const prepared = await post(page, '/api/planner/plugins/install', { path: '/planner_import.wasm' });
  assert.equal(prepared.body && prepared.body.result, true, JSON.stringify(prepared.body));
  assert.equal((await post(page, '/api/planner/plugins/install/confirm', prepared.body.data.newPlugin)).body.result, true);
  await page.reload();
  await heading(page, 'Imports');
  const form = page.getByRole('form', { name: 'New import' });
  await form.getByRole('button', { name: 'Save import' }).click();
  await form.locator('.field-error', { hasText: 'Name the import.' }).waitFor();
  await form.locator('.field-error', { hasText: 'Choose an import plugin.' }).waitFor();
  await form.getByLabel('Name').fill('Macro feed');
  await form.getByLabel('Plugin').selectOption({ label: 'Planner Import' });
  await form.getByLabel('Calendar').selectOption({ label: 'Trading' });
  await form.getByLabel('Every (hours)').fill('6');
  await form.getByLabel('Days ahead').fill('7');
  await form.getByRole('button', { name: 'Save import' }).click();
  await page.getByText('Import Macro feed saved.').waitFor();
  const job = page.getByRole('list', { name: 'Imports' }).getByRole('listitem', { name: 'Macro feed' });
  await job.getByText(/Last run not yet/).waitFor();
  const march = { from: '2024-03-01T00:00:00Z', to: '2024-03-31T00:00:00Z', quickFilter: '', tagFilter: [] };
  const titles = async () => ((await post(page, '/api/planner/event/list', march)).body.data || []).map((e) => e.title).sort();
  assert.deepEqual(await titles(), []);
  await job.getByRole('button', { name: 'Run now' }).click();
  await page.getByText('Macro feed ran.').waitFor();
  await job.getByText(/^Last run (?!not yet)/).waitFor();
  assert.deepEqual(await titles(), ['Core CPI y/y', 'Retail Sales', 'US CPI m/m'], 'the plugin\'s events, once each');
  await noSeriousViolations(page, 'an import that ran');
  await w.screenshot(page, 'import-ran');
  await job.getByRole('button', { name: 'Remove its events' }).click();
  await job.getByRole('button', { name: 'Remove its events?' }).click();
  await page.getByText('The events Macro feed imported are removed; it imports only newer ones from now on.').waitFor();
  assert.deepEqual(await titles(), []);
  // The import itself stays.
  await job.getByRole('button', { name: 'Run now' }).waitFor();
});

await w.step('the reminder reaches the webhook a minute before the event, with the filled-in body', async () => {
  const wait = Date.parse(nyInstant(cpiStart)) - Date.now() + 60000;
  const got = await requestTo('/planner-hook', Math.max(wait, 0) + 60000);
  assert.equal(got.method, 'POST');
  assert.deepEqual(JSON.parse(got.body), { event: 'US CPI release', minutes: 1 });
  assert.equal(received.filter((r) => r.url === '/planner-hook').length, 1, 'only the matching event is reminded');
});

await w.step('a second user is refused while the app is not granted, then sees none of it and cannot write into it', async () => {
  const p2 = await w.page(desk, 'other');
  await signUpAndIn(p2, base, other);
  const refused = await post(p2, '/api/planner/calendar/list');
  assert.ok(refused.status === 403 || refused.status === 404, `refused before the app is granted (${refused.status})`);
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_planner'] })).body.result, true);
  assert.equal((await post(p2, '/api/apps/enable', { appId: 'brimel_planner' })).body.result, true);
  // The second user's own first calendar came with the sign-in.
  await openPlanner(p2);
  await p2.locator('.planner-cals li', { hasText: 'Trading' }).waitFor();
  assert.equal(await p2.locator('.planner-cals li', { hasText: 'Macro' }).count(), 0);
  // An event of the second user's own: once the month shows it, its entries
  // have been read, and it is the only one.
  const ownCalendar = (await post(p2, '/api/planner/calendar/list')).body.data.find((c) => c.name === 'Trading').id;
  const own = await saveEvent(p2, { id: 0, calendarId: ownCalendar, title: 'Own plan', startDate: nyInstant(`${today}T09:00`), endDate: nyInstant(`${today}T09:30`) });
  assert.equal(own.result, true, JSON.stringify(own));
  await p2.getByRole('button', { name: 'Month', exact: true }).click();
  await p2.locator('.fc-dayGridMonth-view').waitFor();
  await entry(p2, 'Own plan').waitFor();
  assert.equal(await p2.locator('.planner-view .fc-event').count(), 1, 'none of the owner\'s entries');
  assert.deepEqual((await storedEvents(p2)).map((e) => e.title), ['Own plan']);
  assert.deepEqual((await apiGet(p2, '/api/planner/reminders/list')).body.data, []);
  assert.deepEqual((await post(p2, '/api/planner/tag/list')).body.data, []);
  // Writing into the owner's calendar is refused; deleting it deletes nothing.
  const take = await saveEvent(p2, { id: 0, calendarId: tradingId, title: 'Intruder', startDate: '2026-01-01T00:00:00Z', endDate: '2026-01-01T01:00:00Z' });
  assert.deepEqual([take.result, take.data], [false, 'Calendar not found']);
  assert.equal((await post(p2, '/api/planner/calendar/delete', { id: tradingId })).body.result, true);
  const mine = (await post(page, '/api/planner/calendar/list')).body.data;
  assert.deepEqual(mine.map((c) => c.name), ['Macro', 'Trading'], "the owner's calendars stay");
  assert.equal((await storedEvents(page)).length, 2, "the owner's events stay");
  await noSeriousViolations(p2, "the second user's month");
  await w.screenshot(p2, 'other-user');
});

await w.step('on a phone the day view shows today with its bias and opens an event by touch', async () => {
  const phone = await w.page({ ...PHONE, timezoneId: ZONE }, 'phone');
  await signIn(phone, base, owner);
  await openPlanner(phone);
  await phone.locator('.fc-timeGridDay-view').waitFor();
  await entry(phone, 'Bias: BTC/USDT - 4h - bearish').waitFor();
  await entry(phone, 'FOMC minutes').tap();
  const dlg = phone.getByRole('dialog', { name: 'Event FOMC minutes' });
  await dlg.waitFor();
  assert.equal(await dlg.getByLabel('Starts').inputValue(), at(2));
  await noSeriousViolations(phone, 'an event on a phone');
  await w.screenshot(phone, 'phone-event');
  await dlg.getByRole('button', { name: 'Cancel' }).click();
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(wide, false, 'no sideways scrolling');
  await noSeriousViolations(phone, 'the day on a phone');
  await w.screenshot(phone, 'phone-day');
});

closeHook();
await w.finish();
