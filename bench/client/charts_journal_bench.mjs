// The chart and journal figures of the web client:
//
//   node bench/client/charts_journal_bench.mjs --terminal build/tests/testedition/terminal_testedition \
//        --deps deps/node-browser
//
// 1. 100,000 one-minute candles given to a chart as a panel draws them
//    (read from a source's answer, SMA 20, EMA 50 and RSI 14 computed over
//    them): the time until the chart has painted them, median and worst of
//    5 loads (every candle is read and computed; the chart library is
//    handed the window around the view, the newest candles at first);
// 2. live candles applied to that chart, one every 50 ms for 10 seconds
//    (three versions of each minute's candle, then the next minute): the
//    render time of each update and the frame times while they arrive;
//    then the frame times while the chart is dragged back in time (the
//    chart holds a window of the candles and moves it near its edges);
// 3. the journal's statistics page over 10,000 closed positions (made
//    through the journal's own route): the three statistics routes' answer
//    times, and the page ready (both curves drawn, the strategy comparison
//    and every statistics script shown), median and worst of 5 loads.
// `--only chart` or `--only journal` runs one part.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, Walk, heading, parseArgs, post, signUpAndIn } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps']);
args.out = fs.mkdtempSync(path.join(os.tmpdir(), 'charts-journal-bench-'));
const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const ms = (n) => `${n.toFixed(1)} ms`;
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');

const w = await Walk.start(args);

