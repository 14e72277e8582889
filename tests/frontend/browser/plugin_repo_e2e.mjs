// The plugin repository's pages against the test edition:
//
//   node plugin_repo_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser>
//        --plugins <built test plugins dir> --src <source dir> --out <screenshot dir>
//
// the owner creates a public repository (a missing name is refused beside
// its field, a second one of the same slug in the server's words), sees its
// signing key, which the public key document serves, and issues a developer
// key (a bad e-mail refused beside its field). A second user, the developer,
// is refused the app until the owner grants it to the role, a wrong
// secret, registers an author key, uploads the test plugin with progress and
// publishes release 1.0.0 with a ticket the walk signs as the developer's
// tool would (an empty ticket refused beside its field, the same version
// twice in the server's words); the developer may
// not rotate the owner's key. The owner sees the entry and its release,
// makes and deletes an entry by hand (missing fields refused), edits the
// entry, yanks and restores the release (the served index
// follows), is refused a release without a semantic version or a ticket,
// installs it from the repository on the core's plugins page, where the
// plugin answers; turns review on and approves the developer's 2.0.0
// submission and rejects a second one with a reason the developer reads
// (a third the developer withdraws);
// the developer removes the older releases (the index serves 2.0.0
// alone); the owner blocks and unblocks the entry and revokes the
// developer's key, which the developer's next request is refused for. Desk
// and phone size, axe on every page, screenshots. Exit 0 when every step
// passed, 1 on the first failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out', 'plugins']);

// ---- the developer's signing tool: an author key and tickets over the canonical JSON ----
const author = crypto.generateKeyPairSync('ed25519');
const authorRaw = author.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
const authorPub = authorRaw.toString('base64');
const authorKeyId = `ed25519:${crypto.createHash('sha256').update(authorRaw).digest().subarray(0, 16).toString('base64url')}`;
const wasm = (v) => fs.readFileSync(path.join(args.plugins, `installable_v${v}.wasm`));
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
function ticketFor(version, digest) {
  // Keys in sorted order and no white space: the form the host verifies.
  const t = { issuedAt: '2026-12-01T00:00:00Z', keyId: authorKeyId, keyVersion: 1, pluginId: 'testplug', sha256: digest, v: 1, version };
  const text = JSON.stringify(t);
  return { ticket: text, ticketSig: crypto.sign(null, Buffer.from(text), author.privateKey).toString('base64') };
}
const files = {};
for (const v of ['1', '2']) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'repo-walk-'));
  files[v] = path.join(dir, `testplug-${v}.0.0.wasm`);
  fs.writeFileSync(files[v], wasm(v));
}

const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'owner@example.com', username: 'owner.user', password: 'Own3r-Secret-Pass!' };
const developer = { email: 'dev@example.com', username: 'dev.user', password: 'D3velop-Secret-Pass!' };
const page = await w.page(DESKTOP, 'owner');

async function axeClean(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}
const status = (p, text) => p.getByRole('status').filter({ hasText: text }).first().waitFor();
const alert = (p, text) => p.getByRole('alert').filter({ hasText: text }).first().waitFor();
/** A link of the app's own navigation. */
const appLink = (p, name) => p.getByRole('navigation', { name: 'Plugin repository' }).getByRole('link', { name, exact: true });
const repoCard = (p) => p.getByRole('listitem', { name: 'Repository Walk Plugins' });
let key = '';
let secret = '';
let signingKey = '';

await w.step('the owner opens the repositories: none yet, the form says what to do first', async () => {
  await signUpAndIn(page, base, owner);
  for (const appId of ['brimel_plugin_repo', 'plugins_app']) {
    assert.equal((await post(page, '/api/apps/enable', { appId })).body.result, true, appId);
  }
  await page.goto(`${base}/views/plugin_repo`);
  await heading(page, 'Repositories');
  await page.getByText('No repositories yet').waitFor();
  await axeClean(page, 'the empty repositories page');
  await w.screenshot(page, 'repo-empty');
});

