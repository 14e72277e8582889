// Chart and whiteboard posts of a channel between two instances against
// real servers:
//
//   node chat_cards_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// Ann on A, with a fake exchange connection, makes a server; Bob on B
// joins. Ann posts a chart of BTC-USD 1m from the composer: the body holds
// the candles and a picture as sealed files and the count of candles; Bob
// sees the card with its picture, market, timeframe and note, a drawing
// Ann adds later counts on it, and "Open in Charts" opens his charts page
// at that market and timeframe. Ann posts a whiteboard with a first note:
// Bob's card draws its preview, an element Ann adds later is drawn too,
// and the board opens large in a dialog. With chart posts switched off in
// the server's settings, Ann's next chart is refused in the server's words
// and nothing is posted. Desk and phone size, axe-core on each page, no
// console error. Exit 0 when every step passed, 1 on the first failure, 77
// when Chromium cannot start.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, apiGet, fitsPhone, grantUserRole, heading, post, signIn, signUpAndIn, turnOnApp } from './walk.mjs';
import { allowLoopback, composer, joinByLink, openChat, people, serverWithInvite, twoInstances, whenLoaded } from './chat_walk.mjs';

const { args, w, a, other, b } = await twoInstances();

const { ann, bob, cy } = people('cards');

const annPage = await w.page(DESKTOP, 'ann');
const bobPage = await w.page(DESKTOP, 'bob');

