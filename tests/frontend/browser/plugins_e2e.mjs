// The administrators' plugin page against the test edition, whose plugins
// app hosts "probe" plugins, and a signed repository served on loopback
// (written by tests/pluginmgr/testdata/make_repo.py):
//
//   node plugins_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser>
//        --plugins <built test plugins dir> --src <source dir> --out <screenshot dir>
//
// the administrator checks the repository, is refused an address that is
// no URL beside its field, pins the repository's key, installs release
// 1.0.0 of two listed ones after the server checked its signatures, sees
// its log records (and marks one) and its call statistics, is refused a
// release whose ticket does not match its file, test-runs the 2.0.0 file
// without installing it, installs 2.0.0 from the card the update check
// offers, and removes
// plugin and repository with the confirm button; a second user
// sees no plugin page and is refused its routes. Exit 0 when every step
// passed, 1 on the first failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, heading, parseArgs, post, pressable, signIn, signUpAndIn } from './walk.mjs';
import { needSigningTools, serveSignedRepo } from './signed-repo.mjs';

const args = parseArgs(['terminal', 'deps', 'out', 'plugins', 'src']);
needSigningTools();

// ---- the signed repository ----
const repo = await serveSignedRepo(args, { prefix: 'plugin-repo-' });
const repoURL = repo.url;
const { meta, release } = repo;
const layout = {
  repoSeed: '1'.repeat(64), repoKeyId: 'ed25519:walkfixture', repoName: 'Walk Repo', seq: 3,
  authors: { alice: { seed: '2'.repeat(64), name: 'Alice Author' } },
  plugins: [
    { meta, releases: [release('1.0.0'), release('2.0.0')] },
    // A release whose ticket names another file's digest: the check after
    // the download refuses it.
    { meta: { ...meta, pluginId: 'badplug', name: 'Bad Plug' }, releases: [release('1.0.0', { ticket: { sha256: '0'.repeat(64) } })] },
  ],
};
repo.publish(layout);

const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'admin@example.com', username: 'admin.user', password: 'Adm1n-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const region = (name) => page.getByRole('region', { name, exact: true });
const installed = () => region('Plugins');

await w.step('the administrator opens Plugins from the menu: nothing installed, the edition\'s repository listed', async () => {
  await signUpAndIn(page, base, admin);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'plugins_app' })).body.result, true);
  await page.reload();
  await page.locator('header nav a[href="/views/admin/plugins"]').click();
  await heading(page, 'Plugins');
  await installed().getByText('No plugins installed').waitFor();
  // The edition's default repository is pinned for every user; it cannot be
  // reached from here, which its entry says.
  const seeded = page.getByRole('listitem', { name: /^Repository https:\/\/online\.corvane\.example\// });
  await seeded.getByText(/^Not readable now: /).waitFor();
  await noSeriousViolations(page, 'the plugin page');
  await w.screenshot(page, 'plugins-start');
});

