// The shell as a new user meets it, at desk and phone size:
//
//   node shell_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// first start and the administrator's sign-up; a setting refused by the
// server (the reason beside the field, nothing else changed); an app
// switched on and off with the menu following without a reload and its
// pages loaded only when opened; the server gone for five seconds (the
// banner, then the socket back by itself); a second user without the
// instance-wide settings. Exit 0 when every step passed, 1 on the first
// failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, heading, pageUntil, parseArgs, post, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'admin@example.com', username: 'admin.user', password: 'Adm1n-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };

const page = await w.page(DESKTOP, 'desktop');
const phone = await w.page(PHONE, 'phone');

/** The menu entries of the header, as their link texts. */
const menu = (p) => p.locator('header nav a').allTextContents();
let sizeLabel = '';
const ADMIN_PAGES = ['Users', 'Roles', 'Backend log', 'System'];
let sizeKey = '';
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

await w.step('first start: the first visitor learns the first account administers, signs up and lands on the apps', async () => {
  await page.goto(base);
  await heading(page, 'Sign in');
  const notice = page.getByRole('note', { name: 'First account' });
  await notice.waitFor();
  assert.match(await notice.textContent(), /first account created becomes the administrator/);
  await noSeriousViolations(page, 'sign-in');
  await w.screenshot(page, 'first-start');
  await signUpAndIn(page, base, admin);
  assert.equal((await apiGet(page, '/api/user')).body.data.user.email, admin.email);
  await page.locator('#live-state[data-state="open"]').waitFor();
  assert.deepEqual((await menu(page)).filter((t) => ADMIN_PAGES.includes(t)), ADMIN_PAGES, 'the administrator\'s pages are in the menu');
  await noSeriousViolations(page, 'apps');
  await w.screenshot(page, 'apps');
});

let grantedApp = null;
await w.step('the administrator learns that new accounts get no app and grants one on the roles page, one click away', async () => {
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  const notice = page.getByRole('note', { name: 'New accounts' });
  await notice.waitFor();
  assert.match(await notice.textContent(), /The User role grants no app yet/);
  await notice.getByRole('link', { name: 'Choose the apps of the User role' }).click();
  await heading(page, 'Roles');
  const form = page.getByRole('form', { name: 'Apps of User' });
  await form.waitFor();
  const first = form.getByRole('checkbox').first();
  grantedApp = (await form.locator('label').first().textContent()).trim();
  await first.check();
  await form.getByRole('button', { name: 'Save the apps of User' }).click();
  await page.locator('.form-status', { hasText: 'Saved: User grants 1 app.' }).waitFor();
  await noSeriousViolations(page, 'roles');
  await w.screenshot(page, 'roles');
  // A new role whose name is taken is refused in the form, which keeps the name.
  const name = page.getByRole('form', { name: 'New role' }).getByLabel('Name');
  await name.fill('User');
  await page.getByRole('button', { name: 'Create role' }).click();
  await page.locator('.form-status.fail', { hasText: 'already exists' }).waitFor();
  assert.equal(await name.inputValue(), 'User');
  await page.goBack();
  await heading(page, 'Apps');
  await page.locator('li.app-card').first().waitFor();
  assert.equal(await notice.count(), 0, 'the notice is gone once the role grants an app');
});

await w.step('the backend log: the stored lines paged on the server, a search narrows them, the CSV holds what is shown', async () => {
  // The server stores log lines in batches: wait until the start-up's are in.
  await pageUntil(page, async () => {
    const crumb = (await (await fetch('/crumb')).json()).data.crumb;
    const r = await fetch('/api/logging/records', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb },
      body: JSON.stringify({ query: { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 1 }, search: ['listening on http'] }),
    });
    const body = await r.json();
    return body.result && body.data.totalCount > 0;
  }, null, { polling: 250, timeout: 30000 });
  await page.goto(`${base}/views/admin/log`);
  await heading(page, 'Backend log');
  const rows = page.locator('.table-scroll tbody tr:not(.spacer)');
  await rows.first().waitFor();
  const counted = page.locator('.data-table .table-tools [role="status"]', { hasText: /^\d+ in all$/ });
  await counted.waitFor();
  const total = Number((await counted.textContent()).split(' ')[0]);
  assert.ok(total > 0, 'the start-up lines are stored');
  await page.getByLabel('Search log lines').fill('listening on http');
  await page.locator('.data-table .table-tools [role="status"]', { hasText: /^1 in all$/ }).waitFor();
  assert.match(await rows.first().locator('td[data-label="Message"]').textContent(), /listening on http:\/\/127\.0\.0\.1/);
  // Sorting by ID is the server's: the header says which way.
  await page.getByRole('button', { name: 'ID', exact: true }).click();
  await page.locator('th[aria-sort="ascending"]', { hasText: 'ID' }).waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
  const file = await download.path();
  const csv = (await import('node:fs')).readFileSync(file, 'utf8').trim().split('\n');
  assert.equal(csv[0], 'ID,Timestamp,App ID,Level,Message');
  assert.equal(csv.length, 2, 'the one matching line');
  assert.match(csv[1], /listening on http/);
  await noSeriousViolations(page, 'the backend log');
  await w.screenshot(page, 'backend-log');
});

