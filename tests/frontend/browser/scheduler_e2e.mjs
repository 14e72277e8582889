// The scheduler app's pages against the complete edition:
//
//   node scheduler_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// an administrator lists the scheduled tasks with their schedules, pauses
// and resumes one, watches a task's runs page receive a run started
// elsewhere without a reload, marks it, sees a task deleted elsewhere leave
// the list, and deletes one with the confirm button; a second user's role
// has no scheduler app and the server refuses its routes. Desk and phone
// size, axe on every page, screenshots. Exit 0 when every step passed, 1 on
// the first failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, fitsPhone, heading, pageUntil, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'sched.admin@example.com', username: 'sched.admin', password: 'Sch3d-Admin-Pass!' };
const second = { email: 'sched.second@example.com', username: 'sched.second', password: 'Sch3d-Second-Pass!' };
const page = await w.page(DESKTOP, 'admin');

const CLEANUP = 'scheduler-log-cleanup';
const tasks = async (p = page) => (await post(p, '/api/scheduler/tasks')).body.data;
const taskCard = (p, name) => p.getByRole('list', { name: 'Tasks' }).getByRole('listitem').filter({ has: p.getByRole('heading', { name, exact: true }) });
async function axeClean(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}
const runCount = async () => (await post(page, '/api/scheduler/task/logs', { taskId: CLEANUP, pagination: { page: 1, limit: 500 } })).body.data.totalCount;

let cleanupName = '';
let purge = null;

await w.step('the administrator opens the scheduler: every task with its schedule, status and runs link', async () => {
  await signUpAndIn(page, base, admin);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_schedulerui' })).body.result, true);
  await page.goto(`${base}/views/scheduler`);
  await heading(page, 'Scheduled tasks');
  const all = await tasks();
  const cleanup = all.find((t) => t.id === CLEANUP);
  purge = all.find((t) => t.id === 'app-plugin_repo-purge-deleted');
  assert.ok(cleanup && purge, 'the edition schedules the log clean-up and the repository purge');
  cleanupName = cleanup.name;
  const card = taskCard(page, cleanupName);
  await card.waitFor();
  assert.match(await card.locator('dl').textContent(), /0 \* \* \* \*/);
  assert.equal(await page.getByRole('list', { name: 'Tasks' }).getByRole('listitem').count(), all.length);
  await axeClean(page, 'scheduled tasks');
  await w.screenshot(page, 'scheduler-tasks');
});

await w.step('a task is paused and resumed from its card; the server holds each state', async () => {
  const card = taskCard(page, cleanupName);
  await card.getByRole('button', { name: `Pause ${cleanupName}` }).click();
  await page.locator('.form-status.ok', { hasText: 'Task paused successfully' }).waitFor();
  await card.getByRole('button', { name: `Resume ${cleanupName}` }).waitFor();
  await card.getByText('paused', { exact: true }).waitFor();
  assert.equal((await tasks()).find((t) => t.id === CLEANUP).status, 'paused');
  await card.getByRole('button', { name: `Resume ${cleanupName}` }).click();
  await page.locator('.form-status.ok', { hasText: 'Task resumed successfully' }).waitFor();
  await card.getByRole('button', { name: `Pause ${cleanupName}` }).waitFor();
  assert.equal((await tasks()).find((t) => t.id === CLEANUP).status, 'active');
});

