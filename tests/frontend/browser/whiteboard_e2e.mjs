// The whiteboard's pages against a real server:
//
//   node whiteboard_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// a user turns the whiteboard on and finds an empty library that says what
// to do; creates a board and draws on it by mouse a rectangle, an ellipse
// and an arrow bound to both, then labels the arrow; the board's route
// holds exactly those records, bound and labelled, and a reload shows the
// same board; a second page on the board sees each edit of the first
// through the socket and its own edits reach the first; delete and undo
// go through the edit path; a batch the server refuses (the board was
// moved to the trash meanwhile) is taken back in the page with the
// server's reason; at phone size a two-finger pinch zooms and one finger
// pans; an edit made while the server is away is saved when it is back;
// a style is saved, the board exports as PNG and SVG, a saved version is
// restored on both pages, previewed and copied to a board of its own;
// tags filter the library; a second user can neither list nor open the
// board. Desk and phone
// size, axe-core on each page, screenshots kept. Exit 0 when every step
// passed, 1 on the first failure, 77 when Chromium cannot start.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, Walk, apiGet, grantUserRole, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'board.owner@example.com', username: 'board.owner', password: 'B0ard-Owner-Pass!' };
const other = { email: 'board.other@example.com', username: 'board.other', password: 'Oth3r-Board-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function openWhiteboard(p) {
  const toggle = p.getByRole('button', { name: /^Turn (on|off) Whiteboard$/ });
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') {
    await p.getByRole('button', { name: 'Turn on Whiteboard' }).click();
    await p.getByRole('button', { name: 'Turn off Whiteboard' }).waitFor();
  }
  await p.getByRole('link', { name: 'Whiteboard', exact: true }).first().click();
  await heading(p, 'Whiteboard');
}

const canvas = (p) => p.locator('canvas.wb-canvas');
const outline = (p) => p.getByRole('list', { name: 'Elements on the board' });
/** The outline's entry of an element, by its whole description. */
const entry = (p, text) => outline(p).getByRole('button', { name: text, exact: true });

async function openOutline(p) {
  const d = p.locator('details.wb-outline:not(.wb-side)');
  if (!(await d.evaluate((el) => el.open))) await d.locator('summary').click();
}

/** Resolves with the answer of the next element batch the page sends. */
const nextBatch = (p) => p.waitForResponse((r) => r.request().method() === 'POST' && /\/api\/whiteboard\/boards\/[^/]+\/changes$/.test(new URL(r.url()).pathname));

/** A mouse drag on the canvas between two points given relative to the canvas. */
async function drag(p, from, to) {
  const box = await canvas(p).boundingBox();
  await p.mouse.move(box.x + from[0], box.y + from[1]);
  await p.mouse.down();
  await p.mouse.move(box.x + (from[0] + to[0]) / 2, box.y + (from[1] + to[1]) / 2, { steps: 4 });
  await p.mouse.move(box.x + to[0], box.y + to[1], { steps: 4 });
  await p.mouse.up();
}

async function drawWith(p, tool, from, to) {
  await p.getByRole('toolbar', { name: 'Tools' }).getByRole('button', { name: tool, exact: true }).click();
  const saved = nextBatch(p);
  await drag(p, from, to);
  const answer = await (await saved).json();
  assert.equal(answer.result, true, `the ${tool} batch: ${JSON.stringify(answer)}`);
  return answer.data;
}

/** Whether the canvas pixel at (x, y) (CSS pixels) is dark: something is drawn there. */
const darkAt = (p, x, y) => canvas(p).evaluate((c, [px, py]) => {
  const dpr = c.width / c.clientWidth;
  const d = c.getContext('2d').getImageData(Math.round(px * dpr) - 2, Math.round(py * dpr) - 2, 5, 5).data;
  for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] < 300) return true;
  return false;
}, [x, y]);

const boardRecords = async (p, id) => {
  const r = await apiGet(p, `/api/whiteboard/boards/${id}`);
  assert.equal(r.status, 200);
  assert.equal(r.body.result, true, JSON.stringify(r.body));
  return r.body.data;
};

