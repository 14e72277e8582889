// The whiteboard editor's images, candles, links, style, thumbnails,
// version names and AI panel against a real server (the test edition,
// whose AI service plays scripted model turns):
//
//   node whiteboard_media_ai_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user adds a picture file to a board (it becomes an asset named by its
// digest and an image element at its own size, drawn on the canvas) and
// resizes it; files that are no image are refused with the reason; a
// candle is drawn with its tool; an element takes a web link, a link to
// another board (which opens it) and a link to an element of its own board
// (which selects it), and a link the model refuses is kept out with its
// reason; the style chosen with nothing selected is kept for the next
// element, across a reload; a named version is renamed; the library shows
// the thumbnail the editor made of the board's latest revision. Then, on
// a server with a scripted model: the AI panel starts a conversation in
// the whiteboard's scope, the model draws a diagram that arrives on the
// open page through the edit path, reads the board back through the AI
// descriptions (the same elements by their labels and ids), and the
// version from before its edits is restored. Desk and phone size, axe-core
// on each page, screenshots kept; a second user sees none of the assets or
// conversations. Exit 0 when every step passed, 1 on the first failure,
// 77 when Chromium cannot start.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

import { shortIds } from '../../../frontend/src/apps/whiteboard/core/ai/id-prefix.js';
import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, settles, signIn, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'media.owner@example.com', username: 'media.owner', password: 'M3dia-Owner-Pass!' };
const other = { email: 'media.other@example.com', username: 'media.other', password: 'Oth3r-Media-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

/** A PNG of one colour, made here so the walk knows every byte of it. */
function solidPng(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const red = solidPng(160, 120, [224, 49, 49]);
const redHash = crypto.createHash('sha256').update(red).digest('hex');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const canvas = (p) => p.locator('canvas.wb-canvas');
const tools = (p) => p.getByRole('toolbar', { name: 'Tools' });
const outline = (p) => p.getByRole('list', { name: 'Elements on the board' });
const entry = (p, text) => outline(p).getByRole('button', { name: text, exact: true });
const linkForm = (p) => p.getByRole('form', { name: 'Link of the selected element' });

async function openSide(p, summary) {
  const d = p.locator('details.wb-outline', { has: p.locator(':scope > summary', { hasText: new RegExp(`^${summary}`) }) });
  if (!(await d.evaluate((el) => el.open))) await d.locator(':scope > summary').click();
  return d;
}

/** Resolves with the answer of the next element batch the page sends. */
const nextBatch = (p) => p.waitForResponse((r) => r.request().method() === 'POST' && /\/api\/whiteboard\/boards\/[^/]+\/changes$/.test(new URL(r.url()).pathname));

async function drag(p, from, to) {
  const box = await canvas(p).boundingBox();
  await p.mouse.move(box.x + from[0], box.y + from[1]);
  await p.mouse.down();
  await p.mouse.move(box.x + (from[0] + to[0]) / 2, box.y + (from[1] + to[1]) / 2, { steps: 4 });
  await p.mouse.move(box.x + to[0], box.y + to[1], { steps: 4 });
  await p.mouse.up();
}

async function drawWith(p, tool, from, to) {
  await tools(p).getByRole('button', { name: tool, exact: true }).click();
  const saved = nextBatch(p);
  await drag(p, from, to);
  const answer = await (await saved).json();
  assert.equal(answer.result, true, `the ${tool} batch: ${JSON.stringify(answer)}`);
}

const boardRecords = async (p, id) => {
  const r = await apiGet(p, `/api/whiteboard/boards/${id}`);
  assert.equal(r.status, 200);
  assert.equal(r.body.result, true, JSON.stringify(r.body));
  return r.body.data;
};
const live = async (p, id) => (await boardRecords(p, id)).records.filter((r) => !r.isDeleted);

/** Where a scene point shows on the canvas, by the view the canvas reports. */
const onScreen = async (p, [x, y]) => {
  const [vx, vy, zoom] = (await canvas(p).getAttribute('data-view')).split(',').map(Number);
  return [(x - vx) * zoom, (y - vy) * zoom];
};

const describeEnd = (byId, arrow) => {
  const end = byId.get(arrow.endBinding.elementId);
  const label = [...byId.values()].find((t) => t.type === 'text' && t.containerId === end.id);
  return `${end.type} “${label ? label.text : ''}”`;
};

let boardId = '';
let secondId = '';
const ids = {};

await w.step('the user opens a new board, with a second board to link to', async () => {
  await signUpAndIn(page, base, owner);
  await turnOnApp(page, 'Whiteboard');
  const made = await post(page, '/api/whiteboard/boards/create', { name: 'Second board' });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  secondId = made.body.data.id;
  await page.getByRole('link', { name: 'Whiteboard', exact: true }).first().click();
  await heading(page, 'Whiteboard');
  await page.getByRole('button', { name: 'New board' }).click();
  await page.getByLabel('Board name').fill('Media plan');
  await page.getByRole('button', { name: 'Create' }).click();
  await heading(page, 'Media plan');
  boardId = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
  assert.match(boardId, /^[A-Za-z0-9]{21}$/);
  await openSide(page, 'Elements');
});

await w.step('a picture file becomes an asset and an image at its own size, drawn on the canvas, and resizes', async () => {
  const saved = nextBatch(page);
  const put = page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === `/api/whiteboard/assets/${redHash}`);
  await page.getByLabel('Image file').setInputFiles({ name: 'red.png', mimeType: 'image/png', buffer: red });
  const stored = await (await put).json();
  assert.deepEqual(stored.data, { hash: redHash, mimeType: 'image/png', bytes: red.length, width: 160, height: 120 });
  assert.equal((await (await saved).json()).result, true);
  const [img] = (await live(page, boardId)).filter((r) => r.type === 'image');
  assert.equal(img.assetId, redHash);
  assert.equal(img.status, 'saved');
  assert.deepEqual([img.width, img.height], [160, 120]);
  ids.image = img.id;
  await entry(page, 'Image').waitFor();
  // The picture itself is drawn once it has loaded, not its frame: the middle of it is red.
  const mid = await onScreen(page, [img.x + 80, img.y + 60]);
  await page.waitForFunction(([x, y]) => {
    const c = document.querySelector('canvas.wb-canvas');
    const dpr = c.width / c.clientWidth;
    const [r, g, b] = c.getContext('2d').getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data;
    return r > 200 && g < 80 && b < 80;
  }, mid);
  // The south-east handle drags the image wider and taller.
  const corner = await onScreen(page, [img.x + img.width + 4, img.y + img.height + 4]);
  const grown = nextBatch(page);
  await drag(page, corner, [corner[0] + 40, corner[1] + 30]);
  assert.equal((await (await grown).json()).result, true);
  const after = (await live(page, boardId)).find((r) => r.id === ids.image);
  assert.ok(after.width > 160 && after.height > 120, `resized to ${after.width}×${after.height}`);
  assert.equal(after.assetId, redHash);
  // While the pan tool drags the view, the board moves with the pointer: the picture's top-left
  // corner leaves its place and shows under the pointer's offset.
  await tools(page).getByRole('button', { name: 'Pan', exact: true }).click();
  const box = await canvas(page).boundingBox();
  const corner0 = await onScreen(page, [after.x + 6, after.y + 6]);
  const isRed = ([x, y]) => page.evaluate(([px, py]) => {
    const c = document.querySelector('canvas.wb-canvas');
    const dpr = c.width / c.clientWidth;
    const [r, g, b] = c.getContext('2d').getImageData(Math.round(px * dpr), Math.round(py * dpr), 1, 1).data;
    return r > 200 && g < 80 && b < 80;
  }, [x, y]);
  assert.equal(await isRed(corner0), true);
  await page.mouse.move(box.x + corner0[0], box.y + corner0[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + corner0[0] + 30, box.y + corner0[1] + 20, { steps: 3 });
  await page.mouse.move(box.x + corner0[0] + 60, box.y + corner0[1] + 40, { steps: 3 });
  await page.waitForFunction(([x, y]) => {
    const c = document.querySelector('canvas.wb-canvas');
    const dpr = c.width / c.clientWidth;
    const red = (px, py) => { const [r, g, b] = c.getContext('2d').getImageData(Math.round(px * dpr), Math.round(py * dpr), 1, 1).data; return r > 200 && g < 80 && b < 80; };
    return red(x + 60, y + 40) && !red(x, y);
  }, corner0);
  await page.mouse.up();
  const [vx0, vy0] = corner0;
  const moved = await onScreen(page, [after.x + 6, after.y + 6]);
  assert.ok(Math.abs(moved[0] - vx0 - 60) < 1.5 && Math.abs(moved[1] - vy0 - 40) < 1.5, `the view followed the pointer: ${corner0} to ${moved}`);
  assert.equal(await isRed(moved), true, 'drawn in full where the pan left it');
  // Zoomed in until the picture reaches below the canvas, a pan upwards brings its hidden part
  // into view, with the board below it.
  const height = Math.round(box.height);
  const below = async () => { const [, by] = await onScreen(page, [after.x, after.y + after.height - 8]); return by; };
  for (let i = 0; i < 8 && (await below()) < height + 30; i += 1) {
    await page.getByRole('button', { name: 'Zoom in' }).click();
  }
  const [ix] = await onScreen(page, [after.x + after.width / 2, 0]);
  let [, bottomEdge] = await onScreen(page, [0, after.y + after.height]);
  assert.ok(bottomEdge > height + 30, `the picture reaches ${bottomEdge} px, below the canvas of ${height} px`);
  // A first pan leaves the picture's edge 45 px below the canvas, so that the checked pan stays
  // inside the picture of the board that a pan starts from.
  const view0 = await canvas(page).getAttribute('data-view');
  await page.mouse.move(box.x + ix, box.y + height - 10);
  await page.mouse.down();
  await page.mouse.move(box.x + ix, box.y + height - 10 - (bottomEdge - height - 45), { steps: 2 });
  await page.mouse.up();
  await page.waitForFunction((v) => document.querySelector('canvas.wb-canvas').dataset.view !== v, view0);
  [, bottomEdge] = await onScreen(page, [0, after.y + after.height]);
  assert.ok(Math.abs(bottomEdge - height - 45) < 1.5, `the edge lies at ${bottomEdge}`);
  const lift = bottomEdge - (height - 40);
  await page.mouse.move(box.x + ix, box.y + height - 10);
  await page.mouse.down();
  await page.mouse.move(box.x + ix, box.y + height - 10 - lift / 2, { steps: 2 });
  await page.mouse.move(box.x + ix, box.y + height - 10 - lift, { steps: 2 });
  // The picture's bottom edge now lies 40 px above the canvas's: red above it, the board's white below.
  await page.waitForFunction(([x, y]) => {
    const c = document.querySelector('canvas.wb-canvas');
    const dpr = c.width / c.clientWidth;
    const px = (py) => c.getContext('2d').getImageData(Math.round(x * dpr), Math.round(py * dpr), 1, 1).data;
    const [r1, g1, b1] = px(y - 10);
    const [r2, g2, b2] = px(y + 10);
    return r1 > 200 && g1 < 80 && b1 < 80 && r2 > 240 && g2 > 240 && b2 > 240;
  }, [ix, height - 40]);
  await page.mouse.up();
  await page.getByRole('button', { name: 'Fit', exact: true }).click();
  await tools(page).getByRole('button', { name: 'Select', exact: true }).click();
  await noSeriousViolations(page, 'the editor with an image');
  await w.screenshot(page, 'wb-media-image');
});

await w.step('files that are no image are refused with the reason, and nothing is added', async () => {
  const before = (await live(page, boardId)).length;
  await page.getByLabel('Image file').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') });
  await page.getByText('Only PNG, JPEG, GIF, WebP and SVG images can be added.').first().waitFor();
  // A file that claims to be a PNG is refused by the server, which looks at its bytes.
  const fake = Buffer.from('not a picture at all');
  const put = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().includes('/api/whiteboard/assets/'));
  await page.getByLabel('Image file').setInputFiles({ name: 'fake.png', mimeType: 'image/png', buffer: fake });
  const refused = await (await put).json();
  assert.deepEqual([refused.result, refused.data], [false, 'Only PNG, JPEG, GIF, WebP and SVG images can be added.']);
  await page.getByText('fake.png was not added: Only PNG, JPEG, GIF, WebP and SVG images can be added.').waitFor();
  // An upload under way shows its progress and can be cancelled: the server is kept from answering
  // this one until the user has cancelled it.
  const blue = solidPng(40, 40, [25, 113, 194]);
  let held = null;
  const arrived = new Promise((resolve) => {
    page.route('**/api/whiteboard/assets/*', (route) => { held = route; resolve(); });
  });
  await page.getByLabel('Image file').setInputFiles({ name: 'blue.png', mimeType: 'image/png', buffer: blue });
  await arrived;
  const bar = page.getByRole('progressbar', { name: 'Uploading blue.png' });
  await bar.waitFor();
  assert.equal(await tools(page).getByRole('button', { name: 'Image', exact: true }).isDisabled(), true, 'one upload at a time');
  await page.locator('.job-progress').getByRole('button', { name: 'Cancel' }).click();
  await page.getByText('blue.png was not added: Upload cancelled.').waitFor();
  await bar.waitFor({ state: 'detached' });
  await page.unroute('**/api/whiteboard/assets/*');
  await held.abort().catch(() => {});
  assert.equal((await live(page, boardId)).length, before);
  // The same file dropped on the canvas is placed where it was dropped.
  const box = await canvas(page).boundingBox();
  const drop = [box.x + 300, box.y + 80];
  const [vx, vy, zoom] = (await canvas(page).getAttribute('data-view')).split(',').map(Number);
  const files = await page.evaluateHandle((b64) => {
    const dt = new DataTransfer();
    dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'blue.png', { type: 'image/png' }));
    return dt;
  }, blue.toString('base64'));
  const saved = nextBatch(page);
  await page.locator('.wb-stage').dispatchEvent('drop', { dataTransfer: files, clientX: drop[0], clientY: drop[1] });
  assert.equal((await (await saved).json()).result, true);
  const placed = (await live(page, boardId)).find((r) => r.type === 'image' && r.id !== ids.image);
  assert.equal(placed.assetId, crypto.createHash('sha256').update(blue).digest('hex'));
  assert.deepEqual([placed.width, placed.height], [40, 40]);
  assert.ok(Math.abs(placed.x + 20 - (vx + 300 / zoom)) < 1 && Math.abs(placed.y + 20 - (vy + 80 / zoom)) < 1, `centred on the drop: ${placed.x},${placed.y}`);
  // It goes again, so the board holds one picture for the steps that follow.
  const gone = nextBatch(page);
  await page.locator('.wb-stage').focus();
  await page.keyboard.press('Delete');
  assert.equal((await (await gone).json()).result, true);
  assert.equal((await live(page, boardId)).length, before);
});

