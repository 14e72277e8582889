// The administrator's instance pages, at desk and phone size, against the
// test edition (its probe app declares MCP tools and a prompt):
//
//   node admin_tools_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// sign-up closed and seen closed by a signed-out visitor, then opened
// again; the request log switched on with a route pattern (a broken
// pattern and an out-of-range period refused beside their fields) and its
// file holding this walk's own requests that match and none that do not;
// an app's MCP prompt appearing once the app is on, a tool blocked and
// unblocked, an MCP key refused without a name, created, edited and
// deleted, and with a second factor on, the switch and key changes
// refused without a code; the command line running harmless commands,
// its SQL dialog, its history on the arrow keys and its screen kept
// across pages; the online services and certificate pages refusing what
// they must, then an account linked and a dynamic DNS hostname registered
// against a loopback stand-in for the maker's service; the notice that a
// second account's role grants nothing, whose link opens the roles page;
// a non-admin who finds none of these pages. Exit 0 when every step
// passed, 1 on the first failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, settles, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const OTPAuth = createRequire(path.join(args.deps, 'package.json'))('otpauth');
const { base } = w;
const admin = { email: 'admin@example.com', username: 'admin.user', password: 'Adm1n-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };

const PAGES = [
  ['/views/admin/registration', 'Registration'],
  ['/views/admin/requestlog', 'Request log'],
  ['/views/admin/mcp', 'MCP server'],
  ['/views/admin/online', 'Online services'],
  ['/views/admin/certificates', 'Certificates'],
  ['/views/admin/cli', 'Command line'],
];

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

async function noSidewaysScroll(p, what) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  const view = p.viewportSize().width;
  assert.ok(width <= view, `${what}: no sideways scrolling (${width} px in ${view})`);
}

async function menu(p) {
  return (await p.locator('header nav a').allTextContents()).map((t) => t.trim());
}

const page = await w.page(DESKTOP, 'desktop');

await w.step('the first visitor learns the first account administers; the administrator finds the instance pages in the menu', async () => {
  await page.goto(`${base}/signin`);
  await page.getByRole('note', { name: 'First account' }).waitFor();
  await signUpAndIn(page, base, admin);
  const items = await menu(page);
  for (const [, label] of PAGES) assert.ok(items.includes(label), `${label} is in the menu: ${items.join(', ')}`);
});

await w.step('registration: sign-up closed here is closed for a signed-out visitor, and opened again', async () => {
  await page.getByRole('link', { name: 'Registration', exact: true }).click();
  await heading(page, 'Registration');
  const open = page.getByLabel('Visitors may create an account');
  assert.equal(await open.isChecked(), true);
  await open.uncheck();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved: the sign-up page is closed.').waitFor();
  await page.getByText('Sign-up is closed now.').waitFor();
  await noSeriousViolations(page, 'registration');
  await w.screenshot(page, 'registration');

  const visitor = await w.page(DESKTOP, 'visitor');
  await visitor.goto(`${base}/signup`);
  await heading(visitor, 'Create an account');
  await visitor.getByText('Registration is closed on this server.').waitFor();
  assert.equal(await visitor.getByRole('button', { name: 'Create account' }).count(), 0);
  // The server refuses too, whatever the page shows.
  const refused = await apiPost(visitor, '/signup/email', { email: 'sneak@example.com', username: 'sneak.user', password: 'Sn3ak-Secret-Pass!', dateFormat: 'MM/dd/yyyy', timeFormat: 'HH:mm' });
  assert.equal(refused.body && refused.body.code, 1020, JSON.stringify(refused.body));
  await visitor.context().close();
  w.pages.splice(w.pages.indexOf(visitor), 1);

  await open.check();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved: visitors can create an account.').waitFor();
  const stored = (await apiGet(page, '/api/settings')).body.data.find((s) => s.key === 'app.registration.enabled');
  assert.equal(stored.value, true);
});