let boardId = '';
const ids = {};

await w.step('the user turns the whiteboard on and finds an empty library that says what to do', async () => {
  await signUpAndIn(page, base, owner);
  await openWhiteboard(page);
  await page.getByRole('heading', { name: 'No boards yet' }).waitFor();
  await noSeriousViolations(page, 'the empty library');
  await w.screenshot(page, 'whiteboard-library-empty');
});

await w.step('a new board opens in the editor, with a blank name refused on rename later', async () => {
  await page.getByRole('button', { name: 'New board' }).click();
  const dialog = page.getByRole('dialog', { name: 'New board' });
  await dialog.getByLabel('Board name').fill('Order flow');
  await dialog.getByRole('button', { name: 'Create' }).click();
  await heading(page, 'Order flow');
  await canvas(page).waitFor();
  boardId = new URL(page.url()).pathname.split('/').pop();
  assert.match(boardId, /^[A-Za-z0-9]{21}$/);
  await noSeriousViolations(page, 'the empty editor');
});

await w.step('a rectangle, an ellipse and an arrow bound to both are drawn by mouse, and the arrow is labelled', async () => {
  await drawWith(page, 'Rectangle', [100, 100], [260, 200]);
  await drawWith(page, 'Ellipse', [500, 100], [660, 200]);
  const arrowBatch = await drawWith(page, 'Arrow', [180, 150], [580, 150]);
  // The arrow and the two elements that now list it among their bound elements.
  assert.equal(arrowBatch.accepted.length, 3);
  assert.deepEqual(arrowBatch.rejected, []);
  await openOutline(page);
  await entry(page, 'Arrow from Rectangle to Ellipse').waitFor();
  // Double-clicking the arrow opens its label.
  const box = await canvas(page).boundingBox();
  await page.mouse.dblclick(box.x + 380, box.y + 150);
  const label = page.getByRole('textbox', { name: 'Label' });
  await label.fill('flows');
  const saved = nextBatch(page);
  await label.press('Enter');
  assert.equal((await (await saved).json()).result, true);
  await label.waitFor({ state: 'detached' });
  await entry(page, 'Arrow “flows” from Rectangle to Ellipse').waitFor();
  // The canvas shows them: the rectangle's left edge, the ellipse's top, the arrow's shaft.
  for (const [x, y, what] of [[100, 150, 'rectangle edge'], [580, 100, 'ellipse top'], [300, 150, 'arrow shaft']]) {
    assert.ok(await darkAt(page, x, y), `nothing drawn at the ${what}`);
  }
  await noSeriousViolations(page, 'the drawn board');
  await w.screenshot(page, 'whiteboard-drawn');
});

await w.step('the board route holds exactly those records, bound and labelled, and a reload shows the same board', async () => {
  const data = await boardRecords(page, boardId);
  const byType = {};
  for (const r of data.records) (byType[r.type] ||= []).push(r);
  assert.deepEqual(Object.keys(byType).sort(), ['arrow', 'ellipse', 'rectangle', 'text']);
  const [rect] = byType.rectangle;
  const [ellipse] = byType.ellipse;
  const [arrow] = byType.arrow;
  const [text] = byType.text;
  Object.assign(ids, { rect: rect.id, ellipse: ellipse.id, arrow: arrow.id, text: text.id });
  assert.deepEqual([rect.x, rect.y, rect.width, rect.height], [60, 60, 160, 100], 'the drag at zoom 1, the view starting 40 units out');
  assert.equal(arrow.startBinding.elementId, rect.id);
  assert.equal(arrow.endBinding.elementId, ellipse.id);
  assert.ok(rect.boundElements.some((b) => b.id === arrow.id), 'the rectangle lists the arrow');
  assert.ok(ellipse.boundElements.some((b) => b.id === arrow.id), 'the ellipse lists the arrow');
  // The arrow starts at the rectangle's right edge and ends before the ellipse, both a small gap away.
  assert.ok(arrow.x > 220 && arrow.x < 230, `arrow start ${arrow.x}`);
  const end = arrow.x + arrow.points.at(-1)[0];
  assert.ok(end > 450 && end < 460, `arrow end ${end}`);
  assert.deepEqual([text.containerId, text.text], [arrow.id, 'flows']);
  assert.ok(arrow.boundElements.some((b) => b.id === text.id && b.type === 'text'));
  assert.equal(data.rev, 4);
  await page.reload();
  await heading(page, 'Order flow');
  await openOutline(page);
  await entry(page, 'Arrow “flows” from Rectangle to Ellipse').waitFor();
  await entry(page, 'Rectangle').waitFor();
  await entry(page, 'Ellipse').waitFor();
  assert.equal(await outline(page).getByRole('listitem').count(), 3);
  await w.screenshot(page, 'whiteboard-reloaded');
});

