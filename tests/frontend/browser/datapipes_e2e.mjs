// The data pipes pages against a real server (the test edition):
//
//   node datapipes_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a trader with a fake exchange connection (its live candle stream replays
// five BTCUSDT candles, three of them green) draws the pipe "candles ->
// isGreen -> CSV writer" in the editor with the mouse: nodes dragged from
// the palette, fields set beside the graph, wires dragged from output to
// input; a wire from an indicator's text output to the filter's candle
// input is refused with the engine's words; the saved pipe becomes an
// instance that is started, its green candles pass by in its live log and
// land in the CSV file on disk; stopped, its event log says so. A test run
// starts from the editor and deletes itself when stopped. A confirmation
// asked for by a running pipe opens a dialog that answers it; a control
// node's form triggers its instance; auto-start is switched on. The
// blueprint is renamed and deleted, its instance keeping its copy.
// At phone size the editor shows the pipe without editing it. A second
// user sees none of it and is refused by the server, both before the app
// is granted to their role and after, when their own blueprint is theirs alone.
// axe-core on each page.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, heading, parseArgs, post, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

// The candles the fake exchange replays on a BTCUSDT stream: green (close
// at or above open), red, green (equal), red, green.
const OPENS = ['100', '100', '100', '99', '102.25'];
const CLOSES = ['101', '99', '100', '98.5', '102.25'];
const GREEN = [0, 2, 4];
const candleDir = fs.mkdtempSync(path.join(os.tmpdir(), 'datapipes-walk-'));
const candleFile = path.join(candleDir, 'candles.json');
fs.writeFileSync(candleFile, JSON.stringify({
  BTCUSDT: OPENS.map((o, i) => ({ openTime: 1700000000000 + 60000 * i, open: o, high: String(Math.max(Number(o), Number(CLOSES[i]))), low: String(Math.min(Number(o), Number(CLOSES[i]))), close: CLOSES[i], volume: '2.5' })),
}));
// The server started by the walk inherits this: its fake exchange replays the file.
process.env.TERMINAL_TEST_STREAM_CANDLES = candleFile;

const w = await Walk.start(args);
const { base } = w;
const trader = { email: 'pipes@example.com', username: 'pipe.trader', password: 'P1pes-Secret-Pass!' };
const second = { email: 'pipes.other@example.com', username: 'pipe.other', password: '0ther-Pipes-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const center = async (locator) => {
  const b = await locator.boundingBox();
  assert.ok(b, 'the element is on screen');
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};

/** Drags a node type from the palette and lets go of it at (dx, dy) inside the canvas. */
async function dropNode(p, name, dx, dy) {
  const item = p.getByRole('button', { name: new RegExp(`^${name}`) });
  await item.scrollIntoViewIfNeeded();
  const from = await center(item);
  const canvas = await p.getByRole('region', { name: 'Pipe graph' }).boundingBox();
  await p.mouse.move(from.x, from.y);
  await p.mouse.down();
  await p.mouse.move(canvas.x + dx, canvas.y + dy, { steps: 12 });
  await p.mouse.up();
}

const node = (p, id) => p.locator(`.drawflow-node[data-node-id="${id}"]`);

/** Drags a wire from an output port of one node to an input port of another. */
async function drawWire(p, from, fromPort, to, toPort) {
  const a = await center(node(p, from).locator(`.output[data-port="${fromPort}"]`));
  const b = await center(node(p, to).locator(`.input[data-port="${toPort}"]`));
  await p.mouse.move(a.x, a.y);
  await p.mouse.down();
  await p.mouse.move(b.x, b.y, { steps: 12 });
  await p.mouse.up();
}

