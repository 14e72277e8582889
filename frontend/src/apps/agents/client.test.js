import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PUSH, applyPush, statusLabel, finalAnswer, skillChoices, subagentsOf, withoutCards, restoreText, imageList, policyMap, withPolicy, changesByTurn, contextText, usageText, diffForView, foldEvents, languageOf, messageBody, modelsOf, newTaskBody, pathLines, queryString, revertText, runEnded, withLiveStatus, withStatus } from './client.js';

const ev = (seq, type, data, extra = {}) => ({ seq, type, time: 0, data, ...extra });

// A run as the events page returns it: a message, a streamed step that read
// a file, a write that asked and was allowed, and the final answer.
const RUN = [
  ev(1, 'user/message', { text: 'fix the notes', queued: false }, { html: '<p>fix the notes</p>' }),
  ev(2, 'turn/start', {}),
  ev(3, 'assistant/chunk', { delta: 'Reading ' }),
  ev(4, 'assistant/chunk', { delta: 'first.' }),
  ev(5, 'assistant/message', { text: 'Reading first.', reasoning: '', usage: { inputTokens: 3 } }, { html: '<p>Reading first.</p>' }),
  ev(6, 'tool/call', { callID: 'r1', name: 'read', args: '{"path":"notes.txt"}' }),
  ev(7, 'tool/result', { callID: 'r1', name: 'read', text: 'one\ntwo', isError: false, cards: null }),
  ev(8, 'assistant/message', { text: '', reasoning: '' }),
  ev(9, 'tool/call', { callID: 'w1', name: 'write', args: '{"path":"notes.txt"}' }),
  ev(10, 'approval/asked', { confirmID: 'k1', tool: 'write', title: 'write', fields: [{ label: 'Arguments', value: '{}', code: true }] }),
];

test('the events of a run fold into messages, tool calls and approvals in order', () => {
  const items = foldEvents([], RUN);
  assert.deepEqual(items.map((i) => `${i.kind}:${i.kind === 'tool' ? `${i.name}/${i.state}` : i.text}`), [
    'user:fix the notes', 'assistant:Reading first.', 'tool:read/done', 'tool:write/running',
  ]);
  assert.equal(items[1].html, '<p>Reading first.</p>');
  assert.equal(items[1].streaming, false, 'the message replaced the streamed chunks');
  assert.equal(items[2].args, '{"path":"notes.txt"}');
  assert.equal(items[2].result, 'one\ntwo');
  assert.deepEqual(items[3].approval, { confirmID: 'k1', fields: [{ label: 'Arguments', value: '{}', code: true }], decision: '' });

  const decided = foldEvents(items, [
    ev(11, 'approval/decided', { confirmID: 'k1', decision: 'allowedOnce' }),
    ev(12, 'tool/result', { callID: 'w1', name: 'write', text: 'no space left', isError: true }),
    ev(13, 'turn/end', { reason: 'error', error: 'the service is down' }),
  ]);
  assert.equal(decided[3].approval.decision, 'allowedOnce');
  assert.deepEqual([decided[3].state, decided[3].result], ['error', 'no space left']);
  assert.deepEqual(decided[4], { kind: 'error', seq: 13, text: 'the service is down' });
  assert.equal(items[3].approval.decision, '', 'folding leaves the earlier transcript as it was');
});

test('how a turn ends is shown, and no call stays running after it', () => {
  const cases = [
    { name: 'completed', end: { reason: 'completed' }, last: 'tool', state: 'stopped' },
    { name: 'stopped by the user', end: { reason: 'aborted' }, last: 'note:Stopped.', state: 'stopped' },
    { name: 'a loop without its own text', end: { reason: 'loop' }, last: 'error:The run stopped: the model kept repeating the same tool calls.', state: 'stopped' },
    { name: 'an unknown reason', end: { reason: 'odd' }, last: 'error:odd', state: 'stopped' },
  ];
  for (const c of cases) {
    const items = foldEvents([], [ev(1, 'tool/call', { callID: 'a', name: 'shell', args: '{}' }), ev(2, 'turn/end', c.end)]);
    const last = items[items.length - 1];
    assert.equal(last.kind === 'tool' ? 'tool' : `${last.kind}:${last.text}`, c.last, c.name);
    assert.equal(items[0].state, c.state, c.name);
  }
});