const second = await w.page(DESKTOP, 'second-desk');

await w.step('a second page on the board sees each edit of the first, and its own edits reach the first', async () => {
  await signIn(second, base, owner);
  await second.goto(`${base}/views/whiteboard/b/${boardId}`);
  await heading(second, 'Order flow');
  await openOutline(second);
  await entry(second, 'Arrow “flows” from Rectangle to Ellipse').waitFor();
  // The first page fits the board to its view on load; draw in free space below it.
  const fit = await canvas(page).boundingBox();
  await drawWith(page, 'Diamond', [fit.width / 2 - 60, fit.height - 140], [fit.width / 2 + 60, fit.height - 40]);
  await entry(second, 'Diamond').waitFor();
  // The second page moves the rectangle with the keyboard: the arrow follows on both pages.
  await entry(second, 'Rectangle').click();
  await second.locator('.wb-stage').focus();
  const moved = nextBatch(second);
  await second.keyboard.press('Shift+ArrowDown');
  assert.equal((await (await moved).json()).result, true);
  await page.waitForFunction(([rev]) => Number(document.querySelector('canvas.wb-canvas').dataset.rev) >= rev, [6]);
  const data = await boardRecords(page, boardId);
  const rect = data.records.find((r) => r.id === ids.rect);
  assert.equal(rect.y, 70, 'Shift+Down moves ten units');
  // The second page relabels the arrow; the first shows the new label.
  await entry(second, 'Arrow “flows” from Rectangle to Ellipse').click();
  await second.locator('.wb-stage').focus();
  await second.keyboard.press('Enter');
  const label = second.getByRole('textbox', { name: 'Label' });
  await label.fill('feeds');
  const relabelled = nextBatch(second);
  await label.press('Enter');
  assert.equal((await (await relabelled).json()).result, true);
  await label.waitFor({ state: 'detached' });
  await entry(page, 'Arrow “feeds” from Rectangle to Ellipse').waitFor();
  await w.screenshot(second, 'whiteboard-second-page');
});

await w.step('delete and undo go through the edit path and reach the other page', async () => {
  await entry(page, 'Diamond').click();
  await page.locator('.wb-stage').focus();
  const gone = nextBatch(page);
  await page.keyboard.press('Delete');
  assert.equal((await (await gone).json()).result, true);
  await entry(second, 'Diamond').waitFor({ state: 'detached' });
  const back = nextBatch(page);
  await page.keyboard.press('Control+z');
  assert.equal((await (await back).json()).result, true);
  await entry(second, 'Diamond').waitFor();
  const diamond = (await boardRecords(page, boardId)).records.filter((r) => r.type === 'diamond');
  assert.equal(diamond.length, 1);
  assert.equal(diamond[0].version, 3, 'made, deleted, brought back');
});