async function clean(p, what) { assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`); }

let serverId = '';
let channelId = '';
let inviteLink = '';
let bobChannel = '';

/** The channel's messages of `kind` as the page's instance lists them, oldest first. */
async function listed(p, kind) {
  const r = await apiGet(p, `/api/chat/servers/${serverId}/channels/${channelId}/messages?limit=50`);
  const list = r.body.data.messages || r.body.data;
  return list.filter((m) => m.kind === kind).map((m) => ({ ...m, body: typeof m.body === 'string' ? JSON.parse(m.body) : m.body }))
    .sort((x, y) => Number(x.hostSeq ?? x.seq) - Number(y.hostSeq ?? y.seq));
}
const positionOf = (m) => Number(m.hostSeq ?? m.seq);

/** Sends a message of `kind` as the page's user through the channel's send route. */
async function send(p, kind, body) {
  const r = await post(p, `/api/chat/servers/${serverId}/channels/${channelId}/messages/send`, { kind, body });
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
}

const chartCard = (p) => p.getByRole('group', { name: 'Chart of BTC-USD, 1m' });
const boardCard = (p) => p.getByRole('group', { name: 'Whiteboard Trade plan' });

await w.step('Ann on A with a fake exchange makes a server; Bob on B joins it', async () => {
  await signUpAndIn(annPage, a, ann);
  await allowLoopback(annPage);
  const made = await post(annPage, '/api/datasrc/connection/save', { label: 'Fake venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-1', region: 'eu' } });
  assert.equal(made.body && made.body.result, true, JSON.stringify(made.body));
  await openChat(annPage);
  ({ serverId, channelId, inviteLink } = await serverWithInvite(annPage, { handle: 'ann', name: 'Desk' }));

  await signUpAndIn(bobPage, b, bob);
  await allowLoopback(bobPage);
  await turnOnApp(bobPage, 'Charts');
  await openChat(bobPage);
  await joinByLink(bobPage, inviteLink, 'Desk');
  bobChannel = new URL(bobPage.url()).pathname;
});

await w.step('Ann posts a chart of BTC-USD 1m from the composer; its body names the sealed candles and picture', async () => {
  await annPage.getByRole('button', { name: 'Post a chart' }).click();
  const dialog = annPage.getByRole('dialog', { name: 'Post a chart' });
  await dialog.getByLabel('Source').locator('option', { hasText: 'Fake venue' }).waitFor({ state: 'attached' });
  await dialog.getByLabel('Source').selectOption({ label: 'Fake venue' });
  await dialog.getByLabel('Market').locator('option[value="BTC-USD"]').waitFor({ state: 'attached' });
  await dialog.getByLabel('Market').selectOption('BTC-USD');
  await dialog.getByLabel('Timeframe').selectOption('1m');
  await dialog.getByLabel('Note').fill('Breakout watch: above the range');
  await clean(annPage, 'the chart dialog');
  await dialog.getByRole('button', { name: 'Post the chart' }).click();
  await dialog.waitFor({ state: 'detached' });
  const mine = chartCard(annPage);
  await mine.getByText('Breakout watch: above the range').waitFor();

  const [chart] = await listed(annPage, 'chart');
  const body = chart.body;
  assert.equal(body.v, 1);
  assert.deepEqual(body.source, { service: 'fake_exchange', market: 'BTC-USD', timeframe: '1m' });
  assert.ok(body.candles.blobId && body.candles.decryptionKey, JSON.stringify(body.candles));
  assert.ok(body.candles.bars >= 1 && body.candles.bars <= 50000, `bars ${body.candles.bars}`);
  assert.equal(body.candles.mime, 'application/json');
  assert.deepEqual([body.thumb.fileName, body.thumb.mime, body.thumb.width, body.thumb.height], ['Chart BTC-USD 1m.png', 'image/png', 640, 320]);
  assert.ok(body.thumb.decryptionKey && body.thumb.thumbnailBlobId, 'the picture is sealed and has its own thumbnail');
  assert.equal(body.collab.mode, 'open');
  await mine.getByText(`${body.candles.bars} candles`).waitFor();
  // The candle file opens to the candles the card counts.
  const candles = await annPage.evaluate(async ([s, ref]) => {
    const res = await fetch(`/api/chat/media/${encodeURIComponent(ref.blobId)}?serverId=${encodeURIComponent(s)}`);
    const sealed = new Uint8Array(await res.arrayBuffer());
    const raw = Uint8Array.from(atob(ref.decryptionKey), (ch) => ch.charCodeAt(0));
    const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']);
    const aad = new Uint8Array(5);
    new DataView(aad.buffer).setUint32(0, 0);
    aad[4] = 1;
    const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: sealed.subarray(0, 16), additionalData: aad }, key, sealed.subarray(16));
    return JSON.parse(new TextDecoder().decode(plain)).candles;
  }, [serverId, body.candles]).catch((err) => ({ error: String(err) }));
  assert.ok(Array.isArray(candles), JSON.stringify(candles));
  assert.equal(candles.length, body.candles.bars);
  assert.ok(candles.every((k) => Number.isFinite(k.time) && Number(k.high) >= Number(k.low)), 'the file holds the candles');
});

await w.step('Bob on B sees the chart card with its picture; a drawing added later counts on it', async () => {
  const card = chartCard(bobPage);
  await card.waitFor({ timeout: 30000 });
  await card.getByText('Breakout watch: above the range').waitFor();
  const pic = card.getByRole('button', { name: 'Open the picture Chart BTC-USD 1m.png' }).locator('img');
  await whenLoaded(card, pic);
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth === 320, await pic.elementHandle());

  const [chart] = await listed(annPage, 'chart');
  await send(annPage, 'chart-op', { v: 1, targetSeq: positionOf(chart), rev: 1, op: { type: 'add', id: 'line-1', drawing: { id: 'line-1', tool: 'trendline', points: [[1, 2], [3, 4]] } } });
  await card.getByText(/· 1 drawing$/).waitFor({ timeout: 30000 });
  await chartCard(annPage).getByText(/· 1 drawing$/).waitFor();
  assert.equal(await bobPage.locator('.chat-msg', { hasText: 'chart-op' }).count(), 0, 'the drawing is no row of its own');
  await clean(bobPage, 'a channel with a chart card');
  await w.screenshot(bobPage, 'cards-chart');
});

await w.step('"Open in Charts" opens Bob\'s charts page at BTC-USD 1m', async () => {
  await chartCard(bobPage).getByRole('link', { name: 'Open in Charts' }).click();
  await heading(bobPage, 'Charts');
  const url = new URL(bobPage.url());
  assert.equal(url.pathname, '/views/charts');
  const panel = bobPage.getByRole('region', { name: 'Panel 1', exact: true });
  await bobPage.waitForFunction(() => {
    const market = document.querySelector('select[id$="-market"]');
    const tf = document.querySelector('select[id$="-tf"]');
    return market && tf && market.value === 'BTC-USD' && tf.value === '1m';
  });
  assert.equal(await panel.getByLabel('Market').inputValue(), 'BTC-USD');
  assert.equal(await panel.getByLabel('Timeframe').inputValue(), '1m');
  await w.screenshot(bobPage, 'cards-open-in-charts');
  await bobPage.goBack();
  await chartCard(bobPage).waitFor();
});

await w.step('Ann posts a whiteboard with a first note; Bob sees its preview, an element added later, and opens it large', async () => {
  await annPage.getByRole('button', { name: 'Post a whiteboard' }).click();
  const dialog = annPage.getByRole('dialog', { name: 'Post a whiteboard' });
  // A board needs a name; the page says so before anything is sent.
  await dialog.getByRole('button', { name: 'Post the whiteboard' }).click();
  await dialog.getByRole('alert').filter({ hasText: 'Give the board a name.' }).waitFor();
  await dialog.getByLabel('Board name').fill('Trade plan');
  await dialog.getByLabel('First note').fill('Buy the dip');
  await clean(annPage, 'the whiteboard dialog');
  await dialog.getByRole('button', { name: 'Post the whiteboard' }).click();
  await dialog.waitFor({ state: 'detached' });
  const [board] = await listed(annPage, 'whiteboard');
  assert.equal(board.body.v, 1);
  assert.equal(board.body.name, 'Trade plan');
  assert.equal(board.body.snapshot.elementCount, 2, 'a box and its label');
  assert.ok(board.body.snapshot.ref.blobId && board.body.snapshot.ref.decryptionKey, JSON.stringify(board.body.snapshot));

  const card = boardCard(bobPage);
  await card.waitFor({ timeout: 30000 });
  const preview = card.getByRole('img', { name: 'Preview of the board Trade plan' });
  await whenLoaded(card, preview);
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth > 0, await preview.elementHandle());
  await card.getByText('2 elements').waitFor();
  const before = await preview.evaluate((el) => el.naturalWidth);

  // Ann adds a box far to the right: the preview grows to hold it.
  await send(annPage, 'whiteboard-op', {
    v: 1, targetSeq: positionOf(board), rev: 1,
    records: [{
      id: 'box-extra', type: 'rectangle', x: 900, y: 0, width: 120, height: 80, angle: 0, strokeColor: '#1e1e1e', backgroundColor: '#a5d8ff',
      fillStyle: 'solid', strokeWidth: 2, strokeStyle: 'solid', roughness: 0, opacity: 100, groupIds: [], frameId: null, boundElements: [],
      locked: false, index: 'a2', version: 1, versionNonce: 7, isDeleted: false,
    }],
  });
  await card.getByText('3 elements').waitFor({ timeout: 30000 });
  await bobPage.waitForFunction(([el, w0]) => el.complete && el.naturalWidth > w0, [await preview.elementHandle(), before]);
  assert.equal(await bobPage.locator('.chat-msg', { hasText: 'whiteboard-op' }).count(), 0, 'the change is no row of its own');

  await card.getByRole('button', { name: 'Open the board' }).click();
  const large = bobPage.getByRole('dialog', { name: 'Trade plan' });
  const img = large.getByRole('img', { name: 'The board Trade plan' });
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
  await clean(bobPage, 'a board opened large');
  await w.screenshot(bobPage, 'cards-board-large');
  await bobPage.keyboard.press('Escape');
  await large.waitFor({ state: 'detached' });
  await clean(bobPage, 'a channel with a whiteboard card');
});

await w.step('with chart posts switched off, a member\'s chart is refused in the server\'s words and nothing is posted', async () => {
  // The server's settings page does not list the post types; the owner
  // switches chart posts off through the settings route. The owner may
  // still post them: Cy, a member on the host's own instance, may not.
  const r = await post(annPage, `/api/chat/servers/${serverId}/settings/save`, { key: 'postTypes.chart', value: false, type: 'bool' });
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  await grantUserRole(annPage, ['brimel_chat']);
  const cyPage = await w.page(DESKTOP, 'cy');
  await signUpAndIn(cyPage, a, cy);
  const made = await post(cyPage, '/api/datasrc/connection/save', { label: 'Fake venue', category: 'cex', service: 'fake_exchange', configuration: { apiKey: 'k-2', region: 'eu' } });
  assert.equal(made.body && made.body.result, true, JSON.stringify(made.body));
  await openChat(cyPage);
  await joinByLink(cyPage, inviteLink, 'Desk');
  await chartCard(cyPage).waitFor();

  await cyPage.getByRole('button', { name: 'Post a chart' }).click();
  const dialog = cyPage.getByRole('dialog', { name: 'Post a chart' });
  await dialog.getByLabel('Source').locator('option', { hasText: 'Fake venue' }).waitFor({ state: 'attached' });
  await dialog.getByLabel('Source').selectOption({ label: 'Fake venue' });
  await dialog.getByLabel('Market').locator('option[value="BTC-USD"]').waitFor({ state: 'attached' });
  await dialog.getByLabel('Market').selectOption('BTC-USD');
  await dialog.getByLabel('Timeframe').selectOption('1m');
  await dialog.getByRole('button', { name: 'Post the chart' }).click();
  await dialog.getByRole('alert').filter({ hasText: 'Chart posts are switched off in this server.' }).waitFor();
  await clean(cyPage, 'a refused chart');
  await w.screenshot(cyPage, 'cards-chart-refused');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await listed(annPage, 'chart')).length, 1, 'no second chart was posted');
  assert.equal(await cyPage.getByRole('group', { name: 'Chart of BTC-USD, 1m' }).count(), 1);
  // Whiteboards are still on.
  await cyPage.getByRole('button', { name: 'Post a whiteboard' }).click();
  const wb = cyPage.getByRole('dialog', { name: 'Post a whiteboard' });
  await wb.getByLabel('Board name').fill('Empty page');
  await wb.getByRole('button', { name: 'Post the whiteboard' }).click();
  await wb.waitFor({ state: 'detached' });
  const card = cyPage.getByRole('group', { name: 'Whiteboard Empty page' });
  await card.getByText('An empty board.').waitFor();
  await card.getByText('0 elements').waitFor();
});

await w.step('at phone size Bob\'s channel shows both cards within the width', async () => {
  const phone = await w.page(PHONE, 'bob-phone');
  await signIn(phone, b, bob);
  await phone.goto(`${b}${bobChannel}`);
  await composer(phone).waitFor();
  const card = chartCard(phone);
  await whenLoaded(card, card.getByRole('button', { name: 'Open the picture Chart BTC-USD 1m.png' }).locator('img'));
  const board = boardCard(phone);
  await whenLoaded(board, board.getByRole('img', { name: 'Preview of the board Trade plan' }));
  await board.getByText('3 elements').waitFor();
  await fitsPhone(phone);
  // The composer's buttons go under the text box, not over it.
  const boxes = await phone.locator('.chat-composer').evaluate((form) => {
    const r = (el) => { const b = el.getBoundingClientRect(); return { left: b.left, right: b.right, top: b.top, bottom: b.bottom }; };
    return { text: r(form.querySelector('textarea')), buttons: [...form.querySelectorAll('.chat-composer-actions button')].map(r) };
  });
  assert.ok(boxes.text.right - boxes.text.left >= 300, `the text box is ${boxes.text.right - boxes.text.left} px wide`);
  for (const b of boxes.buttons) {
    const apart = b.right <= boxes.text.left || b.left >= boxes.text.right || b.bottom <= boxes.text.top || b.top >= boxes.text.bottom;
    assert.ok(apart, `a composer button lies over the text box: ${JSON.stringify([b, boxes.text])}`);
  }
  await clean(phone, 'the cards at phone size');
  await w.screenshot(phone, 'cards-phone');
});

await w.finish();
