// The agents' schedules page against a real server:
//
//   node agents_automation_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user's task gets a schedule: a pattern the scheduler would refuse is
// named at its field, a good one is read back in words as it is typed;
// the schedule is listed with its reading and stopped through a
// confirmation; phone size; a second user sees none of it and cannot
// schedule the first user's task. axe-core on each page. Exit 0 when every
// step passed, 1 on the first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, heading, parseArgs, post, signIn, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'sched.owner@example.com', username: 'sched.owner', password: 'Sch3dule-Secret-Pass!' };
const second = { email: 'other.sched@example.com', username: 'other.sched', password: 'Oth3r-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

let taskID = '';

await w.step('a task is scheduled: a wrong pattern is named at its field, a good one read in words', async () => {
  await signUpAndIn(page, base, owner);
  await turnOnApp(page, 'Agents');
  const project = (await post(page, '/api/agents/projects', { name: 'Reports', roots: [], pinnedContext: [] })).body.data;
  const folder = fs.mkdtempSync(path.join(w.server.dir, 'reports-'));
  const ws = (await post(page, `/api/agents/projects/${project.ID}/workspaces`, { name: 'main', path: folder, machineId: '' })).body.data;
  const task = (await post(page, '/api/agents/sessions', { title: 'Morning report', projectID: project.ID, workspaceID: ws.ID, model: 'any' })).body;
  assert.equal(task.result, true, JSON.stringify(task));
  taskID = task.data.ID;
  await page.goto(`${base}/views/agents`);
  await heading(page, 'Agent tasks');
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Schedules' }).click();
  await heading(page, 'Agent schedules');
  await page.getByRole('heading', { name: 'No schedule yet' }).waitFor();
  const form = page.getByRole('form', { name: 'New schedule' });
  await form.getByRole('button', { name: 'Schedule' }).click();
  await form.locator('#sch-task-error', { hasText: 'Choose the task that gets the message.' }).waitFor();
  await form.locator('#sch-cron-error', { hasText: 'Give a cron pattern' }).waitFor();
  await form.locator('#sch-prompt-error', { hasText: 'Write the message' }).waitFor();
  await form.getByLabel('Task').selectOption({ label: 'Morning report' });
  await form.getByLabel('When (cron pattern)').fill('0 25 * * *');
  await form.getByLabel('Message').fill('Summarise the overnight fills.');
  await form.getByRole('button', { name: 'Schedule' }).click();
  await form.locator('#sch-cron-error', { hasText: 'hour 25 is outside 0 to 23' }).waitFor();
  await form.getByLabel('When (cron pattern)').fill('30 7 * * MON-FRI');
  await form.locator('#sch-cron-hint', { hasText: 'At 07:30, Monday to Friday (UTC)' }).waitFor();
  await noSeriousViolations(page, 'the new schedule form');
  await w.screenshot(page, 'schedules-new');
  await form.getByRole('button', { name: 'Schedule' }).click();
  await page.getByRole('status').filter({ hasText: 'Morning report is scheduled: At 07:30, Monday to Friday (UTC).' }).waitFor();
  const item = page.getByRole('list', { name: 'Schedules' }).getByRole('listitem', { name: 'Schedule of Morning report' });
  await item.getByText('At 07:30, Monday to Friday (UTC)').waitFor();
  await item.getByText('Summarise the overnight fills.').waitFor();
  // A task with a schedule is not offered again.
  assert.equal(await form.getByLabel('Task').locator('option', { hasText: 'Morning report' }).count(), 0);
  const rows = (await apiGet(page, '/api/agents/schedules')).body.data;
  assert.deepEqual(rows.map((r) => [r.SessionID, r.Cron, r.Prompt]), [[taskID, '30 7 * * MON-FRI', 'Summarise the overnight fills.']]);
  await noSeriousViolations(page, 'a listed schedule');
  await w.screenshot(page, 'schedules-listed');
});

await w.step('phone size: the schedules fit the screen', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, owner);
  await phone.goto(`${base}/views/agents/schedules`);
  await heading(phone, 'Agent schedules');
  await phone.getByRole('listitem', { name: 'Schedule of Morning report' }).waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the schedules at phone size');
  await w.screenshot(phone, 'schedules-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of it and cannot schedule the first user\'s task', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  const roles = await page.evaluate(async () => (await (await fetch('/api/roles/list', { cache: 'no-store' })).json()).data);
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_agents'] })).body.result, true);
  await other.reload();
  await heading(other, 'Apps');
  await turnOnApp(other, 'Agents');
  await other.goto(`${base}/views/agents/schedules`);
  await heading(other, 'Agent schedules');
  await other.getByRole('heading', { name: 'No schedule yet' }).waitFor();
  assert.deepEqual((await apiGet(other, '/api/agents/schedules')).body.data, []);
  const theirs = (await post(other, `/api/agents/sessions/${taskID}/schedule`, { cron: '* * * * *', prompt: 'x' })).body;
  assert.equal(theirs.result, false, JSON.stringify(theirs));
  assert.equal((await apiGet(page, '/api/agents/schedules')).body.data.length, 1, 'the refused call changed the owner\'s schedule');
  await noSeriousViolations(other, 'the schedules of another user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('the schedule is stopped through a confirmation', async () => {
  const item = page.getByRole('listitem', { name: 'Schedule of Morning report' });
  await item.getByRole('button', { name: 'Stop the schedule' }).click();
  await item.getByRole('button', { name: 'Stop this schedule? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'The schedule of Morning report was stopped.' }).waitFor();
  await page.getByRole('heading', { name: 'No schedule yet' }).waitFor();
  assert.deepEqual((await apiGet(page, '/api/agents/schedules')).body.data, []);
});

await w.finish();