/** Waits until `check` holds (a file on disk, a log the user reloads); fails after 60 s, as the page's own waits do. */
async function until(check, what) {
  const end = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`no ${what} within 60 s`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

const wires = (p) => p.getByRole('complementary', { name: 'Node and wires' }).locator('.pipe-wires li span').allInnerTexts();

let connectionId = 0;
let blueprintId = 0;
let instanceId = 0;

await w.step('the trader has the app and a fake exchange connection; the editor lists no blueprint yet', async () => {
  await signUpAndIn(page, base, trader);
  await turnOnApp(page, 'Data Pipes');
  const made = await post(page, '/api/datasrc/connection/save', { label: 'Fake venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-1', region: 'eu' } });
  assert.equal(made.body && made.body.result, true, JSON.stringify(made.body));
  const list = (await post(page, '/api/datasrc/connections', { categories: ['cex'] })).body.data;
  connectionId = list.find((c) => c.service === 'fake_exchange').id;
  await page.goto(`${base}/views/datapipes/editor`);
  await heading(page, 'Blueprints');
  await page.getByText('No blueprint yet').waitFor();
  // An empty name is refused beside the field.
  await page.getByRole('button', { name: 'Create and open' }).click();
  await page.getByText('Give the blueprint a name.').waitFor();
  await noSeriousViolations(page, 'the empty blueprint list');
  await page.getByRole('textbox', { name: 'New blueprint' }).fill('Greens');
  await page.getByRole('button', { name: 'Create and open' }).click();
  await heading(page, 'Greens');
  blueprintId = Number(new URL(page.url()).pathname.split('/').pop());
  assert.ok(blueprintId > 0);
  await page.getByText('The canvas is empty: add a node from the list.').waitFor();
  await page.getByText('Before it can start: A Data Pipe needs at least one node.').waitFor();
});

await w.step('the palette finds node types by name, and adds one from the keyboard', async () => {
  const search = page.getByLabel('Search nodes');
  await search.fill('csv');
  await page.getByRole('button', { name: /^CSV Writer/ }).waitFor();
  assert.equal(await page.getByRole('button', { name: /^OHLCV Filter/ }).count(), 0);
  await search.fill('zzz');
  await page.getByText('No node type matches.').waitFor();
  // From the keyboard: the found type is added in the middle of the view and chosen.
  await search.fill('start');
  await search.press('Tab');
  await page.keyboard.press('Enter');
  await node(page, 'start_1').waitFor();
  const side = page.getByRole('complementary', { name: 'Node and wires' });
  await side.getByRole('heading', { name: 'Start (start_1)' }).waitFor();
  await side.getByRole('button', { name: 'Remove this node' }).click();
  await node(page, 'start_1').waitFor({ state: 'detached' });
  await search.fill('');
  await page.getByRole('button', { name: /^OHLCV Filter/ }).waitFor();
});

await w.step('candles -> isGreen -> CSV writer, drawn with the mouse, with each node set up beside the graph', async () => {
  await dropNode(page, 'OHLCV Provider', 90, 70);
  await node(page, 'ohlcvProvider_1').waitFor();
  const side = page.getByRole('complementary', { name: 'Node and wires' });
  await side.getByRole('heading', { name: 'OHLCV Provider (ohlcvProvider_1)' }).waitFor();
  await side.getByLabel('Connection (required)').selectOption(String(connectionId));
  await side.getByLabel('Symbol (required)').fill('BTCUSDT');
  // A timeframe the engine could not read is refused as typed.
  await side.getByLabel('Timeframe (required)').fill('1 minute');
  await side.getByText('Timeframe must be a count and a unit, such as 1m or 4h.').waitFor();
  await side.getByLabel('Timeframe (required)').fill('1m');
  assert.equal(await side.getByText('Timeframe must be a count and a unit').count(), 0);

  await dropNode(page, 'OHLCV Filter', 260, 250);
  await node(page, 'ohlcvFilter_1').waitFor();
  await side.getByRole('heading', { name: 'OHLCV Filter (ohlcvFilter_1)' }).waitFor();
  assert.equal(await side.getByLabel('Candles (required)').inputValue(), 'isGreen');

  await dropNode(page, 'CSV Writer', 90, 420);
  await node(page, 'csvWriter_1').waitFor();
  await side.getByLabel('File name').fill('greens.csv');
  assert.equal(await side.getByLabel('Write a header row').isChecked(), true);

  await drawWire(page, 'ohlcvProvider_1', 'output', 'ohlcvFilter_1', 'input');
  await drawWire(page, 'ohlcvFilter_1', 'matching', 'csvWriter_1', 'input');
  await page.waitForFunction(() => document.querySelectorAll('.pipe-wires li').length === 2);
  assert.deepEqual(await wires(page), ['ohlcvProvider_1.output → ohlcvFilter_1.input', 'ohlcvFilter_1.matching → csvWriter_1.input']);
  assert.equal(await page.getByText('Before it can start').count(), 0);
  // Leaving by a link with unsaved changes asks; saying no keeps the page and the drawing.
  const asked = new Promise((resolve) => { page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }); });
  await page.getByRole('navigation', { name: 'Data pipes' }).getByRole('link', { name: 'Monitor' }).click();
  assert.equal(await asked, 'This pipe has changes that are not saved. Leave without saving them?');
  await heading(page, 'Greens');
  assert.equal((await wires(page)).length, 2);
});

