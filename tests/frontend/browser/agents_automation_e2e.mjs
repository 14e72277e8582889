// The agents' schedules, MCP servers, skills and download links pages
// against a real server whose AI service plays scripted model turns:
//
//   node agents_automation_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user's task gets a schedule: a pattern the scheduler would refuse is
// named at its field, a good one is read back in words as it is typed;
// the schedule is listed with its reading and stopped through a
// confirmation; an MCP server that the walk writes (a small program
// speaking MCP on its standard streams) is added with a token in its
// environment that the page never shows, tested, its tools listed and one
// of them denied and withdrawn; a server that cannot start says why and is
// removed; a skill with a file it brings along is written (a path that
// climbs out of the workspace is refused), changed and listed, and a task
// takes it up on its page and lets it go; a file a
// task hands over through its download-link tool is listed and revoked; a
// task hands a piece of work to a helper task, listed with its state and
// answer: its own run is followed from its parent, its state live, its
// write allowed there, and its end is not announced beside its parent's;
// the administrator's agents settings refuse wrong values at their
// fields and store good ones; a
// task made to wait for another keeps its message until sent by hand; a
// picture uploaded into the workspace goes with a message;
// phone size; a second user sees none of it, cannot schedule the
// first user's task, cannot change the servers nor the administrator's
// settings. axe-core on each page. Exit 0 when every
// step passed, 1 on the first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

// A model turn that hands the user a file through a download link.
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-automation-walk-'));
fs.writeFileSync(path.join(scripts, 'scripts.json'), JSON.stringify({
  share: [
    { calls: [{ id: 'd1', name: 'create_download_link', arguments: { path: 'report.csv', maxDownloads: 2 } }], finish: 'tool_calls' },
    { chunks: ['Here is ', 'your link.'] },
  ],
  later: [{ chunks: ['Done after ', 'the report.'] }, { chunks: ['I see ', 'one picture.'] }],
  // The task hands a piece to a helper task, which answers on the same
  // connection before the task sums up.
  // The helper writes its count down, which waits for the user's answer.
  delegate: [
    { calls: [{ id: 's1', name: 'subagent', arguments: { prompt: 'Count the rows of report.csv.', title: 'Row count' } }], finish: 'tool_calls' },
    { chunks: ['Noting the count.'], calls: [{ id: 's2', name: 'write', arguments: { path: 'count.txt', content: '2\n' } }], finish: 'tool_calls' },
    { chunks: ['It has ', 'two rows.'] },
    { chunks: ['The helper ', 'counted two rows.'] },
  ],
}));
process.env.TERMINAL_TEST_AI_SCRIPTS = path.join(scripts, 'scripts.json');
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'sched.owner@example.com', username: 'sched.owner', password: 'Sch3dule-Secret-Pass!' };
const second = { email: 'other.sched@example.com', username: 'other.sched', password: 'Oth3r-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

// An MCP server on its standard streams: two tools and nothing else.
const mcpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'walk-mcp-'));
const mcpServer = path.join(mcpDir, 'quotes.mjs');
fs.writeFileSync(mcpServer, `import readline from 'node:readline';
const send = (m) => process.stdout.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  // Without the token its saved configuration gives it, the server starts no session.
  if (m.method === 'initialize' && process.env.QUOTES_TOKEN !== 's3cret-quote-token') return send({ id: m.id, error: { code: -32000, message: 'QUOTES_TOKEN missing' } });
  if (m.method === 'initialize') return send({ id: m.id, result: { protocolVersion: (m.params && m.params.protocolVersion) || '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'quotes', version: '1.0.0' } } });
  if (m.method === 'tools/list') return send({ id: m.id, result: { tools: [
    { name: 'lookup_quote', description: 'The last price of a symbol', inputSchema: { type: 'object', properties: { symbol: { type: 'string' } } } },
    { name: 'wipe_cache', description: 'Forget every cached price', inputSchema: { type: 'object', properties: {} } },
  ] } });
  if (m.method === 'ping') return send({ id: m.id, result: {} });
  send({ id: m.id, error: { code: -32601, message: 'method not found' } });
});
`);

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