test('chunks after the last message stream as an open answer; a step of only tools leaves none', () => {
  const items = foldEvents([], [
    ev(1, 'user/message', { text: 'go' }),
    ev(2, 'assistant/chunk', { reasoning: 'hm' }),
    ev(3, 'assistant/chunk', { delta: 'Work' }),
    ev(4, 'assistant/chunk', { delta: 'ing' }),
  ]);
  assert.deepEqual(items[1], { kind: 'assistant', seq: 2, text: 'Working', html: '', reasoning: 'hm', streaming: true, pending: true });
  const tools = foldEvents([], [ev(1, 'assistant/message', { text: '  ', reasoning: '' })]);
  assert.deepEqual(tools, []);
});

test('live pushes grow the answer and the calls; the next page does not repeat them', () => {
  let items = foldEvents([], [ev(1, 'user/message', { text: 'go' })]);
  for (const delta of ['Hel', 'lo']) items = applyPush(items, PUSH.chunk, { sessionID: 's', type: 'delta', delta });
  assert.equal(items[1].text, 'Hello');
  assert.equal(items[1].streaming, true);
  items = applyPush(items, PUSH.tool, { sessionID: 's', callID: 'c1', name: 'read', state: 'running', input: '{"path":"a"}' });
  assert.deepEqual([items[1].streaming, items[2].name, items[2].state, items[2].args], [false, 'read', 'running', '{"path":"a"}']);
  items = applyPush(items, PUSH.tool, { sessionID: 's', callID: 'c1', name: 'read', state: 'done', output: 'text of a' });
  assert.deepEqual([items[2].state, items[2].result], ['done', 'text of a']);

  // The page read afterwards holds the same chunks, the message and the call.
  const page = [
    ev(2, 'assistant/chunk', { delta: 'Hel' }), ev(3, 'assistant/chunk', { delta: 'lo' }),
    ev(4, 'assistant/message', { text: 'Hello' }, { html: '<p>Hello</p>' }),
    ev(5, 'tool/call', { callID: 'c1', name: 'read', args: '{"path":"a"}' }),
  ];
  const merged = foldEvents(items, page, { live: true });
  assert.deepEqual(merged.map((i) => i.kind), ['user', 'assistant', 'tool'], 'the message takes the streamed answer\'s place');
  assert.deepEqual([merged[1].text, merged[1].html, merged[1].pending], ['Hello', '<p>Hello</p>', undefined]);
  assert.equal(merged.filter((i) => i.kind === 'tool').length, 1, 'the call its push showed is not added twice');
  assert.equal(merged.filter((i) => i.kind === 'tool')[0].state, 'done', 'the call keeps the state its push gave');
  assert.equal(merged.filter((i) => i.kind === 'assistant' && i.text.includes('Hello')).length, 1, 'the answer is shown once');

  const failed = applyPush(items, PUSH.chunk, { sessionID: 's', type: 'error', error: 'rate limited' });
  assert.deepEqual(failed[failed.length - 1], { kind: 'error', seq: 0, text: 'rate limited' });
  assert.equal(applyPush(items, PUSH.chunk, { type: 'message', usage: {} }), items, 'a usage push changes nothing');
});