await w.step('the system page: the machine and the instance as the server reports them, and a thread dump on demand', async () => {
  await page.goto(`${base}/views/admin/system`);
  await heading(page, 'System');
  const stats = (await apiGet(page, '/api/system/stats')).body.data;
  await page.getByRole('heading', { name: 'Machine' }).waitFor();
  const fact = (name) => page.locator('dt', { hasText: new RegExp(`^${name}$`) }).locator('xpath=following-sibling::dd[1]');
  assert.equal(await fact('Host name').textContent(), stats.os.hostname);
  assert.equal(await fact('Program').textContent(), stats.instance.binpath);
  assert.match(await fact('Memory').textContent(), /used \(\d+\.\d %\)$/);
  await page.getByRole('button', { name: 'Capture thread dump' }).click();
  const dump = page.getByLabel('Thread dump');
  await dump.waitFor();
  assert.ok((await dump.textContent()).length > 100, 'the dump has the threads');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download' }).click()]);
  assert.equal((await import('node:fs')).readFileSync(await download.path(), 'utf8'), await dump.textContent());
  await noSeriousViolations(page, 'system');
  await w.screenshot(page, 'system');
});

await w.step('a value the server refuses: its reason beside the field, the typed text kept, nothing else saved', async () => {
  const all = (await apiGet(page, '/api/settings')).body.data;
  // An instance-wide whole number with an upper limit, shown on the page.
  const size = all.find((s) => s.appId === 'app' && s.type === 'int' && !s.isUserSpecific && !s.advanced &&
    !s.hideFromSettingsUI && !s.includeInUserSettings && (s.validationRules || []).some((r) => r.rule === 'max' && Number(r.value) < 999999));
  assert.ok(size, 'a limited whole-number setting is listed for the administrator');
  sizeKey = size.key;
  sizeLabel = size.label;
  await page.goto(`${base}/views/settings/${encodeURIComponent((size.category || 'General').toLowerCase())}`);
  await heading(page, 'Settings');
  const field = page.getByLabel(new RegExp(`^${escape(size.label)}`));
  await field.waitFor();
  const before = await field.inputValue();
  await field.fill('999999');
  await page.getByRole('button', { name: 'Save settings' }).click();
  const error = page.locator('.field', { has: field }).locator('.field-error');
  await error.waitFor({ state: 'visible' });
  const maxRule = size.validationRules.find((r) => r.rule === 'max');
  assert.ok(maxRule && Number(maxRule.value) < 999999, 'the limit has a maximum below the typed value');
  assert.ok((await error.textContent()).includes(maxRule.message), `the server's reason "${maxRule.message}" is shown`);
  assert.equal(await field.getAttribute('aria-invalid'), 'true');
  assert.equal(await field.inputValue(), '999999', 'the typed value stays');
  const after = (await apiGet(page, '/api/settings')).body.data;
  const changed = after.filter((s) => {
    const old = all.find((o) => o.appId === s.appId && o.key === s.key && o.isUserSpecific === s.isUserSpecific);
    return !old || JSON.stringify(old.value) !== JSON.stringify(s.value);
  });
  assert.deepEqual(changed.map((s) => s.key), [], 'no stored setting changed');
  assert.equal(String(after.find((s) => s.key === sizeKey && !s.isUserSpecific).value), before);
  await noSeriousViolations(page, 'settings with a refused value');
  await w.screenshot(page, 'setting-refused');
  // A value inside the limits is saved and the error goes.
  const min = Number((size.validationRules.find((r) => r.rule === 'min') || { value: 0 }).value);
  const ok = String(Number(before) === min ? min + 1 : min);
  await field.fill(ok);
  assert.equal(await error.isVisible(), false, 'typing again clears the error');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('.form-status', { hasText: 'Saved 1 setting.' }).waitFor();
  const saved = (await apiGet(page, '/api/settings')).body.data.find((s) => s.key === sizeKey && !s.isUserSpecific);
  assert.equal(saved.value, Number(ok));
});