await w.step('a style chosen for the selection is saved, and the board exports as PNG and SVG', async () => {
  await entry(page, 'Rectangle').click();
  const styled = nextBatch(page);
  await page.getByRole('toolbar', { name: 'Style' }).getByRole('button', { name: 'Fill Light blue' }).click();
  const styledAnswer = await (await styled).json();
  assert.equal(styledAnswer.result, true);
  const rect = (await boardRecords(page, boardId)).records.find((r) => r.id === ids.rect);
  assert.equal(rect.backgroundColor, '#a5d8ff');
  // The other page takes the change.
  await second.waitForFunction((rev) => Number(document.querySelector('canvas.wb-canvas').dataset.rev) >= rev, styledAnswer.data.rev);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export PNG' }).click()]);
  assert.equal(download.suggestedFilename(), 'Order flow.png');
  const bytes = await (async () => { const chunks = []; for await (const c of await download.createReadStream()) chunks.push(c); return Buffer.concat(chunks); })();
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  // The picture holds the whole board with a margin, at twice its size.
  const live = (await boardRecords(page, boardId)).records;
  const xs = live.flatMap((r) => (r.points ? r.points.map((q) => q[0] + r.x) : [r.x, r.x + r.width]));
  const width = bytes.readUInt32BE(16);
  assert.ok(Math.abs(width - (Math.max(...xs) - Math.min(...xs) + 40) * 2) <= 4, `PNG ${width} px wide`);
  // The SVG drawing names the same elements, in drawing order, with the label's text.
  const [svgFile] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export SVG' }).click()]);
  assert.equal(svgFile.suggestedFilename(), 'Order flow.svg');
  const svg = await (async () => { const chunks = []; for await (const c of await svgFile.createReadStream()) chunks.push(c); return Buffer.concat(chunks).toString('utf8'); })();
  const drawn = [...svg.matchAll(/data-id="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(drawn, live.map((r) => r.id));
  assert.match(svg, />feeds<\/tspan>/);
  assert.match(svg, /fill="rgba\(165,216,255,1\)"/);
  // The browser reads it as a picture of the board's size.
  const size = await page.evaluate(async (text) => {
    const img = new Image();
    img.src = URL.createObjectURL(new Blob([text], { type: 'image/svg+xml' }));
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  }, svg);
  assert.ok(Math.abs(size[0] - width / 2) <= 2, `SVG ${size[0]} wide, PNG ${width / 2} at scale 1`);
});

await w.step('a saved version is restored on both pages', async () => {
  await page.locator('details.wb-side summary', { hasText: 'Versions' }).click();
  await page.getByLabel('Version name').fill('With the diamond');
  await page.getByRole('button', { name: 'Save version' }).click();
  const saved = page.getByRole('list', { name: 'Versions of the board' }).getByRole('listitem').filter({ hasText: 'With the diamond' });
  await saved.waitFor();
  await entry(page, 'Diamond').click();
  await page.locator('.wb-stage').focus();
  const gone = nextBatch(page);
  await page.keyboard.press('Delete');
  assert.equal((await (await gone).json()).result, true);
  await entry(second, 'Diamond').waitFor({ state: 'detached' });
  await saved.getByRole('button', { name: 'Restore' }).click();
  await saved.getByRole('button', { name: 'Restore this version?' }).click();
  await entry(page, 'Diamond').waitFor();
  await entry(second, 'Diamond').waitFor();
  const diamonds = (await boardRecords(page, boardId)).records.filter((r) => r.type === 'diamond');
  assert.equal(diamonds.length, 1);
  await page.getByRole('list', { name: 'Versions of the board' }).getByText('Before restore').waitFor();
  await noSeriousViolations(page, 'the editor with its versions');
  await w.screenshot(page, 'whiteboard-versions');
  // A preview shows the version as a picture, drawn from its own records.
  await saved.getByRole('button', { name: 'Preview' }).click();
  const dialog = page.getByRole('dialog', { name: 'Version “With the diamond”' });
  const img = dialog.getByRole('img', { name: 'The board as this version keeps it: 5 elements' });
  await img.waitFor();
  await page.waitForFunction(() => { const i = document.querySelector('img.wb-preview'); return i && i.complete && i.naturalWidth > 0; });
  await noSeriousViolations(page, 'a version preview');
  await w.screenshot(page, 'whiteboard-version-preview');
  await dialog.getByRole('button', { name: 'Close' }).click();
  // A copy of the version is a board of its own, opened at once.
  const copied = page.waitForResponse((r) => r.request().method() === 'POST' && /\/checkpoints\/[^/]+\/copy$/.test(r.url()));
  await saved.getByRole('button', { name: 'Copy to a new board' }).click();
  const copy = (await (await copied).json()).data;
  await heading(page, copy.name);
  assert.notEqual(copy.id, boardId);
  await openOutline(page);
  await entry(page, 'Diamond').waitFor();
  assert.equal((await boardRecords(page, copy.id)).records.filter((r) => !r.isDeleted).length, 5);
  assert.equal((await post(page, `/api/whiteboard/boards/${copy.id}/trash`)).body.result, true);
  assert.equal((await post(page, `/api/whiteboard/boards/${copy.id}/purge`)).body.result, true);
  await page.goto(`${base}/views/whiteboard/b/${boardId}`);
  await heading(page, 'Order flow');
  await openOutline(page);
  await entry(page, 'Diamond').waitFor();
});

await w.step('a batch the server refuses is taken back in the page with its reason', async () => {
  const trashed = await post(second, `/api/whiteboard/boards/${boardId}/trash`);
  assert.equal(trashed.body.result, true, JSON.stringify(trashed.body));
  const box = await canvas(page).boundingBox();
  await page.getByRole('toolbar', { name: 'Tools' }).getByRole('button', { name: 'Ellipse', exact: true }).click();
  const refused = nextBatch(page);
  await drag(page, [20, 20], [80, 60]);
  const answer = await (await refused).json();
  assert.deepEqual([answer.result, answer.code], [false, 1028]);
  // The editor's status line keeps the reason; a notice says it too.
  await page.locator('.wb-toolbar').getByRole('status').filter({ hasText: /^Not saved: This board is in the trash\. Restore it first\.$/ }).waitFor();
  await page.getByText('The change was not saved: This board is in the trash. Restore it first.', { exact: true }).waitFor();
  // Only the first ellipse is left on the page.
  await page.waitForFunction(() => document.querySelector('canvas.wb-canvas').dataset.elements === '4');
  assert.equal(await outline(page).getByRole('button', { name: 'Ellipse', exact: true }).count(), 1);
  assert.ok(box.width > 0);
  const restored = await post(second, `/api/whiteboard/boards/${boardId}/restore`);
  assert.equal(restored.body.result, true, JSON.stringify(restored.body));
});

await w.step('a duplicate is a new element above the board, and can be sent to the back', async () => {
  await entry(page, 'Ellipse').click();
  await page.locator('.wb-stage').focus();
  const copied = nextBatch(page);
  await page.keyboard.press('Control+d');
  const answer = await (await copied).json();
  assert.equal(answer.result, true);
  assert.equal(answer.data.accepted.length, 1);
  await page.waitForFunction(() => document.querySelector('canvas.wb-canvas').dataset.elements === '5');
  assert.equal(await outline(page).getByRole('button', { name: 'Ellipse', exact: true }).count(), 2);
  const copyId = answer.data.accepted[0];
  const back = nextBatch(page);
  await page.getByRole('button', { name: 'To back' }).click();
  assert.equal((await (await back).json()).result, true);
  const records = (await boardRecords(page, boardId)).records;
  const copy = records.find((r) => r.id === copyId);
  const original = records.find((r) => r.id === ids.ellipse);
  assert.deepEqual([copy.x - original.x, copy.y - original.y, copy.version], [10, 10, 2]);
  assert.equal(records[0].id, copyId, 'the route lists elements in drawing order: the copy is now first');
  await page.locator('.wb-stage').focus();
  const gone = nextBatch(page);
  await page.keyboard.press('Delete');
  assert.equal((await (await gone).json()).result, true);
  await page.waitForFunction(() => document.querySelector('canvas.wb-canvas').dataset.elements === '4');
});

await w.step('an edit made while the server is away waits and is saved when the connection is back', async () => {
  await page.locator('#live-state[data-state="open"]').waitFor();
  w.offline = true;
  await w.server.stop();
  await page.getByRole('toolbar', { name: 'Tools' }).getByRole('button', { name: 'Line', exact: true }).click();
  await drag(page, [20, 20], [90, 60]);
  const status = page.locator('.wb-toolbar').getByRole('status');
  await status.filter({ hasText: /^Offline: the changes are sent when the connection is back$/ }).waitFor();
  await entry(page, 'Line').waitFor();
  await w.server.start();
  await page.locator('#live-state[data-state="open"]').waitFor({ timeout: 30000 });
  await status.filter({ hasText: /^Saved$/ }).waitFor({ timeout: 30000 });
  await second.locator('#live-state[data-state="open"]').waitFor({ timeout: 30000 });
  w.offline = false;
  await entry(second, 'Line').waitFor();
  const lines = (await boardRecords(page, boardId)).records.filter((r) => r.type === 'line');
  assert.equal(lines.length, 1);
  assert.deepEqual(lines[0].points, [[0, 0], [70, 40]]);
});

await w.step('text, freehand and a note are drawn with their tools, and the grid is turned on for the board', async () => {
  const { width, height } = await canvas(page).boundingBox();
  await page.getByRole('toolbar', { name: 'Tools' }).getByRole('button', { name: 'Text', exact: true }).click();
  const box = await canvas(page).boundingBox();
  await page.mouse.click(box.x + width - 200, box.y + Math.min(height, 300) - 120);
  const text = page.getByRole('textbox', { name: 'Text' });
  await text.fill('Ticket 42');
  const typed = nextBatch(page);
  await text.press('Enter');
  assert.equal((await (await typed).json()).result, true);
  await entry(page, 'Text “Ticket 42”').waitFor();
  await drawWith(page, 'Draw', [width - 200, 60], [width - 100, 130]);
  await entry(page, 'Drawing').waitFor();
  // Above the ellipse, where the view has room: the canvas's lower part may lie below the window.
  await drawWith(page, 'Note', [width - 420, 10], [width - 300, 100]);
  await entry(page, 'Note').waitFor();
  const records = (await boardRecords(page, boardId)).records;
  const t = records.find((r) => r.type === 'text' && r.text === 'Ticket 42');
  assert.ok(t && t.width > 50 && t.height === 25, `the text measured by the core: ${t && [t.width, t.height]}`);
  const pen = records.find((r) => r.type === 'freedraw');
  assert.ok(pen.points.length >= 3, `a stroke of ${pen.points.length} points`);
  assert.equal(records.filter((r) => r.type === 'note').length, 1);
  // The note and the text line up on their left edges; the text turns by 15°.
  await entry(page, 'Note').click();
  await entry(page, 'Text “Ticket 42”').click({ modifiers: ['Shift'] });
  const lined = nextBatch(page);
  await page.getByLabel('Align').selectOption('left');
  assert.equal((await (await lined).json()).result, true);
  await entry(page, 'Text “Ticket 42”').click();
  const turned = nextBatch(page);
  await page.getByRole('button', { name: 'Rotate' }).click();
  assert.equal((await (await turned).json()).result, true);
  const after = (await boardRecords(page, boardId)).records;
  const note = after.find((r) => r.type === 'note');
  const ticket = after.find((r) => r.id === t.id);
  assert.equal(ticket.x, note.x, 'left edges lined up');
  assert.ok(Math.abs(ticket.angle - Math.PI / 12) < 1e-9, `turned by 15°: ${ticket.angle}`);
  // Grouped, a click on the note on the canvas picks the text as well.
  await entry(page, 'Note').click();
  await entry(page, 'Text “Ticket 42”').click({ modifiers: ['Shift'] });
  const grouping = nextBatch(page);
  await page.getByRole('button', { name: 'Group', exact: true }).click();
  assert.equal((await (await grouping).json()).result, true);
  await page.keyboard.press('Escape');
  await page.locator('.wb-stage').focus();
  await page.keyboard.press('Escape');
  await outline(page).getByRole('button', { pressed: true }).waitFor({ state: 'detached' });
  const cbox = await canvas(page).boundingBox();
  await page.mouse.click(cbox.x + width - 360, cbox.y + 55);
  await outline(page).getByRole('button', { name: 'Text “Ticket 42”', pressed: true }).waitFor();
  await outline(page).getByRole('button', { name: 'Note', pressed: true }).waitFor();
  const groupIds = (await boardRecords(page, boardId)).records.filter((r) => r.id === t.id || r.type === 'note').map((r) => r.groupIds);
  assert.equal(groupIds.length, 2);
  assert.deepEqual(groupIds[0], groupIds[1]);
  assert.equal(groupIds[0].length, 1);
  await page.locator('details.wb-side summary', { hasText: 'Board settings' }).click();
  const meta = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/boards/${boardId}/meta`));
  await page.getByLabel('Show the grid').check();
  assert.equal((await (await meta).json()).data.gridEnabled, true);
  const stored = await apiGet(page, `/api/whiteboard/boards/${boardId}/meta`);
  assert.equal(stored.body.data.gridEnabled, true);
  await page.getByLabel('Add a tag').fill('routing');
  const tagged = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/boards/${boardId}/meta`));
  await page.getByRole('button', { name: 'Add tag' }).click();
  assert.deepEqual((await (await tagged).json()).data.tags.map((t) => t.label), ['routing']);
  await page.getByRole('list', { name: 'Tags of the board' }).getByText('routing').waitFor();
  await noSeriousViolations(page, 'the editor with its settings');
  await w.screenshot(page, 'whiteboard-tools');
});

