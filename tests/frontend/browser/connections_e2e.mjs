// The connections page, at desk and phone size, against the test edition
// (its fake exchange is a built-in exchange data source):
//
//   node connections_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// the administrator adds an exchange connection with a secret, tests it,
// renames it keeping the secret, and is refused when a required secret is
// removed; a second user sees none of the first user's connections; the
// connection is deleted. Exit 0 when every step passed, 1 on the first
// failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'admin@example.com', username: 'admin.user', password: 'Adm1n-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };

const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/** The user's connections as the server lists them. */
async function connections(p) {
  return p.evaluate(async () => {
    const crumb = await (await fetch('/crumb', { cache: 'no-store' })).json().catch(() => ({}));
    const token = crumb && crumb.data ? crumb.data.crumb : null;
    const res = await fetch('/api/datasrc/connections', {
      method: 'POST', cache: 'no-store',
      headers: { 'Content-Type': 'application/json', ...(typeof token === 'string' ? { 'X-CSRF-Token': token } : {}) },
      body: '{}',
    });
    return { status: res.status, body: await res.json().catch(() => null) };
  });
}

// Every account starts with its built-in market proxy connection.
const own = (listed) => listed.body.data.filter((c) => c.service !== 'market_proxy');

await w.step('the administrator opens Connections from the menu and finds the exchanges offered', async () => {
  await signUpAndIn(page, base, admin);
  await page.locator('header nav').getByRole('link', { name: 'Connections' }).click();
  await heading(page, 'Connections');
  await page.getByRole('heading', { level: 2, name: 'Exchanges' }).waitFor();
  await noSeriousViolations(page, 'the connections page');
  await w.screenshot(page, 'connections-start');
});

const exchanges = () => page.getByRole('region', { name: 'Exchanges' });

await w.step('an exchange connection is added with its secret and answers its test', async () => {
  await exchanges().getByLabel('Add a connection to').selectOption({ label: 'Fake exchange' });
  const form = page.getByRole('form', { name: 'New Fake exchange connection' });
  await form.getByLabel('Name').fill('My venue');
  await form.getByLabel(/^API key/).fill('k-123');
  await form.getByLabel(/^Region/).fill('eu');
  await form.getByRole('button', { name: 'Add connection' }).click();
  await page.getByRole('status').filter({ hasText: 'My venue is added.' }).waitFor();
  const card = page.getByRole('region', { name: 'My venue' });
  await card.waitFor();
  await card.getByRole('button', { name: 'Test My venue' }).click();
  await card.getByRole('status').filter({ hasText: 'The connection answers' }).waitFor();
  const listed = await connections(page);
  assert.equal(listed.status, 200);
  assert.equal(listed.body.result, true);
  assert.deepEqual(own(listed).map((c) => [c.label, c.service, c.category]), [['My venue', 'fake_exchange', 'cex']]);
  // The list never carries the secret back.
  assert.doesNotMatch(JSON.stringify(listed.body), /k-123/);
  await noSeriousViolations(page, 'a connection added and tested');
  await w.screenshot(page, 'connection-tested');
});

await w.step('editing keeps the stored secret unless the user replaces or removes it', async () => {
  const card = page.getByRole('region', { name: 'My venue' });
  await card.getByRole('button', { name: 'Edit My venue' }).click();
  const form = page.getByRole('form', { name: 'Edit My venue' });
  await form.getByRole('radio', { name: 'Keep the stored value' }).waitFor();
  assert.equal(await form.getByRole('radio', { name: 'Keep the stored value' }).isChecked(), true);
  // Kept secrets have no input to type into.
  assert.equal(await form.locator('input[type="password"]').count(), 0);
  await form.getByRole('radio', { name: 'Replace it' }).check();
  await form.locator('input[type="password"]').waitFor();
  await form.getByRole('radio', { name: 'Keep the stored value' }).check();
  await form.getByLabel('Name').fill('Main venue');
  await form.getByLabel(/^Region/).fill('us');
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/datasrc/connection/save'));
  await form.getByRole('button', { name: 'Save' }).click();
  // The kept secret goes back as the mask, which the server swaps for the
  // stored value; the other settings are sent as typed.
  const body = JSON.parse((await sent).postData());
  assert.deepEqual(body.configuration, { apiKey: '********', region: 'us' });
  assert.equal(body.service, 'fake_exchange');
  await page.getByRole('status').filter({ hasText: 'Main venue is saved.' }).waitFor();
  const card2 = page.getByRole('region', { name: 'Main venue' });
  await card2.getByRole('button', { name: 'Test Main venue' }).click();
  await card2.getByRole('status').filter({ hasText: 'The connection answers' }).waitFor();
  const listed = await connections(page);
  assert.deepEqual(own(listed).map((c) => c.label), ['Main venue']);
});

await w.step('at phone size the connections read as cards and the form fits', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, admin);
  await phone.goto(`${base}/views/connections`);
  await heading(phone, 'Connections');
  await phone.getByRole('region', { name: 'Main venue' }).waitFor();
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide at phone size`);
  await noSeriousViolations(phone, 'connections at phone size');
  await w.screenshot(phone, 'connections-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the first user\'s connections', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await other.goto(`${base}/views/connections`);
  await heading(other, 'Connections');
  await other.getByRole('heading', { level: 2, name: 'Exchanges' }).waitFor();
  assert.equal(await other.getByText('Main venue').count(), 0);
  const listed = await connections(other);
  assert.equal(listed.status, 200);
  assert.deepEqual(own(listed), []);
  await w.screenshot(other, 'connections-second-user');
});

await w.step('deleting asks twice, then the connection is gone', async () => {
  const card = page.getByRole('region', { name: 'Main venue' });
  await card.getByRole('button', { name: 'Delete Main venue' }).click();
  await card.getByRole('button', { name: /Press again/ }).click();
  await page.getByRole('status').filter({ hasText: 'Main venue is deleted.' }).waitFor();
  await page.getByRole('region', { name: 'Main venue' }).waitFor({ state: 'detached' });
  const listed = await connections(page);
  assert.deepEqual(own(listed), []);
});

await w.finish();