await w.step('the request log: refusals beside their fields, then on with a pattern; the file holds the matching requests only', async () => {
  await page.getByRole('link', { name: 'Request log', exact: true }).click();
  await heading(page, 'Request log');
  await page.getByText('Logging is off now.').waitFor();
  // Without developer mode the logging fields are off.
  assert.equal(await page.getByLabel('Enable request logging').isDisabled(), true);
  await page.getByLabel('Developer mode').check();
  await page.getByLabel('Enable request logging').check();
  const rules = page.getByLabel('Route patterns');
  await rules.fill('^/api/user$\n^/api/(broken');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#rl-rules-error', { hasText: 'Line 2' }).waitFor();
  assert.equal(await rules.getAttribute('aria-invalid'), 'true');
  assert.equal(await rules.inputValue(), '^/api/user$\n^/api/(broken', 'what was typed stays');
  await rules.fill('^/api/user$');
  const minutes = page.getByLabel('Switch off after (minutes)');
  await minutes.fill('5000');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('#rl-minutes-error', { hasText: 'at most 1440 minutes' }).waitFor();
  assert.equal(await minutes.inputValue(), '5000');
  await page.getByRole('button', { name: 'Try again' }).waitFor();
  await minutes.fill('30');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Saved.', { exact: true }).waitFor();
  await page.getByText('Logging is on now.').waitFor();
  await noSeriousViolations(page, 'request log');
  await w.screenshot(page, 'requestlog');

  // This page's own requests: one that the pattern selects, one it does not.
  const marker = `walk-${Date.now()}`;
  const mine = (url) => page.evaluate(async ([u, m]) => (await fetch(u, { cache: 'no-store', headers: { 'X-Walk-Marker': m } })).status, [url, marker]);
  assert.equal(await mine('/api/user'), 200);
  assert.equal(await mine('/api/apps/list'), 200);
  const file = path.join(w.server.dir, 'appdata', 'app', 'request.log');
  const text = fs.readFileSync(file, 'utf8');
  const entries = text.split(/^=== /m).filter((e) => e.includes(marker));
  assert.equal(entries.length, 1, 'exactly one of this page\'s marked requests is logged');
  assert.match(entries[0], /Path: +\/api\/user\n/, 'the one the pattern selects');
  assert.match(entries[0], /Status: +200\n/);
  const session = (await page.context().cookies()).filter((c) => c.value.length >= 16);
  assert.ok(session.length > 0, 'the page has a session cookie');
  for (const c of session) assert.ok(!text.includes(c.value), `the cookie ${c.name} is masked in the log`);
  assert.doesNotMatch(text, /Path: +\/api\/apps\/list/, 'a request the pattern does not select is not');
  assert.doesNotMatch(text, /Path: +\/api\/user\/admin/, 'the pattern is anchored');

  // Off again: developer mode stays for the pages below.
  await page.getByLabel('Enable request logging').uncheck();
  await page.getByRole('button', { name: 'Save' }).click();
  await page.getByText('Logging is off now.').waitFor();
});

await w.step('MCP: an app\'s prompt and tool appear once it is on; a tool blocked and unblocked', async () => {
  await page.getByRole('link', { name: 'MCP server', exact: true }).click();
  await heading(page, 'MCP server');
  await page.getByText('The MCP endpoint is').waitFor();
  assert.equal(await page.getByRole('listitem').filter({ hasText: 'probe_greeting' }).count(), 0, 'the probe app is off: none of its prompts');

  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  await heading(page, 'Apps');
  await page.getByRole('button', { name: 'Turn on Probe' }).click();
  await page.getByRole('button', { name: 'Turn off Probe' }).waitFor();

  await page.getByRole('link', { name: 'MCP server', exact: true }).click();
  await heading(page, 'MCP server');
  const prompts = page.getByRole('list', { name: 'Prompts' });
  await prompts.getByRole('heading', { name: 'probe_greeting' }).waitFor();
  assert.match(await prompts.textContent(), /whom to greet/, 'its argument is shown');

  const tools = page.getByRole('table', { name: 'Tools' });
  await page.getByLabel('Find a tool').fill('probe_echo_pool');
  assert.equal(await tools.locator('tbody tr').count(), 1, 'the filter leaves one tool');
  await page.getByLabel('Find a tool').fill('');
  const row = tools.locator('tbody tr').filter({ has: page.getByText('probe_echo', { exact: true }) });
  await row.getByRole('button', { name: 'Block probe_echo', exact: true }).click();
  await row.getByRole('button', { name: 'Unblock probe_echo', exact: true }).waitFor();
  assert.match(await row.textContent(), /Blocked/);
  const listed = (await apiGet(page, '/api/mcp/tools')).body.data;
  assert.equal(listed.find((t) => t.name === 'probe_echo').blocked, true, 'the server has it blocked');
  assert.equal(listed.find((t) => t.name === 'probe_echo_pool').blocked, false, 'and only that name');
  await noSeriousViolations(page, 'MCP');
  await w.screenshot(page, 'mcp');
  await row.getByRole('button', { name: 'Unblock probe_echo', exact: true }).click();
  await row.getByRole('button', { name: 'Block probe_echo', exact: true }).waitFor();
  assert.equal((await apiGet(page, '/api/mcp/tools')).body.data.find((t) => t.name === 'probe_echo').blocked, false);
  // Blocked again for the rest of the walk.
  await row.getByRole('button', { name: 'Block probe_echo', exact: true }).click();
  await row.getByRole('button', { name: 'Unblock probe_echo', exact: true }).waitFor();
});