await w.step('a wire from text to candles is refused with the engine\'s words, by mouse and from the keyboard form', async () => {
  await dropNode(page, 'Indicator', 330, 470);
  await node(page, 'indicator_1').waitFor();
  await drawWire(page, 'indicator_1', 'output', 'ohlcvFilter_1', 'input');
  await page.getByRole('alert').filter({ hasText: 'Connection type mismatch: string cannot connect to OHLCVRecord.' }).waitFor();
  assert.equal((await wires(page)).length, 2, 'the refused wire is not drawn');
  assert.equal(await page.locator('.drawflow .connection').count(), 2);
  await w.screenshot(page, 'editor-refused');
  // The same refusal through the form that joins ports without a mouse.
  const form = page.getByRole('form', { name: 'Connect two ports' });
  await form.getByLabel('From output').selectOption({ label: 'indicator_1 · output (string)' });
  await form.getByLabel('To input').selectOption({ label: 'ohlcvFilter_1 · input (OHLCVRecord)' });
  await form.getByRole('button', { name: 'Connect' }).click();
  await page.getByRole('alert').filter({ hasText: 'Connection type mismatch: string cannot connect to OHLCVRecord.' }).waitFor();
  assert.equal((await wires(page)).length, 2);
  // The indicator goes again: picked from the list, removed with its button.
  const side = page.getByRole('complementary', { name: 'Node and wires' });
  await side.getByLabel('Node', { exact: true }).selectOption('indicator_1');
  await side.getByRole('button', { name: 'Remove this node' }).click();
  await node(page, 'indicator_1').waitFor({ state: 'detached' });
});

await w.step('the pipe is saved as drawn and opens again the same', async () => {
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('status').filter({ hasText: /^Saved\.$/ }).waitFor();
  const stored = (await apiGet(page, `/api/datapipes/blueprint/get/${blueprintId}`)).body.data;
  assert.equal(stored.isFullyValid, true);
  assert.deepEqual(stored.nodes.map((n) => [n.id, n.data.nodeType]), [['ohlcvProvider_1', 'ohlcvProvider'], ['ohlcvFilter_1', 'ohlcvFilter'], ['csvWriter_1', 'csvWriter']]);
  assert.deepEqual(stored.nodes[0].data.config, { connectionId, service: 'fake_exchange', market: { symbol: 'BTCUSDT' }, timeframe: { value: 1, unit: 'm' }, historicEnabled: false });
  assert.equal(stored.nodes[2].data.config.filename, 'greens.csv');
  assert.deepEqual(stored.connections.map((c) => `${c.sourceNodeId}.${c.sourcePortName}>${c.targetNodeId}.${c.targetPortName}`),
    ['ohlcvProvider_1.output>ohlcvFilter_1.input', 'ohlcvFilter_1.matching>csvWriter_1.input']);
  await page.reload();
  await heading(page, 'Greens');
  await node(page, 'csvWriter_1').waitFor();
  assert.equal(await page.locator('.drawflow .connection').count(), 2);
  await noSeriousViolations(page, 'the editor');
  await w.screenshot(page, 'editor');
});

