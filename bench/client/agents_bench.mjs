// The agents' task page figures:
//
//   node bench/client/agents_bench.mjs --terminal build/tests/testedition/terminal_testedition \
//        --deps deps/node-browser
//
// 1. a task whose run left over 5,000 events (the scripted model streams
//    its text in words and reads a file at each step), opened on the real
//    server: from the click on it in the task list to its last answer
//    drawn, and from a fresh load of its address, median and worst of 5;
// 2. that conversation (its events as the server sent them) on a page that
//    draws it as the task page does, with live pushes arriving at 200 a
//    second for 10 seconds (words of a streamed answer, a tool call's
//    start and end every 20 pushes): the render time of each push and the
//    frame times while they arrive.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, Walk, apiGet, heading, parseArgs, post, signUpAndIn } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps']);
args.out = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-bench-'));
const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ms = (n) => `${n.toFixed(1)} ms`;
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');

// 220 model steps of 20 words and a file read each (each its own file), then the answer.
const STEPS = 220;
const words = (i) => Array.from({ length: 20 }, (_, k) => `word${i}.${k} `);
const steps = [];
for (let i = 0; i < STEPS; i += 1) steps.push({ chunks: words(i), calls: [{ id: `r${i}`, name: 'read', arguments: { path: `notes${i}.txt` } }], finish: 'tool_calls' });
steps.push({ chunks: ['All ', 'read.'] });
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-bench-scripts-'));
fs.writeFileSync(path.join(scripts, 'scripts.json'), JSON.stringify({ long: steps }));
process.env.TERMINAL_TEST_AI_SCRIPTS = path.join(scripts, 'scripts.json');

const w = await Walk.start(args);
const page = await w.page(DESKTOP, 'bench');
await signUpAndIn(page, w.base, { email: 'bench@example.com', username: 'bench.user', password: 'B3nch-Secret-Pass!' });
assert((await post(page, '/api/apps/enable', { appId: 'brimel_agents' })).body.result, 'the agents app is enabled');
const folder = path.join(w.server.dir, 'work');
fs.mkdirSync(folder);
// A file for each step: the run stops a model that repeats one call.
for (let i = 0; i < STEPS; i += 1) fs.writeFileSync(path.join(folder, `notes${i}.txt`), `line ${i}\n`);
const saved = await post(page, '/api/datasrc/connection/save', { label: 'Long', category: 'ai', service: 'scripted', configuration: { script: 'long' } });
assert(saved.body.result, JSON.stringify(saved.body));
const conn = (await post(page, '/api/datasrc/connections', { categories: ['ai'] })).body.data.find((c) => c.label === 'Long');
const project = (await post(page, '/api/agents/projects', { name: 'Bench', roots: [], pinnedContext: [] })).body.data;
const ws = (await post(page, `/api/agents/projects/${project.ID}/workspaces`, { name: 'main', path: folder, machineId: '' })).body.data;
const task = (await post(page, '/api/agents/sessions', { title: 'Long run', projectID: project.ID, workspaceID: ws.ID, model: 'long-model' })).body.data;
const sent = await post(page, `/api/agents/sessions/${task.ID}/messages`, { text: 'read it all', connectionID: conn.id, model: 'long-model' });
assert(sent.body.result, JSON.stringify(sent.body));
let events = null;
for (;;) {
  const r = (await apiGet(page, `/api/agents/sessions/${task.ID}/events`)).body.data;
  if (!r.running && r.events.some((e) => e.type === 'turn/end')) { events = r.events; break; }
  await new Promise((res) => { setTimeout(res, 200); });
}
const stored = events[events.length - 1].seq;
console.log(`## a task of ${stored} events (${STEPS} model steps of 20 streamed words and a file read); its page is sent ${events.length} of them, the chunks that its answers hold left out`);