await w.step('a candle is drawn with its tool', async () => {
  await drawWith(page, 'Candle', [560, 60], [600, 220]);
  const [c] = (await live(page, boardId)).filter((r) => r.type === 'candle');
  assert.deepEqual([c.body, c.dir, c.wicks, c.bodyOutline], [[0.3, 0.7], 'up', true, true]);
  assert.ok(c.height > c.width);
  ids.candle = c.id;
  await entry(page, 'Candle').waitFor();
  // A falling candle: the record says so and its body is drawn red.
  const bar = page.getByRole('toolbar', { name: 'Candle' });
  assert.equal(await bar.getByRole('button', { name: 'Rising' }).getAttribute('aria-pressed'), 'true');
  const body = await onScreen(page, [c.x + c.width / 2, c.y + c.height / 2]);
  const bodyIs = (want) => page.waitForFunction(([x, y, red]) => {
    const cv = document.querySelector('canvas.wb-canvas');
    const dpr = cv.width / cv.clientWidth;
    const [r, g, b] = cv.getContext('2d').getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data;
    return red ? r > 200 && g < 80 && b < 80 : g > 120 && r < 80 && b < 100;
  }, [...body, want === 'red']);
  await bodyIs('green');
  let saved = nextBatch(page);
  await bar.getByRole('button', { name: 'Falling' }).click();
  assert.equal((await (await saved).json()).result, true);
  await bodyIs('red');
  saved = nextBatch(page);
  await bar.getByLabel('Wicks').uncheck();
  assert.equal((await (await saved).json()).result, true);
  const now = (await live(page, boardId)).find((r) => r.id === c.id);
  assert.deepEqual([now.dir, now.wicks, now.body], ['down', false, [0.3, 0.7]]);
});