await w.step('MCP keys: refused without a name and with a bad expiry, created, edited, deleted with the confirm button', async () => {
  await page.getByRole('button', { name: 'New MCP key' }).click();
  const dialog = page.getByRole('dialog', { name: 'New MCP key' });
  await dialog.getByLabel('Expires').fill('2099-02-30');
  await dialog.getByRole('button', { name: 'Create key' }).click();
  await dialog.locator('.field-error', { hasText: 'Enter a date as YYYY-MM-DD' }).waitFor();
  await dialog.getByLabel('Expires').fill('');
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await dialog.locator('.field-error', { hasText: 'This field is required.' }).waitFor();
  assert.equal(await dialog.getByLabel('Name').getAttribute('aria-invalid'), 'true', 'the server\'s refusal is beside Name');
  await dialog.getByLabel('Name').fill('Desk client');
  await dialog.getByLabel('Expires').fill('2099-01-31');
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await page.getByText('Desk client created.').waitFor();
  const keys = page.getByRole('list', { name: 'MCP keys' });
  const card = keys.getByRole('listitem').filter({ has: page.getByRole('heading', { name: 'Desk client' }) });
  assert.match(await card.textContent(), /Enabled/);
  const stored = (await apiGet(page, '/api/mcp/keys/list')).body.data;
  assert.equal(stored.length, 1);
  assert.ok(stored[0].key && (await card.textContent()).includes(stored[0].key), 'the bearer value is shown');
  assert.ok(stored[0].expiresAt.startsWith('2099-01-31') || stored[0].expiresAt.startsWith('2099-02-01'), stored[0].expiresAt);

  await card.getByRole('button', { name: 'Edit Desk client' }).click();
  const edit = page.getByRole('dialog', { name: 'Edit Desk client' });
  assert.equal(await edit.getByLabel('Name').inputValue(), 'Desk client');
  await edit.getByLabel('Enabled').uncheck();
  await edit.getByLabel('Name').fill('Desk client (off)');
  await edit.getByRole('button', { name: 'Save key' }).click();
  await page.getByText('Key saved.').waitFor();
  const offCard = keys.getByRole('listitem').filter({ has: page.getByRole('heading', { name: 'Desk client (off)' }) });
  assert.match(await offCard.textContent(), /Disabled/);
  assert.equal((await apiGet(page, '/api/mcp/keys/list')).body.data[0].enabled, false);

  const before = (await apiGet(page, '/api/mcp/keys/list')).body.data[0].key;
  await offCard.getByRole('button', { name: 'New secret for Desk client (off)' }).click();
  const shown = page.getByRole('status').filter({ hasText: 'New secret of Desk client (off), shown once:' });
  await shown.waitFor();
  assert.ok((await shown.locator('code').textContent()).trim().length >= 16, 'a secret is shown');
  assert.equal((await apiGet(page, '/api/mcp/keys/list')).body.data[0].key, before, 'the bearer value stays');
  await offCard.getByRole('button', { name: 'Delete Desk client (off)' }).click();
  await offCard.getByRole('button', { name: 'Delete Desk client (off)? Press again' }).click();
  await page.getByText('Desk client (off) deleted.').waitFor();
  assert.equal(await shown.count(), 0, 'the deleted key\'s secret is no longer shown');
  await page.getByRole('heading', { name: 'No MCP keys' }).waitFor();
  assert.deepEqual((await apiGet(page, '/api/mcp/keys/list')).body.data, []);
});

