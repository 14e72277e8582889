// The agents app's pages against a real server whose AI service plays
// scripted model turns:
//
//   node agents_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user makes a project with a workspace folder on the server, creates a
// task in it and asks it to fix a file: the model's text and its first
// tool call show while the run goes on, the write it asks to run waits for
// the user's answer inline and runs once allowed; the changed file is
// listed with its diff and reverted through a confirmation, and the file on
// disk is as before; a second task's streamed text shows before its step
// ends and the user stops it; search and the status filter find the tasks;
// a second user is refused before the app is granted and then sees none of
// it. Desk and phone size, axe-core on each page. Exit 0 when every step
// passed, 1 on the first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, grantUserRole, heading, parseArgs, post, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

// The model turns, one step per model call: read the file, write it (the
// write tool asks first), then answer; and a step that holds its run after
// its text until the run is stopped.
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-walk-'));
const scriptsFile = path.join(scripts, 'scripts.json');
fs.writeFileSync(scriptsFile, JSON.stringify({
  edit: [
    { chunks: ['Let me read ', 'the notes first.'], calls: [{ id: 'r1', name: 'read', arguments: { path: 'notes.txt' } }], finish: 'tool_calls', usage: { input: 30, output: 5 } },
    { chunks: ['Now the second line.'], calls: [{ id: 'w1', name: 'write', arguments: { path: 'notes.txt', content: 'one\nthree\nfour\n' } }], finish: 'tool_calls', usage: { input: 40, output: 6 } },
    { chunks: ['And a helper.'], calls: [{ id: 'w2', name: 'write', arguments: { path: 'calc.js', content: 'const total = 1 + 2; // sum\n' } }], finish: 'tool_calls', usage: { input: 50, output: 7 } },
    { chunks: ['The notes ', 'now say three.'], usage: { input: 60, output: 8 } },
    { chunks: ['The notes were fixed and a helper added.'] },
  ],
  slow: [{ chunks: ['Reading the ', 'market data'], hold: true }],
  confirm: [
    { calls: [{ id: 'k1', name: 'scripted_confirm', arguments: { order: 'ten shares' } }], finish: 'tool_calls' },
    { chunks: ['Order ', 'placed.'] },
  ],
}));
process.env.TERMINAL_TEST_AI_SCRIPTS = scriptsFile;

const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'agent.owner@example.com', username: 'agent.owner', password: 'Ag3nt-Secret-Pass!' };
const second = { email: 'second@example.com', username: 'second.user', password: 'S3cond-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

const folder = path.join(w.server.dir, 'work');
fs.mkdirSync(folder);
const notes = path.join(folder, 'notes.txt');
fs.writeFileSync(notes, 'one\ntwo\n');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function fitsPhone(p, what) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `${what} is ${width} px wide at phone size`);
}

async function openAgents(p) {
  const toggle = p.getByRole('button', { name: /^Turn (on|off) Agents$/ });
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') {
    await p.getByRole('button', { name: 'Turn on Agents' }).click();
    await p.getByRole('button', { name: 'Turn off Agents' }).waitFor();
  }
  await p.getByRole('link', { name: 'Agents', exact: true }).first().click();
  await heading(p, 'Agent tasks');
}

const conversation = (p) => p.getByRole('list', { name: 'Conversation' });
const tool = (p, name) => conversation(p).getByRole('listitem', { name: `Tool ${name}` });
const runState = (p) => p.getByRole('status', { name: 'Run' });

let taskURL = '';
let taskID = '';

await w.step('the user turns the app on and is told to start with a project', async () => {
  await signUpAndIn(page, base, owner);
  await openAgents(page);
  await page.getByText('No tasks yet').waitFor();
  await page.getByRole('button', { name: 'New task' }).click();
  await page.getByText('No project yet').waitFor();
  await noSeriousViolations(page, 'the empty task list');
  await w.screenshot(page, 'agents-empty');
  for (const [label, script] of [['Editor', 'edit'], ['Slow', 'slow'], ['Confirmer', 'confirm']]) {
    const saved = await post(page, '/api/datasrc/connection/save', { label, category: 'ai', service: 'scripted', configuration: { script } });
    assert.equal(saved.body.result, true, JSON.stringify(saved.body));
  }
});

