// Long work that is left and found again, on the test edition: an update of
// a repository plugin, whose download the walk's own repository holds open
// until the walk lets it go.
//
//   node jobs_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser>
//        --plugins <built test plugins dir> --src <source dir> --out <screenshot dir>
//
// The administrator has release 1.0.0 of a plugin installed and the update
// check offers 2.0.0 as a background job. On the background jobs page the
// administrator starts the install; the job's progress shows while the
// download waits; the administrator goes to another page and comes back,
// and the page loads the same job again from the server, still with its
// progress; the download is let go, the end is announced with a toast and
// the job leaves the running state. At phone size the page shows the
// finished job. Exit 0 when every step passed, 1 on the first failure, 77
// when Chromium or the repository tools are missing.
//
// The server gives a download 25 seconds; the steps between the start and
// the release only look at the page.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';
import { needSigningTools, serveSignedRepo } from './signed-repo.mjs';

const args = parseArgs(['terminal', 'deps', 'out', 'plugins', 'src']);
needSigningTools();

// ---- the signed repository; the file of 2.0.0 waits until released ----
const HELD = '/files/testplug-2.0.0.wasm';
const repo = await serveSignedRepo(args, { prefix: 'jobs-repo-', hold: HELD });
const repoBase = repo.base;
const repoURL = repo.url;
const { asked, letGo } = repo;
const layout = {
  repoSeed: '3'.repeat(64), repoKeyId: 'ed25519:jobswalk', repoName: 'Jobs Repo', seq: 1,
  authors: { alice: { seed: '4'.repeat(64), name: 'Alice Author' } },
  plugins: [{ meta: repo.meta, releases: [repo.release('1.0.0'), repo.release('2.0.0')] }],
};
repo.publish(layout);

const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'admin@example.com', username: 'admin.user', password: 'Adm1n-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const TITLE = 'Plugin Update: Test Plug';
const jobs = (p) => p.getByRole('list', { name: 'Running jobs' }).getByRole('listitem');
const card = (p) => jobs(p).filter({ hasText: TITLE });
const bar = (p) => card(p).getByRole('progressbar', { name: `Progress of ${TITLE}` });
// A bar without a value: how far the work is, is not known.
const runningBar = (p) => card(p).locator('progress:not([value])');
const toMenu = async (p, href, title) => {
  await p.locator(`header nav a[href="${href}"]`).click();
  await heading(p, title);
};

await w.step('release 1.0.0 is installed from the repository and the update check offers 2.0.0 as a job', async () => {
  await signUpAndIn(page, base, admin);
  for (const appId of ['plugins_app', 'brimel_schedulerui']) {
    assert.equal((await post(page, '/api/apps/enable', { appId })).body.result, true, appId);
  }
  assert.equal((await post(page, '/api/plugins/repos/add', { url: repoURL })).body.result, true);
  const listed = await post(page, '/api/plugins/repos/plugins', { appId: 'plugins_app', repoUrl: repoURL });
  const item = ((listed.body.data && listed.body.data.items) || []).find((i) => i.meta && i.meta.pluginId === 'testplug');
  assert.ok(item, JSON.stringify(listed.body));
  const rel = item.releases.find((r) => r.version === '1.0.0');
  const prepared = await post(page, '/api/plugintest/plugins/install/fromRepo', {
    repoUrl: repoURL, pluginId: 'testplug', version: '1.0.0', sha256: rel.sha256 || '',
    ticket: rel.ticket || '', ticketSig: rel.ticketSig || '', wasmInstallUrl: rel.wasmInstallUrl,
  });
  assert.equal(prepared.body.result, true, JSON.stringify(prepared.body));
  assert.equal((await post(page, '/api/plugintest/plugins/install/confirm', prepared.body.data.newPlugin)).body.result, true);
  assert.equal((await post(page, '/api/scheduler/tasks/run', { taskId: 'plugin-update-check' })).body.result, true);
  await page.reload();
  await toMenu(page, '/views/admin/jobs', 'Background jobs');
  await card(page).getByText('1.0.0 → 2.0.0. Release 2.0.0').waitFor();
  // Offered, not started: the bar stands at nought.
  assert.equal(await bar(page).getAttribute('value'), '0');
  await noSeriousViolations(page, 'an offered update');
  await w.screenshot(page, 'jobs-offered');
});

await w.step('the install starts from the page; while the download waits, the job shows its progress', async () => {
  await card(page).getByRole('button', { name: 'Install Update' }).click();
  await asked;
  await card(page).getByText(`Downloading ${repoBase}${HELD}...`).waitFor();
  await card(page).getByRole('button', { name: 'Cancel Install' }).waitFor();
  await runningBar(page).waitFor();
  assert.equal(await bar(page).count(), 1);
  await card(page).getByText(`Progress of ${TITLE}…`).waitFor();
  await noSeriousViolations(page, 'a job in progress');
  await w.screenshot(page, 'jobs-in-progress');
});

await w.step('left for another page and found again: the same job, loaded from the server, with its progress', async () => {
  await toMenu(page, '/views/account', 'Account');
  assert.equal(await page.getByRole('progressbar').count(), 0);
  const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/bgjobs/list');
  await toMenu(page, '/views/admin/jobs', 'Background jobs');
  const listed = await (await reloaded).json();
  assert.deepEqual(listed.data.map((j) => [j.title, j.status, j.progress]), [[TITLE, 'running', -1]]);
  await card(page).getByText(`Downloading ${repoBase}${HELD}...`).waitFor();
  await runningBar(page).waitFor();
  await card(page).getByRole('button', { name: 'Cancel Install' }).waitFor();
  assert.equal(await jobs(page).count(), 1, 'one job, not a copy');
  assert.equal(repo.heldCount(), 1, 'the download is still waiting');
  // The status line names the whole address, and stays inside its card.
  const overflowing = await card(page).evaluate((li) => [...li.querySelectorAll('p')].filter((p) => p.scrollWidth > p.clientWidth + 1).map((p) => p.textContent));
  assert.deepEqual(overflowing, []);
  await w.screenshot(page, 'jobs-found-again');
});

await w.step('the download is let go: the end is announced and the job is done', async () => {
  letGo();
  await page.locator('#toasts .toast.success').filter({ hasText: `${TITLE}: Updated to 2.0.0.` }).waitFor();
  await card(page).getByText('Updated to 2.0.0.').waitFor();
  await card(page).locator('.meta').filter({ hasText: /^completed/ }).waitFor();
  assert.equal(await bar(page).count(), 0, 'a finished job shows no progress');
  assert.equal(await card(page).getByRole('button', { name: 'Cancel Install' }).count(), 0);
  const ran = await post(page, '/api/plugintest/plugins/run', { pluginId: 'testplug', command: { name: 'version' } });
  assert.equal(ran.body.data.data.version, '2.0.0');
  await noSeriousViolations(page, 'a finished job');
  await w.screenshot(page, 'jobs-done');
});

await w.step('at phone size the finished job reads on its card', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, admin);
  await phone.goto(`${base}/views/admin/jobs`);
  await heading(phone, 'Background jobs');
  await card(phone).getByText('Updated to 2.0.0.').waitFor();
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide at phone size`);
  await noSeriousViolations(phone, 'background jobs at phone size');
  await w.screenshot(phone, 'jobs-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.finish();
repo.close();