await w.step('links: a web address, a refused link, another board that opens, an element of this board that is selected', async () => {
  await drawWith(page, 'Rectangle', [640, 60], [760, 140]);
  ids.rect = (await live(page, boardId)).find((r) => r.type === 'rectangle').id;
  const form = linkForm(page);
  const field = form.getByLabel('Link', { exact: true });
  await field.fill('example.com/plan');
  let saved = nextBatch(page);
  await form.getByRole('button', { name: 'Save link' }).click();
  assert.equal((await (await saved).json()).result, true);
  assert.equal((await live(page, boardId)).find((r) => r.id === ids.rect).link, 'https://example.com/plan');
  // A script address never reaches the record.
  await field.fill('javascript:alert(1)');
  await form.getByRole('button', { name: 'Save link' }).click();
  await form.getByRole('alert').filter({ hasText: 'Only web, mail and Terminal links are allowed.' }).waitFor();
  assert.equal((await live(page, boardId)).find((r) => r.id === ids.rect).link, 'https://example.com/plan');
  // Another board, picked by name; opening the link opens that board.
  saved = nextBatch(page);
  await form.getByLabel('Link to a board').selectOption({ label: 'Second board' });
  assert.equal((await (await saved).json()).result, true);
  assert.equal((await live(page, boardId)).find((r) => r.id === ids.rect).link, `/views/whiteboard/b/${secondId}`);
  await form.getByRole('button', { name: 'Open link' }).click();
  await heading(page, 'Second board');
  await page.goBack();
  await heading(page, 'Media plan');
  // A link to the candle: opening it selects the candle.
  await openSide(page, 'Elements');
  await entry(page, 'Rectangle').click();
  saved = nextBatch(page);
  await linkForm(page).getByLabel('Link', { exact: true }).fill(`?el=${ids.candle}`);
  await linkForm(page).getByRole('button', { name: 'Save link' }).click();
  assert.equal((await (await saved).json()).result, true);
  await linkForm(page).getByRole('button', { name: 'Open link' }).click();
  await page.waitForFunction((name) => [...document.querySelectorAll('[aria-label="Elements on the board"] button')]
    .some((b) => b.textContent === name && b.getAttribute('aria-pressed') === 'true'), 'Candle');
  assert.equal(await entry(page, 'Rectangle').getAttribute('aria-pressed'), 'false');
  // The board's address with an element opens the board with that element selected.
  await page.goto(`${base}/views/whiteboard/b/${boardId}?el=${ids.image}`);
  await heading(page, 'Media plan');
  await openSide(page, 'Elements');
  // The element is chosen once the board's elements have been read.
  await settles(() => entry(page, 'Image').getAttribute('aria-pressed'), 'true', 'the linked element is selected');
  await noSeriousViolations(page, 'the link form');
});

