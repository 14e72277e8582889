// The notes page, at desk and phone size:
//
//   node notes_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// an empty note is refused, notes are written, found by words, pinned to
// the top and kept across a reload; a second tab of the same browser sees
// a change without a reload; another user who signs in in the same
// browser sees none of them; a note is deleted with a second press.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'notes.owner@example.com', username: 'notes.owner', password: 'Notes-Owner-Pass-1!' };
const other = { email: 'notes.other@example.com', username: 'notes.other', password: 'Notes-Other-Pass-1!' };

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const page = await w.page(DESKTOP, 'owner');
const openNotes = async (p) => {
  await p.goto(`${base}/views/notes`);
  await heading(p, 'Notes');
};
const listed = (p) => p.getByRole('list', { name: 'Notes' }).getByRole('button').allTextContents();

await w.step('the owner opens the notes: none yet; an empty note is refused', async () => {
  await signUpAndIn(page, base, owner);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_notes' })).body.result, true);
  await openNotes(page);
  await page.getByText('No notes yet').waitFor();
  await noSeriousViolations(page, 'no notes');
  await page.getByRole('button', { name: 'New note' }).click();
  const form = page.getByRole('form', { name: 'Note' });
  await form.getByRole('button', { name: 'Save note' }).click();
  await form.locator('.field-error', { hasText: 'Write a title or some text.' }).waitFor();
  assert.equal(await form.getByLabel('Title').getAttribute('aria-invalid'), 'true');
  await w.screenshot(page, 'refused');
});

await w.step('two notes are written, found by words and pinned; they stay across a reload', async () => {
  let form = page.getByRole('form', { name: 'Note' });
  await form.getByLabel('Title').fill('FOMC plan');
  await form.getByLabel('Text').fill('Watch the dollar after the minutes.');
  await form.getByRole('button', { name: 'Save note' }).click();
  await page.getByRole('status').filter({ hasText: 'FOMC plan saved.' }).waitFor();
  await page.getByRole('button', { name: 'New note' }).click();
  form = page.getByRole('form', { name: 'Note' });
  await form.getByLabel('Text').fill('Gold levels\n2400 support');
  await form.getByRole('button', { name: 'Save note' }).click();
  await page.getByRole('status').filter({ hasText: 'Gold levels saved.' }).waitFor();
  assert.deepEqual(await listed(page), ['Gold levels', 'FOMC plan'], 'newest first');

  await page.getByLabel('Find notes').fill('DOLLAR minutes');
  await page.getByRole('heading', { name: 'Notes with “DOLLAR minutes”' }).waitFor();
  assert.deepEqual(await listed(page), ['FOMC plan']);
  await page.getByLabel('Find notes').fill('silver');
  await page.getByText('No note holds every word of the search.').waitFor();
  await page.getByLabel('Find notes').fill('');

  await page.getByRole('list', { name: 'Notes' }).getByRole('button', { name: 'FOMC plan' }).click();
  form = page.getByRole('form', { name: 'Note' });
  await form.getByLabel('Pinned to the top').check();
  await form.getByRole('button', { name: 'Save note' }).click();
  await page.getByRole('status').filter({ hasText: 'FOMC plan saved.' }).waitFor();
  assert.deepEqual(await listed(page), ['Pinned · FOMC plan', 'Gold levels']);
  await noSeriousViolations(page, 'two notes');
  await w.screenshot(page, 'notes');

  await page.reload();
  await heading(page, 'Notes');
  assert.deepEqual(await listed(page), ['Pinned · FOMC plan', 'Gold levels']);
});

await w.step('a second tab of the same browser sees a new note without a reload', async () => {
  const tab = await page.context().newPage();
  w.watch(tab, 'second tab');
  await openNotes(tab);
  assert.deepEqual(await listed(tab), ['Pinned · FOMC plan', 'Gold levels']);
  await page.getByRole('button', { name: 'New note' }).click();
  const form = page.getByRole('form', { name: 'Note' });
  await form.getByLabel('Title').fill('CPI');
  await form.getByRole('button', { name: 'Save note' }).click();
  await tab.getByRole('list', { name: 'Notes' }).getByRole('button', { name: 'CPI' }).waitFor();
  await tab.close();
});

await w.step('another user signing in in the same browser sees none of the notes', async () => {
  // The administrator lets the plain role use the notes.
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_notes'] })).body.result, true);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in');
  await page.goto(`${base}/signup`);
  await heading(page, 'Create an account');
  await page.getByLabel('E-mail').fill(other.email);
  await page.getByLabel('User name').fill(other.username);
  await page.getByLabel('Password').fill(other.password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Your account is ready' }).waitFor();
  await signIn(page, base, other);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_notes' })).body.result, true);
  await openNotes(page);
  await page.getByText('No notes yet').waitFor();
  // The owner's notes are still there for the owner.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in');
  await signIn(page, base, owner);
  await openNotes(page);
  assert.deepEqual(await listed(page), ['Pinned · FOMC plan', 'CPI', 'Gold levels']);
});

await w.step('on a phone a note is opened and deleted with a second press', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, owner);
  await openNotes(phone);
  // Another browser keeps its own notes.
  await phone.getByText('No notes yet').waitFor();
  await phone.getByRole('button', { name: 'New note' }).tap();
  const form = phone.getByRole('form', { name: 'Note' });
  await form.getByLabel('Title').fill('Phone note');
  await form.getByRole('button', { name: 'Save note' }).tap();
  await phone.getByRole('status').filter({ hasText: 'Phone note saved.' }).waitFor();
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(wide, false, 'no sideways scrolling');
  await noSeriousViolations(phone, 'a note on a phone');
  await w.screenshot(phone, 'phone');
  await form.getByRole('button', { name: 'Delete note' }).tap();
  await form.getByRole('button', { name: 'Delete this note?' }).tap();
  await phone.getByRole('status').filter({ hasText: 'Phone note deleted.' }).waitFor();
  await phone.getByText('No notes yet').waitFor();
});

await w.finish();