test('a run whose pushes come before its first page keeps the message first and the answer once', () => {
  let items = applyPush([], PUSH.chunk, { sessionID: 's', type: 'delta', delta: 'Reading the ' });
  items = applyPush(items, PUSH.chunk, { sessionID: 's', type: 'delta', delta: 'market data' });
  const page = [ev(1, 'user/message', { text: 'watch', queued: false }), ev(2, 'turn/start', {}), ev(3, 'assistant/chunk', { delta: 'Reading the ' })];
  const merged = foldEvents(items, page, { live: true });
  assert.deepEqual(merged.map((i) => `${i.kind}:${i.text}`), ['user:watch', 'assistant:Reading the market data']);
  const done = foldEvents(merged, [ev(4, 'assistant/message', { text: 'Reading the market data.' }), ev(5, 'turn/end', { reason: 'completed' })], { live: true });
  assert.deepEqual(done.map((i) => `${i.kind}:${i.text}:${!!i.streaming}`), ['user:watch:false', 'assistant:Reading the market data.:false']);
  // A chunk pushed after the page brought the step's message changes nothing.
  assert.deepEqual(applyPush(done, PUSH.chunk, { sessionID: 's', type: 'delta', delta: 'Reading the market data.' }), done);
  // A second message of the same task goes after the first run's answer.
  const next = foldEvents(done, [ev(6, 'user/message', { text: 'again' })], { live: true });
  assert.deepEqual(next.map((i) => i.text), ['watch', 'Reading the market data.', 'again']);
});

test('two steps streamed before the page that ends them keep their order', () => {
  const push = (items, delta) => applyPush(items, PUSH.chunk, { sessionID: 's', type: 'delta', delta });
  let items = push([], 'Let me read.');
  items = applyPush(items, PUSH.tool, { sessionID: 's', callID: 'r1', name: 'read', state: 'done', output: 'x' });
  items = push(items, 'Now the write.');
  const page = [
    ev(1, 'user/message', { text: 'fix' }),
    ev(2, 'assistant/message', { text: 'Let me read.' }),
    ev(3, 'tool/call', { callID: 'r1', name: 'read', args: '{}' }),
    ev(4, 'tool/result', { callID: 'r1', name: 'read', text: 'x', isError: false }),
  ];
  let merged = foldEvents(items, page, { live: true });
  assert.deepEqual(merged.map((i) => `${i.kind}:${i.text || i.name}`), ['user:fix', 'assistant:Let me read.', 'tool:read', 'assistant:Now the write.']);
  assert.equal(merged[3].pending, true, 'the second step is still streaming');
  merged = foldEvents(merged, [ev(5, 'assistant/message', { text: 'Now the write.' }, { html: '<p>Now the write.</p>' })], { live: true });
  assert.deepEqual(merged.map((i) => `${i.kind}:${i.text || i.name}`), ['user:fix', 'assistant:Let me read.', 'tool:read', 'assistant:Now the write.']);
  assert.equal(merged[3].html, '<p>Now the write.</p>');
});

test('the new task form becomes the create body or names what to choose', () => {
  assert.deepEqual(newTaskBody({ title: ' Fix it ', projectID: 'p1', workspaceID: 'w1', connectionID: '4', model: ' m-1 ', approvals: 'never' }),
    { body: { title: 'Fix it', projectID: 'p1', workspaceID: 'w1', model: 'm-1' } });
  // Waiting for another task: the condition goes along, "success" unless a known one is chosen.
  for (const [triggerOn, want] of [['failure', 'failure'], ['any', 'any'], ['', 'success'], ['later', 'success']]) {
    assert.deepEqual(newTaskBody({ projectID: 'p1', workspaceID: 'w1', connectionID: '4', model: 'm', parentID: 't0', triggerOn }).body,
      { title: '', projectID: 'p1', workspaceID: 'w1', model: 'm', parentSessionID: 't0', triggerOn: want }, triggerOn);
  }
  const refused = [
    [{ projectID: '', workspaceID: '', connectionID: '', model: '' }, ['projectID', 'workspaceID', 'connectionID', 'model']],
    [{ projectID: 'p', workspaceID: ' ', connectionID: '1', model: 'm' }, ['workspaceID']],
    [{ projectID: 'p', workspaceID: 'w', connectionID: '1', model: '  ' }, ['model']],
  ];
  for (const [values, fields] of refused) assert.deepEqual(Object.keys(newTaskBody(values).errors || {}), fields, JSON.stringify(values));
});