await w.step('a project and its workspace: refusals beside their fields, then both saved', async () => {
  await page.getByRole('link', { name: 'Open projects' }).click();
  await heading(page, 'Agent projects');
  const form = page.getByRole('form', { name: 'New project' });
  await form.getByLabel('Extra folders the tasks may read (optional)').fill('relative/path');
  await form.getByRole('button', { name: 'Create project' }).click();
  await form.locator('.field-error', { hasText: 'Name the project.' }).waitFor();
  await form.locator('.field-error', { hasText: 'relative/path is not an absolute path' }).waitFor();
  await form.getByLabel('Project name').fill('Notes');
  await form.getByLabel('Extra folders the tasks may read (optional)').fill('');
  await form.getByRole('button', { name: 'Create project' }).click();
  await page.getByRole('status').filter({ hasText: 'Project Notes created.' }).waitFor();
  const card = page.getByRole('listitem', { name: 'Project Notes' });
  const ws = card.getByRole('form', { name: 'New workspace of Notes' });
  await ws.getByLabel('Workspace name').fill('main');
  await ws.getByLabel('Folder on the server').fill('work');
  await ws.getByRole('button', { name: 'Add workspace' }).click();
  await ws.locator('.field-error', { hasText: 'absolute path' }).waitFor();
  await ws.getByLabel('Folder on the server').fill(folder);
  await ws.getByRole('button', { name: 'Add workspace' }).click();
  await card.getByRole('list', { name: 'Workspaces of Notes' }).getByText(folder).waitFor();
  // The same folder twice in one project is the server's refusal, shown at the field.
  await ws.getByLabel('Workspace name').fill('again');
  await ws.getByLabel('Folder on the server').fill(folder);
  await ws.getByRole('button', { name: 'Add workspace' }).click();
  await ws.locator('.field-error', { hasText: 'workspace path already exists' }).waitFor();
  await noSeriousViolations(page, 'the projects page');
  await w.screenshot(page, 'agents-projects');
});