await w.step('an app switched on joins the menu without a reload, its pages load when opened; switched off it leaves', async () => {
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  await page.locator('#live-state[data-state="open"]').waitFor();
  const list = (await apiGet(page, '/api/apps/list')).body.data;
  const welcome = list.find((a) => a.id === 'brimel_welcome');
  assert.ok(welcome, 'the test edition registers the welcome app');
  const card = page.locator('li.app-card[data-app-id="brimel_welcome"]');
  if (welcome.enabled) {
    await card.getByRole('button', { name: /^Turn off/ }).click();
    await card.getByRole('button', { name: /^Turn on/ }).waitFor();
  }
  await page.evaluate(() => { window.notReloaded = true; });
  const bundles = [];
  page.on('request', (r) => { if (r.url().includes('/assets/bundles/apps/')) bundles.push(new URL(r.url()).pathname); });
  const item = page.locator('header nav li.menu-app[data-app-id="brimel_welcome"] a');
  assert.equal(await item.count(), 0, 'not in the menu while off');
  await card.getByRole('button', { name: /^Turn on/ }).click();
  await item.waitFor();
  assert.equal(bundles.length, 0, 'switching it on loads none of its pages');
  // The menu keeps the order the server lists the apps in.
  const enabled = (await apiGet(page, '/api/apps/list')).body.data.filter((a) => a.enabled).map((a) => a.name || a.id);
  const shown = await page.locator('header nav li.menu-app > a').allTextContents();
  assert.deepEqual(shown, enabled);
  await item.click();
  await page.waitForURL(`${base}/views/${welcome.apiPrefix}`);
  await heading(page, welcome.name);
  assert.deepEqual(bundles.map((b) => b.split('/')[4]), ['welcome'], 'exactly its own bundle is fetched');
  assert.equal(await item.getAttribute('aria-current'), 'page');
  await noSeriousViolations(page, 'the app page');
  // Back returns to the app list, forward to the app, without a reload.
  await page.goBack();
  await heading(page, 'Apps');
  await page.goForward();
  await heading(page, welcome.name);
  await page.goto(`${base}/views/${welcome.apiPrefix}`);
  await heading(page, welcome.name);
  await page.goBack();
  await page.goForward();
  await heading(page, welcome.name);
  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  await heading(page, 'Apps');
  await page.evaluate(() => { window.notReloaded = true; });
  await card.getByRole('button', { name: /^Turn off/ }).click();
  await item.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'the menu changed without a reload');
  await page.goto(`${base}/views/${welcome.apiPrefix}/nothing/here`);
  await heading(page, 'Page not found');
  await page.goto(`${base}/views/no-such-app`);
  await heading(page, 'Page not found');
  await w.screenshot(page, 'not-found');
});

await w.step('moving an app up the list moves it up the menu, and the order stays after a reload', async () => {
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  await page.locator('#live-state[data-state="open"]').waitFor();
  const names = await page.locator('li.app-card h2').allTextContents();
  assert.ok(names.length >= 2, 'the edition has two apps or more');
  const [first, secondName] = names;
  await page.getByRole('button', { name: `Move ${secondName} up in the menu` }).click();
  await page.locator('.form-status', { hasText: `${secondName} moved up.` }).waitFor();
  await page.locator('li.app-card h2').first().filter({ hasText: secondName }).waitFor();
  const order = (await apiGet(page, '/api/apps/list')).body.data.map((a) => a.name || a.id);
  assert.deepEqual(order.slice(0, 2), [secondName, first]);
  const inMenu = (await apiGet(page, '/api/apps/list')).body.data.filter((a) => a.enabled).map((a) => a.name || a.id);
  assert.deepEqual(await page.locator('header nav li.menu-app > a').allTextContents(), inMenu);
  await page.reload();
  await heading(page, 'Apps');
  assert.deepEqual((await page.locator('li.app-card h2').allTextContents()).slice(0, 2), [secondName, first]);
  assert.equal(await page.getByRole('button', { name: `Move ${secondName} up in the menu` }).isDisabled(), true, 'the first cannot move up');
});