let taskID = '';
let taskFolder = '';
// The schedule's hour lies half a day from now, so that it never sends its
// message while the walk runs, whatever the time of day.
const scheduledHour = (new Date().getUTCHours() + 12) % 24;
const scheduleCron = `30 ${scheduledHour} * * MON-FRI`;
const scheduleText = `At ${String(scheduledHour).padStart(2, '0')}:30, Monday to Friday (UTC)`;

await w.step('a task is scheduled: a wrong pattern is named at its field, a good one read in words', async () => {
  await signUpAndIn(page, base, owner);
  await turnOnApp(page, 'Agents');
  const project = (await post(page, '/api/agents/projects', { name: 'Reports', roots: [], pinnedContext: [] })).body.data;
  const folder = fs.mkdtempSync(path.join(w.server.dir, 'reports-'));
  taskFolder = folder;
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
  await form.getByLabel('When (cron pattern)').fill(scheduleCron);
  await form.locator('#sch-cron-hint', { hasText: scheduleText }).waitFor();
  await noSeriousViolations(page, 'the new schedule form');
  await w.screenshot(page, 'schedules-new');
  await form.getByRole('button', { name: 'Schedule' }).click();
  await page.getByRole('status').filter({ hasText: `Morning report is scheduled: ${scheduleText}.` }).waitFor();
  const item = page.getByRole('list', { name: 'Schedules' }).getByRole('listitem', { name: 'Schedule of Morning report' });
  await item.getByText(scheduleText).waitFor();
  await item.getByText('Summarise the overnight fills.').waitFor();
  // A task with a schedule is not offered again.
  assert.equal(await form.getByLabel('Task').locator('option', { hasText: 'Morning report' }).count(), 0);
  const rows = (await apiGet(page, '/api/agents/schedules')).body.data;
  assert.deepEqual(rows.map((r) => [r.SessionID, r.Cron, r.Prompt]), [[taskID, scheduleCron, 'Summarise the overnight fills.']]);
  await noSeriousViolations(page, 'a listed schedule');
  await w.screenshot(page, 'schedules-listed');
});