await w.step('a task in the project streams its text and tool calls and waits for an approval inline', async () => {
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Tasks' }).click();
  await heading(page, 'Agent tasks');
  await page.getByRole('button', { name: 'New task' }).click();
  const form = page.getByRole('form', { name: 'New task' });
  await form.getByRole('button', { name: 'Create task' }).click();
  await form.locator('.field-error', { hasText: 'Choose the AI connection that answers the task.' }).waitFor();
  // One project and one workspace are chosen by themselves.
  assert.match(await form.getByLabel('Workspace').locator('option:checked').textContent(), /^main \(/);
  await form.getByLabel('AI connection').selectOption({ label: 'Editor' });
  await form.getByLabel('Model').locator('option', { hasText: 'Scripted edit' }).waitFor({ state: 'attached' });
  await form.getByRole('button', { name: 'Create task' }).click();
  await heading(page, 'Untitled task');
  taskURL = page.url();
  taskID = decodeURIComponent(taskURL.split('/tasks/')[1]);
  await page.getByText('No message yet').waitFor();

  await page.getByLabel('Message').fill('fix the notes');
  // The shell announces the question and the run's end wherever the user is;
  // every toast is noted from before the send on, as a toast goes after a while.
  await page.evaluate(() => {
    window.seenToasts = [];
    const box = document.getElementById('toasts');
    new MutationObserver(() => box.querySelectorAll('.toast').forEach((t) => {
      if (!window.seenToasts.includes(t.textContent)) window.seenToasts.push(t.textContent);
    })).observe(box, { childList: true, subtree: true, characterData: true });
  });
  await page.getByRole('button', { name: 'Send' }).click();
  // While the run waits for the answer: the first step's text, its call
  // with its arguments and result, the write asking; the answer is not there yet.
  const write = tool(page, 'write').first();
  await write.getByText('waiting for your answer').waitFor();
  await runState(page).getByText('Running').waitFor();
  await conversation(page).getByText('Let me read the notes first.').waitFor();
  await tool(page, 'read').getByText('done').waitFor();
  await tool(page, 'read').getByText('Arguments').click();
  await tool(page, 'read').getByLabel('Arguments of read').getByText('"path":"notes.txt"').waitFor();
  await write.getByLabel('Arguments of write').getByText('one\\nthree\\nfour\\n').waitFor();
  assert.equal(await conversation(page).getByText('now say three.').count(), 0, 'the answer came before the approval');
  assert.equal(fs.readFileSync(notes, 'utf8'), 'one\ntwo\n', 'the write ran before it was allowed');
  await noSeriousViolations(page, 'a task waiting for an approval');
  await w.screenshot(page, 'agents-approval');

  await write.getByRole('group', { name: 'Approve write' }).getByRole('button', { name: 'Allow' }).click();
  // The next write asks again, for its own file.
  const helper = tool(page, 'write').nth(1);
  await helper.getByLabel('Arguments of write').getByText('calc.js').waitFor();
  assert.equal(fs.readFileSync(notes, 'utf8'), 'one\nthree\nfour\n', 'the allowed write ran');
  assert.equal(fs.existsSync(path.join(folder, 'calc.js')), false);
  await helper.getByRole('group', { name: 'Approve write' }).getByRole('button', { name: 'Allow' }).click();
  await conversation(page).getByText('The notes now say three.').waitFor();
  await runState(page).getByText('Idle').waitFor();
  await page.waitForFunction(() => window.seenToasts.includes('An AI tool waits for your answer: write'));
  await page.waitForFunction(() => window.seenToasts.includes('Agent task: The run finished.'));
  await write.getByText('You allowed this call.').waitFor();
  await heading(page, 'fix the notes');
  assert.equal(fs.readFileSync(notes, 'utf8'), 'one\nthree\nfour\n');
  // Streamed and read back, the conversation is in the order of the run.
  const shown = await conversation(page).locator(':scope > li').evaluateAll((lis) => lis.map((li) => {
    const m = li.querySelector('.message');
    return `${li.getAttribute('aria-label')}${m ? `: ${m.textContent.trim()}` : ''}`;
  }));
  await page.getByLabel('Usage').filter({ hasText: /^Tokens: 180 in, 26 out over 4 model steps$/ }).waitFor();
  assert.deepEqual(shown, ['You: fix the notes', 'Model: Let me read the notes first.', 'Tool read', 'Model: Now the second line.', 'Tool write', 'Model: And a helper.', 'Tool write', 'Model: The notes now say three.']);
});

await w.step('the changed file is listed with its diff and reverted through a confirmation', async () => {
  const change = page.getByRole('listitem', { name: 'Change of notes.txt' });
  await change.getByText('changed by write').waitFor();
  await page.getByRole('heading', { name: 'After “fix the notes”' }).waitFor();
  await change.getByRole('button', { name: 'Show the diff' }).click();
  const diff = change.getByRole('region', { name: 'Diff of notes.txt' });
  await diff.locator('.d2h-del', { hasText: 'two' }).first().waitFor();
  await diff.locator('.d2h-ins', { hasText: 'three' }).first().waitFor();
  await diff.locator('.d2h-ins', { hasText: 'four' }).first().waitFor();
  // A new script file: every line added, in its language's colours.
  const created = page.getByRole('listitem', { name: 'Change of calc.js' });
  await created.getByText('created by write').waitFor();
  await created.getByRole('button', { name: 'Show the diff' }).click();
  const code = created.getByRole('region', { name: 'Diff of calc.js' });
  await code.locator('.d2h-ins .hljs-keyword', { hasText: 'const' }).waitFor();
  await code.locator('.d2h-ins .hljs-comment', { hasText: '// sum' }).waitFor();
  await noSeriousViolations(page, 'a change with its diff');
  await w.screenshot(page, 'agents-diff');
  await change.getByRole('button', { name: 'Revert' }).click();
  await change.getByRole('button', { name: 'Put notes.txt back as it was? Press again' }).click();
  await change.getByRole('status').filter({ hasText: 'The file is back as it was before the change.' }).waitFor();
  await change.getByText('changed by write, reverted').waitFor();
  assert.equal(fs.readFileSync(notes, 'utf8'), 'one\ntwo\n');
  // Once more: the server finds the file already as it was.
  await change.getByRole('button', { name: 'Revert' }).click();
  await change.getByRole('button', { name: 'Put notes.txt back as it was? Press again' }).click();
  await change.getByRole('status').filter({ hasText: 'The file already is as it was before the change.' }).waitFor();
  // The whole turn: the created helper goes; the notes, reverted already, are not touched.
  assert.equal(fs.existsSync(path.join(folder, 'calc.js')), true);
  await page.getByRole('button', { name: 'Restore the files to before this turn' }).click();
  await page.getByRole('button', { name: 'Put back every file this turn and the later ones changed? Press again' }).click();
  await page.getByRole('status').filter({ hasText: /^Put back: calc\.js\.$/ }).waitFor();
  await page.getByRole('listitem', { name: 'Change of calc.js' }).getByText('created by write, reverted').waitFor();
  assert.equal(fs.existsSync(path.join(folder, 'calc.js')), false, 'the created file is still there');
  assert.equal(fs.readFileSync(notes, 'utf8'), 'one\ntwo\n');
});

await w.step('a second task streams its text before its step ends, and the user stops it', async () => {
  await page.goto(`${base}/views/agents`);
  await heading(page, 'Agent tasks');
  await page.getByRole('button', { name: 'New task' }).click();
  const form = page.getByRole('form', { name: 'New task' });
  await form.getByLabel('Title (optional)').fill('Market watch');
  await form.getByLabel('AI connection').selectOption({ label: 'Slow' });
  await form.getByLabel('Model').locator('option', { hasText: 'Scripted slow' }).waitFor({ state: 'attached' });
  await form.getByRole('button', { name: 'Create task' }).click();
  await heading(page, 'Market watch');
  await page.getByLabel('Message').fill('watch the market');
  await page.getByRole('button', { name: 'Send' }).click();
  await conversation(page).getByRole('listitem', { name: 'Model, writing' }).getByText('Reading the market data').waitFor();
  await runState(page).getByText('Running').waitFor();
  await page.getByRole('button', { name: 'Steer' }).waitFor();
  // A message held for the end of the turn is listed, edited and taken back.
  await page.getByLabel('Message').fill('then sum it up');
  await page.getByLabel('Hold it until the current turn ends').check();
  await page.getByRole('button', { name: 'Hold' }).click();
  const held = page.getByRole('list', { name: 'Held messages' });
  await held.getByRole('listitem', { name: 'Held: then sum it up' }).getByRole('button', { name: 'Edit' }).click();
  await held.getByRole('textbox', { name: 'Held message' }).fill('then sum it up briefly');
  await held.getByRole('button', { name: 'Save' }).click();
  await held.getByRole('listitem', { name: 'Held: then sum it up briefly' }).waitFor();
  await noSeriousViolations(page, 'a streaming run with a held message');
  await w.screenshot(page, 'agents-streaming');
  await held.getByRole('button', { name: 'Take back' }).click();
  await held.waitFor({ state: 'detached' });
  await runState(page).getByRole('button', { name: 'Stop' }).click();
  await conversation(page).getByText('Stopped.').waitFor();
  await runState(page).getByText('Idle').waitFor();
  assert.equal(await runState(page).getByRole('button', { name: 'Stop' }).count(), 0);
});

await w.step('search and the status filter find the tasks', async () => {
  await page.goto(`${base}/views/agents`);
  await heading(page, 'Agent tasks');
  const tasks = page.getByRole('list', { name: 'Tasks' });
  await tasks.getByRole('link', { name: 'fix the notes' }).waitFor();
  await tasks.getByRole('link', { name: 'Market watch' }).waitFor();
  const search = page.getByRole('search', { name: 'Search tasks' });
  await search.getByLabel('Search for').fill('Market');
  await search.getByRole('button', { name: 'Search' }).click();
  const hits = page.getByRole('list', { name: 'Search results' });
  await hits.getByRole('link').first().waitFor();
  assert.deepEqual(await hits.getByRole('link').evaluateAll((as) => as.map((a) => a.getAttribute('href'))), [
    `/views/agents/tasks/${encodeURIComponent((await apiGet(page, '/api/agents/sessions')).body.data.find((t) => t.Title === 'Market watch').ID)}`,
  ]);
  await search.getByLabel('In').selectOption({ label: 'Answers' });
  await search.getByLabel('Search for').fill('three');
  await search.getByRole('button', { name: 'Search' }).click();
  await hits.getByRole('link', { name: /three/ }).waitFor();
  await search.getByLabel('Search for').fill('nothing-like-this');
  await search.getByRole('button', { name: 'Search' }).click();
  await page.getByText('Nothing found.').waitFor();
  await page.getByLabel('Status').selectOption({ label: 'Done' });
  await tasks.getByRole('link', { name: 'Market watch' }).waitFor({ state: 'detached' });
  await tasks.getByRole('link', { name: 'fix the notes' }).waitFor();
  assert.equal(await tasks.getByRole('listitem').count(), 1, 'only the finished task is done');
  await page.getByLabel('Status').selectOption({ label: 'Needs your answer' });
  await page.getByText('No task matches').waitFor();
  await page.getByLabel('Status').selectOption('');
  await tasks.getByRole('link', { name: 'fix the notes' }).waitFor();
  await noSeriousViolations(page, 'the task list');
  await w.screenshot(page, 'agents-tasks');
});

await w.step('the task is forked with its conversation, renamed, and its log exported', async () => {
  await page.goto(taskURL);
  await heading(page, 'fix the notes');
  await conversation(page).getByText('The notes now say three.').waitFor();
  await page.getByText('Task: rename, fork, export, delete').click();
  await page.getByRole('button', { name: 'Fork' }).click();
  await heading(page, 'fix the notes (fork)');
  assert.notEqual(page.url(), taskURL);
  await conversation(page).getByText('The notes now say three.').waitFor();
  await tool(page, 'write').first().getByText('You allowed this call.').waitFor();
  await page.getByText('Task: rename, fork, export, delete').click();
  await page.getByLabel('Title', { exact: true }).fill('Forked notes');
  await page.getByRole('button', { name: 'Rename' }).click();
  await heading(page, 'Forked notes');
  // A draft stays with the task when the page is left.
  await page.getByLabel('Message').fill('a draft to keep');
  await page.getByText('Draft saved.').waitFor();
  await page.reload();
  await heading(page, 'Forked notes');
  await page.getByText('The draft you left here.').waitFor();
  assert.equal(await page.getByLabel('Message').inputValue(), 'a draft to keep');
  await page.getByText('Task: rename, fork, export, delete').click();
  const exported = page.getByRole('link', { name: 'Export the log' });
  const lines = await page.evaluate(async (href) => (await (await fetch(href, { cache: 'no-store' })).text()).trim().split('\n').map((l) => JSON.parse(l)), await exported.getAttribute('href'));
  const forkID = decodeURIComponent(page.url().split('/tasks/')[1]);
  assert.ok(lines.length >= 8, `${lines.length} exported events`);
  assert.deepEqual([...new Set(lines.map((l) => l.SessionID))], [forkID]);
  assert.equal(lines[0].Type, 'user/message');
  assert.equal(JSON.parse(lines[0].Data).text, 'fix the notes');
  // Rewound to before its first message, the fork holds nothing; the original keeps its run.
  await conversation(page).getByRole('button', { name: 'Rewind to before this' }).click();
  await conversation(page).getByRole('button', { name: 'Drop this message and all after it? Press again' }).click();
  await page.getByText('No message yet').waitFor();
  const original = (await apiGet(page, `/api/agents/sessions/${encodeURIComponent(taskID)}/events`)).body.data.events;
  assert.ok(original.some((e) => e.type === 'assistant/message' && e.data.text === 'The notes now say three.'));
});

let chatURL = '';
await w.step('an AI chat: a conversation asks to confirm a tool, is allowed, answers, and is renamed and cleared', async () => {
  await page.goto(`${base}/views/agents/chat`);
  await heading(page, 'AI chat');
  await page.getByText('No conversations yet').waitFor();
  const form = page.getByRole('form', { name: 'New conversation' });
  await form.getByLabel('About').selectOption({ label: 'Scripted turns' });
  await form.getByLabel('AI connection').selectOption({ label: 'Confirmer' });
  await form.getByLabel('Model').locator('option', { hasText: 'Scripted confirm' }).waitFor({ state: 'attached' });
  await form.getByRole('button', { name: 'Start' }).click();
  await heading(page, 'New Conversation');
  chatURL = page.url();
  await page.getByLabel('Your message').fill('buy ten shares');
  await page.getByRole('button', { name: 'Send' }).click();
  const card = page.getByRole('list', { name: 'Messages' }).getByRole('listitem', { name: 'Question: Go ahead?' });
  await card.getByText('waiting for your answer').waitFor();
  await card.getByText('{"order":"ten shares"}').waitFor();
  assert.equal(await page.getByText('Order placed.').count(), 0, 'the answer came before the confirmation');
  await noSeriousViolations(page, 'a chat asking to confirm a tool');
  await w.screenshot(page, 'agents-chat-confirm');
  await card.getByRole('button', { name: 'Allow' }).click();
  await page.getByRole('list', { name: 'Messages' }).getByRole('listitem', { name: 'AI' }).getByText('Order placed.').waitFor();
  await card.getByText('allowed').waitFor();
  // The first message names the conversation.
  await heading(page, 'buy ten shares');
  await page.getByText('Conversation: rename, model, instruction, favourite, clear, delete').click();
  await page.getByLabel('Title', { exact: true }).fill('Orders');
  await page.getByRole('button', { name: 'Rename' }).click();
  await heading(page, 'Orders');
  await page.getByRole('button', { name: 'Favourite' }).click();
  await page.getByRole('button', { name: 'Favourite', pressed: true }).waitFor();
  // The conversation keeps its own system instruction, read back after a reload.
  await page.getByLabel('System instruction').fill('Answer in one sentence.');
  await page.getByRole('button', { name: 'Save the instruction' }).click();
  await page.getByRole('status').filter({ hasText: 'The instruction is saved: it applies from the next message.' }).waitFor();
  await page.reload();
  await heading(page, 'Orders');
  await page.getByText('Conversation: rename, model, instruction, favourite, clear, delete').click();
  assert.equal(await page.getByLabel('System instruction').inputValue(), 'Answer in one sentence.');
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.getByRole('button', { name: 'Clear every message? Press again' }).click();
  await page.getByText('No messages yet.').waitFor();
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'AI chat' }).click();
  await heading(page, 'AI chat');
  await page.getByRole('list', { name: 'Conversations' }).getByRole('link', { name: '★ Orders' }).waitFor();
  // A model of the user's own for one of their services.
  await page.getByText('My models').click();
  const model = page.getByRole('form', { name: 'New model' });
  await model.getByLabel('Context window in tokens (optional)').fill('lots');
  await model.getByRole('button', { name: 'Save the model' }).click();
  await model.locator('#um-service-error', { hasText: 'Choose the service that serves the model.' }).waitFor();
  await model.locator('#um-context-error', { hasText: 'A whole number of tokens, or nothing.' }).waitFor();
  await model.getByLabel('Service').selectOption('scripted');
  await model.getByLabel('Model name').fill('scripted-extra');
  await model.getByLabel('Shown as (optional)').fill('Extra');
  await model.getByLabel('Context window in tokens (optional)').fill('64 000');
  await model.getByRole('button', { name: 'Save the model' }).click();
  await model.getByText('Model Extra saved.').waitFor();
  await page.getByRole('list', { name: 'My models' }).getByRole('listitem', { name: 'Model Extra' }).getByText('scripted · scripted-extra · 64000 tokens').waitFor();
  await noSeriousViolations(page, 'the conversation list');
});

