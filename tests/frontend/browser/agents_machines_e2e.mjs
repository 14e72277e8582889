// The agents' machines page against a real server and a real OpenSSH
// server that the walk starts on loopback:
//
//   node agents_machines_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// the administrator adds the loopback machine (the form's refusals beside
// their fields), tests it and is shown the host key that sshd presents,
// trusts it, and the next test logs in and lists the machine's system;
// the connection comes up; the helper is switched off and on; a machine on
// a closed port is reported unreachable; a machine a workspace uses is not
// deleted, once a workspace on it was added through the projects page; phone size; a second user sees none of the machines and the
// server refuses their changes. axe-core on each page. Exit 0 when every
// step passed, 1 on the first failure, 77 when Chromium or sshd cannot run.

import assert from 'node:assert/strict';
import net from 'node:net';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn, turnOnApp } from './walk.mjs';
import { startSshd } from './sshd.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

const sshd = await startSshd();
if (sshd.skip) {
  console.log(`SKIP: no loopback sshd: ${sshd.skip}`);
  process.exit(77);
}

const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'machines.admin@example.com', username: 'machines.admin', password: 'Mach1nes-Secret-Pass!' };
const second = { email: 'guest@example.com', username: 'guest', password: 'Gu3st-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/** A loopback port that nothing listens on while the walk runs. */
function closedPort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const card = (p, name) => p.getByRole('list', { name: 'Machines' }).getByRole('listitem', { name: `Machine ${name}` });
let machineID = '';

await w.step('no machine yet: the page says how to begin', async () => {
  await signUpAndIn(page, base, admin);
  await turnOnApp(page, 'Agents');
  await page.getByRole('link', { name: 'Agents', exact: true }).first().click();
  await heading(page, 'Agent tasks');
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Machines' }).click();
  await heading(page, 'Agent machines');
  await page.getByRole('heading', { name: 'No machine yet' }).waitFor();
  await noSeriousViolations(page, 'no machine yet');
  await w.screenshot(page, 'machines-empty');
});

await w.step('the loopback machine is added; what the form refuses is said at its field', async () => {
  await page.getByRole('button', { name: 'New machine' }).click();
  const form = page.getByRole('form', { name: 'New machine' });
  await form.getByLabel('Host').fill('dev@127.0.0.1');
  await form.getByLabel('Port (optional)').fill('port');
  await form.getByLabel('Private key').fill('ssh-ed25519 AAAA the public half');
  await form.getByRole('button', { name: 'Add machine' }).click();
  await form.locator('#mach-new-name-error', { hasText: 'Name the machine.' }).waitFor();
  await form.locator('#mach-new-host-error', { hasText: 'the login and port have fields of their own' }).waitFor();
  await form.locator('#mach-new-port-error', { hasText: 'A port is a whole number from 1 to 65535.' }).waitFor();
  await form.locator('#mach-new-key-error', { hasText: 'Paste the whole private key' }).waitFor();
  await form.getByLabel('Name').fill('Loopback');
  await form.getByLabel('Host').fill('127.0.0.1');
  await form.getByLabel('Port (optional)').fill(String(sshd.port));
  await form.getByLabel('Login').fill(sshd.login);
  await form.getByLabel('Private key').fill(sshd.clientKey);
  await noSeriousViolations(page, 'the new machine form');
  await form.getByRole('button', { name: 'Add machine' }).click();
  await page.getByRole('status').filter({ hasText: 'Machine Loopback added: test it to see and trust its host key.' }).waitFor();
  const c = card(page, 'Loopback');
  await c.getByText(`${sshd.login}@127.0.0.1:${sshd.port}`).waitFor();
  await c.getByText('No host key trusted yet').waitFor();
  await c.getByText('Not checked yet').waitFor();
  const listed = (await apiGet(page, '/api/agents/machines')).body.data;
  assert.equal(listed.length, 1);
  machineID = listed[0].ID;
  assert.equal(JSON.stringify(listed).includes('PRIVATE KEY'), false, 'the key came back from the server');
});

await w.step('the test shows the host key sshd presents; once trusted, the next test logs in', async () => {
  const c = card(page, 'Loopback');
  await c.getByRole('button', { name: 'Test the machine' }).click();
  const check = c.getByRole('group', { name: 'Check of Loopback' });
  await check.getByText('has not trusted yet').waitFor();
  // The key shown is the one the machine's own ssh-keygen reports.
  assert.equal(await check.locator('code').textContent(), sshd.hostFingerprint);
  await noSeriousViolations(page, 'a host key to confirm');
  await w.screenshot(page, 'machines-host-key');
  await check.getByRole('button', { name: 'Trust this host key' }).click();
  await c.getByText('Host key trusted: test the machine again to check the login.').waitFor();
  assert.equal(await c.getByText('Trusted host key:').locator('code').textContent(), sshd.hostFingerprint);
  await c.getByRole('button', { name: 'Test the machine' }).click();
  await check.getByText(/^Reached in \d+ ms and logged in; the login can write in its home folder\.$/).waitFor();
  await check.getByText('System').waitFor();
  assert.match(await check.locator('dd').first().textContent(), /^Linux /);
  await c.getByText('Commands run over plain SSH: no helper is in use.').waitFor();
  await c.getByRole('button', { name: 'Connect' }).click();
  await c.getByLabel('Connection').getByText(/^Connected/).waitFor();
  await noSeriousViolations(page, 'a checked machine');
  await w.screenshot(page, 'machines-checked');
});

await w.step('the helper is switched off and on again', async () => {
  const c = card(page, 'Loopback');
  await c.getByRole('button', { name: 'Switch the helper off' }).click();
  await c.getByLabel('Helper').getByText('The helper is switched off: commands run over plain SSH.').waitFor();
  assert.equal((await apiGet(page, '/api/agents/machines')).body.data[0].HelperEnabled, false);
  await c.getByRole('button', { name: 'Use the helper' }).click();
  await c.getByText('The helper is used again.').waitFor();
  await c.getByRole('button', { name: 'Switch the helper off' }).waitFor();
});

await w.step('a machine on a closed port is unreachable, and is deleted', async () => {
  await page.getByRole('button', { name: 'New machine' }).click();
  const form = page.getByRole('form', { name: 'New machine' });
  await form.getByLabel('Name').fill('Nowhere');
  await form.getByLabel('Host').fill('127.0.0.1');
  await form.getByLabel('Port (optional)').fill(String(await closedPort()));
  await form.getByLabel('Login').fill(sshd.login);
  await form.getByLabel('Private key').fill(sshd.clientKey);
  await form.getByRole('button', { name: 'Add machine' }).click();
  const c = card(page, 'Nowhere');
  await c.getByRole('button', { name: 'Test the machine' }).click();
  await c.getByRole('group', { name: 'Check of Nowhere' }).getByText(/^The machine could not be reached/).waitFor();
  assert.equal(await c.getByRole('button', { name: 'Trust this host key' }).count(), 0);
  await c.getByRole('button', { name: 'Delete machine' }).click();
  await c.getByRole('button', { name: 'Delete the machine? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'Machine Nowhere deleted.' }).waitFor();
  await card(page, 'Loopback').waitFor();
});

await w.step('a machine that a workspace uses is not deleted', async () => {
  assert.equal((await post(page, '/api/agents/projects', { name: 'Remote', roots: [], pinnedContext: [] })).body.result, true);
  // The workspace form offers the machine.
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Projects' }).click();
  await heading(page, 'Agent projects');
  const ws = page.getByRole('form', { name: 'New workspace of Remote' });
  await ws.getByLabel('Workspace name').fill('box');
  await ws.getByLabel('Where').selectOption({ label: 'On Loopback' });
  await ws.getByLabel('Folder on Loopback').fill(sshd.home);
  await ws.getByRole('button', { name: 'Add workspace' }).click();
  await page.getByRole('list', { name: 'Workspaces of Remote' }).getByText(`Loopback:${sshd.home}`).waitFor();
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Machines' }).click();
  await heading(page, 'Agent machines');
  const c = card(page, 'Loopback');
  await c.getByRole('button', { name: 'Delete machine' }).click();
  await c.getByRole('button', { name: 'Delete the machine? Press again' }).click();
  await c.getByRole('alert').filter({ hasText: 'Machine is referenced by a workspace and cannot be deleted.' }).waitFor();
  assert.equal((await apiGet(page, '/api/agents/machines')).body.data.length, 1);
});

await w.step('phone size: the machines fit the screen', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, admin);
  await phone.goto(`${base}/views/agents/machines`);
  await heading(phone, 'Agent machines');
  await card(phone, 'Loopback').getByText('Trusted host key:').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the machines at phone size');
  await w.screenshot(phone, 'machines-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the machines, and the server refuses their changes', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await grantUserRole(page, ['brimel_agents']);
  await other.reload();
  await heading(other, 'Apps');
  await turnOnApp(other, 'Agents');
  await other.goto(`${base}/views/agents/machines`);
  await heading(other, 'Agent machines');
  await other.getByRole('heading', { name: 'No machine yet' }).waitFor();
  const status = (await apiGet(other, `/api/agents/machines/${machineID}/status`)).body;
  assert.deepEqual([status.result, status.code, status.data], [false, 1018, 'Machine not found.']);
  for (const [url, body] of [['/api/agents/machines', { name: 'Mine', host: '127.0.0.1', key: sshd.clientKey }], [`/api/agents/machines/${machineID}/test`, {}]]) {
    assert.equal((await post(other, url, body)).status, 403, url);
  }
  // Through the page, the refusal is said at the form.
  await other.getByRole('button', { name: 'New machine' }).click();
  const form = other.getByRole('form', { name: 'New machine' });
  await form.getByLabel('Name').fill('Mine');
  await form.getByLabel('Host').fill('127.0.0.1');
  await form.getByLabel('Private key').fill(sshd.clientKey);
  await form.getByRole('button', { name: 'Add machine' }).click();
  await form.getByRole('alert').filter({ hasText: 'Only an administrator adds, changes or checks machines.' }).waitFor();
  await noSeriousViolations(other, 'the machines of another user');
  await w.screenshot(other, 'machines-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.finish();
sshd.stop();