await w.step('the command palette opens from the keyboard, finds a page by a few letters and goes there', async () => {
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  await page.keyboard.press('Control+k');
  const dialog = page.getByRole('dialog', { name: 'Command palette' });
  await dialog.waitFor();
  await page.keyboard.type('api k');
  assert.deepEqual(await dialog.getByRole('option').allTextContents(), ['API keys']);
  await noSeriousViolations(page, 'the command palette');
  await w.screenshot(page, 'palette');
  await page.keyboard.press('Enter');
  await heading(page, 'API keys');
  assert.equal(await dialog.count(), 0, 'closed after the choice');
  await page.keyboard.press('Control+k');
  await dialog.waitFor();
  await page.keyboard.type('nothing like this');
  assert.deepEqual(await dialog.getByRole('option').allTextContents(), ['Nothing matches.']);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await heading(page, 'API keys');
});

await w.step('the server gone for five seconds: the banner says so, the socket comes back by itself', async () => {
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  await page.locator('#live-state[data-state="open"]').waitFor();
  await page.evaluate(() => { window.notReloaded = true; });
  const banner = page.locator('.offline-banner');
  assert.equal(await banner.isVisible(), false);
  w.offline = true;
  await w.server.stop();
  await banner.waitFor({ state: 'visible' });
  assert.match(await banner.textContent(), /cannot be reached/);
  await w.screenshot(page, 'server-gone');
  // The outage itself lasts five seconds; the page is not waited on here.
  await new Promise((r) => setTimeout(r, 5000));
  await w.server.start();
  await page.locator('#live-state[data-state="open"]').waitFor({ timeout: 30000 });
  await banner.waitFor({ state: 'hidden' });
  w.offline = false;
  assert.equal(await page.evaluate(() => window.notReloaded), true, 'back without a reload');
  // Live again: a push reaches the page.
  const card = page.locator('li.app-card[data-app-id="brimel_welcome"]');
  await card.getByRole('button', { name: /^Turn on/ }).click();
  await page.locator('header nav li.menu-app[data-app-id="brimel_welcome"]').waitFor();
  await card.getByRole('button', { name: /^Turn off/ }).click();
  await page.locator('header nav li.menu-app[data-app-id="brimel_welcome"]').waitFor({ state: 'detached' });
});

await w.step('a second user, on a phone, sees no instance-wide settings and no way to them', async () => {
  await signUpAndIn(phone, base, second);
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `no sideways scrolling (${width} px)`);
  await noSeriousViolations(phone, 'apps on the phone');
  await w.screenshot(phone, 'second-user-apps');
  // The role of new accounts grants one app: the second user has exactly it.
  assert.deepEqual(await phone.locator('li.app-card h2').allTextContents(), [grantedApp]);
  assert.equal(await phone.getByRole('note', { name: 'New accounts' }).count(), 0);
  // No administrator's page is there for an ordinary account, by address
  // either, and the server refuses what each page would read.
  for (const [p, route] of [['/views/admin/roles', '/api/roles/list'], ['/views/admin/users', '/api/user/admin/list'],
    ['/views/admin/system', '/api/system/stats'], ['/views/admin/monitor', '/api/system/metrics']]) {
    const refusal = await apiGet(phone, route);
    assert.ok(refusal.status >= 400, `${route} is refused to an ordinary account (${refusal.status})`);
    await phone.goto(`${base}${p}`);
    await heading(phone, 'Page not found');
    assert.equal(await phone.locator('main table, main dl.facts, main form').count(), 0, `${p}: nothing of the page`);
  }
  await phone.goto(`${base}/views/admin/log`);
  await heading(phone, 'Page not found');
  assert.equal((await post(phone, '/api/logging/records', { query: { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 1 } })).status, 403);
  const settings = (await apiGet(phone, '/api/settings')).body.data;
  assert.ok(settings.length > 0);
  assert.ok(!settings.some((s) => s.key === sizeKey && !s.isUserSpecific), 'the instance limit is not listed');
  // The menu folds behind its button on the phone.
  const settingsLink = phone.getByRole('link', { name: 'Settings', exact: true });
  assert.equal(await settingsLink.isVisible(), false);
  await phone.getByRole('button', { name: 'Menu' }).tap();
  assert.equal(await phone.getByRole('button', { name: 'Menu' }).getAttribute('aria-expanded'), 'true');
  await settingsLink.tap();
  await heading(phone, 'Settings');
  await phone.locator('.settings-form').waitFor();
  const tabs = await phone.locator('nav.tabs a').all();
  assert.ok(tabs.length > 0);
  for (const tab of tabs) {
    const name = await tab.textContent();
    await tab.click();
    // The form of this tab, not the one of the tab before.
    await phone.getByRole('form', { name: `${name} settings`, exact: true }).waitFor();
    assert.equal(await phone.getByLabel(new RegExp(`^${escape(sizeLabel)}`)).count(), 0, `no instance limit on ${name}`);
  }
  await noSeriousViolations(phone, 'settings on the phone');
  await w.screenshot(phone, 'second-user-settings');
  assert.equal(await settingsLink.isVisible(), false, 'the menu folds again after the choice');
  assert.deepEqual((await menu(phone)).filter((t) => ADMIN_PAGES.includes(t)), [], 'no administrator page in the menu');
});