await w.step('the style chosen with nothing selected is kept for the next element, across a reload', async () => {
  await page.locator('.wb-stage').focus();
  await page.keyboard.press('Escape');
  await linkForm(page).waitFor({ state: 'detached' });
  const kept = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/settings');
  await page.getByRole('toolbar', { name: 'Style' }).getByRole('button', { name: 'Stroke Blue' }).click();
  assert.equal((await (await kept).json()).result, true);
  const bold = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/settings');
  await page.getByRole('toolbar', { name: 'Style' }).getByRole('button', { name: 'Bold' }).click();
  assert.equal((await (await bold).json()).result, true);
  await page.reload();
  await heading(page, 'Media plan');
  await page.getByRole('button', { name: 'Stroke Blue', pressed: true }).waitFor();
  const before = new Set((await live(page, boardId)).map((r) => r.id));
  await drawWith(page, 'Ellipse', [640, 300], [760, 380]);
  const made = (await live(page, boardId)).find((r) => !before.has(r.id));
  assert.deepEqual([made.type, made.strokeColor, made.strokeWidth], ['ellipse', '#1971c2', 4]);
});

await w.step('a named version is renamed; a blank name is refused with the reason', async () => {
  const side = await openSide(page, 'Versions');
  await side.getByLabel('Version name').fill('First draft');
  await side.getByRole('button', { name: 'Save version' }).click();
  await side.getByRole('list', { name: 'Versions of the board' }).getByText('First draft', { exact: true }).waitFor();
  await side.getByRole('button', { name: 'Rename version First draft' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename version' });
  await dialog.getByLabel('Version name').fill('   ');
  await dialog.getByRole('button', { name: 'Rename' }).click();
  await dialog.getByRole('alert').filter({ hasText: 'Enter a version name.' }).waitFor();
  await dialog.getByLabel('Version name').fill('Plan with pictures');
  await dialog.getByRole('button', { name: 'Rename' }).click();
  await side.getByRole('list', { name: 'Versions of the board' }).getByText('Plan with pictures', { exact: true }).waitFor();
  const versions = await apiGet(page, `/api/whiteboard/boards/${boardId}/checkpoints`);
  assert.deepEqual(versions.body.data.filter((v) => v.named).map((v) => v.label), ['Plan with pictures']);
  // Its preview is drawn from the version's own records, the picture inside it.
  await side.getByRole('list', { name: 'Versions of the board' }).getByRole('listitem').filter({ hasText: 'Plan with pictures' })
    .getByRole('button', { name: 'Preview' }).click();
  const preview = page.getByRole('dialog', { name: 'Version “Plan with pictures”' });
  await preview.getByRole('img').waitFor();
  const red = await preview.getByRole('img').evaluate(async (img) => {
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth; c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] < 80 && d[i + 2] < 80) n += 1;
    return n;
  });
  assert.ok(red > 160 * 120 * 0.5, `the preview shows the picture (${red} red pixels)`);
  await preview.getByRole('button', { name: /Close/ }).click();
  await noSeriousViolations(page, 'the versions panel');
});

