// The welcome page, at desk and phone size:
//
//   node welcome_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// the quick start marks each step from what the server lists (the walk
// reads the same routes and compares), an app switched on in another tab
// appears among the user's apps without a reload, a step's link opens its
// page, and a second user's page counts only that user's apps and
// connections.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'welcome.owner@example.com', username: 'welcome.owner', password: 'Welcome-Owner-Pass-1!' };
const other = { email: 'welcome.other@example.com', username: 'welcome.other', password: 'Welcome-Other-Pass-1!' };

const noSeriousViolations = async (p, what) => assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
const step = (p, title) => p.getByRole('list', { name: 'Quick start' }).getByRole('listitem').filter({ hasText: title });
const stateOf = async (p, title) => (await step(p, title).locator('.state').textContent()).trim();
const openWelcome = async (p, who) => {
  await p.goto(`${base}/views/welcome`);
  await heading(p, `Welcome, ${who.username}`);
  await p.getByRole('list', { name: 'Quick start' }).waitFor();
};
const listed = async (p, route, field) => {
  const r = await apiGet(p, route);
  const data = r.body && r.body.data;
  const list = field ? data && data[field] : data;
  assert.ok(Array.isArray(list), `${route} lists ${JSON.stringify(r.body).slice(0, 200)}`);
  return list;
};

const page = await w.page(DESKTOP, 'owner');
let onBefore = 0;

await w.step('a new user sees the quick start with each step as the server lists it', async () => {
  await signUpAndIn(page, base, owner);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_welcome' })).body.result, true);
  await openWelcome(page, owner);
  const connections = ((await post(page, '/api/datasrc/connections', {})).body.data || []).filter((c) => c.type !== 'builtin');
  const markets = await listed(page, '/api/markets', 'markets');
  const timeframes = await listed(page, '/api/timeframes');
  assert.equal(connections.length, 0, 'a new user has added no connection (the built-in market proxy is not counted)');
  assert.equal(await stateOf(page, 'Connect an exchange or a data source'), 'To do');
  await step(page, 'Connect an exchange or a data source').getByText('Add the exchange accounts').waitFor();
  const marketsDone = markets.length > 0 && timeframes.length > 0;
  assert.equal(await stateOf(page, 'Pick your markets and timeframes'), marketsDone ? 'Done' : 'To do');
  const on = (await listed(page, '/api/apps/list')).filter((e) => e.enabled && e.apiPrefix && e.apiPrefix !== 'welcome');
  assert.equal(await stateOf(page, 'Turn on the apps you want'), on.length ? 'Done' : 'To do', 'the welcome page itself does not count');
  if (on.length) {
    const names = await page.getByRole('list', { name: 'Your apps' }).getByRole('link').allTextContents();
    assert.deepEqual(names, on.map((e) => e.name || e.id));
  } else {
    await page.getByText('No app is on yet.').waitFor();
  }
  onBefore = on.length;
  assert.equal(await stateOf(page, 'Make it yours'), 'Optional');
  await page.getByText(`${(marketsDone ? 1 : 0) + (on.length ? 1 : 0)} of 3 done`).waitFor();
  await noSeriousViolations(page, 'the welcome page');
  await w.screenshot(page, 'new-user');
});

await w.step('an app switched on in another tab appears without a reload, and its step is done', async () => {
  const tab = await page.context().newPage();
  w.watch(tab, 'owner-tab');
  await tab.goto(`${base}/views/apps`);
  await heading(tab, 'Apps');
  assert.equal((await post(tab, '/api/apps/enable', { appId: 'brimel_notes' })).body.result, true);
  const apps = page.getByRole('list', { name: 'Your apps' });
  await apps.getByRole('link', { name: 'Notes' }).waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.quick-step')]
    .some((li) => li.textContent.includes('Turn on the apps you want') && li.querySelector('.state').textContent === 'Done'));
  const n = onBefore + 1;
  await step(page, 'Turn on the apps you want').getByText(n === 1 ? 'One app is on.' : `${n} apps are on.`).waitFor();
  await tab.close();
  await apps.getByRole('link', { name: 'Notes' }).click();
  await heading(page, 'Notes');
  await page.goBack();
  await heading(page, `Welcome, ${owner.username}`);
  await step(page, 'Connect an exchange or a data source').getByRole('link').click();
  await heading(page, 'Connections');
});

await w.step('on a phone the page fits and reads the same; another user counts only their own', async () => {
  const phone = await w.page(PHONE, 'other-phone');
  await signUpAndIn(phone, base, other);
  // The administrator gives the User role the welcome page alone.
  await grantUserRole(page, ['brimel_welcome']);
  assert.equal((await post(phone, '/api/apps/enable', { appId: 'brimel_welcome' })).body.result, true);
  await openWelcome(phone, other);
  const theirs = (await listed(phone, '/api/apps/list')).filter((e) => e.enabled && e.apiPrefix && e.apiPrefix !== 'welcome');
  assert.ok(!theirs.some((e) => e.id === 'brimel_notes'), "the owner's switch is not this user's");
  assert.deepEqual(theirs, [], 'the role grants no other app');
  assert.equal(await stateOf(phone, 'Turn on the apps you want'), 'To do');
  await phone.getByText('No app is on yet.').waitFor();
  assert.equal(await stateOf(phone, 'Connect an exchange or a data source'), 'To do');
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the welcome page on a phone');
  await w.screenshot(phone, 'phone');
});

await w.finish();
