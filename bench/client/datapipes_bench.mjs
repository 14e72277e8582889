// Figures of the data pipes editor on a large pipe, printed, not judged:
// a blueprint of 200 nodes (a candle source and 199 candle filters, each
// wired to the next, on a 20 by 10 grid) is saved through the editor's own
// route, then the editor opens it and it is panned with the mouse for two
// seconds, five times over.
//
//   node bench/client/datapipes_bench.mjs --terminal <terminal_testedition> --deps <deps/node-browser> [--out <dir>] [--detail yes]
//
// Prints, for each run, the time from navigation to the drawn pipe (every
// node and wire on the canvas), the longest frame while it opened and while
// it panned (the gap between two animation frames the page drew), the
// frames over 50 ms, and the frame rate of the pan; with --detail, what the
// browser says each frame over 50 ms spent its time on.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { buildBlueprint } from '../../frontend/src/apps/datapipes/client.js';
import { DESKTOP, Walk, apiGet, heading, parseArgs, post, signUpAndIn, turnOnApp } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps']);
if (!args.out) args.out = fs.mkdtempSync(path.join(os.tmpdir(), 'datapipes-bench-'));
const COUNT = 200;
const RUNS = 5;
const w = await Walk.start(args);
const page = await w.page(DESKTOP, 'bench');
let blueprintId = 0;

// Every gap between two animation frames from the page's first script on,
// each with the phase it fell in (the bench names the phases).
const frameRecorder = () => {
  window.benchPhase = 'open';
  window.benchFrames = { open: [], pan: [], idle: [] };
  let last = 0;
  const tick = (t) => {
    if (last) window.benchFrames[window.benchPhase].push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // The browser's own account of each frame over 50 ms: its script, and
  // the style, layout and paint after it.
  window.benchLong = [];
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) {
        window.benchLong.push({
          phase: window.benchPhase, at: Math.round(e.startTime), ms: Math.round(e.duration),
          rendering: Math.round(e.renderStart ? e.startTime + e.duration - e.renderStart : 0),
          scripts: e.scripts.map((x) => `${x.invoker} ${Math.round(x.duration)} ms (forced layout ${Math.round(x.forcedStyleAndLayoutDuration)} ms)`),
        });
      }
    }).observe({ type: 'long-animation-frame', buffered: true });
  } catch { /* a browser without the entry type */ }
};

await w.step('a pipe of 200 nodes is saved', async () => {
  await signUpAndIn(page, w.base, { email: 'bench@example.com', username: 'bench.user', password: 'B3nch-Pipes-Pass!' });
  await turnOnApp(page, 'Data Pipes');
  const catalogue = (await apiGet(page, '/api/datapipes/nodes')).body.data;
  await post(page, '/api/datapipes/blueprint/create', { name: 'Large pipe' });
  const list = (await apiGet(page, '/api/datapipes/blueprint/list')).body.data;
  blueprintId = list.lastOpened || list.list.find((b) => b.name === 'Large pipe').id;
  const nodes = [{ id: 'ohlcvProvider_1', nodeType: 'ohlcvProvider', label: '', x: 40, y: 40, config: { symbol: 'BTCUSDT', timeframe: '1m' } }];
  const wires = [];
  for (let i = 1; i < COUNT; i += 1) {
    nodes.push({ id: `ohlcvFilter_${i}`, nodeType: 'ohlcvFilter', label: '', x: 40 + (i % 20) * 240, y: 40 + Math.floor(i / 20) * 160, config: { filter: 'isGreen' } });
    wires.push({ from: i === 1 ? 'ohlcvProvider_1' : `ohlcvFilter_${i - 1}`, fromPort: i === 1 ? 'output' : 'matching', to: `ohlcvFilter_${i}`, toPort: 'input' });
  }
  const bp = buildBlueprint({ id: blueprintId, name: 'Large pipe', nodes, wires, catalogue });
  if (bp.connections.length !== COUNT - 1) throw new Error(`the catalogue does not have the ports the bench wires (${bp.connections.length} wires)`);
  const saved = await post(page, '/api/datapipes/blueprint/save', bp);
  if (!saved.body || !saved.body.result) throw new Error(JSON.stringify(saved.body).slice(0, 300));
  await page.addInitScript(frameRecorder);
});