// ---- 1 and 2: the chart ----
if (args.only !== 'journal') {
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'charts-bench-page-'));
execFileSync('/usr/bin/esbuild', [path.join(root, 'bench/client/chart-page.js'), '--bundle', '--format=esm', '--minify',
  `--outfile=${path.join(tmp, 'chart.js')}`, '--log-level=warning'],
// The page imports the client's packages (Preact's hooks) from outside frontend/.
{ cwd: path.join(root, 'frontend'), env: { ...process.env, NODE_PATH: path.join(root, 'frontend/node_modules') } });
fs.copyFileSync(path.join(root, 'frontend-dist/app.css'), path.join(tmp, 'app.css'));
fs.writeFileSync(path.join(tmp, 'index.html'), '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Chart</title>' +
  '<link rel="stylesheet" href="/app.css"></head><body><div id="app"></div><script type="module" src="/chart.js"></script></body></html>');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const srv = http.createServer((req, res) => {
  const p = path.join(tmp, req.url === '/' ? 'index.html' : path.basename(req.url));
  if (!fs.existsSync(p)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': types[path.extname(p)] || 'application/octet-stream' });
  res.end(fs.readFileSync(p));
});
await new Promise((r) => srv.listen(0, '127.0.0.1', r));

const COUNT = 100000;
const first = Math.floor(Date.now() / 60000) * 60 - COUNT * 60;
const loads = [];
let cpage = null;
for (let run = 0; run < 5; run += 1) {
  if (cpage) { await cpage.context().close(); w.pages.splice(w.pages.indexOf(cpage), 1); }
  cpage = await w.page(DESKTOP, `chart-${run}`);
  await cpage.goto(`http://127.0.0.1:${srv.address().port}/`);
  await cpage.waitForFunction(() => !!window.bench);
  // The candles as a source's answer would bring them (prices as text),
  // made in the page before the clock starts.
  loads.push(await cpage.evaluate(async ([n, t0]) => {
    const raw = [];
    let price = 30000;
    for (let i = 0; i < n; i += 1) {
      const open = price;
      price = Math.max(100, price + Math.sin(i / 50) * 20 + ((i * 7919) % 41) - 20);
      raw.push({ openTime: t0 + i * 60, open: open.toFixed(2), high: (Math.max(open, price) + 5).toFixed(2), low: (Math.min(open, price) - 5).toFixed(2), close: price.toFixed(2), volume: ((i % 97) + 0.5).toFixed(3) });
    }
    window.lastRaw = raw[raw.length - 1];
    const start = performance.now();
    await window.bench.load(raw);
    return performance.now() - start;
  }, [COUNT, first]));
}
console.log('## 100,000 candles on a chart with SMA 20, EMA 50 and RSI 14');
console.log(`read, computed and painted: median ${ms(q(loads, 0.5))}, worst ${ms(Math.max(...loads))} (5 loads)`);

const live = await cpage.evaluate(async () => {
  const frames = [];
  const work = [];
  let running = true;
  let last = performance.now();
  const tick = (now) => { frames.push(now - last); last = now; if (running) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  window.indicatorMs = [];
  let k = { ...window.lastRaw };
  const end = performance.now() + 10000;
  for (let i = 0; performance.now() < end; i += 1) {
    // Three versions of a minute's candle, then the next minute opens.
    const close = (Number(k.close) + (i % 2 ? 3.5 : -2.25)).toFixed(2);
    if (i % 3 === 2) k = { openTime: k.openTime + 60, open: k.close, high: k.close, low: k.close, close: k.close, volume: '0.1' };
    k = { ...k, close, high: Math.max(Number(k.high), Number(close)).toFixed(2), low: Math.min(Number(k.low), Number(close)).toFixed(2), volume: (Number(k.volume) + 0.5).toFixed(3) };
    work.push(await window.bench.live(k));
    await new Promise((r) => setTimeout(r, 50));
  }
  running = false;
  return { frames: frames.slice(1), work, indicators: window.indicatorMs };
});
console.log('\n## live candles on that chart (one every 50 ms for 10 s)');
console.log(`${live.work.length} updates; render of one update p50 ${ms(q(live.work, 0.5))}, p99 ${ms(q(live.work, 0.99))}, worst ${ms(Math.max(...live.work))}`);
console.log(`of which the indicators going on by a step: p50 ${ms(q(live.indicators, 0.5))}, worst ${ms(Math.max(...live.indicators))}`);
console.log(`${live.frames.length} frames: p50 ${ms(q(live.frames, 0.5))}, p95 ${ms(q(live.frames, 0.95))}, p99 ${ms(q(live.frames, 0.99))}, worst ${ms(Math.max(...live.frames))}; ` +
  `frames over 16.7 ms by more than a vsync jitter (> 20 ms): ${live.frames.filter((f) => f > 20).length}`);

// Scrolling back by dragging the chart, as a user would: the chart holds
// a window of the candles and moves it as the view nears its edge.
const box = await cpage.locator('.chart[role="figure"]').boundingBox();
await cpage.evaluate(() => {
  window.dragFrames = [];
  window.dragging = true;
  let last = performance.now();
  const tick = (now) => { window.dragFrames.push(now - last); last = now; if (window.dragging) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
});
const DRAGS = 40;
const y = box.y + box.height / 3;
for (let i = 0; i < DRAGS; i += 1) {
  await cpage.mouse.move(box.x + 100, y);
  await cpage.mouse.down();
  await cpage.mouse.move(box.x + box.width - 100, y, { steps: 20 });
  await cpage.mouse.up();
}
const drag = await cpage.evaluate(() => { window.dragging = false; return window.dragFrames.slice(1); });
// At the chart's default 6 px a candle, about this many candles back.
const back = Math.round((DRAGS * (box.width - 200)) / 6);
console.log(`\n## dragging the chart back in time (${DRAGS} drags of ${Math.round(box.width - 200)} px, about ${back} candles)`);
console.log(`${drag.length} frames: p50 ${ms(q(drag, 0.5))}, p95 ${ms(q(drag, 0.95))}, p99 ${ms(q(drag, 0.99))}, worst ${ms(Math.max(...drag))}; ` +
  `over 20 ms: ${drag.filter((f) => f > 20).length}`);
srv.close();
fs.rmSync(tmp, { recursive: true, force: true });
}

// ---- 3: the journal's statistics ----
if (args.only !== 'chart') {
const page = await w.page(DESKTOP, 'journal');
await signUpAndIn(page, w.base, { email: 'bench@example.com', username: 'bench.user', password: 'B3nch-Secret-Pass!' });
assert((await post(page, '/api/apps/enable', { appId: 'brimel_journal' })).body.result, 'the journal is enabled');
const POSITIONS = 10000;
const base = Date.UTC(2024, 0, 1) / 1000;
const seeded = Date.now();
await page.evaluate(async ([n, t0]) => {
  const crumb = (await (await fetch('/crumb', { cache: 'no-store' })).json()).data.crumb;
  const iso = (s) => new Date(s * 1000).toISOString().replace('.000Z', 'Z');
  const one = async (i) => {
    const long = i % 3 !== 0;
    const entry = 100 + (i % 50);
    const exit = entry + ((i * 37) % 11) - 5 + 0.25;
    const at = t0 + i * 3600;
    const res = await fetch('/api/journal/positions/manual-create', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb },
      body: JSON.stringify({ accountLabel: 'Bench venue', symbol: ['BTC/USDT', 'ETH/USDT', 'SOL/USDT'][i % 3], quote: 'USDT', direction: long ? 'long' : 'short',
        fills: [{ side: long ? 'buy' : 'sell', amount: '1.5', price: String(entry), fee: '0.1', executedAt: iso(at) },
          { side: long ? 'sell' : 'buy', amount: '1.5', price: String(exit), fee: '0.1', executedAt: iso(at + 1800) }] }),
    });
    const body = await res.json();
    if (!body.result) throw new Error(`position ${i}: ${JSON.stringify(body)}`);
  };
  // Eight at a time, as a few browser tabs would.
  let next = 0;
  await Promise.all(Array.from({ length: 8 }, async () => { while (next < n) await one(next++); }));
}, [POSITIONS, base]);
console.log(`\n## journal statistics over ${POSITIONS} closed positions (seeded in ${((Date.now() - seeded) / 1000).toFixed(1)} s through the route)`);

const routes = {};
for (const route of ['/api/journal/stats/equity-curve', '/api/journal/stats/drawdown', '/api/journal/stats/strategy-comparison']) {
  routes[route] = await page.evaluate(async (r) => {
    const crumb = (await (await fetch('/crumb', { cache: 'no-store' })).json()).data.crumb;
    const times = [];
    for (let i = 0; i < 5; i += 1) {
      const t0 = performance.now();
      const body = await (await fetch(r, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: JSON.stringify({ savedViewId: 0, strategyId: 0 }) })).json();
      if (!body.result) throw new Error(`${r}: ${JSON.stringify(body)}`);
      times.push(performance.now() - t0);
    }
    return times;
  }, route);
  console.log(`${route.padEnd(40)} median ${ms(q(routes[route], 0.5))}, worst ${ms(Math.max(...routes[route]))}`);
}
const pageTimes = [];
const curveTimes = [];
for (let i = 0; i < 5; i += 1) {
  await page.goto(`${w.base}/views/apps`);
  await heading(page, 'Apps');
  await page.goto(`${w.base}/views/journal/stats`);
  // Checked on every frame in the page, timed from the navigation's start.
  curveTimes.push(await page.evaluate(() => new Promise((resolve) => {
    const look = () => {
      const ok = document.querySelector('[aria-label="Equity and daily P&L"] canvas') && document.querySelector('[aria-label="Drawdown curve"] canvas')
        && document.querySelector('[aria-label="Strategy comparison"] td');
      if (ok) resolve(performance.now()); else requestAnimationFrame(look);
    };
    look();
  })));
  pageTimes.push(await page.evaluate(() => new Promise((resolve) => {
    const look = () => {
      const cards = document.querySelectorAll('ul[aria-label="Statistics"] > li').length;
      const waiting = [...document.querySelectorAll('[role="status"]')].some((el) => /^(Loading|Running)…$/.test(el.textContent.trim()));
      if (cards && !waiting) resolve(performance.now()); else requestAnimationFrame(look);
    };
    look();
  })));
  if (i === 4) {
    // Where the last load's time went: each call the page made, from the
    // navigation's start (started at, took).
    const calls = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => /\/api\/journal\//.test(e.name))
      .map((e) => `${new URL(e.name).pathname.replace('/api/journal', '')} at ${Math.round(e.startTime)} took ${Math.round(e.duration)} ms`));
    console.log(`the page's calls on its last load:\n  ${calls.join('\n  ')}`);
  }
}
console.log(`statistics page, from the navigation's start: both curves drawn and the strategy comparison shown: median ${ms(q(curveTimes, 0.5))}, worst ${ms(Math.max(...curveTimes))} (5 loads)`);
console.log(`every statistics script's result shown too: median ${ms(q(pageTimes, 0.5))}, worst ${ms(Math.max(...pageTimes))} (5 loads)`);
}
await w.finish();
fs.rmSync(args.out, { recursive: true, force: true });

function assert(ok, what) { if (!ok) throw new Error(what); }
