import { test } from 'node:test';
import assert from 'node:assert/strict';
import { enabledApps, progressText, quickStart } from './steps.js';

const apps = [
  { id: 'brimel_welcome', apiPrefix: 'welcome', enabled: true },
  { id: 'market_proxy', apiPrefix: 'market_proxy', enabled: true, name: 'Market proxy' },
  { id: 'brimel_chat', apiPrefix: 'chat', enabled: false },
  { id: 'broken', enabled: true },
];

test('the apps that are on leave out the welcome page itself and entries without a page', () => {
  assert.deepEqual(enabledApps(apps).map((e) => e.id), ['market_proxy']);
  assert.deepEqual(enabledApps(null), []);
});

test('each step is done from what the routes listed; an unread list decides nothing', () => {
  const cases = [
    { facts: { connections: [{ id: 1, type: 'builtin', service: 'market_proxy' }], markets: [], timeframes: [], apps: [] },
      done: { connection: false, markets: false, apps: false }, progress: '0 of 3 done' },
    { facts: { connections: [{ id: 'c1' }], markets: [{ id: 1 }], timeframes: [{ id: 1 }], apps },
      done: { connection: true, markets: true, apps: true }, progress: '3 of 3 done' },
    { facts: { connections: null, markets: [{ id: 1 }], timeframes: [], apps },
      done: { connection: null, markets: false, apps: true }, progress: '1 of 2 done' },
  ];
  for (const c of cases) {
    const steps = quickStart(c.facts);
    const by = Object.fromEntries(steps.map((s) => [s.id, s.done]));
    assert.deepEqual({ connection: by.connection, markets: by.markets, apps: by.apps }, c.done, JSON.stringify(c.facts));
    assert.equal(progressText(steps), c.progress);
  }
});

test('the sentences count what there is and say what is missing', () => {
  const none = quickStart({ connections: null, markets: null, timeframes: [], apps: [] });
  assert.equal(none[0].text, 'Your connections could not be read.');
  assert.equal(none[1].text, 'The markets could not be read.');
  assert.equal(none[2].text, 'No app is available to your role yet: ask an administrator.');
  const some = quickStart({ connections: [{ type: 'builtin' }, { type: 'plugin' }, { type: 'plugin' }], markets: [{}], timeframes: [{}, {}], apps: apps.slice(0, 3) });
  assert.equal(some[0].text, 'You have 2 connections.');
  assert.equal(some[1].text, 'One market and 2 timeframes set up.');
  assert.equal(some[2].text, 'One app is on.');
  const offered = quickStart({ connections: [], markets: [], timeframes: [], apps: [{ apiPrefix: 'chat', enabled: false }] });
  assert.equal(offered[2].text, 'One app is available to you; none is on yet.');
});
