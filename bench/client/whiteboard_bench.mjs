// Figures of the whiteboard editor on a large board, printed, not judged:
// a board of 5,000 elements (rectangles, ellipses and arrows bound to
// them) is written through the edit path, then the editor opens it and
// pans it with the mouse for two seconds.
//
//   node bench/client/whiteboard_bench.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <dir>
//
// Prints the time from navigation to the drawn board (the element count on
// the canvas) and the frames the browser drew while panning.

import { newRecord, linearBetween } from '../../frontend/src/apps/whiteboard/scene.js';
import { keyAfter } from '../../frontend/src/apps/whiteboard/core/model/fractional-index.js';
import { DESKTOP, Walk, parseArgs, post, signUpAndIn } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const page = await w.page(DESKTOP, 'bench');
const COUNT = 5000;

await w.step('a board of 5,000 elements opens and pans', async () => {
  await signUpAndIn(page, w.base, { email: 'bench@example.com', username: 'bench.user', password: 'B3nch-Board-Pass!' });
  await page.getByRole('button', { name: 'Turn on Whiteboard' }).click();
  await page.getByRole('button', { name: 'Turn off Whiteboard' }).waitFor();
  const board = (await post(page, '/api/whiteboard/boards/create', { name: 'Large board' })).body.data;
  const records = [];
  let index = 'a0';
  const next = () => { index = keyAfter(index); return index; };
  for (let i = 0; records.length < COUNT; i += 1) {
    const x = (i % 40) * 260;
    const y = Math.floor(i / 40) * 160;
    const a = newRecord('rectangle', { x, y, width: 100, height: 60 }, { index: next() });
    const b = newRecord('ellipse', { x: x + 160, y, width: 60, height: 60 }, { index: next() });
    const arrow0 = newRecord('arrow', { endArrowhead: 'arrow' }, { index: next() });
    const arrow = { ...arrow0, ...linearBetween(arrow0, [x + 50, y + 30], [x + 190, y + 30], a, b) };
    a.boundElements = [{ id: arrow.id, type: 'arrow' }];
    b.boundElements = [{ id: arrow.id, type: 'arrow' }];
    records.push(a, b, arrow);
  }
  records.length = COUNT;
  const saved = await post(page, `/api/whiteboard/boards/${board.id}/changes`, { baseRev: 0, label: 'bench', origin: 'editor', records });
  if (!saved.body.result) throw new Error(JSON.stringify(saved.body).slice(0, 300));
  const started = Date.now();
  await page.goto(`${w.base}/views/whiteboard/b/${board.id}`);
  await page.waitForFunction((n) => { const c = document.querySelector('canvas.wb-canvas'); return c && c.dataset.elements === String(n); }, COUNT, { timeout: 60000 });
  const opened = Date.now() - started;
  const box = await page.locator('canvas.wb-canvas').boundingBox();
  await page.getByRole('toolbar', { name: 'Tools' }).getByRole('button', { name: 'Pan', exact: true }).click();
  await page.evaluate(() => { window.wbFrames = 0; const tick = () => { window.wbFrames += 1; window.wbRaf = requestAnimationFrame(tick); }; tick(); });
  const panStart = Date.now();
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.down();
  let step = 0;
  while (Date.now() - panStart < 2000) {
    step += 1;
    await page.mouse.move(box.x + 100 + (step % 200) * 3, box.y + 100 + (step % 100));
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => { cancelAnimationFrame(window.wbRaf); return window.wbFrames; });
  const seconds = (Date.now() - panStart) / 1000;
  console.log(`board of ${COUNT} elements: drawn ${opened} ms after navigation; pan: ${(frames / seconds).toFixed(1)} frames/s over ${seconds.toFixed(1)} s (${step} pointer moves)`);
  await w.screenshot(page, 'whiteboard-bench');
});

await w.finish();
