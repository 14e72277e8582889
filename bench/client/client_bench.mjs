// The web client's figures:
//
//   node bench/client/client_bench.mjs --terminal build/src/terminal \
//        --deps deps/node-browser --report build/frontend-bundles.json
//
// 1. the shell's and each app bundle's gzip size (from the build's report);
// 2. which bundles the signed-in start page loads, and that opening an app
//    fetches its own bundle and no other;
// 3. the signed-in start page ready on loopback (navigation to the app list
//    drawn), median and worst of 20 loads;
// 4. a table of 10,000 rows scrolled from top to bottom: frame times.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, Walk, apiGet, heading, parseArgs, signUpAndIn } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps', 'report']);
args.out = fs.mkdtempSync(path.join(os.tmpdir(), 'client-bench-'));
const report = JSON.parse(fs.readFileSync(args.report, 'utf8'));
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

console.log('## bundle sizes (gzip, level 9)');
for (const [entry, b] of Object.entries(report.bundles)) console.log(`${entry.padEnd(28)} ${kb(b.gzip).padStart(9)}  (${b.files.length} file${b.files.length === 1 ? '' : 's'})`);

const w = await Walk.start(args);
const page = await w.page(DESKTOP, 'bench');
const fetched = [];
page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/assets/bundles/')) fetched.push(u.pathname); });
await signUpAndIn(page, w.base, { email: 'bench@example.com', username: 'bench.user', password: 'B3nch-Secret-Pass!' });

console.log('\n## bundles per page');
fetched.length = 0;
await page.goto(`${w.base}/views/apps`);
await heading(page, 'Apps');
console.log(`start page: ${fetched.map((f) => f.split('/').slice(3).join('/')).join(', ')}`);
const list = (await apiGet(page, '/api/apps/list')).body.data;
const welcome = list.find((a) => a.id === 'brimel_welcome');
if (welcome && !welcome.enabled) {
  await page.locator('li.app-card[data-app-id="brimel_welcome"]').getByRole('button', { name: /^Turn on/ }).click();
  await page.locator('header nav li.menu-app[data-app-id="brimel_welcome"]').waitFor();
}
fetched.length = 0;
await page.locator('header nav li.menu-app[data-app-id="brimel_welcome"] a').click();
await heading(page, welcome.name);
console.log(`opening ${welcome.name}: ${fetched.map((f) => f.split('/').slice(3).join('/')).join(', ')}`);

console.log('\n## signed-in start page ready on loopback (20 loads, warm cache)');
const times = [];
for (let i = 0; i < 20; i += 1) {
  const t0 = Date.now();
  await page.goto(`${w.base}/views/apps`);
  await page.locator('html[data-ready="true"] li.app-card').first().waitFor();
  times.push(Date.now() - t0);
}
console.log(`median ${q(times, 0.5)} ms, worst ${Math.max(...times)} ms`);

// ---- 4. the table ----
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'client-bench-table-'));
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
execFileSync('/usr/bin/esbuild', [path.join(root, 'bench/client/table-page.js'), '--bundle', '--format=esm', '--minify',
  `--outfile=${path.join(tmp, 'table.js')}`, '--log-level=warning'], { cwd: path.join(root, 'frontend') });
fs.copyFileSync(path.join(root, 'frontend-dist/app.css'), path.join(tmp, 'app.css'));
fs.writeFileSync(path.join(tmp, 'index.html'), '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Table</title>' +
  '<link rel="stylesheet" href="/app.css"></head><body><div id="app"></div><script type="module" src="/table.js"></script></body></html>');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const srv = http.createServer((req, res) => {
  const p = path.join(tmp, req.url === '/' ? 'index.html' : path.basename(req.url));
  if (!fs.existsSync(p)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': types[path.extname(p)] || 'application/octet-stream' });
  res.end(fs.readFileSync(p));
});
await new Promise((r) => srv.listen(0, '127.0.0.1', r));
const tpage = await w.page(DESKTOP, 'table');
const t0 = Date.now();
await tpage.goto(`http://127.0.0.1:${srv.address().port}/`);
await tpage.locator('.table-scroll tbody tr:not(.spacer)').first().waitFor();
const firstDraw = Date.now() - t0;
const frames = await tpage.evaluate(async () => {
  const box = document.querySelector('.table-scroll');
  const deltas = [];
  let last = performance.now();
  const step = 120; // px per frame: 10,000 rows of 36 px in about 3,000 frames
  while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
    box.scrollTop += step;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    deltas.push(now - last);
    last = now;
  }
  return { deltas, rows: document.querySelectorAll('.table-scroll tbody tr:not(.spacer)').length };
});
console.log('\n## 10,000-row table');
console.log(`first rows drawn ${firstDraw} ms; ${frames.deltas.length} frames scrolling top to bottom; rows in the page at the end: ${frames.rows}`);
console.log(`frame time p50 ${q(frames.deltas, 0.5).toFixed(1)} ms, p95 ${q(frames.deltas, 0.95).toFixed(1)} ms, p99 ${q(frames.deltas, 0.99).toFixed(1)} ms, worst ${Math.max(...frames.deltas).toFixed(1)} ms`);
srv.close();
fs.rmSync(tmp, { recursive: true, force: true });
await w.finish();
fs.rmSync(args.out, { recursive: true, force: true });