await w.step('a run started elsewhere reaches the open runs page without a reload, and is marked', async () => {
  await taskCard(page, cleanupName).getByRole('link', { name: `Runs of ${cleanupName}` }).click();
  await heading(page, `Runs of ${CLEANUP}`);
  const before = await runCount();
  const rows = page.locator('tbody tr:not(.spacer)', { hasText: 'succeeded' });
  if (before === 0) await page.getByText('No runs yet').waitFor();
  else await rows.first().waitFor();
  const shown = await rows.count();
  // Another tab of the administrator starts a run; this page only hears of it.
  const other = await w.page(DESKTOP, 'admin-tab');
  await signIn(other, base, admin);
  assert.equal((await post(other, '/api/scheduler/tasks/run', { taskId: CLEANUP })).body.result, true);
  await page.waitForFunction((n) => document.querySelectorAll('tbody tr:not(.spacer)').length > n
    && [...document.querySelectorAll('tbody tr:not(.spacer)')].filter((r) => r.textContent.includes('succeeded')).length > n, shown);
  assert.ok((await runCount()) > before);
  const box = rows.first().getByRole('checkbox', { name: /^Mark run / });
  await box.check();
  await pageUntil(page, async (id) => {
    const c = await (await fetch('/crumb', { cache: 'no-store' })).json();
    const r = await (await fetch('/api/scheduler/task/logs', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': c.data.crumb },
      body: JSON.stringify({ taskId: id, pagination: { page: 1, limit: 500 } }) })).json();
    return r.data.logs.some((l) => l.marked === true);
  }, CLEANUP);
  await axeClean(page, 'task runs');
  await w.screenshot(page, 'scheduler-runs');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('a task deleted elsewhere leaves the open list; one deleted here asks twice first', async () => {
  await page.getByRole('link', { name: 'All tasks' }).click();
  await heading(page, 'Scheduled tasks');
  await taskCard(page, purge.name).waitFor();
  const victim = (await tasks()).find((t) => t.id !== CLEANUP && t.id !== purge.id && t.status !== 'paused');
  await taskCard(page, victim.name).waitFor();
  const other = await w.page(DESKTOP, 'admin-tab');
  await signIn(other, base, admin);
  assert.equal((await post(other, '/api/scheduler/tasks/delete', { taskId: victim.id })).body.result, true);
  await taskCard(page, victim.name).waitFor({ state: 'detached' });
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);

  const card = taskCard(page, purge.name);
  await card.getByRole('button', { name: 'Delete', exact: true }).click();
  await card.getByRole('button', { name: `Delete ${purge.name}? Press again` }).click();
  await page.locator('.form-status.ok', { hasText: 'Task deleted successfully' }).waitFor();
  await card.waitFor({ state: 'detached' });
  assert.equal((await tasks()).some((t) => t.id === purge.id), false);
});

await w.step('phone size: the task list and a task\'s runs fit and stay reachable', async () => {
  const phone = await w.page(PHONE, 'admin-phone');
  await signIn(phone, base, admin);
  await phone.goto(`${base}/views/scheduler`);
  await heading(phone, 'Scheduled tasks');
  await taskCard(phone, cleanupName).waitFor();
  await fitsPhone(phone);
  await axeClean(phone, 'scheduled tasks at phone size');
  await w.screenshot(phone, 'scheduler-phone-tasks');
  await taskCard(phone, cleanupName).getByRole('link', { name: `Runs of ${cleanupName}` }).click();
  await heading(phone, `Runs of ${CLEANUP}`);
  await phone.getByRole('checkbox', { name: /^Mark run / }).first().waitFor();
  await fitsPhone(phone);
  await axeClean(phone, 'task runs at phone size');
  await w.screenshot(phone, 'scheduler-phone-runs');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user has no scheduler app and the server refuses its routes', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  const enable = (await post(other, '/api/apps/enable', { appId: 'brimel_schedulerui' })).body;
  assert.deepEqual([enable.result, enable.data], [false, 'Your role does not have access to this app.']);
  for (const [route, body] of [['/api/scheduler/tasks', {}], ['/api/scheduler/tasks/run', { taskId: CLEANUP }], ['/api/scheduler/tasks/delete', { taskId: CLEANUP }]]) {
    const r = await post(other, route, body);
    assert.ok([403, 404].includes(r.status), `${route} answered ${r.status}`);
  }
  assert.ok((await tasks()).some((t) => t.id === CLEANUP), 'the refused delete changed nothing');
  await other.goto(`${base}/views/scheduler`);
  await heading(other, 'Page not found');
  assert.equal(await other.getByText(cleanupName).count(), 0);
  await w.screenshot(other, 'scheduler-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.finish();
