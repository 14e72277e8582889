// The outbound rate limiter's pages, at desk and phone size:
//
//   node ratelimits_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//
// a host's own page opened from the list (and straight from its address),
// an override refused by the server (the refusal beside its field, the
// typed values kept, nothing stored), a good override whose rules then come
// from the user, the override cleared, the host paused and resumed, and the
// back button returning to the list; each state checked through the routes
// as well, without sideways scrolling or a serious accessibility fault.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'limits@example.com', username: 'limits.admin', password: 'L1mits-Secret-Pass!' };

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function noSidewaysScroll(p, what) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= p.viewportSize().width, `${what} is ${width} px wide`);
}

/** The host's detail as the route gives it. */
async function detail(p, host) {
  const r = await apiGet(p, `/api/system/ratelimits/upstream?host=${encodeURIComponent(host)}&window=1h`);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  return r.body.data;
}

const press = (p, locator) => (p.viewportSize().width < 600 ? locator.tap() : locator.click());

/** The whole walk over one host on one page. */
async function walkHost(p, host, size) {
  const title = `Rate limits of ${host}`;
  const status = p.locator('.form-status[role="status"]');

  await w.step(`${size}: a paused and resumed host appears in the list and its name opens its page`, async () => {
    // A pause is what makes a host known to the limiter without outbound traffic.
    for (const [url, body] of [['/api/system/ratelimits/pause', { host, seconds: 600 }], ['/api/system/ratelimits/resume', { host }]]) {
      const r = await post(p, url, body);
      assert.equal(r.body && r.body.result, true, `${url}: ${JSON.stringify(r.body)}`);
    }
    await p.goto(`${base}/views/admin/ratelimits`);
    await heading(p, 'Rate limits');
    const link = p.getByRole('list', { name: 'Upstreams' }).getByRole('link', { name: host, exact: true });
    await press(p, link);
    await heading(p, title);
    assert.equal(new URL(p.url()).searchParams.get('host'), host, 'the address names the host');
    await p.getByRole('list', { name: 'Events' }).getByText('paused: manual').waitFor();
    await p.getByRole('list', { name: 'Events' }).getByText('resumed').waitFor();
    await p.getByText('Nothing declares limits for this host.').waitFor();
    await noSidewaysScroll(p, `${host} page`);
    await noSeriousViolations(p, `${host} page`);
    await w.screenshot(p, `host-${size}`);
  });

  const rule1 = p.getByRole('group', { name: 'Rule 1' });
  const reserve = p.getByLabel('Trading reserve');

  await w.step(`${size}: an override with a reserve the server refuses shows the refusal beside the reserve and keeps what was typed`, async () => {
    await press(p, p.getByRole('button', { name: 'Add a rule' }));
    await rule1.getByLabel('ID', { exact: true }).fill('orders');
    await rule1.getByLabel('Limit (tokens per window)').fill('10');
    await rule1.getByLabel('Window (ms)').fill('1000');
    await rule1.getByLabel('Burst', { exact: true }).fill('20');
    await reserve.fill('0.95');
    await press(p, p.getByRole('button', { name: 'Save override' }));
    const err = p.locator('#rl-tradingReserve-error');
    await err.waitFor();
    assert.match(await err.textContent(), /^Invalid request\./, 'the server\'s text as sent');
    assert.equal(await reserve.getAttribute('aria-invalid'), 'true');
    assert.equal(await rule1.getByLabel('Limit (tokens per window)').getAttribute('aria-invalid'), 'false', 'only the reserve is marked');
    assert.equal(await reserve.inputValue(), '0.95');
    assert.equal(await rule1.getByLabel('ID', { exact: true }).inputValue(), 'orders');
    assert.equal(await rule1.getByLabel('Burst', { exact: true }).inputValue(), '20');
    const d = await detail(p, host);
    assert.equal(d.override, undefined, 'nothing stored');
    assert.deepEqual(d.rules || [], [], 'no rule in force');
    await noSeriousViolations(p, `${host} page with a refused override`);
    await w.screenshot(p, `refused-${size}`);
  });

  await w.step(`${size}: a client-side check keeps text that is no whole number from being sent`, async () => {
    await rule1.getByLabel('Limit (tokens per window)').fill('ten');
    await press(p, p.getByRole('button', { name: 'Save override' }));
    await p.locator('#rl-rules-0-limit-error', { hasText: 'Enter a whole number.' }).waitFor();
    assert.equal((await detail(p, host)).override, undefined, 'still nothing stored');
    await rule1.getByLabel('Limit (tokens per window)').fill('10');
  });

  await w.step(`${size}: a good override is stored and its rule is in force with source "user"`, async () => {
    await reserve.fill('0.15');
    await press(p, p.getByRole('button', { name: 'Save override' }));
    await status.filter({ hasText: `The override for ${host} is saved.` }).waitFor();
    const inForce = p.locator('table', { has: p.locator('caption', { hasText: 'Effective rules' }) });
    await inForce.locator('tr', { hasText: 'orders' }).locator('td[data-label="Source"]', { hasText: 'user' }).waitFor();
    const d = await detail(p, host);
    assert.deepEqual(d.override && d.override.rules, [{ id: 'orders', limit: 10, windowMs: 1000, burst: 20 }]);
    assert.equal(d.override.tradingReserve, 0.15);
    assert.deepEqual(d.rules.map((r) => [r.id, r.source, r.limit]), [['orders', 'user', 10]]);
    assert.equal(d.tradingReserve, 0.15);
    assert.equal(await p.locator('.field-error').count(), 0, 'no refusal left on the form');
    await noSeriousViolations(p, `${host} page with an override`);
    await w.screenshot(p, `override-${size}`);
  });

  await w.step(`${size}: the override is cleared after the confirm button asks once more`, async () => {
    const clear = p.getByRole('button', { name: 'Clear override' });
    await press(p, clear);
    const again = p.getByRole('button', { name: 'Press again to clear the override' });
    await press(p, again);
    await status.filter({ hasText: `The override for ${host} is cleared.` }).waitFor();
    await p.getByText('No override.').waitFor();
    const d = await detail(p, host);
    assert.equal(d.override, undefined);
    assert.deepEqual(d.rules || [], [], 'no rule left in force');
    assert.equal(await p.getByRole('button', { name: 'Clear override' }).count(), 0, 'nothing left to clear');
  });

  await w.step(`${size}: the host is paused, shown paused, and resumed`, async () => {
    await p.getByLabel('Pause for (seconds)').fill('86401');
    await press(p, p.getByRole('button', { name: `Pause ${host}` }));
    await p.getByText('Enter whole seconds from 1 to 86400 (a day).').waitFor();
    assert.notEqual((await detail(p, host)).status, 'paused', 'a refused length is not sent');
    await p.getByLabel('Pause for (seconds)').fill('120');
    const pressed = Date.now();
    await press(p, p.getByRole('button', { name: `Pause ${host}` }));
    await status.filter({ hasText: `${host} is paused for 120 s.` }).waitFor();
    await p.getByRole('region', { name: 'State' }).getByText(/^paused until /).waitFor();
    const paused = await detail(p, host);
    assert.equal(paused.status, 'paused');
    assert.ok(paused.pausedUntil >= pressed + 119000, `the pause lasts the 120 s asked for: ${paused.pausedUntil - pressed} ms`);
    await press(p, p.getByRole('button', { name: `Resume ${host}` }));
    await status.filter({ hasText: `${host} is resumed.` }).waitFor();
    await p.getByRole('button', { name: `Pause ${host}` }).waitFor();
    const resumed = await detail(p, host);
    assert.notEqual(resumed.status, 'paused');
    assert.equal(resumed.pausedUntil, undefined, 'a resume ends the pause');
  });

  await w.step(`${size}: the back button returns to the list, forward to the host`, async () => {
    await p.goBack();
    await heading(p, 'Rate limits');
    await p.getByRole('list', { name: 'Upstreams' }).getByRole('link', { name: host, exact: true }).waitFor();
    await p.goForward();
    await heading(p, title);
  });
}

const desk = await w.page(DESKTOP, 'desktop');
await w.step('the administrator signs up', async () => {
  await signUpAndIn(desk, base, admin);
});
await walkHost(desk, 'walk-desk.example.com', 'desk');

const phone = await w.page(PHONE, 'phone');
await w.step('the administrator signs in on a phone', async () => {
  await signIn(phone, base, admin);
});
await walkHost(phone, 'walk-phone.example.com:8443', 'phone');

await w.step('a host page opened from its address; an unknown host says so', async () => {
  await desk.goto(`${base}/views/admin/ratelimits?host=${encodeURIComponent('walk-phone.example.com:8443')}`);
  await heading(desk, 'Rate limits of walk-phone.example.com:8443');
  await desk.getByRole('list', { name: 'Events' }).getByText('override-cleared').waitFor();
  await desk.goto(`${base}/views/admin/ratelimits?host=never.example.com`);
  await heading(desk, 'Rate limits of never.example.com');
  await desk.getByRole('alert').getByText('Unknown host.').waitFor();
  await noSeriousViolations(desk, 'an unknown host');
});

await w.finish();