await w.step('the administrator\'s user list: both accounts, refusals for one\'s own account on its row, a switch that holds', async () => {
  await page.bringToFront();
  await page.goto(`${base}/views/admin/users`);
  await heading(page, 'Users');
  const row = (name) => page.locator('tr', { has: page.getByText(name, { exact: true }) });
  await row(second.username).waitFor();
  assert.equal(await page.locator('table.users tbody tr').count(), 2);
  assert.equal(await page.getByLabel(`Role of ${admin.username}`).locator('option:checked').textContent(), 'Admin');
  assert.equal(await page.getByLabel(`Role of ${second.username}`).locator('option:checked').textContent(), 'User');
  await page.getByLabel(`Role of ${admin.username}`).selectOption({ label: 'User' });
  await row(admin.username).locator('.field-error', { hasText: 'You cannot change your own role.' }).waitFor();
  await page.getByLabel(`${admin.username} may sign in`).click();
  await row(admin.username).locator('.field-error', { hasText: 'You cannot disable your own account.' }).waitFor();
  assert.equal(await page.getByLabel(`${admin.username} may sign in`).isChecked(), true, 'the refused switch shows the stored state');
  assert.equal(await page.getByLabel(`Role of ${admin.username}`).locator('option:checked').textContent(), 'Admin', 'so does the refused role');
  await page.getByLabel(`${second.username} may sign in`).uncheck();
  await pageUntil(page, async (id) => {
    const r = await (await fetch('/api/user/admin/list', { cache: 'no-store' })).json();
    return r.data.some((u) => u.username === id && u.active === false);
  }, second.username);
  await page.reload();
  await heading(page, 'Users');
  await row(second.username).waitFor();
  assert.equal(await page.getByLabel(`${second.username} may sign in`).isChecked(), false, 'the switch holds after a reload');
  assert.equal(await page.getByLabel(`${admin.username} may sign in`).isChecked(), true);
  await noSeriousViolations(page, 'users');
  await w.screenshot(page, 'users');
});

await w.step('the administrator\'s pages on a phone: no sideways scrolling, the log as cards, no serious accessibility fault', async () => {
  const ph = await w.page(PHONE, 'admin-phone');
  await ph.goto(`${base}/signin`);
  await heading(ph, 'Sign in');
  await ph.getByLabel('E-mail').fill(admin.email);
  await ph.getByLabel('Password').fill(admin.password);
  await ph.getByRole('button', { name: 'Sign in' }).tap();
  await heading(ph, 'Apps');
  for (const [p, title] of [['/views/admin/users', 'Users'], ['/views/admin/roles', 'Roles'], ['/views/admin/log', 'Backend log'], ['/views/admin/system', 'System']]) {
    await ph.goto(base + p);
    await heading(ph, title);
    await ph.waitForLoadState('networkidle');
    const width = await ph.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${p} is ${width} px wide`);
    await noSeriousViolations(ph, `${title} on the phone`);
    await w.screenshot(ph, `admin-${title.toLowerCase().replace(/ /g, '-')}`);
  }
  // The log's rows are cards with their column names, sorted from a list.
  await ph.goto(`${base}/views/admin/log`);
  await ph.locator('table.cards tbody tr:not(.spacer)').first().waitFor();
  assert.equal(await ph.locator('table.cards td[data-label="Message"]').first().isVisible(), true);
  await ph.getByLabel('Sort by').selectOption('id:desc');
  await ph.waitForFunction(() => {
    const ids = [...document.querySelectorAll('table.cards td[data-label="ID"]')].map((td) => Number(td.textContent));
    return ids.length > 1 && ids.every((v, i) => i === 0 || ids[i - 1] > v);
  });
});

await w.finish();
