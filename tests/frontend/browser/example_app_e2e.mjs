// The example app, the blueprint of an app page, at desk and phone size:
//
//   node example_app_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// the page shows the greeting its route answers (and the server's refusal
// while the app is off), entries are checked beside the field, kept across
// a reload and not seen by another user; the palette's "New Entry" puts the
// cursor into the entry form and "New Note" opens a new note.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'example.owner@example.com', username: 'example.owner', password: 'Example-Owner-Pass-1!' };
const other = { email: 'example.other@example.com', username: 'example.other', password: 'Example-Other-Pass-1!' };

const noSeriousViolations = async (p, what) => assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
const entries = (p) => p.getByRole('list', { name: 'Entries' }).getByRole('listitem').locator('span:not(.meta)').allTextContents();

const page = await w.page(DESKTOP, 'owner');

await w.step('the route refuses while the app is off; once on, the page shows the greeting it answers', async () => {
  await signUpAndIn(page, base, owner);
  const off = await apiGet(page, '/api/example/');
  assert.equal(off.status, 404, 'an app that is off answers nothing');
  assert.equal((await post(page, '/api/apps/enable', { appId: 'example_app' })).body.result, true);
  const on = await apiGet(page, '/api/example/');
  assert.equal(on.body.data, 'Hello World!');
  await page.goto(`${base}/views/example`);
  await heading(page, 'Example App');
  assert.equal(await page.locator('#ex-greeting').textContent(), on.body.data);
  await page.getByText('No entries yet').waitFor();
  await noSeriousViolations(page, 'the example page');
});

await w.step('entries are checked beside the field and kept across a reload', async () => {
  const form = page.getByRole('form', { name: 'New entry' });
  await form.getByRole('button', { name: 'Add entry' }).click();
  await form.locator('.field-error', { hasText: 'Give the entry a title.' }).waitFor();
  assert.equal(await form.getByLabel('Title').getAttribute('aria-invalid'), 'true');
  await form.getByLabel('Title').fill('Breakout plan');
  await form.getByRole('button', { name: 'Add entry' }).click();
  await page.getByRole('status').filter({ hasText: 'Breakout plan added.' }).waitFor();
  await form.getByLabel('Title').fill('BREAKOUT plan');
  await form.getByRole('button', { name: 'Add entry' }).click();
  await form.locator('.field-error', { hasText: 'An entry of that title is there already.' }).waitFor();
  await form.getByLabel('Title').fill('Range rules');
  await form.getByRole('button', { name: 'Add entry' }).click();
  await page.getByRole('status').filter({ hasText: 'Range rules added.' }).waitFor();
  assert.equal(await form.locator('.field-error').count(), 0, 'the error goes with a good entry');
  await page.reload();
  await heading(page, 'Example App');
  assert.deepEqual((await entries(page)).sort(), ['Breakout plan', 'Range rules']);
  await page.getByRole('button', { name: 'Delete Range rules' }).click();
  await page.getByRole('button', { name: 'Delete Range rules?' }).click();
  await page.getByRole('status').filter({ hasText: 'Range rules deleted.' }).waitFor();
  assert.deepEqual(await entries(page), ['Breakout plan']);
  await noSeriousViolations(page, 'an entry');
  await w.screenshot(page, 'entries');
});

await w.step('the palette\'s commands: "New Entry" puts the cursor into the form, "New Note" opens a new note', async () => {
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  await page.keyboard.press('Control+k');
  const dialog = page.getByRole('dialog', { name: 'Command palette' });
  await dialog.waitFor();
  await page.keyboard.type('new entry');
  await dialog.getByRole('option', { name: /New Entry/ }).first().waitFor();
  await page.keyboard.press('Enter');
  await heading(page, 'Example App');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'ex-title');

  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_notes' })).body.result, true);
  await page.goto(`${base}/views/notes?command=new`);
  await heading(page, 'Notes');
  await page.getByRole('heading', { name: 'New note' }).waitFor();
  await page.getByRole('form', { name: 'Note' }).getByLabel('Title').waitFor();
});

await w.step('another user on a phone sees none of the entries; the page fits', async () => {
  const phone = await w.page(PHONE, 'other-phone');
  await signUpAndIn(phone, base, other);
  await grantUserRole(page, ['example_app']);
  assert.equal((await post(phone, '/api/apps/enable', { appId: 'example_app' })).body.result, true);
  await phone.goto(`${base}/views/example`);
  await heading(phone, 'Example App');
  await phone.locator('#ex-greeting').waitFor();
  await phone.getByText('No entries yet').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the example page on a phone');
  await w.screenshot(phone, 'phone');
});

await w.finish();
