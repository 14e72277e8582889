import assert from 'node:assert/strict';
import { test } from 'node:test';

// The shell's requests go to relative addresses; record them instead.
const sent = [];
let reply = { result: true, data: null, code: 0 };
globalThis.fetch = async (url, init = {}) => {
  if (url === '/crumb') return new Response(JSON.stringify({ result: true, data: { crumb: 't0k' } }));
  sent.push({ url, body: init.body ? JSON.parse(init.body) : null, token: init.headers && init.headers['X-CSRF-Token'] });
  return new Response(JSON.stringify(reply), { status: 200 });
};

const { agentRunNotice, askConfirmation, answer, confirmations, jobEnd } = await import('./overlay.js');

test('AI tool confirmations: shown once per ID, answered at the confirm route, kept with the reason when refused', async () => {
  askConfirmation({ confirmID: 'c-1', title: 'Send an HTTP request', fields: [{ label: 'url', value: 'https://x.example' }, null, 'junk'] });
  askConfirmation({ confirmID: 'c-1', title: 'again' });
  askConfirmation({ confirmID: 'c-2', title: '' });
  for (const bad of [null, {}, { confirmID: '' }, { confirmID: 7 }]) askConfirmation(bad);
  assert.deepEqual(confirmations.value.map((c) => [c.confirmID, c.title, c.fields.length]),
    [['c-1', 'Send an HTTP request', 1], ['c-2', 'An AI tool asks to act for you', 0]]);

  reply = { result: false, data: 'confirmation not found or already resolved', code: 1018 };
  await answer(confirmations.value[0], true);
  assert.deepEqual(sent.at(-1), { url: '/api/datasrc/aichat/tools/confirm', body: { confirmID: 'c-1', allow: true }, token: 't0k' });
  assert.equal(confirmations.value.length, 2, 'a refused answer leaves the request open');
  assert.equal(confirmations.value[0].error, 'confirmation not found or already resolved');
  assert.equal(confirmations.value[0].busy, false);

  reply = { result: true, data: null, code: 0 };
  await answer(confirmations.value[0], false);
  assert.deepEqual(sent.at(-1).body, { confirmID: 'c-1', allow: false });
  assert.deepEqual(confirmations.value.map((c) => c.confirmID), ['c-2'], 'answered, it goes; the next is shown');
});

test('the end of a background job is announced once, from the pushes that follow it', () => {
  const run = (id, extra = {}) => ({ id, title: `Job ${id}`, status: 'running', description: 'Working…', ...extra });
  const cases = [
    ['a job that completes, then is archived', [
      ['bgjob-created', run('a')],
      ['bgjob-updated', run('a', { progress: 40 })],
      ['bgjob-updated', run('a', { status: 'completed', description: 'Updated to 2.0.0.' })],
      ['bgjob-updated', run('a', { status: 'completed', description: 'Updated to 2.0.0.', archived: true })],
    ], [{ title: 'Job a', message: 'Updated to 2.0.0.', level: 'success' }]],
    ['a failure and a cancellation, each with its level; no description says the status', [
      ['bgjob-updated', run('b', { status: 'failed', description: 'Sync failed: refused' })],
      ['bgjob-updated', run('c', { status: 'cancelled', description: '' })],
    ], [{ title: 'Job b', message: 'Sync failed: refused', level: 'error' }, { title: 'Job c', message: 'The job is cancelled.', level: '' }]],
    ['an error keeps the job running; a later change of an ended job says nothing', [
      ['bgjob-updated', run('d', { status: 'error', description: 'Download failed' })],
      ['bgjob-updated', run('d', { status: 'completed', description: 'done' })],
      ['bgjob-updated', run('d', { status: 'completed', description: 'done, again' })],
    ], [{ title: 'Job d', message: 'done', level: 'success' }]],
    ['a job removed and made again ends again', [
      ['bgjob-updated', run('e', { status: 'completed', description: 'first' })],
      ['bgjob-removed', { id: 'e', title: '', status: '' }],
      ['bgjob-created', run('e')],
      ['bgjob-updated', run('e', { status: 'completed', description: 'second' })],
    ], [{ title: 'Job e', message: 'first', level: 'success' }, { title: 'Job e', message: 'second', level: 'success' }]],
    ['pushes without a job ID, and an archive seen first, announce nothing', [
      ['bgjob-updated', null],
      ['bgjob-updated', { status: 'completed' }],
      ['bgjob-updated', run('f', { status: 'completed', archived: true })],
    ], []],
  ];
  for (const [what, pushes, want] of cases) {
    const seen = new Map();
    const got = pushes.map(([ev, job]) => jobEnd(seen, ev, job)).filter(Boolean);
    assert.deepEqual(got, want, what);
  }
});

test('an agent run that ends or waits for the user is announced, anything else is not', () => {
  const cases = [
    ['agents-run-completed', { sessionID: 's1', status: 'done', reason: 'completed' }, { title: 'Agent task', message: 'The run finished.', level: 'success' }],
    ['agents-run-completed', { sessionID: 's1', status: 'error', reason: 'loop' }, { title: 'Agent task', message: 'The run failed (loop).', level: 'error' }],
    ['agents-run-completed', { sessionID: 's1', status: 'interrupted', reason: 'aborted' }, { title: 'Agent task', message: 'The run was stopped (aborted).', level: '' }],
    ['agents-confirm-requested', { sessionID: 's1', confirmID: 'k', title: 'write' }, { title: 'An AI tool waits for your answer', message: 'write', level: '' }],
    ['agents-confirm-requested', { sessionID: 's2', confirmID: 'k2' }, { title: 'An AI tool waits for your answer', message: 'A tool asks to act for you', level: '' }],
    ['agents-run-completed', { status: 'done' }, null],
    ['agents-run-started', { sessionID: 's1' }, null],
    // A helper's end: its parent's run goes on and is announced when it ends.
    ['agents-run-completed', { sessionID: 'c1', status: 'done', reason: 'completed' }, null, true],
    ['agents-run-completed', { sessionID: 'c1', status: 'error', reason: 'error' }, null, true],
    // A helper still asks the user for its tool calls.
    ['agents-confirm-requested', { sessionID: 'c1', confirmID: 'k3', title: 'bash' }, { title: 'An AI tool waits for your answer', message: 'bash', level: '' }, true],
  ];
  for (const [event, data, want, helper] of cases) assert.deepEqual(agentRunNotice(event, data, helper), want, `${event} ${JSON.stringify(data)} ${helper ? 'of a helper' : ''}`);
});
