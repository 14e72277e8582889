// The user's scripts page against the test edition, with the taxes app's
// scripts (run stored, or the editor's text unsaved):
//
//   node scripts_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user writes a script in the code field, is refused a save without a
// name beside the field, saves and runs it and reads its result; a script
// that throws and one that does not parse show their errors; a second user
// sees none of the first user's scripts and cannot read, run or delete
// them by ID; the script is deleted with the confirm button. Exit 0 when
// every step passed, 1 on the first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, grantUserRole, heading, parseArgs, post, pressable, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const first = { email: 'first@example.com', username: 'first.user', password: 'F1rst-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/**
 * Replaces the text of the form's code field as a user would: select all,
 * then type key by key, each key re-rendering the form while the editor
 * already holds the next (the editor's bracket help overtypes the closing
 * brackets typed, so the text ends as typed).
 */
async function typeCode(form, text) {
  const editor = form.locator('.cm-content');
  await editor.waitFor();
  await editor.click();
  await page.keyboard.press('ControlOrMeta+a');
  await page.keyboard.press('Delete');
  await page.keyboard.type(text);
  assert.equal(await editor.innerText(), text, 'the code field holds what was typed');
}

async function enableTaxes(p) {
  assert.equal((await post(p, '/api/apps/enable', { appId: 'brimel_taxes' })).body.result, true);
  await p.reload();
}

let scriptId = 0;

await w.step('the user opens Scripts from the menu and finds the taxes app\'s empty list', async () => {
  await signUpAndIn(page, base, first);
  await enableTaxes(page);
  await page.locator('header nav').getByRole('link', { name: 'Scripts', exact: true }).click();
  await heading(page, 'Scripts');
  await page.getByText('No scripts yet').waitFor();
  await noSeriousViolations(page, 'the scripts page');
  await w.screenshot(page, 'scripts-start');
});

await w.step('a save without a name is refused beside the field and keeps the code', async () => {
  await page.getByRole('button', { name: 'New script' }).click();
  const form = page.getByRole('form', { name: 'New script' });
  await typeCode(form, 'const a = [1, 2, 3];\n({ total: a.reduce((x, y) => x + y, 0) })');
  await form.getByRole('button', { name: 'Save', exact: true }).click();
  await form.locator('.field-error').filter({ hasText: 'Give the script a name.' }).waitFor();
  assert.equal(await form.getByLabel('Name').getAttribute('aria-invalid'), 'true');
  assert.match(await form.locator('.cm-content').innerText(), /a\.reduce/);
  assert.deepEqual((await post(page, '/api/taxes/scripts/list')).body.data, []);
});

await w.step('the script is saved, run, and its result shown', async () => {
  const form = page.getByRole('form', { name: 'New script' });
  await form.getByLabel('Name').fill('Sum of three');
  await form.getByLabel('Description').fill('Adds three numbers');
  await form.getByRole('button', { name: 'Save and run' }).click();
  const out = page.getByRole('region', { name: 'Output' });
  await out.getByRole('status').filter({ hasText: '"total": 6' }).waitFor();
  const listed = (await post(page, '/api/taxes/scripts/list')).body.data;
  assert.deepEqual(listed.map((s) => [s.name, s.description, s.category]), [['Sum of three', 'Adds three numbers', 'history-edit']]);
  assert.match(listed[0].body, /a\.reduce\(\(x, y\) => x \+ y, 0\)/);
  scriptId = listed[0].id;
  await page.getByRole('cell', { name: 'Sum of three', exact: true }).waitFor();
  await noSeriousViolations(page, 'a script run');
  await w.screenshot(page, 'scripts-run');
});