await w.step('an instance of it starts, its green candles pass in its live log and fill the CSV file', async () => {
  const side = page.getByRole('complementary', { name: 'Node and wires' });
  await side.getByLabel('Instance name').fill('Greens live');
  await side.getByRole('button', { name: 'Make instance' }).click();
  await heading(page, 'Greens live');
  instanceId = Number(new URL(page.url()).pathname.split('/').pop());
  await page.locator('.offline-banner').waitFor({ state: 'hidden' });
  await page.getByRole('region', { name: 'State' }).getByText('Stopped', { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await page.getByRole('region', { name: 'State' }).getByText('Running', { exact: true }).waitFor();
  const rows = page.getByRole('list', { name: 'Signals' }).locator('li').filter({ hasText: 'ohlcvFilter_1.matching → csvWriter_1.input' });
  await page.waitForFunction(() => [...document.querySelectorAll('.pipe-live li')].filter((li) => li.textContent.includes('ohlcvFilter_1.matching')).length === 3);
  const texts = await rows.allInnerTexts();
  // Newest first: the three green candles, each with where it came from.
  for (const [k, i] of [...GREEN].reverse().entries()) {
    assert.match(texts[k], new RegExp(`"open":"${OPENS[i].replace('.', '\\.')}".*"close":"${CLOSES[i].replace('.', '\\.')}"`));
    assert.match(texts[k], /symbol=BTCUSDT/);
  }
  const file = path.join(w.server.dir, 'appdata', 'brimel_datapipes', `instance_${instanceId}`, 'greens.csv');
  const read = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
  await until(() => read().length >= 4, `four lines in ${file}`);
  const lines = read();
  assert.equal(lines[0], 'openTime,open,high,low,close,volume,isClosed,_exchange,_symbol,_timeframe');
  const cells = lines.slice(1).map((l) => l.split(','));
  assert.deepEqual(cells.map((c) => [c[1], c[4], c[8]]), GREEN.map((i) => [OPENS[i], CLOSES[i], 'BTCUSDT']));
  await noSeriousViolations(page, 'a running instance');
  await w.screenshot(page, 'instance-running');
});

await w.step('stopped, the instance says so in its state and its event log; the monitor lists it', async () => {
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('region', { name: 'State' }).getByText('Stopped', { exact: true }).waitFor();
  // The log store writes in batches: reload until the stop is in.
  const log = page.getByRole('region', { name: 'Event log' });
  await until(async () => {
    await log.getByRole('button', { name: 'Reload' }).click();
    await log.getByText('Loading…').waitFor({ state: 'detached' });
    return (await log.getByText('Instance stopped').count()) > 0;
  }, 'the stop in the event log');
  await log.getByText('Instance stopped').waitFor();
  await log.getByText('Instance started').waitFor();
  // A mark on a line stays.
  await log.getByRole('button', { name: 'Mark: Instance started' }).click();
  await log.getByRole('button', { name: 'Mark: Instance started', pressed: true }).waitFor();
  await page.getByRole('navigation', { name: 'Data pipes' }).getByRole('link', { name: 'Monitor' }).click();
  await heading(page, 'Data pipes');
  const row = page.getByRole('listitem', { name: 'Instance Greens live' });
  await row.getByText('Stopped').waitFor();
  await noSeriousViolations(page, 'the monitor');
  await w.screenshot(page, 'monitor');
});

await w.step('a test run from the editor starts at once, shows its signals, and deletes itself when stopped', async () => {
  // The stopped instance's candle stream ends before another opens it, so
  // the test run gets the whole replay.
  const log = path.join(w.server.dir, 'server.log');
  await until(() => fs.readFileSync(log, 'utf8').includes('a replaying candle stream was cancelled'), 'the end of the first candle stream');
  await page.goto(`${base}/views/datapipes/editor/${blueprintId}`);
  await heading(page, 'Greens');
  await page.locator('.offline-banner').waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'Test run' }).click();
  await page.getByRole('heading', { level: 1, name: /^Editor_Greens_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}$/ }).waitFor();
  await page.getByRole('region', { name: 'State' }).getByText('Running', { exact: true }).waitFor();
  await page.getByText('A test run: it is deleted, with its log, when it stops.').waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.pipe-live li')].filter((li) => li.textContent.includes('ohlcvFilter_1.matching')).length === 3);
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByText('This instance was deleted (a test run deletes itself when it stops).').waitFor();
  const left = (await apiGet(page, '/api/datapipes/instance/list')).body.data.map((i) => i.name);
  assert.deepEqual(left, ['Greens live']);
});