test('a message carries the run choices the route knows', () => {
  const cases = [
    [['hi', { connectionID: '12', model: 'm', approvals: 'never' }], { text: 'hi', connectionID: 12, model: 'm', approvals: 'never' }],
    [['hi', { connectionID: '', model: '', approvals: '' }], { text: 'hi' }],
    [['hi', { connectionID: 'x', model: 'm', approvals: 'always', queue: true }], { text: 'hi', model: 'm', queue: true }],
  ];
  for (const [args, want] of cases) assert.deepEqual(messageBody(...args), want, JSON.stringify(args));
});

test('the models of a connection come from its answer, whatever it wraps them in', () => {
  assert.deepEqual(modelsOf({ ok: true, data: { models: [{ name: 'a-model', displayName: 'A' }, { id: 'b' }, {}] } }),
    [{ value: 'a-model', label: 'A' }, { value: 'b', label: 'b' }]);
  assert.deepEqual(modelsOf({ ok: true, data: { data: { models: [{ name: 'c' }] } } }), [{ value: 'c', label: 'c' }]);
  assert.deepEqual(modelsOf({ ok: false, data: 'the script lists no models' }), []);
});

test('changes are grouped by the message of their turn, in order', () => {
  const c = (id, turnSeq, turnText) => ({ id, turnSeq, turnText, path: `f${id}` });
  const groups = changesByTurn([c(1, 0, ''), c(2, 5, 'first'), c(3, 5, 'first'), c(4, 9, 'second')]);
  assert.deepEqual(groups.map((g) => [g.turnSeq, g.turnText, g.changes.map((x) => x.id)]), [[0, '', [1]], [5, 'first', [2, 3]], [9, 'second', [4]]]);
  assert.deepEqual(changesByTurn([]), []);
});

test('each revert result says what happened', () => {
  const cases = [
    ['reverted', false, false], ['noop', false, false], ['missingBefore', true, false], ['conflict', true, true], [undefined, true, false],
  ];
  for (const [status, fail, conflict] of cases) {
    const r = revertText(status ? { status } : null);
    assert.equal(r.fail, fail, String(status));
    assert.equal(!!r.conflict, conflict, String(status));
    assert.ok(r.text.length > 10, String(status));
  }
});

test('query strings leave empty values out and escape the rest', () => {
  assert.equal(queryString({ projectID: '', workspaceID: undefined }), '');
  assert.equal(queryString({ query: 'a&b c', mode: 'title', limit: 0 }), '?query=a%26b+c&mode=title&limit=0');
});

test('folder lists take one absolute path a line', () => {
  assert.deepEqual(pathLines(' /a \n\n/b/c\n'), { paths: ['/a', '/b/c'] });
  assert.deepEqual(pathLines(''), { paths: [] });
  assert.match(pathLines('/a\nrel/b').error, /^rel\/b is not an absolute path/);
});

test('the status filter keeps only tasks of that status', () => {
  const tasks = [{ ID: 'a', Status: 'idle' }, { ID: 'b', Status: 'running' }, { ID: 'c', Status: 'idle' }];
  assert.deepEqual(withStatus(tasks, 'idle').map((t) => t.ID), ['a', 'c']);
  assert.deepEqual(withStatus(tasks, '').map((t) => t.ID), ['a', 'b', 'c']);
  assert.deepEqual(withStatus(tasks, 'done'), []);
});