await w.step('the library shows the thumbnail the editor made of the board', async () => {
  await page.getByRole('link', { name: 'Boards' }).click();
  await heading(page, 'Whiteboard');
  // The editor sends its picture a moment after the last saved edit, or as it closes: wait for the
  // board to hold a thumbnail of its latest revision.
  const meta = await page.evaluate(async (id) => {
    for (let i = 0; i < 300; i += 1) {
      const m = (await (await fetch(`/api/whiteboard/boards/${id}/meta`, { cache: 'no-store' })).json()).data;
      if (m.thumbnailAsset && m.thumbnailRev === m.rev) return m;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('no thumbnail of the latest revision');
  }, boardId);
  assert.match(meta.thumbnailAsset, /^[0-9a-f]{64}$/);
  // The library shows it (the change reaches the library by the user's push).
  const thumb = page.getByRole('img', { name: 'Picture of Media plan' });
  await page.waitForFunction((src) => {
    const img = [...document.querySelectorAll('img.wb-thumb')].find((i) => i.alt === 'Picture of Media plan');
    return img && img.getAttribute('src') === src && img.complete && img.naturalWidth > 0;
  }, `/api/whiteboard/assets/${meta.thumbnailAsset}`);
  const size = await thumb.evaluate((i) => [i.naturalWidth, i.naturalHeight]);
  assert.ok(Math.max(...size) <= 480 && Math.min(...size) > 0, `thumbnail ${size}`);
  await noSeriousViolations(page, 'the library with a thumbnail');
  await w.screenshot(page, 'wb-media-library');
});

// ---- the AI panel, on the test edition with a scripted model ----
// The model's turns name the board, so they are written now that it
// exists, and the server starts again with them.
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'wb-ai-walk-'));
const scriptsFile = path.join(scripts, 'scripts.json');
fs.writeFileSync(scriptsFile, JSON.stringify({
  draw: [
    { chunks: ['Drawing the release flow.'], calls: [{ id: 'd1', name: 'whiteboard_create_diagram', arguments: {
      boardId, kind: 'flowchart', direction: 'LR', runLabel: 'Release flow',
      nodes: [{ ref: 'build', label: 'Build' }, { ref: 'test', label: 'Test' }, { ref: 'ship', label: 'Ship' }],
      edges: [{ from: 'build', to: 'test' }, { from: 'test', to: 'ship' }],
    } }], finish: 'tool_calls' },
    { calls: [{ id: 'g1', name: 'whiteboard_get_board', arguments: { boardId, format: 'outline' } }], finish: 'tool_calls' },
    { chunks: ['The release flow is on the board.'] },
  ],
}));
process.env.TERMINAL_TEST_AI_SCRIPTS = scriptsFile;