await w.step('the command line: help, a query with its output, the SQL dialog, the arrow keys, clear, and the screen kept', async () => {
  await page.getByRole('link', { name: 'Command line', exact: true }).click();
  await heading(page, 'Command line');
  const line = page.getByLabel('Command', { exact: true });
  const screen = page.getByRole('log', { name: 'Command output' });
  await line.fill('help');
  await line.press('Enter');
  await screen.getByText('Available Commands:', { exact: false }).waitFor();
  await line.fill('db sql-exec "SELECT 40 + 2 AS answer"');
  await line.press('Enter');
  await screen.locator('pre.term-out', { hasText: 'answer' }).waitFor();
  assert.match(await screen.textContent(), /\|\s+42 \|/, 'the query\'s table is printed');
  assert.equal(await line.inputValue(), '', 'the line is empty after a run');

  await line.press('ArrowUp');
  assert.equal(await line.inputValue(), 'db sql-exec "SELECT 40 + 2 AS answer"');
  await line.press('ArrowUp');
  assert.equal(await line.inputValue(), 'help');
  await line.press('ArrowDown');
  await line.press('ArrowDown');
  assert.equal(await line.inputValue(), '', 'back at the empty draft');

  // The SQL dialog: quotes and a dollar sign arrive unchanged.
  await line.fill('db sql');
  await line.press('Enter');
  const dialog = page.getByRole('dialog', { name: 'Execute SQL Query' });
  await dialog.getByLabel('SQL query').fill('SELECT \'say "$hi"\' AS "quoted col"');
  await dialog.getByRole('button', { name: 'Run' }).click();
  await screen.locator('pre.term-out', { hasText: 'quoted col' }).waitFor();
  assert.match(await screen.textContent(), /say "\$hi"/);
  await noSeriousViolations(page, 'command line');
  await w.screenshot(page, 'cli');

  // Leaving and coming back keeps the screen.
  await page.getByRole('link', { name: 'Apps', exact: true }).click();
  await heading(page, 'Apps');
  await page.getByRole('link', { name: 'Command line', exact: true }).click();
  await heading(page, 'Command line');
  assert.match(await screen.textContent(), /Available Commands:/);
  await line.press('ArrowUp');
  assert.match(await line.inputValue(), /^db sql-exec "SELECT/, 'and the history');
  await line.fill('clear');
  await line.press('Enter');
  await screen.getByText('Nothing yet.').waitFor();
  assert.equal(await screen.locator('pre').count(), 0);
});

// When the step below was refused its registration (the register limit counts it).
let refusedRegisterAt = 0;

await w.step('online services and certificates: refusals shown where they belong', async () => {
  await page.getByRole('link', { name: 'Online services', exact: true }).click();
  await heading(page, 'Online services');
  await page.getByText('Your account is not linked to the online services.').waitFor();
  const link = page.getByRole('form', { name: 'Link your account' });
  await link.getByRole('button', { name: 'Link account' }).click();
  await link.locator('.field-error', { hasText: 'This field is required.' }).waitFor();
  const ddns = page.getByRole('form', { name: 'Register a hostname' });
  await ddns.getByRole('button', { name: 'Register the hostname' }).click();
  await ddns.locator('#ddns-name-error', { hasText: 'Enter a hostname.' }).waitFor();
  await ddns.getByLabel('Hostname').fill('walk-desk');
  await ddns.getByRole('button', { name: 'Register the hostname' }).click();
  await ddns.locator('#ddns-name-error', { hasText: 'You must link your account to' }).waitFor();
  refusedRegisterAt = Date.now();
  await noSeriousViolations(page, 'online services');
  await w.screenshot(page, 'online');

  await page.getByRole('link', { name: 'Certificates', exact: true }).click();
  await heading(page, 'Certificates');
  await page.getByText('The server holds no certificate.').waitFor();
  await page.getByRole('button', { name: 'Request a certificate' }).click();
  await page.getByRole('alert').filter({ hasText: "Let's Encrypt email is not configured" }).waitFor();
  const form = page.getByRole('form', { name: "Let's Encrypt" });
  await form.getByLabel('Domain names').fill('desk.example.com, not_a name');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.locator('#le-domains-error', { hasText: '"not_a" is not a domain name.' }).waitFor();
  await form.getByLabel('Domain names').fill('desk.example.com');
  await form.getByLabel('Account e-mail').fill('certs@example.com');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByText('Saved.', { exact: true }).waitFor();
  const stored = (await apiGet(page, '/api/settings')).body.data;
  assert.equal(stored.find((s) => s.key === 'app.letsencrypt.domains').value, 'desk.example.com');
  assert.equal(stored.find((s) => s.key === 'app.letsencrypt.email').value, 'certs@example.com');
  await noSeriousViolations(page, 'certificates');
  await w.screenshot(page, 'certificates');
});

// The maker's online services, played on loopback: every request it got.
const service = [];
const fake = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    service.push({ method: req.method, path: req.url.split('?')[0], body });
    const p = req.url.split('?')[0];
    let data = null;
    if (p === '/pubrest/accounting/signup') data = { uuid: 'walk-uuid', token: 'walk-token' };
    else if (p === '/pubrest/accounting/a/verify/status') data = true;
    else if (p === '/pubrest/ddns/av/register') data = { hostname: 'walk-desk.dyn.example' };
    else if (p === '/pubrest/accounting/token/refresh') data = { token: 'walk-token', hasChanged: false };
    const result = !(p === '/pubrest/ddns/av/hostname/available' && JSON.parse(body || '{}').hostname === 'taken-name');
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ result, data, code: 0 }));
  });
});
await new Promise((r) => fake.listen(0, '127.0.0.1', r));
const calls = (p) => service.filter((c) => c.path === p);