test('a diff names its one file as changed, created or deleted', () => {
  const body = '@@ -1,2 +1,2 @@\n one\n-two\n+three\n';
  const cases = [
    ['modified', `--- notes.txt (before)\n+++ notes.txt\n${body}`, `--- a/notes.txt\n+++ b/notes.txt\n${body}`],
    ['created', `--- new.md (before)\n+++ new.md\n${body}`, `--- /dev/null\n+++ b/new.md\n${body}`],
    ['deleted', `--- old.md (before)\n+++ old.md\n${body}`, `--- a/old.md\n+++ /dev/null\n${body}`],
    ['modified', body, `--- a/notes.txt\n+++ b/notes.txt\n${body}`],
  ];
  for (const [op, unified, want] of cases) {
    const path = (unified.match(/^--- (\S+)/) || [null, 'notes.txt'])[1];
    assert.equal(diffForView(unified, path, op), want, `${op}: ${unified.slice(0, 20)}`);
  }
});

test('a file\'s extension picks its syntax colours', () => {
  const cases = [['src/app.JS', 'javascript'], ['a/b/main.cpp', 'cpp'], ['notes.txt', ''], ['Makefile', ''], ['.bashrc', ''], ['conf/x.yml', 'yaml'], ['dir.v2/readme', '']];
  for (const [path, want] of cases) assert.equal(languageOf(path), want, path);
});

test('usage and context read as one line each, and not before they are known', () => {
  assert.equal(usageText({ inputTokens: 70, outputTokens: 7, reasoningTokens: 0, cacheReadTokens: 12, steps: 2 }), 'Tokens: 70 in, 7 out, 12 from cache over 2 model steps');
  assert.equal(usageText({ inputTokens: 5, outputTokens: 1, reasoningTokens: 3, steps: 1 }), 'Tokens: 5 in, 1 out, 3 reasoning over 1 model step');
  assert.equal(usageText({ steps: 0 }), '');
  assert.equal(usageText(null), '');
  assert.equal(contextText({ used: 45, limit: 1000 }), 'Context: 45 of 1000 tokens (5%)');
  assert.equal(contextText({ used: 45, limit: 0 }), '');
});

test('favourite conversations come first, each group in the server\'s order', async () => {
  const { orderConversations } = await import('./chat-client.js');
  const list = [{ id: 'a', favorited: false }, { id: 'b', favorited: true }, { id: 'c', favorited: false }, { id: 'd', favorited: true }];
  assert.deepEqual(orderConversations(list).map((c) => c.id), ['b', 'd', 'a', 'c']);
  assert.deepEqual(orderConversations(null), []);
});

test('a tool policy choice replaces, adds or drops only that tool\'s entry', () => {
  const stored = ['write=ask', 'bad entry', 'Shell = ASK ', 'glob=maybe', 'write=deny'];
  assert.deepEqual(policyMap(stored), { write: 'deny', Shell: 'ask' });
  const cases = [
    [['read', 'ask'], ['write=deny', 'Shell=ask', 'read=ask']],
    [['write', 'auto'], ['write=auto', 'Shell=ask']],
    [['write', ''], ['Shell=ask']],
    [['nothing', ''], ['write=deny', 'Shell=ask']],
  ];
  for (const [[name, mode], want] of cases) assert.deepEqual(withPolicy(stored, name, mode), want, `${name}=${mode}`);
  assert.deepEqual(withPolicy(null, 'glob', 'deny'), ['glob=deny']);
});

test('a compaction shows its summary as a note, not as a message of the user', () => {
  const items = foldEvents([], [
    ev(1, 'user/message', { text: 'go' }),
    ev(2, 'assistant/message', { text: 'went' }),
    ev(3, 'compaction/start', { from: 1, to: 2 }),
    ev(4, 'user/message', { text: ' It went. ', surfaceOp: { replace: { start: 1, end: 2 } } }),
    ev(5, 'compaction/end', {}),
    ev(6, 'user/message', { text: '', surfaceOp: { replace: { start: 1, end: 5 } } }),
  ]);
  assert.deepEqual(items.map((i) => `${i.kind}:${i.text}`), [
    'user:go', 'assistant:went', 'note:Summary of the conversation so far: It went.', 'note:The conversation so far was summarised to save context.',
  ]);
});