await w.step('a running pipe that asks for a confirmation opens a dialog on the open page, and the answer is given', async () => {
  // A pipe whose notification node asks for a confirmation as it starts:
  // start -> notification in confirm mode. Without a notification service
  // the node gives up after asking, so the answer finds nothing waiting,
  // and the dialog says the server's words.
  assert.equal((await post(page, '/api/datapipes/blueprint/create', { name: 'Ask' })).body.result, true);
  const askId = (await apiGet(page, '/api/datapipes/blueprint/list')).body.data.list.find((b) => b.name === 'Ask').id;
  const saved = await post(page, '/api/datapipes/blueprint/save', {
    id: askId,
    nodes: [{ id: 'go', data: { nodeType: 'start', config: {} } }, { id: 'ask', data: { nodeType: 'notification', config: { mode: 'confirm', title: 'Buy BTC?', message: 'The candle closed green.' } } }],
    connections: [{ id: 'w', sourceNodeId: 'go', sourcePortName: 'output', targetNodeId: 'ask', targetPortName: 'input' }],
  });
  assert.equal(saved.body.result, true);
  const inst = (await post(page, '/api/datapipes/instance/create', { name: 'Ask once', blueprintId: askId })).body.data;
  await page.goto(`${base}/views/datapipes/monitor`);
  await heading(page, 'Data pipes');
  await page.locator('.offline-banner').waitFor({ state: 'hidden' });
  await page.getByRole('listitem', { name: 'Instance Ask once' }).getByRole('button', { name: 'Start' }).click();
  const dialog = page.getByRole('alertdialog', { name: 'Buy BTC?' });
  await dialog.getByText('The candle closed green.').waitFor();
  await dialog.getByText(`Instance ${inst.id}, node ask`).waitFor();
  await noSeriousViolations(page, 'the confirmation dialog');
  await w.screenshot(page, 'confirmation');
  await dialog.getByRole('button', { name: 'Approve' }).click();
  await dialog.getByRole('alert').filter({ hasText: 'No pending confirmation found' }).waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

await w.step('a control node\'s form triggers a running instance with the values typed; auto-start is switched on', async () => {
  assert.equal((await post(page, '/api/datapipes/blueprint/create', { name: 'Form' })).body.result, true);
  const formId = (await apiGet(page, '/api/datapipes/blueprint/list')).body.data.list.find((b) => b.name === 'Form').id;
  const saved = await post(page, '/api/datapipes/blueprint/save', {
    id: formId,
    nodes: [
      { id: 'ctl', position: { x: 40, y: 60 }, data: { nodeType: 'control', config: { title: 'Order form', triggerLabel: 'Send order', inputs: [{ key: 'qty', label: 'Quantity', type: 'number', default: '1' }] } } },
      { id: 'out', position: { x: 320, y: 60 }, data: { nodeType: 'csvWriter', config: { filename: 'orders.csv' } } },
    ],
    connections: [{ id: 'w', sourceNodeId: 'ctl', sourcePortName: 'qty', targetNodeId: 'out', targetPortName: 'input' }],
  });
  assert.equal(saved.body.result, true);
  // The editor draws the control node's form input as an output port, with its wire.
  await page.goto(`${base}/views/datapipes/editor/${formId}`);
  await heading(page, 'Form');
  await node(page, 'ctl').locator('.output[data-port="qty"]').waitFor();
  assert.deepEqual(await wires(page), ['ctl.qty → out.input']);
  const side = page.getByRole('complementary', { name: 'Node and wires' });
  await side.getByLabel('Instance name').fill('Order desk');
  await side.getByRole('button', { name: 'Make instance' }).click();
  await heading(page, 'Order desk');
  await page.locator('.offline-banner').waitFor({ state: 'hidden' });
  const form = page.getByRole('form', { name: 'Order form' });
  assert.equal(await form.getByRole('button', { name: 'Send order' }).isDisabled(), true, 'a stopped instance takes no trigger');
  await page.getByRole('button', { name: 'Start', exact: true }).click();
  await page.getByRole('region', { name: 'State' }).getByText('Running', { exact: true }).waitFor();
  await form.getByLabel('Quantity').fill('5');
  await form.getByRole('button', { name: 'Send order' }).click();
  await page.getByRole('list', { name: 'Signals' }).locator('li').filter({ hasText: 'ctl.qty → out.input' }).filter({ hasText: /\b5$/ }).waitFor();
  await page.getByLabel('Start with the server').click();
  await page.getByText('It starts with the server from now on.').waitFor();
  await page.waitForFunction(() => document.getElementById('dp-autostart').checked);
  const mine = (await apiGet(page, '/api/datapipes/instance/list')).body.data.find((i) => i.name === 'Order desk');
  assert.equal(mine.autoStart, true);
  await noSeriousViolations(page, 'an instance with a trigger form');
  await w.screenshot(page, 'instance-trigger');
  await page.getByRole('button', { name: 'Stop', exact: true }).click();
  await page.getByRole('region', { name: 'State' }).getByText('Stopped', { exact: true }).waitFor();
});

await w.step('at phone size the editor shows the pipe without editing it, and the pages fit', async () => {
  const phone = await w.page(PHONE, 'phone');
  await phone.goto(`${base}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(trader.email);
  await phone.getByLabel('Password').fill(trader.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  await phone.goto(`${base}/views/datapipes/editor/${blueprintId}`);
  await heading(phone, 'Greens');
  await phone.getByText('On a phone the editor only shows the pipe. Edit it on a larger screen.').waitFor();
  await node(phone, 'csvWriter_1').waitFor();
  assert.equal(await phone.locator('.drawflow .connection').count(), 2);
  assert.equal(await phone.getByRole('button', { name: /^CSV Writer/ }).count(), 0, 'no palette on a phone');
  assert.equal(await phone.getByRole('button', { name: 'Save', exact: true }).count(), 0);
  await phone.getByRole('complementary', { name: 'Node and wires' }).getByLabel('Node', { exact: true }).selectOption('csvWriter_1');
  assert.equal(await phone.getByLabel('File name').isDisabled(), true);
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the editor at phone size');
  await w.screenshot(phone, 'editor-phone');
  await phone.goto(`${base}/views/datapipes/instances/${instanceId}`);
  await heading(phone, 'Greens live');
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'an instance at phone size');
  await w.screenshot(phone, 'instance-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user, whose role does not grant the app, sees none of it and the server refuses its routes', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  await other.getByText('No apps are available to your role.').waitFor();
  assert.equal(await other.getByRole('button', { name: /Data Pipes$/ }).count(), 0);
  await other.goto(`${base}/views/datapipes/editor/${blueprintId}`);
  await other.getByRole('heading', { level: 1 }).waitFor();
  assert.notEqual(await other.getByRole('heading', { level: 1 }).innerText(), 'Greens');
  assert.equal(await other.locator('.drawflow-node').count(), 0);
  const refused = (r) => r.status >= 400 || !r.body || r.body.result === false;
  const answers = [
    await apiGet(other, '/api/datapipes/blueprint/list'),
    await apiGet(other, `/api/datapipes/blueprint/get/${blueprintId}`),
    await apiGet(other, '/api/datapipes/instance/list'),
    await post(other, '/api/datapipes/instance/start', { id: instanceId }),
    await post(other, '/api/datapipes/instance/logs', { instanceId, page: 1, pageSize: 20 }),
    await post(other, '/api/datapipes/blueprint/delete', { id: blueprintId }),
  ];
  for (const a of answers) {
    assert.ok(refused(a), `answered ${a.status} ${JSON.stringify(a.body)}`);
    assert.doesNotMatch(JSON.stringify(a.body), /Greens/);
  }
  await noSeriousViolations(other, 'the second user\'s apps');
  await w.screenshot(other, 'second-user');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
});

await w.step('granted the app, the second user has pipes of their own and none of the first user\'s', async () => {
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_datapipes'] })).body.result, true);
  const other = await w.page(DESKTOP, 'second-granted');
  await other.goto(`${base}/signin`);
  await heading(other, 'Sign in');
  await other.getByLabel('E-mail').fill(second.email);
  await other.getByLabel('Password').fill(second.password);
  await other.getByRole('button', { name: 'Sign in' }).click();
  await heading(other, 'Apps');
  await turnOnApp(other, 'Data Pipes');
  await other.goto(`${base}/views/datapipes/editor`);
  await heading(other, 'Blueprints');
  await other.getByText('No blueprint yet').waitFor();
  await other.goto(`${base}/views/datapipes/monitor`);
  await heading(other, 'Data pipes');
  await other.getByText('No instance yet').waitFor();
  assert.equal(await other.getByText('Greens').count(), 0);
  // The first user's pipe by its address: not theirs to see.
  await other.goto(`${base}/views/datapipes/editor/${blueprintId}`);
  await other.getByRole('alert').filter({ hasText: /not found/i }).waitFor();
  assert.equal(await other.locator('.drawflow-node').count(), 0);
  assert.equal(await other.getByText('Greens').count(), 0);
  await noSeriousViolations(other, 'another user\'s blueprint refused');
  await w.screenshot(other, 'second-user-granted');
  const refused = (r) => r.status >= 400 || !r.body || r.body.result === false;
  const answers = [
    await apiGet(other, `/api/datapipes/blueprint/get/${blueprintId}`),
    await post(other, '/api/datapipes/blueprint/save', { id: blueprintId, name: 'Taken', nodes: [], connections: [] }),
    await post(other, '/api/datapipes/blueprint/run', { id: blueprintId }),
    await post(other, '/api/datapipes/instance/start', { id: instanceId }),
    await post(other, '/api/datapipes/instance/stop', { id: instanceId }),
    await post(other, '/api/datapipes/instance/logs', { instanceId, page: 1, pageSize: 20 }),
    await post(other, '/api/datapipes/instance/delete', { id: instanceId }),
    await post(other, '/api/datapipes/blueprint/delete', { id: blueprintId }),
  ];
  for (const a of answers) {
    assert.ok(refused(a), `answered ${a.status} ${JSON.stringify(a.body)}`);
    assert.doesNotMatch(JSON.stringify(a.body), /Greens/);
  }
  assert.deepEqual((await apiGet(other, '/api/datapipes/instance/list')).body.data || [], []);
  assert.deepEqual(((await apiGet(other, '/api/datapipes/blueprint/list')).body.data || {}).list || [], []);
  // A blueprint of their own, which the first user does not see.
  await other.goto(`${base}/views/datapipes/editor`);
  await heading(other, 'Blueprints');
  await other.getByRole('textbox', { name: 'New blueprint' }).fill('Their own');
  await other.getByRole('button', { name: 'Create and open' }).click();
  await heading(other, 'Their own');
  const theirs = ((await apiGet(page, '/api/datapipes/blueprint/list')).body.data.list || []).map((b) => b.name);
  assert.ok(!theirs.includes('Their own'), `the first user lists ${JSON.stringify(theirs)}`);
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
  // The first user's pipe is as it was.
  const mine = (await apiGet(page, `/api/datapipes/blueprint/get/${blueprintId}`)).body.data;
  assert.deepEqual([mine.name, mine.connections.length], ['Greens', 2]);
});

await w.step('the first user renames the blueprint, then deletes it; the instance keeps its own copy', async () => {
  await page.goto(`${base}/views/datapipes/editor`);
  await heading(page, 'Blueprints');
  const list = page.getByRole('list', { name: 'Blueprints' });
  await list.getByRole('listitem').filter({ hasText: 'Greens' }).getByRole('button', { name: 'Rename' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename Greens' });
  await dialog.getByLabel('Name').fill('Green candles');
  await dialog.getByRole('button', { name: 'Rename' }).click();
  await page.getByText('Renamed to Green candles.').waitFor();
  const names = (await apiGet(page, '/api/datapipes/blueprint/list')).body.data.list.map((b) => b.name);
  assert.deepEqual(names.filter((n) => n.startsWith('Green')), ['Green candles']);
  const renamed = (await apiGet(page, '/api/datapipes/blueprint/list')).body.data.list.find((b) => b.name === 'Green candles');
  const copy = (await apiGet(page, `/api/datapipes/blueprint/get/${renamed.id}`)).body.data;
  assert.deepEqual(copy.connections.map((c) => `${c.sourceNodeId}.${c.sourcePortName}>${c.targetNodeId}.${c.targetPortName}`),
    ['ohlcvProvider_1.output>ohlcvFilter_1.input', 'ohlcvFilter_1.matching>csvWriter_1.input'], 'the graph goes with the new name');
  await page.goto(`${base}/views/datapipes/editor`);
  await heading(page, 'Blueprints');
  const row = list.getByRole('listitem').filter({ hasText: 'Green candles' });
  await row.getByRole('button', { name: 'Delete' }).click();
  await row.getByRole('button', { name: 'Delete Green candles? Press again' }).click();
  await page.getByText('Green candles deleted. Its instances keep running their own copy.').waitFor();
  await page.goto(`${base}/views/datapipes/instances/${instanceId}`);
  await heading(page, 'Greens live');
  await page.getByRole('region', { name: 'State' }).getByText('Greens', { exact: true }).waitFor();
});

fs.rmSync(candleDir, { recursive: true, force: true });
await w.finish();