await w.step('online services and dynamic DNS against a loopback service: linked, verified, a hostname checked, registered and given up, unlinked', async () => {
  // Developer mode is on since the request log's step; the override of the
  // service's address needs it.
  const set = await apiPost(page, '/api/settings', [
    { key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app', scope: 'global' },
    { key: 'onlineServices.overrideBaseUrlEnabled', value: true, type: 'bool', appId: 'app', scope: 'global' },
    { key: 'onlineServices.overrideBaseUrl', value: `http://127.0.0.1:${fake.address().port}`, type: 'string', appId: 'app', scope: 'global' },
  ]);
  assert.equal(set.body && set.body.result, true, JSON.stringify(set.body));
  await page.getByRole('link', { name: 'Online services', exact: true }).click();
  await heading(page, 'Online services');
  await page.getByText(`Service: http://127.0.0.1:${fake.address().port}`).waitFor();
  const link = page.getByRole('form', { name: 'Link your account' });
  await link.getByLabel('E-mail').fill('admin.services@example.com');
  await link.getByRole('button', { name: 'Link account' }).click();
  // The server's wait for the verification ends by itself; the page follows its push.
  await page.getByText('Your account is linked to the online services.').waitFor();
  assert.deepEqual(JSON.parse(calls('/pubrest/accounting/signup')[0].body), { email: 'admin.services@example.com' });
  assert.ok(calls('/pubrest/accounting/a/verify/status').length >= 1);

  const ddns = page.getByRole('form', { name: 'Register a hostname' });
  await ddns.getByLabel('Hostname').fill('taken-name');
  await ddns.getByRole('button', { name: 'Check the name' }).click();
  await ddns.locator('#ddns-name-error', { hasText: 'taken-name is taken.' }).waitFor();
  await ddns.getByLabel('Hostname').fill(' Walk-Desk ');
  await ddns.getByRole('button', { name: 'Check the name' }).click();
  await page.getByText('walk-desk is free.').waitFor();
  // A client may register once every five seconds; the refused attempt of
  // the step before counted, and on a quick machine it is not that long ago.
  await new Promise((r) => setTimeout(r, Math.max(0, refusedRegisterAt + 5500 - Date.now())));
  await ddns.getByRole('button', { name: 'Register the hostname' }).click();
  await page.getByText('Registered walk-desk.dyn.example.').waitFor();
  assert.deepEqual(JSON.parse(calls('/pubrest/ddns/av/register')[0].body), { hostname: 'walk-desk' });
  const facts = page.getByRole('region', { name: 'Dynamic DNS' });
  await facts.getByText('walk-desk.dyn.example', { exact: true }).waitFor();
  assert.match(await facts.textContent(), /Active/);
  await noSeriousViolations(page, 'online services, linked');
  await w.screenshot(page, 'online-linked');

  await facts.getByRole('button', { name: 'Unregister walk-desk.dyn.example' }).click();
  await facts.getByRole('button', { name: 'Give up the hostname? Press again' }).click();
  await page.getByText('The hostname is given up.').waitFor();
  await page.getByRole('form', { name: 'Register a hostname' }).waitFor();
  assert.deepEqual(JSON.parse(calls('/pubrest/ddns/av/unregister')[0].body), { hostname: 'walk-desk.dyn.example' });

  const account = page.getByRole('region', { name: 'Online services' });
  await account.getByRole('button', { name: 'Unlink account' }).click();
  await account.getByRole('button', { name: 'Unlink? Press again' }).click();
  await page.getByText('Your account is not linked to the online services.').waitFor();
  assert.equal(calls('/pubrest/accounting/a/unlink').length, 1);
  const mine = (await apiGet(page, '/api/settings')).body.data.find((s) => s.key === 'app.onlineServices.uuid' && s.isUserSpecific);
  assert.equal(mine.value, '', 'the link is gone on the server');
});

await w.step('every page at phone size: no sideways scrolling, no serious accessibility fault', async () => {
  const phone = await w.page(PHONE, 'admin-phone');
  await phone.goto(`${base}/signin`);
  await phone.getByLabel('E-mail').fill(admin.email);
  await phone.getByLabel('Password').fill(admin.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  for (const [href, title] of PAGES) {
    await phone.goto(`${base}${href}`);
    await heading(phone, title);
    await phone.locator('main p.meta', { hasText: 'Loading…' }).waitFor({ state: 'detached' });
    await noSidewaysScroll(phone, title);
    await noSeriousViolations(phone, `${title} on the phone`);
    await w.screenshot(phone, href.split('/').pop());
  }
  await phone.getByRole('button', { name: 'Menu' }).click();
  await phone.getByRole('link', { name: 'Command line', exact: true }).waitFor();
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

const other = await w.page(PHONE, 'second');

await w.step('a second account: the administrator is told its role grants nothing, one click from the roles page', async () => {
  await signUpAndIn(other, base, second);
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  const notice = page.getByRole('note', { name: 'New accounts' });
  await notice.waitFor();
  assert.match(await notice.textContent(), /The User role grants no app yet: accounts that sign up see no app until it does, and one account has it now\./);
  await noSeriousViolations(page, 'apps with the notice');
  await w.screenshot(page, 'notice');
  await notice.getByRole('link', { name: 'Choose the apps of the User role' }).click();
  await heading(page, 'Roles');
  await page.getByRole('form', { name: 'Apps of User' }).waitFor();
});

await w.step('the second user finds none of these pages: not in the menu, not found by address, refused by the server', async () => {
  await other.goto(`${base}/views/apps`);
  await heading(other, 'Apps');
  await other.getByRole('button', { name: 'Menu' }).click();
  const items = await menu(other);
  for (const [, label] of PAGES) assert.ok(!items.includes(label), `${label} is not in the menu: ${items.join(', ')}`);
  for (const [href] of PAGES) {
    await other.goto(`${base}${href}`);
    await heading(other, 'Page not found');
  }
  const cli = await apiPost(other, '/api/cli/cmd', { input: 'help' });
  assert.equal(cli.status, 403, 'the command line is refused');
  assert.equal((await apiGet(other, '/api/mcp/keys/list')).status, 403);
  // Nothing of the administrator's command line reached this browser.
  assert.equal(await other.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('terminal.cli.')).length), 0);
  await noSeriousViolations(other, 'not found on the phone');
});

await w.step('with two-factor sign-in on, the MCP switch and key changes want a code, and say so when it is missing', async () => {
  await page.goto(`${base}/views/account`);
  await heading(page, 'Account');
  await page.getByRole('button', { name: 'Set up two-factor sign-in' }).click();
  const secret = (await page.locator('code.secret').textContent()).trim();
  const totp = new OTPAuth.TOTP({ secret: OTPAuth.Secret.fromBase32(secret) });
  await page.getByLabel('Code from the app').fill(totp.generate());
  await page.getByRole('button', { name: 'Turn on' }).click();
  await page.locator('.form-status', { hasText: 'Two-factor sign-in is on.' }).waitFor({ timeout: 60000 }); // ten recovery codes hashed
  const recovery = await page.locator('.codes li code').allTextContents();
  assert.ok(recovery.length >= 3, 'recovery codes to spend');

  await page.getByRole('link', { name: 'MCP server', exact: true }).click();
  await heading(page, 'MCP server');
  const endpoint = page.getByRole('region', { name: 'Endpoint' });
  await endpoint.getByRole('button', { name: 'Switch the endpoint off' }).click();
  await endpoint.getByRole('alert').waitFor();
  assert.equal((await apiGet(page, '/api/mcp/status')).body.data.enabled, true, 'no code: the endpoint stays on');
  await endpoint.getByLabel('Verification code').fill(recovery[0]);
  await endpoint.getByRole('button', { name: 'Switch the endpoint off' }).click();
  await endpoint.getByText('The endpoint is off: new MCP sessions are refused.').waitFor();
  await endpoint.getByText('The MCP endpoint is off.', { exact: false }).waitFor();
  assert.equal((await apiGet(page, '/api/mcp/status')).body.data.enabled, false);

  await page.getByRole('button', { name: 'New MCP key' }).click();
  const dialog = page.getByRole('dialog', { name: 'New MCP key' });
  await dialog.getByLabel('Name').fill('Phone client');
  await dialog.getByRole('button', { name: 'Create key' }).click();
  await dialog.getByRole('alert').waitFor();
  assert.deepEqual((await apiGet(page, '/api/mcp/keys/list')).body.data, [], 'no code: no key');
  await dialog.getByLabel('Verification code').fill(recovery[1]);
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await page.getByText('Phone client created.').waitFor();
  assert.equal((await apiGet(page, '/api/mcp/keys/list')).body.data.length, 1);
  await page.getByLabel('Verification code for key changes').fill(recovery[2]);
  const card = page.getByRole('list', { name: 'MCP keys' }).getByRole('listitem');
  await card.getByRole('button', { name: 'Delete Phone client' }).click();
  await card.getByRole('button', { name: 'Delete Phone client? Press again' }).click();
  await page.getByText('Phone client deleted.').waitFor();
  assert.equal(await page.getByLabel('Verification code for key changes').inputValue(), '', 'a spent code is not offered again');
  assert.deepEqual((await apiGet(page, '/api/mcp/keys/list')).body.data, []);
  await noSeriousViolations(page, 'MCP with a second factor');
  await w.screenshot(page, 'mcp-second-factor');
});

await w.step('signing out forgets the command line\'s screen in this tab', async () => {
  const kept = () => page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('terminal.cli.')).length);
  await page.getByRole('link', { name: 'Command line', exact: true }).click();
  await heading(page, 'Command line');
  const line = page.getByLabel('Command', { exact: true });
  await line.fill('help');
  await line.press('Enter');
  await page.getByRole('log', { name: 'Command output' }).getByText('Available Commands:', { exact: false }).waitFor();
  // The page stores its screen once it has drawn it.
  await settles(kept, 1, 'the screen is kept in this tab');
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in');
  assert.equal(await kept(), 0);
});

fake.close();
await w.finish();
