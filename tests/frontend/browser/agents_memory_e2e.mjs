// The agents' memory page against a real server:
//
//   node agents_memory_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// the administrator finds an empty memory, writes an article (a slug the
// server would refuse is refused at its field, the text is typed in the
// Markdown code field), finds it by search and in the category tree, marks
// it out of date and edits it; exports the memory into a folder on the
// server (the article's file is there) and imports a folder with a card;
// a task that writes a file the card covers shows the card in its stream;
// a git project the memory documents is added (a wrong key, address and
// refs named at their fields, its token never shown) and deleted; a
// project on a git server the walk runs is edited (a wrong address named
// at its field, a token given) and its coverage report names the
// directories no article covers, fewer once an article covers them, and
// keeps its last result; an article's resource lists every article on it;
// phone size; a second user is told the memory is for administrators and
// the server refuses them. axe-core on each page. Exit 0 when every step
// passed, 1 on the first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

// One model turn that writes a new file, then its answer.
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-memory-walk-'));
const scriptsFile = path.join(scripts, 'scripts.json');
fs.writeFileSync(scriptsFile, JSON.stringify({
  plan: [
    { chunks: ['Writing the plan.'], calls: [{ id: 'p1', name: 'write', arguments: { path: 'plan.md', content: '# Plan\n' } }], finish: 'tool_calls' },
    { chunks: ['The plan is written.'] },
  ],
}));
process.env.TERMINAL_TEST_AI_SCRIPTS = scriptsFile;

const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'memory.admin@example.com', username: 'memory.admin', password: 'M3mory-Secret-Pass!' };
const second = { email: 'reader@example.com', username: 'reader', password: 'R3ader-Secret-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/** The folder under the server's data directory with this name that holds `inside`. */
function findDir(root, name, inside) {
  const todo = [root];
  while (todo.length) {
    const dir = todo.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      const full = path.join(dir, e.name);
      if (e.name === name && (!inside || fs.existsSync(path.join(full, inside)))) return full;
      todo.push(full);
    }
  }
  return '';
}

async function openMemory(p) {
  await p.goto(`${base}/views/agents/memory`);
  await heading(p, 'Agent memory');
}

const newArticle = (p) => p.getByRole('form', { name: 'New article' });
const search = (p) => p.getByRole('search', { name: 'Search the memory' }).getByLabel('Search articles');
const found = (p) => p.getByRole('list', { name: 'Found articles' });

await w.step('an empty memory says how to begin', async () => {
  await signUpAndIn(page, base, admin);
  await turnOnApp(page, 'Agents');
  await page.getByRole('link', { name: 'Agents', exact: true }).first().click();
  await heading(page, 'Agent tasks');
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'Memory' }).click();
  await heading(page, 'Agent memory');
  await page.getByRole('heading', { name: 'No articles yet' }).waitFor();
  await noSeriousViolations(page, 'the empty memory');
  await w.screenshot(page, 'memory-empty');
});

await w.step('an article is written in the Markdown field; a refused slug is told at its field', async () => {
  await page.getByRole('button', { name: 'Write the first article' }).click();
  const form = newArticle(page);
  await form.getByRole('button', { name: 'Save article' }).click();
  await form.locator('#mem-title-error', { hasText: 'Give the article a title.' }).waitFor();
  await form.getByLabel('Title').fill('Order routing');
  // The slug follows the title until the user types one.
  assert.equal(await form.getByLabel('Slug').inputValue(), 'order-routing');
  await form.getByLabel('Slug').fill('Index');
  await form.getByRole('button', { name: 'Save article' }).click();
  await form.locator('#mem-slug-error', { hasText: 'kept for the exported index' }).waitFor();
  await form.getByLabel('Slug').fill('terminal-order-routing');
  await form.getByLabel('One-sentence summary (optional)').fill('How orders find their exchange connection.');
  await form.getByLabel('Kind (optional)').fill('package');
  await form.getByLabel('Files it covers (optional)').fill('src/orders/**');
  const editor = form.locator('.cm-content');
  await editor.click();
  await page.keyboard.type('# Routing\n\nOrders go to the connection of their account.');
  await noSeriousViolations(page, 'the new article form');
  await w.screenshot(page, 'memory-new-article');
  await form.getByRole('button', { name: 'Save article' }).click();
  await page.getByRole('status').filter({ hasText: 'Article Order routing saved.' }).waitFor();
  const shown = page.getByRole('region', { name: 'Article Order routing' });
  await shown.getByText('terminal-order-routing · package · in src/orders').waitFor();
  // The same slug again is the server's refusal, shown at the field.
  await page.getByRole('button', { name: 'New article' }).click();
  await newArticle(page).getByLabel('Title').fill('Routing again');
  await newArticle(page).getByLabel('Slug').fill('terminal-order-routing');
  await newArticle(page).getByRole('button', { name: 'Save article' }).click();
  await newArticle(page).locator('#mem-slug-error', { hasText: "article with slug 'terminal-order-routing' already exists" }).waitFor();
  await newArticle(page).getByRole('button', { name: 'Close' }).click();
});