await w.step('the server starts again with a scripted model, and the user saves a connection of it', async () => {
  // The page's socket and requests fail while the server is away, as they should.
  w.offline = true;
  await w.server.stop();
  await w.server.start();
  // The session outlives the restart.
  await page.goto(`${base}/views/apps`);
  await heading(page, 'Apps');
  w.offline = false;
  await turnOnApp(page, 'Agents');
  const saved = await post(page, '/api/datasrc/connection/save', { label: 'Drawer', category: 'ai', service: 'scripted', configuration: { script: 'draw' } });
  assert.equal(saved.body.result, true, JSON.stringify(saved.body));
});

let aiIds = [];

await w.step('the AI panel asks the model to draw; its diagram arrives on the open page through the edit path', async () => {
  await page.goto(`${base}/views/whiteboard/b/${boardId}`);
  await heading(page, 'Media plan');
  await page.locator('#live-state[data-state="open"]').waitFor();
  const before = new Set((await live(page, boardId)).map((r) => r.id));
  const panel = await openSide(page, 'AI');
  const start = panel.getByRole('form', { name: 'New AI conversation' });
  await start.getByLabel('AI connection').selectOption({ label: 'Drawer' });
  await start.getByRole('button', { name: 'Start a conversation' }).click();
  const ask = panel.getByRole('form', { name: 'Write to the AI' });
  await ask.getByRole('button', { name: 'Send' }).click();
  await ask.getByRole('alert').filter({ hasText: 'Write what the AI should draw or change.' }).waitFor();
  const shown = await page.locator('canvas.wb-canvas').getAttribute('data-elements');
  await ask.getByLabel('Message').fill('Draw the release flow: build, test, ship.');
  await ask.getByRole('button', { name: 'Send' }).click();
  // The AI's elements reach the page by the socket, with no reload of the board.
  await page.locator('#page-title').evaluate((el) => { el.dataset.stay = 'yes'; });
  await openSide(page, 'Elements');
  for (const label of ['Build', 'Test', 'Ship']) await entry(page, `Rectangle “${label}”`).waitFor({ timeout: 30000 });
  await entry(page, 'Arrow from Rectangle “Build” to Rectangle “Test”').waitFor();
  await entry(page, 'Arrow from Rectangle “Test” to Rectangle “Ship”').waitFor();
  assert.equal(await page.locator('#page-title').getAttribute('data-stay'), 'yes', 'the page was not loaded again');
  assert.ok(Number(await canvas(page).getAttribute('data-elements')) === Number(shown) + 5);
  const added = (await live(page, boardId)).filter((r) => !before.has(r.id));
  assert.ok(added.every((r) => String(r.updatedBy).startsWith('agent:')), JSON.stringify(added.map((r) => r.updatedBy)));
  aiIds = added.filter((r) => !(r.type === 'text' && r.containerId)).map((r) => r.id);
  assert.equal(aiIds.length, 5);
  await panel.getByRole('list', { name: 'Messages with the AI' }).getByText('The release flow is on the board.').waitFor({ timeout: 30000 });
  await noSeriousViolations(page, 'the AI panel');
  await w.screenshot(page, 'wb-media-ai');
});