const q = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : 0; };
const worst = (xs) => (xs.length ? Math.max(...xs) : 0);
const results = [];

for (let run = 1; run <= RUNS; run += 1) {
  await w.step(`run ${run}: the pipe opens and pans`, async () => {
    const started = Date.now();
    await page.goto(`${w.base}/views/datapipes/editor/${blueprintId}`);
    await heading(page, 'Large pipe');
    // Drawn: every node, every wire with its path, and the page says so.
    await page.waitForFunction((n) => document.querySelectorAll('.drawflow-node').length === n
      && [...document.querySelectorAll('.drawflow svg.connection path')].filter((p) => p.getAttribute('d')).length === n - 1
      && !document.body.textContent.includes('Drawing the pipe'), COUNT, { timeout: 60000 });
    const opened = Date.now() - started;
    // The editor's model holds every wire too, not only the canvas.
    await page.getByText(`All ${COUNT - 1} wires`).waitFor();
    // Two frames after the drawing, so the frame that showed it is counted.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.evaluate(() => { window.benchPhase = 'idle'; });
    const box = await page.locator('.pipe-canvas').boundingBox();
    // The pan grabs the canvas between the first row of nodes and the second.
    const x0 = box.x + 20;
    const y0 = box.y + Math.min(box.height - 20, 150);
    await page.mouse.move(x0, y0);
    await page.evaluate(() => { window.benchPhase = 'pan'; });
    await page.mouse.down();
    const panStart = Date.now();
    let step = 0;
    while (Date.now() - panStart < 2000) {
      step += 1;
      await page.mouse.move(x0 + (step % 200) * 3, y0 + (step % 100));
    }
    await page.mouse.up();
    const seconds = (Date.now() - panStart) / 1000;
    const frames = await page.evaluate(() => { window.benchPhase = 'idle'; return window.benchFrames; });
    const moved = await page.evaluate(() => document.querySelector('.drawflow').style.transform);
    if (!/translate\((?!0px, 0px)/.test(moved)) throw new Error(`the canvas did not move (${moved})`);
    const r = {
      opened,
      openWorst: worst(frames.open),
      openOver: frames.open.filter((f) => f > 50).length,
      panWorst: worst(frames.pan),
      panOver: frames.pan.filter((f) => f > 50).length,
      panP95: q(frames.pan, 0.95),
      fps: frames.pan.length / seconds,
    };
    results.push(r);
    if (args.detail) for (const f of await page.evaluate(() => window.benchLong)) console.log(`  long frame (${f.phase}) at ${f.at} ms: ${f.ms} ms, rendering ${f.rendering} ms; ${f.scripts.join(', ') || 'no script'}`);
    console.log(`run ${run}: drawn ${r.opened} ms after navigation; opening: longest frame ${r.openWorst.toFixed(1)} ms, ${r.openOver} over 50 ms; `
      + `pan: longest frame ${r.panWorst.toFixed(1)} ms, ${r.panOver} over 50 ms, 95th percentile ${r.panP95.toFixed(1)} ms, ${r.fps.toFixed(1)} frames/s (${step} pointer moves)`);
    if (run === 1) await w.screenshot(page, 'datapipes-bench');
  });
}

if (results.length) {
  const med = (k) => q(results.map((r) => r[k]), 0.5);
  console.log(`pipe of ${COUNT} nodes, median of ${results.length}: drawn ${med('opened')} ms; longest frame opening ${med('openWorst').toFixed(1)} ms, `
    + `panning ${med('panWorst').toFixed(1)} ms; worst of all: ${Math.max(...results.map((r) => Math.max(r.openWorst, r.panWorst))).toFixed(1)} ms`);
}
await w.finish();