await w.step('a script that throws and one that does not parse show their errors', async () => {
  const form = page.getByRole('form', { name: 'Edit Sum of three' });
  await typeCode(form, 'throw new Error("boom at line one")');
  await form.getByRole('button', { name: 'Run without saving' }).click();
  const out = page.getByRole('region', { name: 'Output' });
  await out.getByRole('alert').filter({ hasText: 'Error: boom at line one' }).waitFor();
  await typeCode(form, 'let = ;');
  await form.getByRole('button', { name: 'Run without saving' }).click();
  await out.getByRole('alert').filter({ hasText: 'SyntaxError' }).waitFor();
  // Unsaved: the stored script still runs as saved.
  assert.deepEqual((await post(page, '/api/taxes/scripts/execute', { scriptId })).body.data, { total: 6 });
  await w.screenshot(page, 'scripts-error');
  await form.getByRole('button', { name: 'Close' }).click();
});

await w.step('at phone size the scripts page fits', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, first);
  await phone.goto(`${base}/views/scripts`);
  await heading(phone, 'Scripts');
  await phone.getByRole('button', { name: 'Open Sum of three' }).click();
  assert.ok(await phone.locator('table.cards').count() > 0, 'the list reads as cards');
  assert.ok(await pressable(phone, phone.getByRole('button', { name: 'Delete Sum of three' })), 'the card\'s buttons can be pressed');
  await phone.locator('.cm-content').waitFor();
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide at phone size`);
  await noSeriousViolations(phone, 'scripts at phone size');
  await w.screenshot(phone, 'scripts-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the first user\'s scripts and cannot reach them by ID', async () => {
  // The built-in role of new accounts grants no app until the administrator
  // (the first account) grants the taxes app to it.
  await grantUserRole(page, ['brimel_taxes']);
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await enableTaxes(other);
  await other.goto(`${base}/views/scripts`);
  await heading(other, 'Scripts');
  await other.getByText('No scripts yet').waitFor();
  assert.equal(await other.getByText('Sum of three').count(), 0);
  assert.deepEqual((await post(other, '/api/taxes/scripts/list')).body.data, []);
  assert.equal((await post(other, '/api/taxes/scripts/get', { id: scriptId })).body.code, 1018);
  assert.equal((await post(other, '/api/taxes/scripts/execute', { scriptId })).body.result, false);
  assert.deepEqual((await post(other, '/api/taxes/scripts/delete', { id: scriptId })).body, { result: false, data: 'Script not found', code: 1018 });
  await w.screenshot(other, 'scripts-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('deleting asks twice, then the script is gone', async () => {
  await page.getByRole('button', { name: 'Delete Sum of three' }).click();
  await page.getByRole('button', { name: /Delete Sum of three\? Press again/ }).click();
  await page.getByRole('status').filter({ hasText: 'Sum of three is deleted.' }).waitFor();
  await page.getByText('No scripts yet').waitFor();
  assert.deepEqual((await post(page, '/api/taxes/scripts/list')).body.data, []);
});

await w.step('the journal\'s statistics scripts are listed and run through its own run route', async () => {
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_journal' })).body.result, true);
  await page.reload();
  await heading(page, 'Scripts');
  await page.getByLabel('Scripts of').selectOption({ label: 'Journal' });
  const seeded = (await post(page, '/api/journal/scripts/list')).body.data;
  assert.ok(seeded.length > 0, 'enabling the journal seeds its statistics scripts');
  const name = seeded[0].name;
  await page.getByRole('button', { name: `Open ${name}`, exact: true }).click();
  const form = page.getByRole('form', { name: `Edit ${name}` });
  await form.getByRole('button', { name: 'Save and run' }).waitFor();
  assert.equal(await form.getByRole('button', { name: 'Run without saving' }).count(), 0, 'the journal runs stored scripts only');
  const sent = page.waitForRequest((r) => r.url().endsWith(`/api/journal/scripts/${seeded[0].id}/run`));
  await form.getByRole('button', { name: 'Save and run' }).click();
  await sent;
  await page.getByRole('region', { name: 'Output' }).getByRole('status').filter({ hasText: '"kind"' }).waitFor();
  await noSeriousViolations(page, 'a journal script run');
  await w.screenshot(page, 'scripts-journal');
});

await w.finish();