await w.step('the board read back through the AI descriptions names the same elements', async () => {
  const panel = await openSide(page, 'AI');
  const messages = panel.getByRole('list', { name: 'Messages with the AI' });
  const read = messages.locator('details', { has: page.locator('summary', { hasText: /Read Whiteboard Board|whiteboard_get_board/ }) });
  await read.locator('summary').click();
  const text = await read.locator('pre').textContent();
  fs.writeFileSync(path.join(args.out, 'ai-board-read.txt'), text);
  const board = await boardRecords(page, boardId);
  const records = board.records.filter((r) => !r.isDeleted);
  const byId = new Map(records.map((r) => [r.id, r]));
  assert.ok(text.includes(`· rev ${board.rev}`), `the read is of revision ${board.rev}`);
  // The outline names each element by the shortest unambiguous start of its id, an arrow between two
  // elements by the element it points to, on the line of the one it starts at.
  const short = shortIds(records);
  for (const id of [...aiIds, ids.image, ids.candle, ids.rect]) {
    const r = byId.get(id);
    if (r.type === 'arrow') {
      assert.ok(text.includes(`→ [${short.get(r.endBinding.elementId)}]`), `the read names the arrow to ${describeEnd(byId, r)}`);
    } else {
      assert.ok(text.includes(`[${short.get(id)}]`), `the read names ${r.type} ${id}`);
    }
  }
  for (const label of ['Build', 'Test', 'Ship']) assert.ok(text.includes(`"${label}"`) || text.includes(`\\"${label}\\"`), `the read names “${label}”`);
});

await w.step("the version from before the AI's edits is restored, and the diagram leaves the page", async () => {
  const panel = await openSide(page, 'AI');
  const list = panel.getByRole('list', { name: "Versions from before the AI's edits" });
  await list.getByText('Before AI · ', { exact: false }).first().waitFor();
  const item = list.getByRole('listitem').first();
  await item.getByRole('button', { name: 'Restore' }).click();
  await item.getByRole('button', { name: "Undo the AI's edits?" }).click();
  await openSide(page, 'Elements');
  await entry(page, 'Rectangle “Build”').waitFor({ state: 'detached' });
  const left = new Set((await live(page, boardId)).map((r) => r.id));
  assert.ok(aiIds.every((id) => !left.has(id)), 'the AI elements are gone');
  assert.ok([ids.image, ids.candle, ids.rect].every((id) => left.has(id)), "the user's elements stay");
});

const downloaded = async (p, button) => {
  const [file] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: button }).click()]);
  const chunks = [];
  for await (const c of await file.createReadStream()) chunks.push(c);
  return Buffer.concat(chunks);
};