// ---- 1: the task page on the real server ----
const fromList = [];
const fresh = [];
for (let run = 0; run < 5; run += 1) {
  await page.goto(`${w.base}/views/agents`);
  await heading(page, 'Agent tasks');
  const link = page.getByRole('list', { name: 'Tasks' }).getByRole('link', { name: 'Long run' });
  await link.waitFor();
  const t0 = await page.evaluate(() => performance.now());
  await link.click();
  fromList.push(await page.waitForFunction(() => {
    const list = document.querySelector('[aria-label="Conversation"]');
    return list && list.textContent.includes('All read.') ? performance.now() : null;
  }, null, { polling: 'raf' }).then((h) => h.jsonValue()) - t0);
  await page.goto(`${w.base}/views/agents/tasks/${task.ID}`);
  fresh.push(await page.waitForFunction(() => {
    const list = document.querySelector('[aria-label="Conversation"]');
    return list && list.textContent.includes('All read.') ? performance.now() : null;
  }, null, { polling: 'raf' }).then((h) => h.jsonValue()));
}
console.log(`opened from the task list, last answer drawn: median ${ms(q(fromList, 0.5))}, worst ${ms(Math.max(...fromList))} (5 opens)`);
console.log(`loaded at its address (shell, app and events), last answer drawn: median ${ms(q(fresh, 0.5))}, worst ${ms(Math.max(...fresh))} (5 loads)`);

// ---- 2: live pushes into that conversation ----
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'agents-bench-page-'));
execFileSync('/usr/bin/esbuild', [path.join(root, 'bench/client/agents-page.js'), '--bundle', '--format=esm', '--minify',
  `--outfile=${path.join(tmp, 'agents.js')}`, '--log-level=warning'],
{ cwd: path.join(root, 'frontend'), env: { ...process.env, NODE_PATH: path.join(root, 'frontend/node_modules') } });
fs.copyFileSync(path.join(root, 'frontend-dist/app.css'), path.join(tmp, 'app.css'));
fs.writeFileSync(path.join(tmp, 'index.html'), '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Task</title>' +
  '<link rel="stylesheet" href="/app.css"></head><body><div id="app"></div><script type="module" src="/agents.js"></script></body></html>');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const srv = http.createServer((req, res) => {
  const p = path.join(tmp, req.url === '/' ? 'index.html' : path.basename(req.url));
  if (!fs.existsSync(p)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': types[path.extname(p)] || 'application/octet-stream' });
  res.end(fs.readFileSync(p));
});
await new Promise((r) => srv.listen(0, '127.0.0.1', r));
const bpage = await w.page(DESKTOP, 'stream');
await bpage.goto(`http://127.0.0.1:${srv.address().port}/`);
await bpage.waitForFunction(() => !!window.bench);
// A new message starts the next run, as its events page brings it.
const next = { seq: events[events.length - 1].seq + 1, type: 'user/message', time: 0, data: { text: 'go on' }, html: '<p>go on</p>' };
const loadMs = await bpage.evaluate((evs) => window.bench.load(evs), [...events, next]);
const live = await bpage.evaluate(async () => {
  const frames = [];
  const work = [];
  let running = true;
  let last = performance.now();
  const tick = (now) => { frames.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  const start = performance.now();
  for (let i = 0; performance.now() - start < 10000; i += 1) {
    // Each push at its time on a 5 ms grid: 200 a second.
    const due = start + i * 5;
    if (performance.now() < due) await new Promise((r) => { setTimeout(r, due - performance.now()); });
    const call = Math.floor(i / 20);
    let t;
    if (i % 20 === 18) t = await window.bench.push('agents-tool-event', { sessionID: 's', callID: `live${call}`, name: 'read', state: 'running', input: '{"path":"notes.txt"}' });
    else if (i % 20 === 19) t = await window.bench.push('agents-tool-event', { sessionID: 's', callID: `live${call}`, name: 'read', state: 'done', output: 'one\ntwo\n' });
    else t = await window.bench.push('agents-stream-chunk', { sessionID: 's', type: 'delta', delta: `live${i} ` });
    work.push(t);
  }
  const seconds = (performance.now() - start) / 1000;
  running = false;
  return { frames: frames.slice(1), work, rate: work.length / seconds };
});
console.log(`\n## live pushes into that conversation (drawn from its events in ${ms(loadMs)})`);
console.log(`${live.work.length} pushes at ${live.rate.toFixed(0)} a second; render of one push p50 ${ms(q(live.work, 0.5))}, p99 ${ms(q(live.work, 0.99))}, worst ${ms(Math.max(...live.work))}`);
console.log(`${live.frames.length} frames: p50 ${ms(q(live.frames, 0.5))}, p95 ${ms(q(live.frames, 0.95))}, p99 ${ms(q(live.frames, 0.99))}, worst ${ms(Math.max(...live.frames))}; frames over 50 ms: ${live.frames.filter((f) => f > 50).length}`);
srv.close();
fs.rmSync(tmp, { recursive: true, force: true });
fs.rmSync(scripts, { recursive: true, force: true });
await w.finish();