test('memory cards ride with their tool result, from the page and from the push, and leave its text', () => {
  const cards = [{ slug: 'notes-format', title: 'Notes format', card: 'One item a line.', fetchHint: 'depth' }, { title: 'no slug' }];
  const text = '<context-card slug="notes-format">\nOne item a line.\n</context-card>\none\ntwo';
  const fromPage = foldEvents([], [
    ev(1, 'tool/call', { callID: 'r1', name: 'read', args: '{}' }),
    ev(2, 'tool/result', { callID: 'r1', name: 'read', text, isError: false, cards }),
  ]);
  assert.deepEqual(fromPage[0].cards, [{ slug: 'notes-format', title: 'Notes format', card: 'One item a line.' }]);
  let live = applyPush([], PUSH.tool, { callID: 'r1', name: 'read', state: 'running', input: '{}' });
  assert.equal(live[0].cards, undefined);
  live = applyPush(live, PUSH.tool, { callID: 'r1', name: 'read', state: 'done', output: text, cards });
  assert.deepEqual(live[0].cards, fromPage[0].cards);
  assert.deepEqual(foldEvents([], [ev(2, 'tool/result', { callID: 'r1', text: 'x', cards: null })])[0].cards, []);

  for (const [name, input, want] of [
    ['no card', 'one\ntwo', 'one\ntwo'],
    ['one card', text, 'one\ntwo'],
    ['two cards', '<context-card slug="a">\nA\n</context-card>\n<context-card slug="b">\nB1\nB2\n</context-card>\nok', 'ok'],
    ['a card in the middle stays', 'ok\n<context-card slug="a">\nA\n</context-card>\n', 'ok\n<context-card slug="a">\nA\n</context-card>\n'],
    ['an unclosed card stays', '<context-card slug="a">\nA', '<context-card slug="a">\nA'],
  ]) assert.equal(withoutCards(input), want, name);
});

test('a restore says which files came back, which were so already, and which it left alone', () => {
  assert.deepEqual(restoreText({ restored: ['calc.js', 'a/b.txt'], noop: ['notes.txt'], conflicts: [], skipped: [] }),
    { text: 'Put back: calc.js, a/b.txt. Already as they were: notes.txt.', fail: false, conflicts: false });
  assert.deepEqual(restoreText({ restored: [], noop: [], conflicts: [{ path: 'x.md', currentHash: 'h1', expectedHash: 'h2' }], skipped: [{ path: 'big.bin', reason: 'no stored content' }] }),
    { text: 'Changed again since, so left alone: x.md. Skipped big.bin: no stored content.', fail: true, conflicts: true });
  assert.deepEqual(restoreText({ restored: [], noop: [], conflicts: [], skipped: [] }), { text: 'No file changed after that point.', fail: false, conflicts: false });
});

test('the pictures of a message are image files of the workspace, at most four', () => {
  assert.deepEqual(imageList(' shots/a.PNG \n\nb.jpeg\nc.webp'), { paths: ['shots/a.PNG', 'b.jpeg', 'c.webp'] });
  assert.deepEqual(imageList(''), { paths: [] });
  assert.match(imageList('a.png\nnotes.txt\nphoto').error, /: notes\.txt, photo\.$/);
  assert.match(imageList('1.png\n2.png\n3.gif\n4.jpg\n5.webp').error, /^At most 4 pictures/);
  assert.deepEqual(messageBody('look', { connectionID: '2', images: ['a.png'] }), { text: 'look', images: ['a.png'], connectionID: 2 });
  assert.equal(messageBody('look', { connectionID: '2', images: [] }).images, undefined);
});