await w.step('the PNG export and the SVG export show the same picture, the image inside both', async () => {
  const png = await downloaded(page, 'Export PNG');
  const svg = (await downloaded(page, 'Export SVG')).toString('utf8');
  // The drawing carries its picture inside it, as the asset's bytes.
  assert.ok(svg.includes(`href="data:image/png;base64,${red.toString('base64')}"`), 'the SVG embeds the image');
  fs.writeFileSync(path.join(args.out, 'wb-media-export.png'), png);
  fs.writeFileSync(path.join(args.out, 'wb-media-export.svg'), svg);
  // Both drawn at the PNG's size in the browser, pixel by pixel.
  const cmp = await page.evaluate(async ([pngB64, svgText]) => {
    const load = async (blob) => { const img = new Image(); img.src = URL.createObjectURL(blob); await img.decode(); return img; };
    const a = await load(new Blob([Uint8Array.from(atob(pngB64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
    const b = await load(new Blob([svgText], { type: 'image/svg+xml' }));
    const w = a.naturalWidth;
    const h = a.naturalHeight;
    const pixels = (img) => {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0, w, h);
      return { data: ctx.getImageData(0, 0, w, h).data, url: c.toDataURL('image/png') };
    };
    const pa = pixels(a);
    const pb = pixels(b);
    let differ = 0;
    let redA = 0;
    let redB = 0;
    let inkA = 0;
    for (let i = 0; i < pa.data.length; i += 4) {
      const d = Math.max(Math.abs(pa.data[i] - pb.data[i]), Math.abs(pa.data[i + 1] - pb.data[i + 1]), Math.abs(pa.data[i + 2] - pb.data[i + 2]));
      if (d > 96) differ += 1;
      if (pa.data[i] > 200 && pa.data[i + 1] < 80) redA += 1;
      if (pb.data[i] > 200 && pb.data[i + 1] < 80) redB += 1;
      if (pa.data[i] + pa.data[i + 1] + pa.data[i + 2] < 600) inkA += 1;
    }
    return { w, h, svgSize: [b.naturalWidth, b.naturalHeight], differ, total: w * h, redA, redB, inkA, svgPng: pb.url };
  }, [png.toString('base64'), svg]);
  fs.writeFileSync(path.join(args.out, 'wb-media-export-svg-drawn.png'), Buffer.from(cmp.svgPng.split(',')[1], 'base64'));
  // The SVG is the board at scale 1; the PNG at twice that.
  assert.ok(Math.abs(cmp.svgSize[0] * 2 - cmp.w) <= 2 && Math.abs(cmp.svgSize[1] * 2 - cmp.h) <= 2, `SVG ${cmp.svgSize}, PNG ${cmp.w}×${cmp.h}`);
  assert.ok(cmp.inkA > cmp.total * 0.05, 'the picture is not blank');
  assert.ok(Math.abs(cmp.redA - cmp.redB) <= cmp.redA * 0.03, `the image covers the same area: ${cmp.redA} and ${cmp.redB} red pixels`);
  assert.ok(cmp.differ <= cmp.total * 0.01, `${cmp.differ} of ${cmp.total} pixels differ`);

  // The editor's own canvas at 100% against the SVG laid where the view puts the board.
  await page.locator('.wb-stage').focus();
  await page.keyboard.press('Escape');
  await page.keyboard.press('0');
  await page.waitForFunction(() => document.querySelector('canvas.wb-canvas').dataset.view.endsWith(',1'));
  await w.screenshot(page, 'wb-media-canvas-100');
  const viewBox = /viewBox="([-\d.]+) ([-\d.]+) ([\d.]+) ([\d.]+)"/.exec(svg).slice(1).map(Number);
  const onCanvas = await page.evaluate(async ([svgText, [bx, by, bw, bh]]) => {
    const c = document.querySelector('canvas.wb-canvas');
    const [vx, vy] = c.dataset.view.split(',').map(Number);
    const dpr = c.width / c.clientWidth;
    const img = new Image();
    img.src = URL.createObjectURL(new Blob([svgText], { type: 'image/svg+xml' }));
    await img.decode();
    const o = document.createElement('canvas');
    o.width = c.width; o.height = c.height;
    const octx = o.getContext('2d');
    octx.fillStyle = '#ffffff';
    octx.fillRect(0, 0, o.width, o.height);
    octx.drawImage(img, (bx - vx) * dpr, (by - vy) * dpr, bw * dpr, bh * dpr);
    const a = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const b = octx.getImageData(0, 0, o.width, o.height).data;
    // Only where the board's drawing lies on the canvas.
    const x0 = Math.max(0, Math.floor((bx - vx) * dpr)); const y0 = Math.max(0, Math.floor((by - vy) * dpr));
    const x1 = Math.min(c.width, Math.ceil((bx + bw - vx) * dpr)); const y1 = Math.min(c.height, Math.ceil((by + bh - vy) * dpr));
    let differ = 0;
    let total = 0;
    let ink = 0;
    for (let y = y0; y < y1; y += 1) {
      for (let x = x0; x < x1; x += 1) {
        const i = (y * c.width + x) * 4;
        total += 1;
        if (a[i] + a[i + 1] + a[i + 2] < 600) ink += 1;
        if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > 96) differ += 1;
      }
    }
    return { differ, total, ink };
  }, [svg, viewBox]);
  assert.ok(onCanvas.total > 10000 && onCanvas.ink > onCanvas.total * 0.05, `the canvas shows the board: ${JSON.stringify(onCanvas)}`);
  // The editor alone badges the linked rectangle; everything else is the same picture.
  assert.ok(onCanvas.differ <= onCanvas.total * 0.01, `${onCanvas.differ} of ${onCanvas.total} canvas pixels differ from the SVG`);
});

await w.step('at phone size the AI panel and the editor fit the width', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, owner);
  await phone.goto(`${base}/views/whiteboard/b/${boardId}`);
  await heading(phone, 'Media plan');
  const panel = await openSide(phone, 'AI');
  await panel.getByRole('list', { name: 'Messages with the AI' }).getByText('The release flow is on the board.').waitFor();
  await fitsPhone(phone);
  // With the linked rectangle selected, its link form fits too.
  await openSide(phone, 'Elements');
  await entry(phone, 'Rectangle').click();
  await linkForm(phone).getByLabel('Link', { exact: true }).waitFor();
  assert.equal(await linkForm(phone).getByLabel('Link', { exact: true }).inputValue(), `?el=${ids.candle}`);
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the AI panel at phone size');
  await w.screenshot(phone, 'wb-media-ai-phone');
  await phone.context().close();
});

await w.step("a second user sees none of the first user's assets or conversations", async () => {
  const p2 = await w.page(DESKTOP, 'second');
  await signUpAndIn(p2, base, other);
  await grantUserRole(page, ['brimel_whiteboard', 'brimel_agents']);
  await p2.reload();
  await heading(p2, 'Apps');
  await turnOnApp(p2, 'Whiteboard');
  await turnOnApp(p2, 'Agents');
  const head = await p2.evaluate(async (u) => (await fetch(u, { method: 'HEAD' })).status, `/api/whiteboard/assets/${redHash}`);
  assert.equal(head, 404);
  assert.equal((await apiGet(p2, `/api/whiteboard/assets/${redHash}`)).status, 404);
  const convs = await apiGet(p2, '/api/aichat/conversations?scope=whiteboard');
  assert.equal(convs.body.result, true, JSON.stringify(convs.body));
  assert.deepEqual(convs.body.data, []);
  const boards = await post(p2, '/api/whiteboard/boards/list', { query: '', scope: 'all', sort: 'name', page: 1, pageSize: 60, tagIds: [] });
  assert.deepEqual(boards.body.data.boards, []);
  await p2.context().close();
});

fs.rmSync(scripts, { recursive: true, force: true });
await w.finish();