await w.step('at phone size two fingers pinch to zoom and one finger pans', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, owner);
  await phone.goto(`${base}/views/whiteboard/b/${boardId}`);
  await heading(phone, 'Order flow');
  await canvas(phone).waitFor();
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the editor is ${width} px wide at phone size`);
  const zoom = phone.getByLabel('Zoom', { exact: true });
  const before = parseInt(await zoom.textContent(), 10);
  const box = await canvas(phone).boundingBox();
  const cdp = await phone.context().newCDPSession(phone);
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const touch = (type, pts) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y], id) => ({ x, y, id })) });
  await touch('touchStart', [[cx - 40, cy], [cx + 40, cy]]);
  for (let i = 1; i <= 5; i += 1) await touch('touchMove', [[cx - 40 - 16 * i, cy], [cx + 40 + 16 * i, cy]]);
  await touch('touchEnd', []);
  await phone.waitForFunction(([b]) => parseInt(document.querySelector('.wb-zoom').textContent, 10) > b, [before]);
  const pinched = parseInt(await zoom.textContent(), 10);
  assert.ok(pinched >= before * 1.5, `a pinch to twice the spread zooms from ${before}% to ${pinched}%`);
  // One finger with the pan tool moves the view and leaves the board as it was.
  await phone.getByRole('toolbar', { name: 'Tools' }).getByRole('button', { name: 'Pan', exact: true }).click();
  const view0 = await canvas(phone).getAttribute('data-view');
  await touch('touchStart', [[cx, cy]]);
  for (let i = 1; i <= 4; i += 1) await touch('touchMove', [[cx + 20 * i, cy + 10 * i]]);
  await touch('touchEnd', []);
  await phone.waitForFunction((v) => document.querySelector('canvas.wb-canvas').dataset.view !== v, view0);
  const [x0, y0] = view0.split(',').map(Number);
  const [x1, y1, z1] = (await canvas(phone).getAttribute('data-view')).split(',').map(Number);
  assert.ok(Math.abs((x0 - x1) * z1 - 80) < 2 && Math.abs((y0 - y1) * z1 - 40) < 2, `the view follows the finger: ${view0} to ${x1},${y1}`);
  await noSeriousViolations(phone, 'the editor at phone size');
  await w.screenshot(phone, 'whiteboard-phone');
  await phone.goto(`${base}/views/whiteboard`);
  await heading(phone, 'Whiteboard');
  await phone.getByRole('link', { name: 'Order flow' }).waitFor();
  await noSeriousViolations(phone, 'the library at phone size');
  await w.screenshot(phone, 'whiteboard-library-phone');
});

await w.step('a second user is refused without the app, and with it can neither list nor open the board', async () => {
  const stranger = await w.page(DESKTOP, 'stranger');
  await signUpAndIn(stranger, base, other);
  const refused = await apiGet(stranger, `/api/whiteboard/boards/${boardId}`);
  assert.notEqual(refused.body && refused.body.result, true, 'the app is not granted to the User role yet');
  await grantUserRole(page, ['brimel_whiteboard']);
  await stranger.reload();
  await heading(stranger, 'Apps');
  await openWhiteboard(stranger);
  await stranger.getByRole('heading', { name: 'No boards yet' }).waitFor();
  await stranger.goto(`${base}/views/whiteboard/b/${boardId}`);
  await stranger.getByRole('heading', { name: 'This board cannot be opened' }).waitFor();
  await stranger.getByRole('alert').filter({ hasText: 'Board not found.' }).waitFor();
  const r = await apiGet(stranger, `/api/whiteboard/boards/${boardId}`);
  assert.deepEqual([r.body.result, r.body.code], [false, 1018]);
  const write = await post(stranger, `/api/whiteboard/boards/${boardId}/changes`, { records: [] });
  assert.deepEqual([write.body.result, write.body.code], [false, 1018]);
  await noSeriousViolations(stranger, 'a board of another user');
  await w.screenshot(stranger, 'whiteboard-stranger');
});

await w.step('the library pins, renames, trashes and deletes the board for good', async () => {
  await page.goto(`${base}/views/whiteboard`);
  await heading(page, 'Whiteboard');
  await page.getByRole('button', { name: 'Pin Order flow' }).click();
  await page.getByRole('button', { name: 'Pin Order flow', pressed: true }).waitFor();
  await page.getByLabel('Show').selectOption('pinned');
  await page.getByRole('link', { name: 'Order flow' }).waitFor();
  await page.getByLabel('Show').selectOption('all');
  // The board's tag filters the library, and the card shows it.
  const plain = (await post(page, '/api/whiteboard/boards/create', { name: 'Untagged sketch' })).body.data;
  await page.getByRole('link', { name: 'Untagged sketch' }).waitFor();
  await page.getByLabel('Tag', { exact: true }).selectOption({ label: 'routing' });
  await page.getByRole('link', { name: 'Untagged sketch' }).waitFor({ state: 'detached' });
  await page.getByRole('link', { name: 'Order flow' }).waitFor();
  await page.locator('.wb-card').getByText('routing').waitFor();
  await page.getByLabel('Tag', { exact: true }).selectOption({ label: 'Any' });
  await page.getByRole('link', { name: 'Untagged sketch' }).waitFor();
  assert.equal((await post(page, `/api/whiteboard/boards/${plain.id}/trash`)).body.result, true);
  assert.equal((await post(page, `/api/whiteboard/boards/${plain.id}/purge`)).body.result, true);
  await page.getByRole('link', { name: 'Untagged sketch' }).waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Rename Order flow' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename board' });
  await dialog.getByLabel('Board name').fill('   ');
  await dialog.getByRole('button', { name: 'Rename' }).click();
  await dialog.getByText('Enter a board name.').waitFor();
  // What was typed stays, and the form offers to try again.
  await dialog.getByLabel('Board name').fill('Order routing');
  await dialog.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('link', { name: 'Order routing' }).waitFor();
  await page.getByRole('button', { name: 'Trash' }).click();
  await page.getByRole('button', { name: 'Move to trash?' }).click();
  await page.getByRole('heading', { name: 'No boards yet' }).waitFor();
  await page.getByLabel('Show').selectOption('trash');
  await page.getByRole('heading', { name: 'Order routing', level: 3 }).waitFor();
  await noSeriousViolations(page, 'the trash');
  await w.screenshot(page, 'whiteboard-trash');
  await page.getByRole('button', { name: 'Delete forever' }).click();
  await page.getByRole('button', { name: 'Delete forever?' }).click();
  await page.getByRole('heading', { name: 'The trash is empty' }).waitFor();
  const r = await apiGet(page, `/api/whiteboard/boards/${boardId}`);
  assert.deepEqual([r.body.result, r.body.code], [false, 1018]);
});

await w.finish();
