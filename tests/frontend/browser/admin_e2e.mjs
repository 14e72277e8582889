// The administrator's pages past the shell's, at desk and phone size:
//
//   node admin_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// a webhook notification channel set up, refused while incomplete, tried
// out against a loopback listener this walk starts (which must receive the
// test body), edited and deleted; every new page opened at both sizes
// without errors, sideways scrolling or a serious accessibility fault.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';
import http from 'node:http';

import { DESKTOP, PHONE, Walk, apiGet, heading, pageUntil, parseArgs, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'admin@example.com', username: 'admin.user', password: 'Adm1n-Secret-Pass!' };

// The webhook's far end: every request it gets, and a wait for the next one.
const received = [];
let arrived = () => {};
const hook = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    received.push({ method: req.method, url: req.url, type: req.headers['content-type'] || '', body });
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":true}');
    arrived();
  });
});
await new Promise((r) => hook.listen(0, '127.0.0.1', r));
const hookURL = `http://127.0.0.1:${hook.address().port}/walk-hook`;
const nextRequest = () => new Promise((resolve, reject) => {
  const t = setTimeout(() => reject(new Error('the webhook listener got no request within 10 s')), 10000);
  arrived = () => { clearTimeout(t); resolve(received[received.length - 1]); };
});

/** A state-changing /api call inside the page, with the CSRF token. */
function apiPost(page, p, body) {
  return page.evaluate(async ([url, payload]) => {
    const c = await (await fetch('/crumb', { cache: 'no-store' })).json();
    const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': c.data.crumb }, body: JSON.stringify(payload) });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, [p, body]);
}

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const page = await w.page(DESKTOP, 'desktop');
const channels = page.getByRole('list', { name: 'Channels' });
const card = (label) => channels.locator('li', { has: page.getByRole('heading', { name: label, exact: true }) });

await w.step('the administrator signs up, opens loopback to outbound calls and finds the desktop channel every account gets', async () => {
  await signUpAndIn(page, base, admin);
  const r = await apiPost(page, '/api/settings',
    [{ key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  await page.getByRole('link', { name: 'Notifications' }).click();
  await heading(page, 'Notification channels');
  await card('Desktop Notifications').waitFor();
  assert.equal(await card('Desktop Notifications').getByRole('button', { name: /^Edit/ }).count(), 0, 'the desktop channel offers no edit');
  assert.equal(await card('Desktop Notifications').getByRole('button', { name: 'Delete' }).count(), 0, 'nor delete');
  await noSeriousViolations(page, 'notification channels');
  await w.screenshot(page, 'notifications');
});

await w.step('a new webhook channel: the missing label beside its field, the missing URL from the server, then saved', async () => {
  await page.getByLabel('Type').selectOption('webhook');
  await page.getByRole('button', { name: 'Add a channel' }).click();
  const dialog = page.getByRole('dialog', { name: 'New Webhook channel' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Save channel' }).click();
  await dialog.locator('.field-error', { hasText: 'This field is required.' }).waitFor();
  assert.equal(await dialog.getByLabel('Service Label').getAttribute('aria-invalid'), 'true');
  await dialog.getByLabel('Service Label').fill('Walk hook');
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await dialog.locator('.form-status.fail', { hasText: 'Webhook URL is required' }).waitFor();
  assert.equal(await dialog.getByLabel('Service Label').inputValue(), 'Walk hook', 'the form keeps what was typed');
  await noSeriousViolations(page, 'the channel dialog');
  await w.screenshot(page, 'notifications-refused');
  await dialog.getByLabel('Webhook URL').fill(hookURL);
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await card('Walk hook').waitFor();
  assert.equal(await dialog.count(), 0, 'the dialog closes once saved');
  const stored = (await apiGet(page, '/api/notification/services')).body.data.webhook;
  assert.deepEqual(stored.map((c) => [c.label, c.config.url, c.config.method]), [['Walk hook', hookURL, 'POST']]);
});

await w.step('a test through the webhook reaches the listener with the JSON body; a body that is not JSON is refused in the dialog', async () => {
  await card('Walk hook').getByRole('button', { name: 'Send a test through Walk hook' }).click();
  const dialog = page.getByRole('dialog', { name: 'Test Walk hook' });
  await dialog.getByLabel('JSON body (optional)').fill('{"walk": "not json"');
  await dialog.getByRole('button', { name: 'Send' }).click();
  await dialog.locator('.form-status.fail', { hasText: 'Invalid JSON body format' }).waitFor();
  assert.equal(received.length, 0, 'nothing was sent for the refused body');
  const got = nextRequest();
  await dialog.getByLabel('JSON body (optional)').fill('{"walk": "test from the page"}');
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await page.locator('.form-status.ok', { hasText: 'Test sent through Walk hook.' }).waitFor();
  const req = await got;
  assert.equal(req.method, 'POST');
  assert.equal(req.url, '/walk-hook');
  assert.match(req.type, /^application\/json/);
  assert.deepEqual(JSON.parse(req.body), { walk: 'test from the page' });
  await w.screenshot(page, 'notifications-tested');
  // The desktop channel's test needs no recipient: it goes to the user's own pages.
  await card('Desktop Notifications').getByRole('button', { name: 'Send a test through Desktop Notifications' }).click();
  const desk = page.getByRole('dialog', { name: 'Test Desktop Notifications' });
  await desk.getByLabel('Title').waitFor();
  assert.equal(await desk.getByLabel(/Recipient|Topic|Chat ID/).count(), 0, 'the desktop channel asks for no recipient');
  await desk.getByLabel('Title').fill('Walk title');
  await desk.getByRole('button', { name: 'Send' }).click();
  await page.locator('.form-status.ok', { hasText: 'Test sent through Desktop Notifications.' }).waitFor();
});

await w.step('the channel renamed holds across a reload, then deleted with a second press', async () => {
  await card('Walk hook').getByRole('button', { name: 'Edit Walk hook' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit Webhook channel' });
  assert.equal(await dialog.getByLabel('Webhook URL').inputValue(), hookURL, 'the form shows the stored URL');
  await dialog.getByLabel('Service Label').fill('Desk hook');
  await dialog.getByLabel('HTTP Method').selectOption('GET');
  await dialog.getByRole('button', { name: 'Save channel' }).click();
  await card('Desk hook').waitFor();
  await page.reload();
  await heading(page, 'Notification channels');
  await card('Desk hook').waitFor();
  assert.equal(await card('Walk hook').count(), 0);
  const hooks = (await apiGet(page, '/api/notification/services')).body.data.webhook;
  assert.deepEqual(hooks.map((c) => [c.label, c.config.method]), [['Desk hook', 'GET']], 'the edit replaced the channel');
  const del = card('Desk hook').getByRole('button', { name: 'Delete' });
  await del.click();
  await card('Desk hook').getByRole('button', { name: 'Delete Desk hook? Press again' }).click();
  await page.locator('.form-status.ok', { hasText: 'Deleted Desk hook.' }).waitFor();
  await card('Desk hook').waitFor({ state: 'detached' });
  assert.equal((await apiGet(page, '/api/notification/services')).body.data.webhook, undefined);
});

// The scheduler app is part of the complete edition only.
const scheduler = (await apiGet(page, '/api/apps/list')).body.data.find((a) => a.id === 'brimel_schedulerui');
if (!scheduler) console.log('# the scheduler app is not in this edition: its pages are left out of this walk');
if (scheduler) await w.step('the scheduler app: its tasks listed, one run on demand, the run in its log and marked', async () => {
  const listed = scheduler;
  if (!listed.enabled) {
    await page.goto(`${base}/views/apps`);
    await heading(page, 'Apps');
    const appCard = page.locator('li.app-card[data-app-id="brimel_schedulerui"]');
    await appCard.getByRole('button', { name: /^Turn on/ }).click();
    await page.locator('header nav a', { hasText: listed.name || listed.id }).waitFor();
  }
  await page.goto(`${base}/views/scheduler`);
  await heading(page, 'Scheduled tasks');
  const task = page.getByRole('list', { name: 'Tasks' }).locator('li', { has: page.getByRole('heading', { name: 'Clean up old task logs' }) });
  await task.waitFor();
  assert.match(await task.locator('dl').textContent(), /0 \* \* \* \*/, 'the hourly schedule is shown');
  await noSeriousViolations(page, 'scheduled tasks');
  await w.screenshot(page, 'scheduler');
  await task.getByRole('button', { name: 'Run now: Clean up old task logs' }).click();
  await page.locator('.form-status.ok', { hasText: 'Started: Clean up old task logs.' }).waitFor();
  await task.getByRole('link', { name: 'Runs of Clean up old task logs' }).click();
  await heading(page, 'Runs of scheduler-log-cleanup');
  const row = page.locator('tbody tr:not(.spacer)', { hasText: 'succeeded' }).first();
  await row.waitFor();
  const box = row.getByRole('checkbox', { name: /^Mark run / });
  await box.check();
  await pageUntil(page, async () => {
    const c = await (await fetch('/crumb', { cache: 'no-store' })).json();
    const r = await (await fetch('/api/scheduler/task/logs', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': c.data.crumb },
      body: JSON.stringify({ taskId: 'scheduler-log-cleanup', pagination: { page: 1, limit: 10 } }) })).json();
    return r.data.logs.some((l) => l.marked === true);
  });
  await page.reload();
  await heading(page, 'Runs of scheduler-log-cleanup');
  await page.locator('tbody tr:not(.spacer)', { hasText: 'succeeded' }).first().waitFor();
  assert.equal(await page.getByRole('checkbox', { name: /^Mark run / }).first().isChecked(), true, 'the mark holds after a reload');
  await noSeriousViolations(page, 'task runs');
  await w.screenshot(page, 'scheduler-runs');
});

await w.step('an access rule revoked and granted again from the grid, as the stored rules say', async () => {
  await page.goto(`${base}/views/admin/access`);
  await heading(page, 'Access rules');
  await page.getByLabel('Filter routes').fill('GET /api/notification/services');
  const box = page.getByRole('checkbox', { name: 'User: GET /api/notification/services' });
  await box.waitFor();
  const held = async () => (await apiGet(page, '/api/acl/list')).body.data
    .some((r) => r.method === 'GET' && r.path === '/api/notification/services' && r.roleId === userRole);
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User').id;
  assert.equal(await box.isChecked(), await held(), 'the box shows the stored rule');
  const before = await box.isChecked();
  await box.setChecked(!before);
  await pageUntil(page, async ([role, want]) => {
    const r = await (await fetch('/api/acl/list', { cache: 'no-store' })).json();
    return r.data.some((x) => x.method === 'GET' && x.path === '/api/notification/services' && x.roleId === role) === want;
  }, [userRole, !before]);
  await page.reload();
  await heading(page, 'Access rules');
  await page.getByLabel('Filter routes').fill('GET /api/notification/services');
  assert.equal(await box.isChecked(), !before, 'the change holds after a reload');
  await box.setChecked(before);
  await pageUntil(page, async ([role, want]) => {
    const r = await (await fetch('/api/acl/list', { cache: 'no-store' })).json();
    return r.data.some((x) => x.method === 'GET' && x.path === '/api/notification/services' && x.roleId === role) === want;
  }, [userRole, before]);
  await page.getByLabel('Filter routes').fill('no such route at all');
  await page.getByText('No route matches "no such route at all".').waitFor();
  await page.getByLabel('Filter routes').fill('');
  await noSeriousViolations(page, 'access rules');
  await w.screenshot(page, 'access-rules');
});

const NEW_PAGES = [
  ['/views/admin/notifications', 'Notification channels'],
  ['/views/admin/jobs', 'Background jobs'],
  ['/views/admin/access', 'Access rules'],
  ['/views/admin/ratelimits', 'Rate limits'],
  ['/views/admin/monitor', 'Process monitor'],
  ...(scheduler ? [
    ['/views/scheduler', 'Scheduled tasks'],
    ['/views/scheduler/tasks/scheduler-log-cleanup', 'Runs of scheduler-log-cleanup'],
  ] : []),
];

await w.step('each new page at desk and phone size: no error, no sideways scrolling, no serious accessibility fault', async () => {
  const ph = await w.page(PHONE, 'phone');
  await ph.goto(`${base}/signin`);
  await heading(ph, 'Sign in');
  await ph.getByLabel('E-mail').fill(admin.email);
  await ph.getByLabel('Password').fill(admin.password);
  await ph.getByRole('button', { name: 'Sign in' }).tap();
  await heading(ph, 'Apps');
  for (const [p, title] of NEW_PAGES) {
    for (const [tab, size] of [[page, 'desk'], [ph, 'phone']]) {
      await tab.goto(base + p);
      await heading(tab, title);
      await tab.waitForLoadState('networkidle');
      await tab.locator('[role="status"]', { hasText: 'Loading…' }).waitFor({ state: 'detached' });
      const width = await tab.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= tab.viewportSize().width, `${p} is ${width} px wide at ${size} size`);
      await noSeriousViolations(tab, `${title} at ${size} size`);
      await w.screenshot(tab, `page-${p.split('/').pop()}`);
    }
  }
});

hook.close();
await w.finish();