await w.step('the article is found by search and in the category tree, then marked out of date and edited', async () => {
  await search(page).fill('exchange ROUTING');
  await found(page).getByRole('button', { name: 'Order routing' }).waitFor();
  await page.getByRole('heading', { name: '1 found' }).waitFor();
  await search(page).fill('routing nowhere');
  await page.getByRole('heading', { name: 'Nothing found' }).waitFor();
  await search(page).fill('src/orders');
  await found(page).getByRole('button', { name: 'Order routing' }).click();
  const tree = page.getByRole('navigation', { name: 'Categories' });
  await tree.getByText('src (1)').waitFor();
  await tree.getByText('orders (1)').click();
  await tree.getByRole('button', { name: 'Order routing' }).click();
  const shown = page.getByRole('region', { name: 'Article Order routing' });
  await shown.getByLabel('What no longer matches the code (optional)').fill('orders moved to src/trade');
  await shown.getByRole('button', { name: 'Mark as out of date' }).click();
  await shown.getByText('Out of date: orders moved to src/trade').waitFor();
  await found(page).getByText('out of date').waitFor();
  await shown.getByText('Edit', { exact: true }).click();
  const edit = shown.getByRole('form', { name: 'Edit Order routing' });
  await edit.getByLabel('One-sentence summary').fill('How an order finds its connection.');
  await edit.getByRole('button', { name: 'Save changes' }).click();
  await edit.getByRole('status').filter({ hasText: 'Saved.' }).waitFor();
  await shown.getByText('How an order finds its connection.').waitFor();
  await shown.getByRole('button', { name: 'Mark as current' }).click();
  await shown.getByText('Marked as current.').waitFor();
  // The status is said before the article is read again: wait for the flag to go.
  await shown.getByText(/^Out of date/).waitFor({ state: 'detached' });
  await noSeriousViolations(page, 'an article with its search');
  await w.screenshot(page, 'memory-article');
});

let planTaskURL = '';