await w.step('an address that is no URL is refused beside its field; the repository is checked and its key pinned', async () => {
  const form = page.getByRole('form', { name: 'Add a repository' });
  await form.getByLabel('Repository index address').fill('not a url');
  await form.getByRole('button', { name: 'Check the repository' }).click();
  await form.locator('.field-error').filter({ hasText: 'Invalid repository URL' }).waitFor();
  assert.equal(await form.getByLabel('Repository index address').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Repository index address').fill(repoURL);
  await form.getByRole('button', { name: 'Check the repository' }).click();
  await form.getByText('signing key ed25519:walkfixture').waitFor();
  // Nothing is stored by the check itself.
  assert.equal((await post(page, '/api/plugins/repos/list')).body.data[repoURL], undefined);
  await form.getByRole('button', { name: 'Trust this key and add Walk Repo' }).click();
  await page.getByRole('status').filter({ hasText: 'Walk Repo is added; its signing key is pinned.' }).waitFor();
  const card = page.getByRole('listitem', { name: 'Repository Walk Repo' });
  await card.getByText('Signing key pinned: ed25519:walkfixture').waitFor();
  assert.equal((await post(page, '/api/plugins/repos/list')).body.data[repoURL], 'Walk Repo');
});

const listed = () => page.getByRole('listitem', { name: 'Test Plug from Walk Repo' });

await w.step('release 1.0.0 of two is chosen, checked by the server, confirmed and listed as installed', async () => {
  await page.getByLabel('Plugins for').selectOption({ label: 'Plugins' });
  assert.match(page.url(), /\?app=plugins_app$/);
  const item = listed();
  await item.waitFor();
  const pick = item.getByLabel('Release of Test Plug');
  assert.deepEqual(await pick.locator('option').allTextContents(), ['2.0.0 (latest)', '1.0.0']);
  await pick.selectOption('1.0.0');
  await item.getByText('Release 1.0.0').waitFor();
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/plugintest/plugins/install/fromRepo'));
  await item.getByRole('button', { name: 'Install Test Plug 1.0.0' }).click();
  const body = JSON.parse((await sent).postData());
  assert.equal(body.version, '1.0.0');
  assert.equal(body.repoUrl, repoURL);
  assert.ok(body.ticket && body.ticketSig, 'the release goes with its signed ticket');
  await item.getByText('Checked: Test Plug 1.0.0 · signed by Alice Author').waitFor();
  await noSeriousViolations(page, 'a checked release');
  await item.getByRole('button', { name: 'Confirm the install of Test Plug 1.0.0' }).click();
  await page.getByRole('status').filter({ hasText: 'Test Plug 1.0.0 is installed.' }).waitFor();
  await installed().getByRole('cell', { name: 'Walk Repo' }).waitFor();
  const list = await post(page, '/api/plugintest/plugins/list');
  assert.deepEqual(list.body.data.map((p) => [p.pluginId, p.version, p.installSource, p.sourceRepoUrl]), [['testplug', '1.0.0', 'registry', repoURL]]);
  await w.screenshot(page, 'plugins-installed');
});

await w.step('a release whose ticket does not match its file is refused and nothing is installed', async () => {
  const item = page.getByRole('listitem', { name: 'Bad Plug from Walk Repo' });
  await item.getByRole('button', { name: 'Install Bad Plug 1.0.0' }).click();
  await item.getByRole('alert').filter({ hasText: /Failed to download the release|refusing to install/ }).waitFor();
  const list = await post(page, '/api/plugintest/plugins/list');
  assert.deepEqual(list.body.data.map((p) => p.pluginId), ['testplug']);
});

await w.step('the plugin\'s log records are shown and one is marked; its statistics count its calls', async () => {
  // Two calls as the app makes them, one failing; two log records as the plugin writes them.
  assert.equal((await post(page, '/api/plugintest/plugins/run', { pluginId: 'testplug', command: { name: 'version' } })).body.result, true);
  await post(page, '/api/plugintest/plugins/run', { pluginId: 'testplug', command: { name: 'fail' } });
  const db = path.join(w.server.dir, 'terminal.db');
  execFileSync('sqlite3', [db, "INSERT INTO plugin_log_records (plugin_id, event_type, timestamp, message, data, marked) VALUES "
    + "('testplug', 'sync', '2026-12-28T10:00:00Z', 'first sync done', '{\"n\":1}', 0), "
    + "('testplug', 'error', '2026-12-28T11:00:00Z', 'upstream refused', '{}', 0), "
    + "('otherplug', 'sync', '2026-12-28T12:00:00Z', 'not this plugin', '{}', 0)"]);
  await page.reload();
  await heading(page, 'Plugins');
  await installed().getByRole('button', { name: 'Log of testplug' }).click();
  const log = region('Log of Test Plug');
  await log.getByRole('cell', { name: 'upstream refused' }).waitFor();
  await log.getByRole('cell', { name: 'first sync done' }).waitFor();
  assert.equal(await log.getByText('not this plugin').count(), 0);
  // Newest first.
  const messages = await log.locator('td[data-label="Message"]').allTextContents();
  assert.deepEqual(messages, ['upstream refused', 'first sync done']);
  const ids = (await post(page, '/api/plugintest/plugins/logs', { pluginId: 'testplug', query: { orderBy: 'id', orderDir: 'asc' } })).body.data.data.map((r) => r.id);
  await log.getByRole('button', { name: `Mark record ${ids[0]}` }).click();
  await log.getByRole('button', { name: `Unmark record ${ids[0]}` }).waitFor();
  const after = (await post(page, '/api/plugintest/plugins/logs', { pluginId: 'testplug', query: { orderBy: 'id', orderDir: 'asc' } })).body.data.data;
  assert.deepEqual(after.map((r) => r.marked), [true, false]);
  const stats = region('Statistics');
  const row = stats.getByRole('row').filter({ hasText: 'Test Plug 1.0.0' });
  await row.waitFor();
  assert.deepEqual(await row.locator('td').allTextContents().then((t) => t.slice(1, 5)), ['probe', '2', '1', '50%']);
  await noSeriousViolations(page, 'the log and statistics');
  await w.screenshot(page, 'plugins-log-stats');
});

await w.step('a test run reads a file that is not installed and sends it one command, installing nothing', async () => {
  // The file browser's root: a folder of its own beside the server's data,
  // whose files no user can open.
  const root = path.join(w.server.dir, 'files');
  fs.mkdirSync(path.join(root, 'incoming'), { recursive: true });
  fs.copyFileSync(path.join(args.plugins, 'installable_v2.wasm'), path.join(root, 'incoming', 'testplug-2.wasm'));
  const set = await post(page, '/api/settings', [{ key: 'filepicker.root', value: root, type: 'string', appId: 'app', scope: 'global' }]);
  assert.equal(set.body.result, true, JSON.stringify(set.body));
  const form = page.getByRole('form', { name: 'Test run for Plugins' });
  await form.getByLabel('Plugin file on the server').fill('/incoming/missing.wasm');
  await form.getByRole('button', { name: 'Read the plugin file' }).click();
  await form.locator('.field-error').filter({ hasText: /could not read|failed|not/i }).waitFor();
  assert.equal(await form.getByLabel('Plugin file on the server').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Plugin file on the server').fill('/incoming/testplug-2.wasm');
  await form.getByRole('button', { name: 'Read the plugin file' }).click();
  const section = region('Test run');
  await section.getByText(/Test Plug 2\.0\.0 · probe · exports .*handle_command/).waitFor();
  await section.getByLabel('Command', { exact: true }).fill('version');
  const params = section.locator('.cm-content').nth(1);
  await params.click();
  await page.keyboard.press('ControlOrMeta+a');
  await page.keyboard.press('Delete');
  await params.fill('[1, 2]');
  await section.getByRole('button', { name: 'Run the command' }).click();
  await section.locator('.field-error').filter({ hasText: 'The parameters must be a JSON object' }).waitFor();
  await page.keyboard.press('ControlOrMeta+a');
  await page.keyboard.press('Delete');
  await params.fill('{}');
  await section.getByRole('button', { name: 'Run the command' }).click();
  const answer = page.getByRole('region', { name: 'Test run answer' });
  await answer.getByText('The plugin answered').waitFor();
  assert.match(await answer.locator('pre').first().innerText(), /"version": "2\.0\.0"/);
  const list = await post(page, '/api/plugintest/plugins/list');
  assert.deepEqual(list.body.data.map((p) => p.version), ['1.0.0'], 'a test run installs nothing');
  // The command is kept under a name, loaded back after a change, deleted.
  await section.getByLabel('Saved command').fill('version check');
  await section.getByRole('button', { name: 'Save the command' }).click();
  await section.getByRole('status').filter({ hasText: 'version check is saved.' }).waitFor();
  await section.getByLabel('Command', { exact: true }).fill('something else');
  await section.getByRole('button', { name: 'Load the command' }).click();
  await section.getByRole('status').filter({ hasText: 'version check is loaded.' }).waitFor();
  assert.equal(await section.getByLabel('Command', { exact: true }).inputValue(), 'version');
  await section.getByRole('button', { name: 'Delete the saved command' }).click();
  await section.getByRole('button', { name: 'Delete the saved command? Press again' }).click();
  await section.getByRole('status').filter({ hasText: 'version check is deleted.' }).waitFor();
  await section.getByRole('button', { name: 'Load the command' }).click();
  await section.getByRole('alert').filter({ hasText: /version check|not/ }).waitFor();
  await noSeriousViolations(page, 'a test run');
  await w.screenshot(page, 'plugins-testrun');
});

await w.step('the update check offers 2.0.0 on a card on the page, whose button installs it', async () => {
  const item = listed();
  await item.getByText('Installed: version 1.0.0 · version 2.0.0 is offered').waitFor();
  await region('Updates').getByText('No update is offered.', { exact: false }).waitFor();
  // The check runs on a schedule; the administrator starts it now.
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_schedulerui' })).body.result, true);
  assert.equal((await post(page, '/api/scheduler/tasks/run', { taskId: 'plugin-update-check' })).body.result, true);
  const card = region('Updates').getByRole('listitem').filter({ hasText: 'Plugin Update: Test Plug' });
  await card.getByText('1.0.0 → 2.0.0. Release 2.0.0').waitFor();
  await noSeriousViolations(page, 'an offered update');
  await w.screenshot(page, 'plugins-update-offered');
  await card.getByRole('button', { name: 'Install Update' }).click();
  await item.getByText('Installed: version 2.0.0').waitFor();
  const ran = await post(page, '/api/plugintest/plugins/run', { pluginId: 'testplug', command: { name: 'version' } });
  assert.equal(ran.body.data.data.version, '2.0.0');
  const list = await post(page, '/api/plugintest/plugins/list');
  assert.deepEqual(list.body.data.map((p) => [p.version, p.installSource]), [['2.0.0', 'registry']]);
});

await w.step('at phone size the plugin page fits and its tables read as cards', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, admin);
  await phone.goto(`${base}/views/admin/plugins?app=plugins_app`);
  await heading(phone, 'Plugins');
  await phone.getByRole('listitem', { name: 'Test Plug from Walk Repo' }).waitFor();
  assert.ok(await phone.locator('table.cards').count() > 0, 'tables become cards');
  assert.ok(await pressable(phone, phone.getByRole('button', { name: 'Remove testplug' })), 'the card\'s buttons can be pressed');
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide at phone size`);
  await noSeriousViolations(phone, 'plugins at phone size');
  await w.screenshot(phone, 'plugins-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user has no plugin page and is refused the plugin routes', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  assert.equal(await other.locator('header nav a[href="/views/admin/plugins"]').count(), 0);
  await other.goto(`${base}/views/admin/plugins`);
  await heading(other, 'Page not found');
  assert.equal(await other.getByText('Walk Repo').count(), 0);
  assert.equal(await other.getByText('Test Plug').count(), 0);
  for (const route of ['/api/plugins/repos/list', '/api/plugins/stats', '/api/plugins/repos/plugins']) {
    assert.equal((await post(other, route)).status, 403, route);
  }
  await w.screenshot(other, 'plugins-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('removing asks twice: the plugin and then the repository are gone', async () => {
  await installed().getByRole('button', { name: 'Remove testplug' }).click();
  await installed().getByRole('button', { name: /Remove testplug\? Press again/ }).click();
  await page.getByRole('status').filter({ hasText: 'Test Plug is removed.' }).waitFor();
  await installed().getByText('No plugins installed').waitFor();
  assert.deepEqual((await post(page, '/api/plugintest/plugins/list')).body.data, []);
  const card = page.getByRole('listitem', { name: 'Repository Walk Repo' });
  await card.getByRole('button', { name: 'Remove Walk Repo' }).click();
  await card.getByRole('button', { name: /Press again/ }).click();
  await page.getByRole('status').filter({ hasText: 'Walk Repo is removed.' }).waitFor();
  assert.equal((await post(page, '/api/plugins/repos/list')).body.data[repoURL], undefined);
});

await w.finish();
repo.close();