await w.step('an MCP server is added, tested and its tools listed; its token is never shown', async () => {
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'MCP servers' }).click();
  await heading(page, 'MCP servers');
  await page.getByRole('heading', { name: 'No MCP server yet' }).waitFor();
  await page.getByRole('button', { name: 'New MCP server' }).click();
  const form = page.getByRole('form', { name: 'New MCP server' });
  await form.getByLabel('Environment (optional)').fill('not a variable');
  await form.getByRole('button', { name: 'Add server' }).click();
  await form.locator('#mcp-name-error', { hasText: 'Name the server' }).waitFor();
  await form.locator('#mcp-command-error', { hasText: 'Give the program that starts the server.' }).waitFor();
  await form.locator('#mcp-env-error', { hasText: 'Write each variable as NAME=value' }).waitFor();
  await form.getByLabel('Name').fill('quotes');
  await form.getByLabel('Program').fill(process.execPath);
  await form.getByLabel('Arguments (optional)').fill(mcpServer);
  await form.getByLabel('Environment (optional)').fill('QUOTES_TOKEN=s3cret-quote-token');
  await noSeriousViolations(page, 'the new MCP server form');
  await form.getByRole('button', { name: 'Add server' }).click();
  await page.getByRole('status').filter({ hasText: 'quotes added: test it to see its tools.' }).waitFor();
  const server = page.getByRole('listitem', { name: 'MCP server quotes' });
  await server.getByText('Environment: QUOTES_TOKEN (values hidden)').waitFor();
  assert.equal((await page.content()).includes('s3cret-quote-token'), false, 'the page shows the token');
  await server.getByRole('button', { name: 'Test the server' }).click();
  await server.getByRole('status').filter({ hasText: 'Tested: Connected. 2 tools.' }).waitFor();
  const tools = server.getByRole('list', { name: 'Tools of quotes' });
  await tools.getByText('lookup_quote', { exact: true }).waitFor();
  await tools.getByLabel('Policy for wipe_cache').selectOption('deny');
  await server.getByText('wipe_cache: deny.').waitFor();
  await tools.getByRole('listitem').filter({ hasText: 'wipe_cache' }).getByLabel('Offered to tasks').uncheck();
  await server.getByText('wipe_cache no longer offered to tasks.').waitFor();
  // The list shows the token's name, never its value; the server keeps the
  // value through every change the page made: started again after them, the
  // quotes server (which refuses to start without it) connects.
  const [kept] = (await apiGet(page, '/api/agents/mcp/servers')).body.data;
  assert.deepEqual([kept.env, kept.toolPolicies, kept.disabledTools], [{ QUOTES_TOKEN: '<redacted>' }, { wipe_cache: 'deny' }, ['wipe_cache']]);
  await server.getByRole('button', { name: 'Test the server' }).click();
  await server.getByRole('status').filter({ hasText: /^Tested: Connected\./ }).waitFor();
  await noSeriousViolations(page, 'a tested MCP server');
  await w.screenshot(page, 'mcp-server');

  await page.getByRole('button', { name: 'New MCP server' }).click();
  await form.getByLabel('Name').fill('broken');
  await form.getByLabel('Program').fill(path.join(mcpDir, 'no-such-program'));
  await form.getByRole('button', { name: 'Add server' }).click();
  const broken = page.getByRole('listitem', { name: 'MCP server broken' });
  await broken.getByRole('button', { name: 'Test the server' }).click();
  await broken.getByRole('alert').waitFor();
  await broken.getByRole('button', { name: 'Remove' }).click();
  await broken.getByRole('button', { name: 'Remove the server? Press again' }).click();
  await broken.waitFor({ state: 'detached' });
  assert.deepEqual((await apiGet(page, '/api/agents/mcp/servers')).body.data.map((s) => s.name), ['quotes']);
});

await w.step('a skill is written with a file it brings along, changed, and listed', async () => {
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Skills' }).click();
  await heading(page, 'Agent skills');
  await page.getByRole('heading', { name: 'No skill yet' }).waitFor();
  await page.getByRole('button', { name: 'New skill' }).click();
  const form = page.getByRole('form', { name: 'New skill' });
  await form.getByRole('button', { name: 'Add a file' }).click();
  await form.getByRole('group', { name: 'File 1' }).getByLabel('Path').fill('../CHECKLIST.md');
  await form.getByRole('button', { name: 'Add skill' }).click();
  await form.locator('#sk-new-name-error', { hasText: 'Name the skill.' }).waitFor();
  await form.locator('#sk-new-prompt-error', { hasText: 'Write the instructions' }).waitFor();
  await form.locator('#sk-new-files-error', { hasText: 'a path may not climb out with ".."' }).waitFor();
  await form.getByLabel('Name').fill('Reviewer');
  await form.getByLabel('Instructions').fill('Review the change against the checklist.');
  await form.getByLabel('Tools it allows (optional)').fill('read\ngrep');
  await form.getByLabel('As a kind of helper agent').check();
  await form.getByRole('group', { name: 'File 1' }).getByLabel('Path').fill('CHECKLIST.md');
  await form.getByRole('group', { name: 'File 1' }).getByLabel('Text').fill('- tests pass');
  await noSeriousViolations(page, 'the new skill form');
  await form.getByRole('button', { name: 'Add skill' }).click();
  await page.getByRole('status').filter({ hasText: 'Skill Reviewer added.' }).waitFor();
  const skill = page.getByRole('listitem', { name: 'Skill Reviewer' });
  await skill.getByText('a skill a task can take up; a kind of helper agent · tools: read, grep · files: CHECKLIST.md').waitFor();
  await skill.getByText('Change').click();
  const edit = skill.getByRole('form', { name: 'Change Reviewer' });
  assert.equal(await edit.getByLabel('Text').inputValue(), '- tests pass');
  await edit.getByLabel('What it is for (optional)').fill('Reads diffs before they land.');
  await edit.getByRole('button', { name: 'Save skill' }).click();
  await page.getByRole('status').filter({ hasText: 'Skill Reviewer saved.' }).waitFor();
  await skill.getByText('Reads diffs before they land.', { exact: true }).first().waitFor();
  const [stored] = (await apiGet(page, '/api/agents/skills')).body.data;
  assert.deepEqual([stored.Name, stored.ToolAllowlist, stored.UsableAs, stored.SeedFiles], ['Reviewer', ['read', 'grep'], ['skill', 'agenttype'], { 'CHECKLIST.md': '- tests pass' }]);
  await w.screenshot(page, 'skills');
});

