import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLoader } from './load.js';

// An answer the test settles by hand, so the order of arrival is chosen.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function harness() {
  const pending = [];
  const states = [];
  const loader = createLoader(() => { const d = deferred(); pending.push(d); return d.promise; }, (s) => states.push(s));
  return { pending, states, loader, last: () => states[states.length - 1] };
}

test('a slower earlier answer never replaces the newer one', async () => {
  const { pending, loader, last } = harness();
  const first = loader.run();
  const second = loader.run();
  pending[1].resolve({ ok: true, data: 'new' });
  await second;
  pending[0].resolve({ ok: true, data: 'old' });
  await first;
  assert.deepEqual(last(), { data: 'new', error: '' });
});

test('failures: the reason is shown and the data before it stays', async () => {
  const cases = [
    ['a refusal names its reason', { ok: false, data: 'Not allowed.' }, 'Not allowed.'],
    ['a status without a sentence', { ok: false, data: null, status: 429 }, 'Too many attempts. Wait a minute and try again.'],
    ['a loader that throws', new Error('boom'), 'boom'],
  ];
  for (const [name, answer, text] of cases) {
    const { pending, loader, last } = harness();
    const ok = loader.run();
    pending[0].resolve({ ok: true, data: [1, 2] });
    await ok;
    const bad = loader.run();
    assert.deepEqual(last(), { data: [1, 2], error: '' }, `${name}: nothing reported while waiting`);
    if (answer instanceof Error) pending[1].reject(answer); else pending[1].resolve(answer);
    await bad;
    assert.deepEqual(last(), { data: [1, 2], error: text }, name);
  }
});

test('a loader that resolves to nothing keeps what is shown', async () => {
  const { pending, states, loader } = harness();
  const first = loader.run();
  pending[0].resolve({ ok: true, data: 'shown' });
  await first;
  const seen = states.length;
  const kept = loader.run();
  pending[1].resolve(undefined);
  await kept;
  assert.equal(states.length, seen);
  assert.deepEqual(loader.state, { data: 'shown', error: '' });
});

test('a success after a failure clears the reason; nothing is reported once stopped', async () => {
  const { pending, states, loader, last } = harness();
  const bad = loader.run();
  pending[0].resolve({ ok: false, data: 'Down.' });
  await bad;
  assert.equal(last().error, 'Down.');
  assert.equal(last().data, null);
  const good = loader.run();
  pending[1].resolve({ ok: true, data: { n: 1 } });
  await good;
  assert.deepEqual(last(), { data: { n: 1 }, error: '' });
  const late = loader.run();
  const seen = states.length;
  loader.stop();
  pending[2].resolve({ ok: true, data: 'late' });
  await late;
  await loader.run();
  assert.equal(states.length, seen);
  assert.deepEqual(loader.state.data, { n: 1 });
});