await w.step('the memory is exported to a folder and a folder with a card is imported', async () => {
  const transfer = page.getByRole('region', { name: 'Export and import' });
  await transfer.getByLabel('Export folder (optional)').fill('../out');
  await transfer.getByRole('button', { name: 'Export' }).click();
  await transfer.getByRole('alert').filter({ hasText: 'must not contain ".."' }).waitFor();
  await transfer.getByLabel('Export folder (optional)').fill('backup');
  await transfer.getByRole('button', { name: 'Export' }).click();
  await transfer.getByRole('status').filter({ hasText: /^Exported 1 article with the index and the log to / }).waitFor();
  const exported = findDir(w.server.dir, 'backup', 'terminal-order-routing.md');
  assert.ok(exported, 'no exported article file on the server');
  assert.match(fs.readFileSync(path.join(exported, 'terminal-order-routing.md'), 'utf8'), /Orders go to the connection of their account\./);

  await transfer.getByRole('button', { name: 'Import' }).click();
  await transfer.locator('#mem-in-error', { hasText: 'Name the folder to import from.' }).waitFor();
  // The import folder sits beside the export folder on the server.
  const incoming = path.join(path.dirname(path.dirname(exported)), 'import', 'incoming');
  fs.mkdirSync(incoming, { recursive: true });
  fs.writeFileSync(path.join(incoming, 'notes-plans.md'), [
    '---', 'title: Plans', 'slug: notes-plans', 'type: convention', 'description: Where plans are kept.',
    'coverage:', '  - plan.md', 'card: Plans keep one step a line.', '---', '# Plans', '',
  ].join('\n'));
  fs.writeFileSync(path.join(incoming, 'broken.md'), '---\ntitle: [unclosed\n---\n');
  await transfer.getByLabel('Import folder').fill('incoming');
  await transfer.getByRole('button', { name: 'Import' }).click();
  await transfer.getByRole('alert').filter({ hasText: /: 1 created, 0 updated, \d+ skipped\.$/ }).waitFor();
  await transfer.getByRole('list', { name: 'Files not imported' }).getByText(/broken\.md/).waitFor();
  await page.reload();
  await heading(page, 'Agent memory');
  await search(page).fill('plans');
  await found(page).getByRole('button', { name: 'Plans' }).waitFor();

  // A task whose write the card covers: the card shows with the call.
  const folder = path.join(w.server.dir, 'plans');
  fs.mkdirSync(folder);
  const saved = await post(page, '/api/datasrc/connection/save', { label: 'Planner', category: 'ai', service: 'scripted', configuration: { script: 'plan' } });
  assert.equal(saved.body.result, true, JSON.stringify(saved.body));
  const conns = (await post(page, '/api/datasrc/connections', { categories: ['ai'] })).body.data || [];
  const conn = conns.find((c) => c.label === 'Planner');
  assert.ok(conn, 'the AI connection is not listed');
  const project = (await post(page, '/api/agents/projects', { name: 'Plans', roots: [], pinnedContext: [] })).body.data;
  const ws = (await post(page, `/api/agents/projects/${project.ID}/workspaces`, { name: 'main', path: folder, machineId: '' })).body.data;
  const task = (await post(page, '/api/agents/sessions', { title: 'Write the plan', projectID: project.ID, workspaceID: ws.ID, model: 'plan-model' })).body.data;
  planTaskURL = `${base}/views/agents/tasks/${encodeURIComponent(task.ID)}`;
  await page.goto(planTaskURL);
  await heading(page, 'Write the plan');
  const sent = await post(page, `/api/agents/sessions/${encodeURIComponent(task.ID)}/messages`, { text: 'write the plan', connectionID: conn.id, model: 'plan-model' });
  assert.equal(sent.body.result, true, JSON.stringify(sent.body));
  const call = page.getByRole('list', { name: 'Conversation' }).getByRole('listitem', { name: 'Tool write' });
  await call.getByRole('group', { name: 'Approve write' }).getByRole('button', { name: 'Allow' }).click();
  const cards = call.getByRole('list', { name: 'Memory cards for write' });
  await cards.getByText('Memory: Plans').waitFor();
  await cards.getByText('Plans keep one step a line.').waitFor();
  await page.getByText('The plan is written.').waitFor();
  await call.getByText('Result').click();
  assert.doesNotMatch(await call.getByLabel('Result of write').textContent(), /context-card/);
  await noSeriousViolations(page, 'a task with a memory card');
  await w.screenshot(page, 'memory-card-in-task');
});