await w.step('the task takes up the skill on its page, and lets it go', async () => {
  await page.goto(`${base}/views/agents/tasks/${taskID}`);
  await heading(page, 'Morning report');
  await page.locator('summary', { hasText: /^Skill$/ }).click();
  const form = page.getByRole('form', { name: 'The task\'s skill' });
  assert.equal(await form.getByRole('button', { name: 'Use' }).isDisabled(), true, 'nothing to change yet');
  await form.getByLabel('Skill').selectOption({ label: 'Reviewer' });
  await form.getByRole('button', { name: 'Use' }).click();
  await page.getByRole('status').filter({ hasText: 'The task takes up the skill from its next turn.' }).waitFor();
  const [skill] = (await apiGet(page, '/api/agents/skills')).body.data;
  const stored = () => apiGet(page, '/api/agents/sessions').then((r) => r.body.data.find((t) => t.ID === taskID).SkillID);
  assert.equal(await stored(), skill.ID);
  await noSeriousViolations(page, 'the task with its skill');
  await w.screenshot(page, 'task-skill');
  await page.reload();
  await heading(page, 'Morning report');
  await page.locator('summary', { hasText: 'Skill: Reviewer' }).waitFor();
  await form.getByLabel('Skill').selectOption({ label: 'No skill' });
  await form.getByRole('button', { name: 'Use' }).click();
  await page.getByRole('status').filter({ hasText: 'The task has no skill now.' }).waitFor();
  assert.equal(await stored(), '');
});