await w.step('phone size: the list and the task with its change fit the screen', async () => {
  const phone = await w.page(PHONE, 'phone');
  await phone.goto(`${base}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(owner.email);
  await phone.getByLabel('Password').fill(owner.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  await phone.goto(`${base}/views/agents`);
  await heading(phone, 'Agent tasks');
  await phone.getByRole('list', { name: 'Tasks' }).getByRole('link', { name: 'fix the notes' }).waitFor();
  await fitsPhone(phone, 'the task list');
  await noSeriousViolations(phone, 'the task list at phone size');
  await w.screenshot(phone, 'agents-phone-tasks');
  await phone.getByRole('list', { name: 'Tasks' }).getByRole('link', { name: 'fix the notes' }).click();
  await heading(phone, 'fix the notes');
  await conversation(phone).getByText('The notes now say three.').waitFor();
  const change = phone.getByRole('listitem', { name: 'Change of notes.txt' });
  await change.getByRole('button', { name: 'Show the diff' }).click();
  await change.getByRole('region', { name: 'Diff of notes.txt' }).locator('.d2h-ins').first().waitFor();
  await fitsPhone(phone, 'a task');
  await noSeriousViolations(phone, 'a task at phone size');
  await w.screenshot(phone, 'agents-phone-task');
  await phone.goto(chatURL);
  await heading(phone, 'Orders');
  await phone.getByText('No messages yet.').waitFor();
  await fitsPhone(phone, 'a conversation');
  await noSeriousViolations(phone, 'a conversation at phone size');
  await w.screenshot(phone, 'agents-phone-chat');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('the finished task is summarised by its model, and the summary shows as a note', async () => {
  await page.goto(taskURL);
  await heading(page, 'fix the notes');
  await conversation(page).getByText('The notes now say three.').waitFor();
  await page.getByText('Task: rename, fork, export, delete').click();
  await page.getByRole('button', { name: 'Summarise the conversation' }).click();
  await page.getByRole('status').filter({ hasText: 'The conversation is summarised.' }).waitFor();
  await conversation(page).getByText('Summary of the conversation so far: The notes were fixed and a helper added.').waitFor();
  await conversation(page).getByText('The conversation so far was summarised to save context.').waitFor();
  await conversation(page).getByText('The notes now say three.').waitFor();
});

await w.step('tool policies: a tool denied and let again, an asking tool lifted with the note that runs still ask', async () => {
  await page.goto(`${base}/views/agents/tools`);
  await heading(page, 'Agent tools');
  const glob = page.getByRole('listitem', { name: 'Tool glob' });
  await glob.getByText('Now: auto').waitFor();
  await glob.getByLabel('Policy for glob').selectOption('deny');
  await page.getByRole('status').filter({ hasText: 'glob: "deny" from the next run on.' }).waitFor();
  await glob.getByText('Now: deny').waitFor();
  const write = page.getByRole('listitem', { name: 'Tool write' });
  await write.getByText('Now: ask').waitFor();
  await write.getByLabel('Policy for write').selectOption('auto');
  await page.getByRole('status').filter({ hasText: 'write: "auto" from the next run on. A tool that asks by itself still asks unless the administrator allows runs without asking.' }).waitFor();
  await write.getByText('Now: auto').waitFor();
  await noSeriousViolations(page, 'the tools page');
  await w.screenshot(page, 'agents-tools');
  await page.reload();
  await heading(page, 'Agent tools');
  assert.equal(await page.getByRole('listitem', { name: 'Tool glob' }).getByLabel('Policy for glob').inputValue(), 'deny');
  await glob.getByLabel('Policy for glob').selectOption('');
  await glob.getByText('Now: auto').waitFor();
});

await w.step('a file uploaded to the workspace lands in its folder; the project\'s pinned context reaches its task', async () => {
  await page.goto(`${base}/views/agents/projects`);
  await heading(page, 'Agent projects');
  const card = page.getByRole('listitem', { name: 'Project Notes' });
  await card.getByLabel('Upload a file to main').setInputFiles({ name: 'brief.md', mimeType: 'text/markdown', buffer: Buffer.from('# Brief\nKeep it short.\n') });
  const stored = card.getByRole('status').filter({ hasText: /^Stored in main as / });
  await stored.waitFor();
  const rel = (await stored.textContent()).replace(/^Stored in main as /, '').replace(/\.$/, '');
  assert.equal(fs.readFileSync(path.join(folder, rel), 'utf8'), '# Brief\nKeep it short.\n');
  await card.getByText('brief.md uploaded.').waitFor();
  // The project's pinned context reaches its tasks.
  await card.getByText('Context of Notes').click();
  const ctx = card.getByRole('form', { name: 'Context of Notes' });
  await ctx.getByLabel("Files in every turn's context").fill('notes.txt');
  await ctx.getByRole('button', { name: 'Save the context' }).click();
  await ctx.locator('.field-error', { hasText: 'notes.txt is not an absolute path' }).waitFor();
  await ctx.getByLabel("Files in every turn's context").fill(notes);
  await ctx.getByRole('button', { name: 'Save the context' }).click();
  await card.getByRole('status').filter({ hasText: 'The context of Notes is saved.' }).waitFor();
  await page.goto(taskURL);
  await heading(page, 'fix the notes');
  await page.getByText('Context files (1)').click();
  await page.getByRole('list', { name: 'Context files' }).getByText('notes.txt').waitFor();
  await noSeriousViolations(page, 'the projects page after an upload');
});

await w.step('a second user is refused before the grant and then sees none of the first user\'s tasks', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  const refused = await apiGet(other, '/api/agents/sessions');
  assert.ok([403, 404].includes(refused.status), `an account without the app got ${refused.status}`);
  await grantUserRole(page, ['brimel_agents']);
  await other.reload();
  await heading(other, 'Apps');
  await openAgents(other);
  await other.getByText('No tasks yet').waitFor();
  const events = (await apiGet(other, `/api/agents/sessions/${encodeURIComponent(taskID)}/events`)).body;
  assert.deepEqual([events.result, events.code, events.data], [false, 1018, 'Session not found.']);
  const changes = (await apiGet(other, `/api/agents/sessions/${encodeURIComponent(taskID)}/changes`)).body;
  assert.deepEqual([changes.result, changes.code], [false, 1018]);
  assert.deepEqual((await apiGet(other, '/api/agents/projects')).body.data, []);
  assert.deepEqual((await apiGet(other, '/api/datasrc/user-models')).body.data, []);
  await other.goto(taskURL);
  await other.getByText('Task not found').waitFor();
  await other.goto(chatURL);
  await other.getByText('Conversation not found').waitFor();
  const theirs = (await apiGet(other, `/api/aichat/conversations/${chatURL.split('/chat/')[1]}/messages`)).body;
  assert.deepEqual([theirs.result, theirs.code, theirs.data], [false, 1018, 'Conversation not found']);
  await noSeriousViolations(other, 'another user\'s task');
  await w.screenshot(other, 'agents-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.finish();
fs.rmSync(scripts, { recursive: true, force: true });