await w.step('a git project the memory documents is added with its token kept out of sight, and deleted', async () => {
  await openMemory(page);
  const section = page.getByRole('region', { name: 'Projects' });
  await section.getByText('No project yet.').waitFor();
  await section.getByText('New project').click();
  const form = section.getByRole('form', { name: 'New memory project' });
  await form.getByLabel('Key').fill('two words');
  await form.getByLabel('Branches or refs').fill('');
  await form.getByRole('button', { name: 'Add project' }).click();
  await form.locator('#mp-key-error', { hasText: 'Give one lower-case word' }).waitFor();
  await form.locator('#mp-url-error', { hasText: 'Give the address git clones' }).waitFor();
  await form.locator('#mp-refs-error', { hasText: 'Name at least one branch' }).waitFor();
  await noSeriousViolations(page, 'the new memory project form with its errors');
  await form.getByLabel('Key').fill('Terminal');
  await form.getByLabel('Name').fill('Terminal server');
  await form.getByLabel('Clone address').fill('https://git.example/terminal.git');
  await form.getByLabel('Branches or refs').fill('main\nrefs/tags/v1');
  await form.getByLabel('Access token (optional)').fill('ghp_walk_secret_token');
  await form.getByRole('button', { name: 'Add project' }).click();
  await section.getByRole('status').filter({ hasText: 'Project Terminal server added.' }).waitFor();
  const item = section.getByRole('listitem', { name: 'Project Terminal server' });
  await item.getByText('https://git.example/terminal.git · main, refs/tags/v1 · by directory · a token is stored').waitFor();
  assert.equal(await page.getByText('ghp_walk_secret_token').count(), 0, 'the token is never shown');
  const [stored] = (await apiGet(page, '/api/agents/memory/projects')).body.data;
  assert.deepEqual([stored.key, stored.refs, stored.token], ['terminal', ['main', 'refs/tags/v1'], '********']);
  await form.getByLabel('Key').fill('terminal');
  await form.getByLabel('Clone address').fill('https://git.example/again.git');
  await form.getByRole('button', { name: 'Add project' }).click();
  await form.locator('#mp-key-error', { hasText: 'already exists' }).waitFor();
  await w.screenshot(page, 'memory-projects');
  await item.getByRole('button', { name: 'Delete' }).click();
  await item.getByRole('button', { name: 'Delete Terminal server? Press again' }).click();
  await section.getByRole('status').filter({ hasText: 'Project Terminal server deleted.' }).waitFor();
  await section.getByText('No project yet.').waitFor();
  assert.deepEqual((await apiGet(page, '/api/agents/memory/projects')).body.data, []);
});