test('the task\'s skill choices put the skills for tasks first and keep a deleted one chosen', () => {
  const skills = [
    { ID: 's3', Name: 'Zed', UsableAs: ['skill'] },
    { ID: 's1', Name: 'Helper', UsableAs: ['agenttype'] },
    { ID: 's2', Name: 'Alpha', UsableAs: [] },
    { ID: 's4', Name: 'Mode', UsableAs: ['mode', 'skill'] },
  ];
  assert.deepEqual(skillChoices(skills, 's1'), [
    { value: 's2', label: 'Alpha' }, { value: 's4', label: 'Mode' }, { value: 's3', label: 'Zed' },
    { value: 's1', label: 'Helper (written for other uses)' },
  ]);
  assert.deepEqual(skillChoices(skills, 'gone').slice(0, 1), [{ value: 'gone', label: 'A skill that was deleted' }]);
  assert.deepEqual(skillChoices(null, ''), []);
});

test('a task\'s helpers are its own children, oldest first, with their state in words', () => {
  const tasks = [
    { ID: 'c2', ParentSessionID: 'p', CreatedAt: 1700000000200, Status: 'running' },
    { ID: 'x', ParentSessionID: 'other', CreatedAt: 1, Status: 'idle' },
    { ID: 'p', ParentSessionID: '', CreatedAt: 5, Status: 'running' },
    { ID: 'c1', ParentSessionID: 'p', CreatedAt: 1700000000100, Status: 'error' },
    { ID: 'top', ParentSessionID: '', CreatedAt: 2, Status: 'idle' },
  ];
  assert.deepEqual(subagentsOf(tasks, 'p').map((t) => [t.ID, t.state]), [['c1', statusLabel('error')], ['c2', statusLabel('running')]]);
  assert.notEqual(statusLabel('error'), 'error', 'the state is said in words');
  assert.deepEqual(subagentsOf(tasks, ''), [], 'tasks without a parent are nobody\'s helpers');
  assert.deepEqual(subagentsOf(null, 'p'), []);
});

test('a helper\'s own status pushes change its state until the list is read again', () => {
  const helpers = subagentsOf([
    { ID: 'c1', ParentSessionID: 'p', CreatedAt: 1, Status: 'running' },
    { ID: 'c2', ParentSessionID: 'p', CreatedAt: 2, Status: 'idle' },
  ], 'p');
  const cases = [
    ['no push yet', {}, [['c1', 'running', statusLabel('running')], ['c2', 'idle', statusLabel('idle')]]],
    ['the first helper ended', { c1: 'done' }, [['c1', 'done', statusLabel('done')], ['c2', 'idle', statusLabel('idle')]]],
    ['pushes of other tasks and empty statuses', { p: 'done', x: 'error', c2: '' }, [['c1', 'running', statusLabel('running')], ['c2', 'idle', statusLabel('idle')]]],
  ];
  for (const [what, live, want] of cases) assert.deepEqual(withLiveStatus(helpers, live).map((h) => [h.ID, h.Status, h.state]), want, what);
  const same = withLiveStatus(helpers, { c1: 'running' });
  assert.equal(same[0], helpers[0], 'a helper whose status did not change keeps its object');
  assert.deepEqual(withLiveStatus(null, { c1: 'done' }), []);
  // What a helper said last is its answer only once its run is over.
  for (const [status, ended] of [['running', false], ['needs-answer', false], ['waiting', false], ['done', true], ['error', true], ['interrupted', true], ['idle', true]]) {
    assert.equal(runEnded(status), ended, status);
  }
});

test('a helper\'s answer is its newest assistant message with text', () => {
  for (const [events, want] of [
    [[ev(1, 'user/message', { text: 'look' }), ev(2, 'assistant/message', { text: 'First.' }), ev(3, 'tool/call', { name: 'read' }), ev(4, 'assistant/message', { text: 'Final answer.' })], 'Final answer.'],
    [[ev(1, 'assistant/message', { text: 'Kept.' }), ev(2, 'assistant/message', { text: '  ' }), ev(3, 'turn/error', { error: 'x' })], 'Kept.'],
    [[ev(1, 'user/message', { text: 'only the prompt' })], ''],
    [[ev(1, 'assistant/message', null)], ''],
    [null, ''],
  ]) assert.equal(finalAnswer(events), want);
});