await w.step('a file a task hands over is listed under download links, and revoked', async () => {
  fs.writeFileSync(path.join(taskFolder, 'report.csv'), 'symbol,qty\nBTC,1\n');
  assert.equal((await post(page, '/api/datasrc/connection/save', { label: 'Sharer', category: 'ai', service: 'scripted', configuration: { script: 'share' } })).body.result, true);
  const conn = (await post(page, '/api/datasrc/connections', { categories: ['ai'] })).body.data.find((c) => c.label === 'Sharer');
  await page.goto(`${base}/views/agents/tasks/${taskID}`);
  await heading(page, 'Morning report');
  const sent = await post(page, `/api/agents/sessions/${taskID}/messages`, { text: 'send me the report', connectionID: conn.id, model: 'share-model' });
  assert.equal(sent.body.result, true, JSON.stringify(sent.body));
  const call = page.getByRole('list', { name: 'Conversation' }).getByRole('listitem', { name: 'Tool create_download_link' });
  const ask = call.getByRole('group', { name: 'Approve create_download_link' });
  await ask.or(call.getByText('done', { exact: true })).first().waitFor();
  if (await ask.count()) await ask.getByRole('button', { name: 'Allow' }).click();
  await page.getByText('Here is your link.').waitFor();
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Downloads' }).click();
  await heading(page, 'Download links');
  const link = page.getByRole('listitem', { name: 'Link to report.csv' });
  await link.getByLabel('State').getByText(/^Open until .* · 0 downloads of 2$/).waitFor();
  await link.getByText(/^17 B · text\/csv · made /).waitFor();
  await noSeriousViolations(page, 'the download links');
  await w.screenshot(page, 'downloads');
  await link.getByRole('button', { name: 'Revoke' }).click();
  await link.getByRole('button', { name: 'Revoke the link? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'The link to report.csv no longer works.' }).waitFor();
  await link.getByLabel('State').getByText(/^Revoked /).waitFor();
  assert.equal(await link.getByRole('button', { name: 'Revoke' }).count(), 0);
});

await w.step('a task that hands work to a helper lists it with its state and answer', async () => {
  assert.equal((await post(page, '/api/datasrc/connection/save', { label: 'Delegator', category: 'ai', service: 'scripted', configuration: { script: 'delegate' } })).body.result, true);
  const conn = (await post(page, '/api/datasrc/connections', { categories: ['ai'] })).body.data.find((c) => c.label === 'Delegator');
  const first = (await apiGet(page, '/api/agents/sessions')).body.data.find((t) => t.ID === taskID);
  const made = (await post(page, '/api/agents/sessions', { title: 'Split work', projectID: first.ProjectID, workspaceID: first.WorkspaceID, model: 'any' })).body;
  assert.equal(made.result, true, JSON.stringify(made));
  const parentID = made.data.ID;
  await page.goto(`${base}/views/agents/tasks/${parentID}`);
  await heading(page, 'Split work');
  assert.equal(await page.getByRole('heading', { name: 'Helpers' }).count(), 0, 'no helper before the run');
  // Every toast shown from the send on, each once, as a toast goes after a while.
  await page.evaluate(() => {
    window.runToasts = [];
    const counted = new WeakSet();
    const box = document.getElementById('toasts');
    new MutationObserver(() => box.querySelectorAll('.toast').forEach((t) => {
      if (!counted.has(t)) { counted.add(t); window.runToasts.push(t.textContent); }
    })).observe(box, { childList: true, subtree: true });
  });
  const sent = await post(page, `/api/agents/sessions/${parentID}/messages`, { text: 'count the rows with a helper', connectionID: conn.id, model: 'delegate-model' });
  assert.equal(sent.body.result, true, JSON.stringify(sent.body));
  // The helper's own run, followed from its parent: its state is live, its
  // write waits for an answer given here, and its stream goes on.
  const helper = page.getByRole('list', { name: 'Helper tasks' }).getByRole('listitem', { name: 'Row count' });
  // Its write asks first: the state says so, and no half answer is shown as its answer.
  await helper.getByText('Needs your answer', { exact: true }).waitFor();
  assert.equal(await helper.locator('blockquote').count(), 0, 'no answer while the helper waits');
  await helper.getByText('Follow its run').click();
  const run = helper.getByRole('list', { name: 'Conversation of Row count' });
  await run.getByText('Count the rows of report.csv.').waitFor();
  await run.getByText('Noting the count.').waitFor();
  const write = run.getByRole('listitem', { name: 'Tool write' });
  await write.getByText('waiting for your answer').waitFor();
  await helper.getByRole('status', { name: 'Run of Row count' }).getByText('Running').waitFor();
  assert.equal(await page.getByRole('list', { name: 'Conversation', exact: true }).getByText('The helper counted two rows.').count(), 0, 'the parent waits for its helper');
  assert.equal(await helper.getByRole('textbox').count(), 0, 'a helper is not written to from here');
  await noSeriousViolations(page, 'a helper\'s run waiting for an answer');
  await w.screenshot(page, 'task-helper-run');
  await write.getByRole('group', { name: 'Approve write' }).getByRole('button', { name: 'Allow' }).click();
  await write.getByText('You allowed this call.').waitFor();
  await run.getByText('It has two rows.').waitFor();
  await helper.getByRole('status', { name: 'Run of Row count' }).getByText('Idle').waitFor();
  await page.getByRole('list', { name: 'Conversation', exact: true }).getByText('The helper counted two rows.').waitFor();
  const counted = path.join(taskFolder, 'count.txt');
  assert.equal(fs.readFileSync(counted, 'utf8'), '2\n', 'the allowed write is on disk');
  // The helper's end comes before its parent's, and notices keep the order
  // of their pushes: once the parent's end is shown, the helper's is decided.
  await page.waitForFunction(() => window.runToasts.includes('Agent task: The run finished.'));
  assert.deepEqual(await page.evaluate(() => window.runToasts.filter((t) => t.startsWith('Agent task'))), ['Agent task: The run finished.'],
    'one run the user started, one notice of its end');
  await helper.getByText('It has two rows.').first().waitFor();
  await helper.getByText('Done', { exact: true }).waitFor();
  const child = (await apiGet(page, '/api/agents/sessions')).body.data.find((t) => t.ParentSessionID === parentID);
  assert.equal(child.Title, 'Row count');
  await noSeriousViolations(page, 'a task with its helper');
  await w.screenshot(page, 'task-helpers');
  await helper.getByRole('link', { name: 'Row count' }).click();
  await heading(page, 'Row count');
  await page.getByRole('list', { name: 'Conversation' }).getByText('Count the rows of report.csv.').waitFor();
  await page.getByRole('link', { name: 'the task that handed it this work' }).click();
  await heading(page, 'Split work');
});

await w.step('the administrator sets the agents\' instance-wide settings; wrong values are named at their fields', async () => {
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Administration' }).click();
  await heading(page, 'Agents administration');
  const form = page.getByRole('form', { name: 'Agents administration' });
  await form.getByLabel('Container user').fill('root');
  await form.getByLabel('Default link lifetime').fill('400h');
  await form.getByLabel('Web fetch allowlist').fill('https://api.example.com/*, example.org');
  await form.getByRole('button', { name: 'Save' }).click();
  await form.locator('#adm-exec-container-user-error', { hasText: 'Give a user ID' }).waitFor();
  await form.locator('#adm-share-defaultTtl-error', { hasText: 'cannot be longer than the longest' }).waitFor();
  await form.locator('#adm-httpFetch-allowedUrls-error', { hasText: 'example.org: write it as scheme://host/path' }).waitFor();
  await noSeriousViolations(page, 'the administration form with its errors');
  await w.screenshot(page, 'admin-errors');
  const stored = async () => {
    const list = (await apiGet(page, '/api/settings')).body.data.filter((x) => x.appId === 'brimel_agents' && !x.isUserSpecific);
    const v = (k) => list.find((x) => x.key.endsWith(`.${k}`)).value;
    return [v('exec.container.user'), v('share.defaultTtl'), v('share.maxTtl'), v('httpFetch.allowedUrls'), v('exec.allowYolo')];
  };
  assert.deepEqual(await stored(), ['', '24h', '168h', '', false], 'nothing was saved while a value was wrong');
  await form.getByLabel('Container user').fill('1000:1000');
  await form.getByLabel('Default link lifetime').fill('12h');
  await form.getByLabel('Web fetch allowlist').fill('https://api.example.com/*, https://example.org');
  await form.getByLabel('Allow per-run full access (\'Yolo\')').check();
  await form.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved.' }).waitFor();
  assert.deepEqual(await stored(), ['1000:1000', '12h', '168h', 'https://api.example.com/*,https://example.org', true]);
  await page.reload();
  await heading(page, 'Agents administration');
  assert.equal(await form.getByLabel('Default link lifetime').inputValue(), '12h');
  // Back as it was, so the later steps run under the usual settings.
  await form.getByLabel('Allow per-run full access (\'Yolo\')').uncheck();
  await form.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('status').filter({ hasText: 'Saved.' }).waitFor();
  assert.equal((await stored())[4], false);
});

await w.step('a task that waits for another keeps its message until it is sent by hand', async () => {
  assert.equal((await post(page, '/api/datasrc/connection/save', { label: 'Later', category: 'ai', service: 'scripted', configuration: { script: 'later' } })).body.result, true);
  // A task that has not run yet: what waits for it waits.
  const first = (await apiGet(page, `/api/agents/sessions`)).body.data.find((t) => t.ID === taskID);
  assert.equal((await post(page, '/api/agents/sessions', { title: 'Draft plan', projectID: first.ProjectID, workspaceID: first.WorkspaceID, model: 'any' })).body.result, true);
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Tasks' }).click();
  await heading(page, 'Agent tasks');
  await page.getByRole('button', { name: 'New task' }).click();
  const form = page.getByRole('form', { name: 'New task' });
  await form.getByLabel('Title (optional)').fill('Follow-up');
  await form.getByLabel('AI connection').selectOption({ label: 'Later' });
  await form.getByLabel('Model').locator('option', { hasText: 'Scripted later' }).waitFor({ state: 'attached' });
  await form.getByLabel('Wait for another task (optional)').selectOption({ label: 'Draft plan' });
  await form.getByLabel('Send the message').selectOption({ label: 'once it ends, either way' });
  await form.getByRole('button', { name: 'Create task' }).click();
  await heading(page, 'Follow-up');
  await page.getByLabel('Message').fill('Summarise what the report found.');
  await page.getByRole('button', { name: 'Send' }).click();
  const waiting = page.getByRole('region', { name: 'Waiting' });
  await waiting.getByText('Your message goes once the task it waits for ends:').waitFor();
  await waiting.getByText('Summarise what the report found.').waitFor();
  assert.equal(await page.getByText('Done after the report.').count(), 0, 'the message went before it was sent');
  await noSeriousViolations(page, 'a waiting task');
  await w.screenshot(page, 'task-waiting');
  await waiting.getByRole('button', { name: 'Send it now' }).click();
  await page.getByRole('list', { name: 'Conversation' }).getByText('Done after the report.').waitFor();
  await waiting.waitFor({ state: 'detached' });
});

await w.step('a picture uploaded into the workspace goes with a message', async () => {
  // A task that waits for none (a waiting one takes no pictures).
  await page.goto(`${base}/views/agents/tasks/${taskID}`);
  await heading(page, 'Morning report');
  const composer = page.getByRole('form', { name: 'Write to the task' });
  await composer.getByText('Connection, model and approvals').click();
  await composer.getByLabel('AI connection').selectOption({ label: 'Later' });
  await composer.getByLabel('Model').locator('option', { hasText: 'Scripted later' }).waitFor({ state: 'attached' });
  await composer.getByText('Pictures', { exact: true }).click();
  await composer.getByLabel('Pictures from the workspace (optional)').fill('notes.txt');
  await composer.getByLabel('Message').fill('What is in the picture?');
  await composer.getByRole('button', { name: 'Send' }).click();
  await composer.locator('#ag-msg-error', { hasText: 'Only PNG, JPEG, GIF and WebP pictures go with a message: notes.txt.' }).waitFor();
  await composer.getByLabel('Pictures from the workspace (optional)').fill('');
  // A one-pixel PNG.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await composer.getByLabel('Upload a picture into the workspace').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: png });
  await composer.getByText('dot.png uploaded.').waitFor();
  assert.match(await composer.getByLabel('Pictures from the workspace (optional)').inputValue(), /dot\.png$/);
  assert.ok(fs.existsSync(path.join(taskFolder, 'dot.png')), 'the picture is not in the workspace');
  await composer.getByRole('button', { name: 'Send' }).click();
  const conv = page.getByRole('list', { name: 'Conversation' });
  await conv.getByText('I see one picture.').waitFor();
  await conv.getByRole('listitem', { name: 'You' }).filter({ hasText: 'What is in the picture?' }).getByText('1 image attached').waitFor();
  await noSeriousViolations(page, 'a message with a picture');
});

await w.step('phone size: the schedules, the administration page and a task with its helper fit the screen', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, owner);
  await phone.goto(`${base}/views/agents/schedules`);
  await heading(phone, 'Agent schedules');
  await phone.getByRole('listitem', { name: 'Schedule of Morning report' }).waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the schedules at phone size');
  await w.screenshot(phone, 'schedules-phone');
  await phone.goto(`${base}/views/agents/admin`);
  await heading(phone, 'Agents administration');
  await phone.getByRole('form', { name: 'Agents administration' }).getByLabel('Default link lifetime').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the administration page at phone size');
  await w.screenshot(phone, 'admin-phone');
  const split = (await apiGet(phone, '/api/agents/sessions')).body.data.find((t) => t.Title === 'Split work');
  await phone.goto(`${base}/views/agents/tasks/${split.ID}`);
  await heading(phone, 'Split work');
  const helper = phone.getByRole('list', { name: 'Helper tasks' }).getByRole('listitem', { name: 'Row count' });
  await helper.getByText('It has two rows.').waitFor();
  await helper.getByText('Follow its run').tap();
  await helper.getByRole('list', { name: 'Conversation of Row count' }).getByRole('listitem', { name: 'Tool write' }).getByText('You allowed this call.').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'a task with its helper at phone size');
  await w.screenshot(phone, 'task-helpers-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of it and cannot schedule the first user\'s task', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await grantUserRole(page, ['brimel_agents']);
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
  assert.equal((await apiGet(other, '/api/agents/mcp/servers')).body.data, null);
  const put = await other.evaluate(async () => {
    const crumb = (await (await fetch('/crumb', { cache: 'no-store' })).json()).data.crumb;
    return (await fetch('/api/agents/mcp/servers', { method: 'PUT', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: '[]' })).status;
  });
  assert.equal(put, 403);
  assert.equal((await apiGet(page, '/api/agents/mcp/servers')).body.data.length, 1);
  await other.goto(`${base}/views/agents/mcp`);
  await heading(other, 'MCP servers');
  await other.getByRole('heading', { name: 'No MCP server yet' }).waitFor();
  assert.deepEqual((await apiGet(other, '/api/agents/skills')).body.data, []);
  const theirSkill = await other.evaluate(async (id) => {
    const crumb = (await (await fetch('/crumb', { cache: 'no-store' })).json()).data.crumb;
    return (await fetch(`/api/agents/sessions/${id}/skill`, { method: 'PUT', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: JSON.stringify({ skillID: '' }) })).json();
  }, taskID);
  assert.equal(theirSkill.result, false, JSON.stringify(theirSkill));
  assert.deepEqual((await apiGet(other, '/api/agents/shares')).body.data, []);
  assert.equal(await other.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Administration' }).count(), 0);
  await other.goto(`${base}/views/agents/admin`);
  await heading(other, 'Agents administration');
  await other.getByRole('heading', { name: 'No setting to manage' }).waitFor();
  const write = await post(other, '/api/settings', [{ key: 'acp.allowNonAdmins', value: true, type: 'bool', appId: 'brimel_agents', scope: 'global' }]);
  assert.equal(write.body && write.body.result, false, JSON.stringify(write));
  const open = (await apiGet(page, '/api/settings')).body.data.find((x) => x.appId === 'brimel_agents' && x.key.endsWith('.acp.allowNonAdmins'));
  assert.equal(open.value, false, 'the refused change was stored');
  await noSeriousViolations(other, 'the schedules of another user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('the schedule is stopped through a confirmation', async () => {
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Schedules' }).click();
  await heading(page, 'Agent schedules');
  const item = page.getByRole('listitem', { name: 'Schedule of Morning report' });
  await item.getByRole('button', { name: 'Stop the schedule' }).click();
  await item.getByRole('button', { name: 'Stop this schedule? Press again' }).click();
  await page.getByRole('status').filter({ hasText: 'The schedule of Morning report was stopped.' }).waitFor();
  await page.getByRole('heading', { name: 'No schedule yet' }).waitFor();
  assert.deepEqual((await apiGet(page, '/api/agents/schedules')).body.data, []);
});

await w.finish();
fs.rmSync(mcpDir, { recursive: true, force: true });
fs.rmSync(scripts, { recursive: true, force: true });