await w.step('a project on a git server is edited and its coverage report names what no article covers', async () => {
  // A repository with three directories of files, served over smart HTTP
  // behind Basic auth, on loopback (which the administrator opens first).
  const gitDir = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-memory-git-'));
  const work = path.join(gitDir, 'work');
  for (const [file, text] of [['README.md', 'walk\n'], ['src/app/main.c', 'int main;\n'], ['src/lib/util.h', '#pragma once\n'], ['docs/guide.md', '# Guide\n']]) {
    fs.mkdirSync(path.dirname(path.join(work, file)), { recursive: true });
    fs.writeFileSync(path.join(work, file), text);
  }
  const git = (...a) => execFileSync('git', ['-c', 'user.name=walk', '-c', 'user.email=walk@example.com', ...a], { cwd: work, stdio: 'pipe' });
  git('init', '-q', '-b', 'main', '.');
  git('add', '-A');
  git('commit', '-qm', 'first');
  fs.mkdirSync(path.join(gitDir, 'srv'));
  git('clone', '-q', '--bare', '.', path.join(gitDir, 'srv', 'repo.git'));
  const portFile = path.join(gitDir, 'port');
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'apps', 'agents', 'testdata', 'git_http_server.py');
  const server = spawn('python3', [script, path.join(gitDir, 'srv'), 'walk-git-token', portFile, path.join(gitDir, 'requests.log')], { stdio: 'ignore' });
  process.on('exit', () => {
    server.kill();
    fs.rmSync(gitDir, { recursive: true, force: true });
  });
  // The git server writes its port once it listens.
  while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').trim()) {
    assert.equal(server.exitCode, null, 'the git server stopped before it listened');
    await new Promise((r) => setTimeout(r, 50));
  }
  const port = fs.readFileSync(portFile, 'utf8').trim();
  const opened = await post(page, '/api/settings', [{ key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' }]);
  assert.equal(opened.body.result, true, JSON.stringify(opened.body));

  await openMemory(page);
  const section = page.getByRole('region', { name: 'Projects' });
  await section.getByText('New project').click();
  const form = section.getByRole('form', { name: 'New memory project' });
  await form.getByLabel('Key').fill('walkrepo');
  await form.getByLabel('Name').fill('Walk repository');
  await form.getByLabel('Clone address').fill(`http://127.0.0.1:${port}/repo.git`);
  await form.getByLabel('Branches or refs').fill('main');
  await form.getByRole('button', { name: 'Add project' }).click();
  await section.getByRole('status').filter({ hasText: 'Project Walk repository added.' }).waitFor();
  const item = section.getByRole('listitem', { name: 'Project Walk repository' });
  await item.getByText(`http://127.0.0.1:${port}/repo.git · main · by directory`, { exact: true }).waitFor();

  // Without its token the server refuses the listing: the report says so for the ref.
  const coverage = page.getByRole('region', { name: 'Coverage' });
  await coverage.getByRole('heading', { name: 'Last results' }).waitFor();
  await coverage.getByText('No report has run yet.').waitFor();
  await coverage.getByLabel('Project').selectOption({ label: 'Walk repository' });
  await coverage.getByRole('button', { name: 'Run the report' }).click();
  const reported = coverage.getByRole('list', { name: 'Report' }).getByRole('listitem', { name: 'Coverage of Walk repository' });
  await reported.getByText('Not checked: no ref could be read.').waitFor();
  await reported.getByRole('list', { name: 'Refs not read in Walk repository' }).getByText(/^main: ls-remote: /).waitFor();

  // The edit: a wrong address is the server's refusal at its field; the token goes in.
  await item.getByText('Edit', { exact: true }).click();
  const edit = item.getByRole('form', { name: 'Edit Walk repository' });
  await edit.getByRole('button', { name: 'Save project' }).click();
  await edit.getByRole('status').filter({ hasText: 'Nothing changed.' }).waitFor();
  await edit.getByLabel('Clone address').fill('ftp://127.0.0.1/repo.git');
  await edit.getByRole('button', { name: 'Save project' }).click();
  await edit.getByText('cloneUrl must be an http or https URL').waitFor();
  assert.equal(await edit.getByLabel('Clone address').getAttribute('aria-invalid'), 'true');
  await edit.getByLabel('Clone address').fill(`http://127.0.0.1:${port}/repo.git`);
  await edit.getByLabel('New access token (optional)').fill('walk-git-token');
  await edit.getByLabel('Place in the reports').fill('3');
  await noSeriousViolations(page, 'a memory project being edited');
  await edit.getByRole('button', { name: 'Save project' }).click();
  await edit.getByRole('status').filter({ hasText: 'Saved.' }).waitFor();
  await item.getByText(/· a token is stored$/).waitFor();
  assert.equal(await page.getByText('walk-git-token').count(), 0, 'the token is never shown');
  const [stored] = (await apiGet(page, '/api/agents/memory/projects')).body.data;
  assert.deepEqual([stored.cloneUrl, stored.order, stored.token], [`http://127.0.0.1:${port}/repo.git`, 3, '********']);

  // With the token the report walks the repository: three directories, none covered.
  await coverage.getByRole('button', { name: 'Run the report' }).click();
  await reported.getByText('3 directories no article covers at main.').waitFor();
  const gaps = () => reported.getByRole('list', { name: 'Not covered in Walk repository' }).getByRole('listitem').allTextContents();
  assert.deepEqual(await gaps(), ['walkrepo/docs', 'walkrepo/src/app', 'walkrepo/src/lib']);
  const kept = coverage.getByRole('list', { name: 'Last results' }).getByRole('listitem', { name: 'Coverage of Walk repository' });
  await kept.getByText('3 directories no article covers at main.').waitFor();

  // Two articles on one resource, one of them covering the sources: the report keeps only the docs.
  for (const body of [
    { title: 'Walk sources', slug: 'walkrepo-sources', content: '# Sources\n', coverage: ['walkrepo/src/**'], resource: 'db://walk', description: 'The code of the walk repository.' },
    { title: 'Walk tables', slug: 'walkrepo-tables', content: '# Tables\n', coverage: [], resource: 'db://walk' },
  ]) {
    const made = await post(page, '/api/agents/memory/articles/create', body);
    assert.equal(made.body.result, true, JSON.stringify(made.body));
  }
  await coverage.getByRole('button', { name: 'Run the report' }).click();
  await reported.getByText('1 directory no article covers at main.').waitFor();
  assert.deepEqual(await gaps(), ['walkrepo/docs']);
  await kept.getByText('1 directory no article covers at main.').waitFor();
  await noSeriousViolations(page, 'a coverage report');
  await w.screenshot(page, 'memory-coverage');

  // The resource of an article: every article on it, the others a click away.
  await page.reload();
  await heading(page, 'Agent memory');
  await search(page).fill('walk sources');
  await found(page).getByRole('button', { name: 'Walk sources' }).click();
  const shown = page.getByRole('region', { name: 'Article Walk sources' });
  const resource = shown.getByRole('group', { name: 'Resource db://walk' });
  await resource.getByRole('button', { name: 'What the memory knows of this resource' }).click();
  const onIt = resource.getByRole('list', { name: 'Articles on db://walk' });
  const entries = onIt.getByRole('listitem');
  await entries.first().waitFor();
  assert.equal(await entries.count(), 2);
  await entries.filter({ hasText: 'walkrepo-sources' }).getByText('(this article)').waitFor();
  await entries.filter({ hasText: 'walkrepo-sources' }).getByText('The code of the walk repository.').waitFor();
  assert.equal(await onIt.getByRole('button', { name: 'Walk sources' }).count(), 0, 'the open article is not a link to itself');
  await onIt.getByRole('button', { name: 'Walk tables' }).click();
  await page.getByRole('region', { name: 'Article Walk tables' }).waitFor();
  await noSeriousViolations(page, 'the articles on a resource');
  await w.screenshot(page, 'memory-resource');
  server.kill();
});

await w.step('phone size: the memory page fits the screen', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, admin);
  await openMemory(phone);
  await search(phone).fill('routing');
  await found(phone).getByRole('button', { name: 'Order routing' }).click();
  await phone.getByRole('region', { name: 'Article Order routing' }).waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the memory at phone size');
  await w.screenshot(phone, 'memory-phone');
  // A project's edit and the coverage's last results, by touch.
  const item = phone.getByRole('region', { name: 'Projects' }).getByRole('listitem', { name: 'Project Walk repository' });
  await item.getByText('Edit', { exact: true }).tap();
  await item.getByRole('form', { name: 'Edit Walk repository' }).getByLabel('Clone address').waitFor();
  await phone.getByRole('list', { name: 'Last results' }).getByText('1 directory no article covers at main.').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'a project\'s edit and the coverage at phone size');
  await w.screenshot(phone, 'memory-coverage-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user is told the memory is for administrators, and the server refuses them', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await grantUserRole(page, ['brimel_agents']);
  await other.reload();
  await heading(other, 'Apps');
  await turnOnApp(other, 'Agents');
  await openMemory(other);
  await other.getByRole('heading', { name: 'The memory is kept by administrators' }).waitFor();
  await other.getByText('Admin role required.').waitFor();
  assert.equal(await other.getByText('Order routing').count(), 0);
  const [project] = (await apiGet(page, '/api/agents/memory/projects')).body.data;
  for (const [method, url, body] of [
    ['GET', '/api/agents/memory/index'],
    ['GET', '/api/agents/memory/tree'],
    ['POST', '/api/agents/memory/articles/delete', { slug: 'terminal-order-routing' }],
    ['GET', '/api/agents/memory/projects'],
    ['POST', '/api/agents/memory/projects/create', { key: 'theirs', cloneUrl: 'https://git.example/x.git', refs: ['main'] }],
    ['POST', '/api/agents/memory/projects/update', { id: project.id, label: 'Theirs now' }],
    ['GET', '/api/agents/memory/coverage/report'],
    ['GET', '/api/agents/memory/coverage/report/results'],
    ['GET', '/api/agents/memory/resource-knowledge?resource=db%3A%2F%2Fwalk'],
  ]) {
    const r = method === 'GET' ? (await apiGet(other, url)).body : (await post(other, url, body)).body;
    assert.deepEqual([r.result, r.code, r.data], [false, 1009, 'Admin role required.'], url);
  }
  await other.goto(planTaskURL);
  await other.getByText('Task not found').waitFor();
  await noSeriousViolations(other, 'the memory of another user');
  await w.screenshot(other, 'memory-second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
  assert.equal((await apiGet(page, '/api/agents/memory/projects')).body.data[0].label, 'Walk repository', 'the project is as its administrator left it');
  // The article is still there for its administrator.
  await openMemory(page);
  await search(page).fill('routing');
  await found(page).getByRole('button', { name: 'Order routing' }).waitFor();
});

await w.finish();
fs.rmSync(scripts, { recursive: true, force: true });