await w.step('a repository without a name is refused beside its field; a public one is made with its signing key', async () => {
  const form = page.getByRole('form', { name: 'New repository' });
  await form.getByRole('button', { name: 'Create the repository' }).click();
  await form.locator('.field-error').filter({ hasText: 'This field is required.' }).first().waitFor();
  assert.equal(await form.getByLabel('Name').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Name').fill('Walk Plugins');
  await form.getByText('left empty it is "walk-plugins"').waitFor();
  await form.getByLabel('Public: served without credentials').check();
  await form.getByRole('button', { name: 'Try again' }).click();
  await status(page, 'Walk Plugins is created with its own signing key.');
  const card = repoCard(page);
  await card.getByText(`${base}/pubrest/plugin_repo/v1/walk-plugins/index`).waitFor();
  await card.getByText(/^ed25519:/).waitFor();
  signingKey = await card.getByText(/^ed25519:/).textContent();
  // The public key document other hosts read names the same key.
  const pub = await (await fetch(`${base}/pubrest/plugin_repo/v1/walk-plugins/repo.pub`)).json();
  assert.equal(pub.keyId, signingKey);
  await axeClean(page, 'a repository');
  await w.screenshot(page, 'repo-created');
});

await w.step('a second repository of the same slug is refused in the server\'s words, and what was typed stays', async () => {
  const form = page.getByRole('form', { name: 'New repository' });
  await form.getByLabel('Name').fill('Walk Plugins');
  await form.getByRole('button', { name: 'Create the repository' }).click();
  await form.getByRole('alert').filter({ hasText: 'A repository with this slug already exists.' }).waitFor();
  assert.equal(await form.getByLabel('Name').inputValue(), 'Walk Plugins');
  assert.equal((await post(page, '/api/plugin_repo/repos/list', {})).body.data.length, 1);
});

await w.step('a developer key: a bad e-mail is refused beside its field; the secret is shown once', async () => {
  const card = repoCard(page);
  await card.getByText('Developer keys of Walk Plugins').click();
  const form = card.getByRole('form', { name: 'New developer key for Walk Plugins' });
  await form.getByLabel('Developer name').fill('Dana Developer');
  await form.getByLabel('Developer e-mail').fill('not-an-address');
  await form.getByRole('button', { name: 'Create the developer key' }).click();
  await form.locator('.field-error').filter({ hasText: 'Enter an e-mail address.' }).waitFor();
  await form.getByLabel('Developer e-mail').fill('dev@example.com');
  await form.getByRole('button', { name: 'Try again' }).click();
  const made = card.getByRole('status', { name: 'The new developer key' });
  await made.waitFor();
  [key, secret] = await made.locator('code').allTextContents();
  assert.match(key, /^[0-9a-f]{64}$/);
  assert.match(secret, /^[0-9a-f]{64}$/);
  await card.getByRole('listitem', { name: 'Developer key of Dana Developer' }).getByText('active').waitFor();
  // No list ever carries the secret again.
  const listed = await post(page, '/api/plugin_repo/dev-keys/list', {});
  assert.equal(listed.body.data.length, 1);
  assert.equal(listed.body.data[0].secret, undefined);
  assert.equal(listed.body.data[0].scopes[0], 'plugin_repo.walk-plugins.write');
  await axeClean(page, 'a new developer key');
  await w.screenshot(page, 'repo-devkey');
  await made.getByRole('button', { name: 'I have copied the secret' }).click();
});

const dev = await w.page(DESKTOP, 'developer');

await w.step('the developer is refused the app until the owner grants it, and then a wrong secret', async () => {
  await signUpAndIn(dev, base, developer);
  const refused = await post(dev, '/api/plugin_repo/repos/list', {});
  assert.ok([403, 404].includes(refused.status), `an account without the app got ${refused.status}`);
  const enable = (await post(dev, '/api/apps/enable', { appId: 'brimel_plugin_repo' })).body;
  assert.deepEqual([enable.result, enable.data], [false, 'Your role does not have access to this app.']);
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_plugin_repo'] })).body.result, true);
  assert.equal((await post(dev, '/api/apps/enable', { appId: 'brimel_plugin_repo' })).body.result, true);
  await dev.goto(`${base}/views/plugin_repo/publish`);
  await heading(dev, 'Publish as a developer');
  const form = dev.getByRole('form', { name: 'Developer key' });
  await form.getByLabel('Developer key').fill(key);
  await form.getByLabel('Secret').fill('0'.repeat(64));
  await form.getByRole('button', { name: 'Use this key' }).click();
  await form.getByRole('alert').filter({ hasText: 'Invalid signature' }).waitFor();
  await form.getByLabel('Secret').fill(secret);
  await form.getByRole('button', { name: 'Try again' }).click();
  await status(dev, 'Signed requests for Walk Plugins');
  await dev.getByText('Nothing published yet').waitFor();
  await axeClean(dev, 'the developer page');
});

let digest1 = '';
await w.step('the developer registers an author key, uploads the plugin with progress and publishes 1.0.0', async () => {
  const keyForm = dev.getByRole('form', { name: 'Register an author key' });
  await keyForm.getByLabel('Key ID').fill(authorKeyId);
  await keyForm.getByLabel('Public key (Base64)').fill(authorPub);
  await keyForm.getByRole('button', { name: 'Register the author key' }).click();
  await status(dev, `Author key ${authorKeyId} is registered.`);
  digest1 = sha256(wasm('1'));
  await dev.getByLabel('Plugin file', { exact: true }).setInputFiles(files['1']);
  await status(dev, `SHA-256 ${digest1}`);
  const form = dev.getByRole('form', { name: 'Publish a release' });
  assert.equal(await form.getByLabel('SHA-256 of the uploaded file').inputValue(), digest1);
  await form.getByRole('button', { name: 'Publish' }).click();
  await form.locator('.field-error').filter({ hasText: 'This field is required.' }).first().waitFor();
  assert.equal(await form.getByLabel('Signed ticket').getAttribute('aria-invalid'), 'true');
  const t = ticketFor('1.0.0', digest1);
  await form.getByLabel('Changelog').fill('First release');
  await form.getByLabel('Signed ticket').fill(t.ticket);
  await form.getByLabel('Ticket signature').fill(t.ticketSig);
  await form.getByRole('button', { name: 'Try again' }).click();
  await status(dev, 'Release 1.0.0 is published.');
  // The same file again: its version is taken.
  await form.getByRole('button', { name: 'Publish' }).click();
  await form.getByRole('alert').filter({ hasText: 'Version 1.0.0 already exists for this plugin.' }).waitFor();
  await dev.getByRole('listitem', { name: 'Published Test Plug' }).getByText('1.0.0').waitFor();
  await axeClean(dev, 'a published release');
  await w.screenshot(dev, 'repo-dev-published');
});

await w.step('the developer may see the repository but not rotate the owner\'s key: the server refuses', async () => {
  await appLink(dev, 'Repositories').click();
  await heading(dev, 'Repositories');
  const card = repoCard(dev);
  await card.getByRole('button', { name: 'Rotate the signing key' }).click();
  await card.getByRole('button', { name: /Rotate the key of Walk Plugins\? Press again/ }).click();
  await alert(dev, 'Only the repository\'s owner or an administrator can do this.');
  await card.getByText(signingKey, { exact: true }).waitFor();
  const [repo] = (await post(page, '/api/plugin_repo/repos/list', {})).body.data;
  const del = await post(dev, '/api/plugin_repo/repos/delete', { id: repo.id });
  assert.equal(del.body.result, false);
  assert.equal((await post(page, '/api/plugin_repo/repos/list', {})).body.data.length, 1);
});

await w.step('the owner sees the published entry and its release', async () => {
  await appLink(page, 'Plugins').click();
  await heading(page, 'Plugins');
  const entry = page.getByRole('listitem', { name: 'Plugin Test Plug' });
  await entry.getByText('Walk Plugins').waitFor();
  await entry.getByText('Releases of Test Plug').click();
  const rel = entry.getByRole('listitem', { name: 'Release 1.0.0' });
  await rel.getByText('available').waitFor();
  await rel.getByText('First release').waitFor();
  await axeClean(page, 'the plugins page');
  await w.screenshot(page, 'repo-plugins');
});

await w.step('an entry made by hand: its missing fields are refused beside them, it is linked to the repository and deleted', async () => {
  await page.getByText('New plugin entry').click();
  const form = page.getByRole('form', { name: 'New plugin entry' });
  await form.getByRole('button', { name: 'Create the entry' }).click();
  await form.locator('.field-error').filter({ hasText: 'This field is required.' }).nth(2).waitFor();
  for (const label of ['Plugin ID', 'App ID', 'Name']) assert.equal(await form.getByLabel(label).getAttribute('aria-invalid'), 'true', label);
  await form.getByLabel('Plugin ID').fill('otherplug');
  await form.getByLabel('App ID').fill('plugins_app');
  await form.getByLabel('Name').fill('Other Plug');
  assert.equal(await form.getByLabel('Repository').inputValue() !== '', true, 'the repository is chosen');
  await form.getByRole('button', { name: 'Try again' }).click();
  await status(page, 'Other Plug is created.');
  const other = page.getByRole('listitem', { name: 'Plugin Other Plug' });
  await other.getByText('Walk Plugins').waitFor();
  const entries = async () => (await post(page, '/api/plugin_repo/plugins/list', {})).body.data
    .map((e) => [e.pluginId, (e.repos || []).map((r) => r.slug)]).sort();
  assert.deepEqual(await entries(), [['otherplug', ['walk-plugins']], ['testplug', ['walk-plugins']]]);
  await other.getByRole('button', { name: 'Delete Other Plug' }).click();
  await other.getByRole('button', { name: 'Delete Other Plug now? Press again' }).click();
  await status(page, 'Other Plug is deleted.');
  await other.waitFor({ state: 'detached' });
  assert.deepEqual(await entries(), [['testplug', ['walk-plugins']]]);
});

await w.step('the owner edits the entry, yanks and restores the release, and is refused a release without a version or ticket', async () => {
  const entry = page.getByRole('listitem', { name: 'Plugin Test Plug' });
  await entry.getByText('Edit Test Plug').click();
  const edit = entry.getByRole('form', { name: 'Edit Test Plug' });
  await edit.getByLabel('Category').fill('tools');
  await edit.getByRole('button', { name: 'Save' }).click();
  await status(page, 'Test Plug is saved.');
  await entry.getByText('tools', { exact: true }).waitFor();
  const [stored] = (await post(page, '/api/plugin_repo/plugins/list', {})).body.data;
  assert.deepEqual([stored.category, stored.version, stored.active, stored.repos.map((r) => r.slug)], ['tools', '1.0.0', true, ['walk-plugins']]);

  const indexed = async () => (await (await fetch(`${base}/pubrest/plugin_repo/v1/walk-plugins/index`)).json()).plugins[0].releases[0];
  const rel = entry.getByRole('listitem', { name: 'Release 1.0.0' });
  await rel.getByRole('button', { name: 'Yank 1.0.0' }).click();
  await status(page, '1.0.0 is yanked.');
  await rel.getByText('yanked', { exact: true }).waitFor();
  assert.equal((await indexed()).yanked, true);
  await rel.getByRole('button', { name: 'Unyank 1.0.0' }).click();
  await status(page, '1.0.0 is available again.');
  assert.equal((await indexed()).yanked, false);

  await entry.getByText('Add a release of Test Plug').click();
  await entry.getByLabel('Plugin file for Test Plug').setInputFiles(files['1']);
  await entry.getByRole('status').filter({ hasText: 'already stored' }).waitFor();
  const add = entry.getByRole('form', { name: 'New release of Test Plug' });
  assert.equal(await add.getByLabel('SHA-256 of the uploaded file').inputValue(), digest1);
  await add.getByLabel('Version').fill('v1.0');
  await add.getByRole('button', { name: 'Add the release' }).click();
  await add.locator('.field-error').filter({ hasText: 'Enter a semantic version' }).waitFor();
  await add.getByLabel('Version').fill('1.0.1');
  await add.getByRole('button', { name: 'Try again' }).click();
  await add.getByRole('alert').filter({ hasText: 'A signed ticket is required.' }).waitFor();
  assert.equal(await entry.getByRole('listitem', { name: 'Release 1.0.1' }).count(), 0);
  await axeClean(page, 'a refused release');
});

await w.step('the release installs from the repository on the plugins page, and the plugin answers', async () => {
  const indexURL = `${base}/pubrest/plugin_repo/v1/walk-plugins/index`;
  await page.goto(`${base}/views/admin/plugins`);
  await heading(page, 'Plugins');
  const form = page.getByRole('form', { name: 'Add a repository' });
  await form.getByLabel('Repository index address').fill(indexURL);
  await form.getByRole('button', { name: 'Check the repository' }).click();
  await form.getByText(`signing key ${signingKey}`).waitFor();
  await form.getByRole('button', { name: 'Trust this key and add Walk Plugins' }).click();
  await status(page, 'Walk Plugins is added; its signing key is pinned.');
  await page.getByLabel('Plugins for').selectOption({ label: 'Plugins' });
  const item = page.getByRole('listitem', { name: 'Test Plug from Walk Plugins' });
  await item.getByRole('button', { name: 'Install Test Plug 1.0.0' }).click();
  await item.getByText(/Checked: Test Plug 1\.0\.0/).waitFor();
  await item.getByRole('button', { name: 'Confirm the install of Test Plug 1.0.0' }).click();
  await status(page, 'Test Plug 1.0.0 is installed.');
  const list = await post(page, '/api/plugintest/plugins/list');
  assert.deepEqual(list.body.data.map((p) => [p.pluginId, p.version, p.sourceRepoUrl]), [['testplug', '1.0.0', indexURL]]);
  const ran = await post(page, '/api/plugintest/plugins/run', { pluginId: 'testplug', command: { name: 'version' } });
  assert.equal(ran.body.result, true, JSON.stringify(ran.body));
  await w.screenshot(page, 'repo-installed');
});

await w.step('with review on, the developer\'s 2.0.0 waits as a submission until the owner approves it', async () => {
  await page.goto(`${base}/views/plugin_repo/repos`);
  await heading(page, 'Repositories');
  const card = repoCard(page);
  await card.getByText('Review settings of Walk Plugins').click();
  const settings = card.getByRole('form', { name: 'Review settings of Walk Plugins' });
  await settings.getByLabel('Developer releases wait for review').check();
  await settings.getByRole('button', { name: 'Save' }).click();
  await status(page, 'The review settings of Walk Plugins are saved.');
  await card.getByText('developer releases wait for review', { exact: true }).waitFor();

  await appLink(dev, 'Publish as a developer').click();
  await heading(dev, 'Publish as a developer');
  const digest2 = sha256(wasm('2'));
  await dev.getByLabel('Plugin file', { exact: true }).setInputFiles(files['2']);
  await status(dev, `SHA-256 ${digest2}`);
  const form = dev.getByRole('form', { name: 'Publish a release' });
  const t = ticketFor('2.0.0', digest2);
  await form.getByLabel('Signed ticket').fill(t.ticket);
  await form.getByLabel('Ticket signature').fill(t.ticketSig);
  await form.getByRole('button', { name: 'Publish' }).click();
  await status(dev, /Submission \d+ is waiting for the owner's review\./);
  await dev.getByRole('list', { name: 'Your submissions' }).getByText('pending').waitFor();

  await appLink(page, 'Submissions').click();
  await heading(page, 'Submissions');
  const sub = page.getByRole('listitem', { name: /^Submission \d+$/ });
  await sub.getByText('Walk Plugins').waitFor();
  await axeClean(page, 'a pending submission');
  await w.screenshot(page, 'repo-submission');
  await sub.getByRole('button', { name: /^Approve Submission \d+$/ }).click();
  await status(page, /Submission \d+ is approved and published\./);
  await page.getByText('No submissions').waitFor();
  await page.getByLabel('Status').selectOption('approved');
  await page.getByRole('listitem', { name: /^Submission \d+$/ }).getByText('approved').waitFor();

  await appLink(page, 'Plugins').click();
  const entry = page.getByRole('listitem', { name: 'Plugin Test Plug' });
  await entry.getByText('Releases of Test Plug').click();
  await entry.getByRole('listitem', { name: 'Release 2.0.0' }).waitFor();
  await entry.getByRole('listitem', { name: 'Release 1.0.0' }).getByText('available').waitFor();
});

await w.step('a second submission of 2.0.0 is rejected with a reason, which the developer reads', async () => {
  await dev.getByRole('form', { name: 'Publish a release' }).getByRole('button', { name: 'Publish' }).click();
  await status(dev, /Submission \d+ is waiting for the owner's review\./);
  await appLink(page, 'Submissions').click();
  await heading(page, 'Submissions');
  const sub = page.getByRole('listitem', { name: /^Submission \d+$/ });
  await sub.getByText('pending').waitFor();
  await sub.getByLabel('Reason for rejecting').fill('2.0.0 is out already');
  await sub.getByRole('button', { name: /^Reject Submission \d+$/ }).click();
  await status(page, /Submission \d+ is rejected\./);
  await page.getByText('No submissions').waitFor();
  await dev.getByRole('button', { name: 'Check the submissions again' }).click();
  await dev.getByRole('list', { name: 'Your submissions' }).getByText('rejected · 2.0.0 is out already').waitFor();
  // A third one the developer withdraws before the owner decides.
  await dev.getByRole('form', { name: 'Publish a release' }).getByRole('button', { name: 'Publish' }).click();
  await status(dev, /Submission \d+ is waiting for the owner's review\./);
  const pending = dev.getByRole('list', { name: 'Your submissions' }).getByRole('listitem').filter({ hasText: 'pending' });
  await pending.getByRole('button', { name: /^Withdraw submission \d+$/ }).click();
  await status(dev, /Submission \d+ is withdrawn\./);
  await dev.getByRole('list', { name: 'Your submissions' }).getByText('cancelled').waitFor();
  const open = (await post(page, '/api/plugin_repo/submissions/list', { status: 'pending' })).body.data;
  assert.deepEqual(open, []);
});

await w.step('the developer removes the releases older than 2.0.0; the owner sees 1.0.0 marked deleted', async () => {
  await dev.getByRole('button', { name: 'Check the submissions again' }).click();
  await dev.getByRole('list', { name: 'Your submissions' }).getByText('approved').waitFor();
  await dev.getByRole('button', { name: 'Check the plugins again' }).click();
  const mine = dev.getByRole('listitem', { name: 'Published Test Plug' });
  await mine.getByText('2.0.0').waitFor();
  await mine.getByText('Remove releases of Test Plug').click();
  const prune = mine.getByRole('form', { name: 'Remove older releases of Test Plug' });
  await prune.getByLabel('Older than version').fill('2.0.0');
  await prune.getByRole('button', { name: 'Remove older releases' }).click();
  await status(dev, '1 older release(s) of Test Plug removed.');
  const one = mine.getByRole('form', { name: 'Remove one release of Test Plug' });
  await one.getByLabel('Version').fill('1.0.0');
  await one.getByRole('button', { name: 'Remove the release' }).click();
  await one.getByRole('alert').filter({ hasText: 'Release not found.' }).waitFor();
  const served = (await (await fetch(`${base}/pubrest/plugin_repo/v1/walk-plugins/index`)).json()).plugins[0].releases;
  assert.deepEqual(served.map((r) => r.version), ['2.0.0']);
  await appLink(page, 'Plugins').click();
  await heading(page, 'Plugins');
  const entry = page.getByRole('listitem', { name: 'Plugin Test Plug' });
  await entry.getByText('Releases of Test Plug').click();
  await entry.getByRole('listitem', { name: 'Release 1.0.0' }).getByText('deleted', { exact: true }).waitFor();
  await entry.getByRole('listitem', { name: 'Release 2.0.0' }).getByText('available').waitFor();
  // Moderation: a blocked entry is inactive until unblocked.
  await entry.getByRole('button', { name: 'Block Test Plug' }).click();
  await status(page, 'Test Plug is blocked.');
  await entry.getByText('blocked', { exact: true }).waitFor();
  assert.equal((await post(page, '/api/plugin_repo/plugins/list', {})).body.data[0].active, false);
  await entry.getByRole('button', { name: 'Unblock Test Plug' }).click();
  await status(page, 'Test Plug is unblocked.');
  await entry.getByText('active', { exact: true }).waitFor();
  assert.equal((await post(page, '/api/plugin_repo/plugins/list', {})).body.data[0].active, true);
});

await w.step('phone size: the owner\'s pages and the developer\'s fit, reachable and axe clean', async () => {
  const phone = await w.page(PHONE, 'owner-phone');
  await signIn(phone, base, owner);
  for (const [p, title] of [['repos', 'Repositories'], ['plugins', 'Plugins'], ['developers', 'Developers'], ['submissions', 'Submissions'], ['publish', 'Publish as a developer']]) {
    await phone.goto(`${base}/views/plugin_repo/${p}`);
    await heading(phone, title);
    await phone.locator('.meta[role="status"]').filter({ hasText: 'Loading…' }).waitFor({ state: 'detached' });
    await fitsPhone(phone);
    await axeClean(phone, `${title} at phone size`);
    await w.screenshot(phone, `repo-phone-${p}`);
  }
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('the owner raises the author key\'s minimum version, is refused a lower one, and revokes the key', async () => {
  const indexAuthor = async () => (await (await fetch(`${base}/pubrest/plugin_repo/v1/walk-plugins/index`)).json()).authors[authorKeyId];
  await appLink(page, 'Developers').click();
  await heading(page, 'Developers');
  const card = page.getByRole('listitem', { name: 'Developer Dana Developer' });
  const ak = card.getByRole('region', { name: 'Author key of Dana Developer' });
  const facts = card.locator('dl').first();
  assert.match(await facts.textContent(), /Key version1Minimum key version1State/);
  const form = ak.getByRole('form', { name: 'Minimum key version of Dana Developer' });
  const field = form.getByLabel('Minimum key version');

  // A version that is no whole number above 0 is refused beside the field.
  await field.fill('0');
  await form.getByRole('button', { name: 'Raise the minimum version' }).click();
  await form.locator('.field-error').waitFor();
  assert.equal(await field.getAttribute('aria-invalid'), 'true');
  assert.equal(await field.inputValue(), '0');

  const seq = (await (await fetch(`${base}/pubrest/plugin_repo/v1/walk-plugins/index`)).json()).seq;
  await field.fill('2');
  await form.getByRole('button', { name: 'Try again' }).click();
  await status(page, `Hosts now accept ${authorKeyId} from version 2 on.`);
  await card.locator('dl').filter({ hasText: 'Minimum key version2' }).waitFor();
  const raised = await indexAuthor();
  assert.equal(raised.minKeyVersion, 2, JSON.stringify(raised));
  assert.equal(raised.revoked, false);
  assert.ok((await (await fetch(`${base}/pubrest/plugin_repo/v1/walk-plugins/index`)).json()).seq > seq);

  // The minimum only goes up: the server's refusal is shown and what was typed stays.
  const again = ak.getByRole('form', { name: 'Minimum key version of Dana Developer' });
  await again.getByLabel('Minimum key version').fill('1');
  await again.getByRole('button', { name: 'Raise the minimum version' }).click();
  await again.getByRole('alert').filter({ hasText: 'minKeyVersion can only be raised, not lowered.' }).waitFor();
  assert.equal(await again.getByLabel('Minimum key version').inputValue(), '1');
  assert.equal((await indexAuthor()).minKeyVersion, 2);
  await axeClean(page, 'an author key with a refused minimum');
  await w.screenshot(page, 'repo-author-key');

  await ak.getByRole('button', { name: 'Revoke the author key of Dana Developer' }).click();
  await ak.getByRole('button', { name: /for good\? Press again/ }).click();
  await status(page, `The author key ${authorKeyId} is revoked.`);
  await card.getByText(`${authorKeyId} (revoked)`).waitFor();
  await ak.getByRole('form').waitFor({ state: 'detached' });
  const revoked = await indexAuthor();
  assert.equal(revoked.revoked, true, JSON.stringify(revoked));
  assert.equal(revoked.minKeyVersion, 2);
  await axeClean(page, 'a revoked author key');
});

await w.step('the owner revokes the developer key; the developer\'s next request is refused', async () => {
  // The developer's list as it stands after the owner's block and unblock.
  await dev.getByRole('button', { name: 'Check the plugins again' }).click();
  await dev.getByRole('listitem', { name: 'Published Test Plug' }).getByText('active', { exact: true }).waitFor();
  await appLink(page, 'Developers').click();
  await heading(page, 'Developers');
  const card = page.getByRole('listitem', { name: 'Developer Dana Developer' });
  await card.getByText(authorKeyId).waitFor();
  const facts = await card.locator('dl').textContent();
  assert.match(facts, /Walk Plugins · walk-plugins/);
  assert.match(facts, /Plugins1Pending submissions0/);
  await card.getByRole('button', { name: 'Revoke the key of Dana Developer' }).click();
  await card.getByRole('button', { name: /Press again/ }).click();
  await status(page, 'The key of Dana Developer is revoked.');
  await card.getByText(/^revoked /).waitFor();
  await axeClean(page, 'the developers page');
  await w.screenshot(page, 'repo-developers');

  await dev.getByRole('button', { name: 'Deactivate Test Plug' }).click();
  await alert(dev, 'API key has been revoked');
  await w.screenshot(dev, 'repo-dev-revoked');
});

await w.finish();
for (const f of Object.values(files)) fs.rmSync(path.dirname(f), { recursive: true, force: true });
