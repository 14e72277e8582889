// Chat media between two instances against real servers:
//
//   node chat_media_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// Ann on A makes a server and an invite; Bob on B joins and lowers his
// one-shot limit so small fixtures go in pieces. Bob attaches a file of
// three pieces with one progress bar; its message names the pieces and
// Ann saves the very bytes he sent, as Bob does with hers. A picture
// shows its thumbnail on Ann's page and the full picture when opened;
// neither instance keeps the plain picture on disk; one declaring too
// many pixels is not decoded but attached as a file. A video recorded in
// Bob's page plays inline on Ann's with its thumbnail as poster. A
// blocked file type sent in pieces is refused in the server's words; a
// held upload is cancelled and sends nothing. A user of A outside the
// server cannot fetch the blob. A page of Bob's without WebCrypto, as on
// a plain-HTTP address, sends a file in pieces and a picture that Ann
// opens, and opens the files sealed with WebCrypto; only that page loads
// the bundled cipher. Desk and phone size, axe-core on each page. Exit 0 when every step passed, 1 on the first failure, 77 when
// Chromium cannot start.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { DESKTOP, PHONE, apiGet, grantUserRole, heading, pageUntil, post, signIn, signUpAndIn } from './walk.mjs';
import { allowLoopback, composer, joinByLink, message, openChat, people, png, serverWithInvite, twoInstances, whenLoaded } from './chat_walk.mjs';

const { args, w, a, other, b } = await twoInstances();

const { ann, bob, cy } = people('media');

const annPage = await w.page(DESKTOP, 'ann');
const bobPage = await w.page(DESKTOP, 'bob');

/** The pages that fetched the bundled cipher, which only a page without WebCrypto needs. */
const cipherFetched = new Set();
const noteCipher = (p, who) => p.on('request', (r) => { if (/\/chunks\/seal-fallback-[^/]*\.js$/.test(r.url())) cipherFetched.add(who); });
noteCipher(annPage, 'ann');
noteCipher(bobPage, 'bob');

async function clean(p, what) { assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`); }

/** The channel's newest message as the page's instance reads it (the body opened). */
async function newestBody(p, kind) {
  const r = await apiGet(p, `/api/chat/servers/${serverId}/channels/${channelId}/messages?limit=5`);
  const m = (r.body.data.messages || r.body.data).find((x) => x.kind === kind);
  return typeof m.body === 'string' ? JSON.parse(m.body) : m.body;
}

/** Every stored media file of the server on an instance. */
const storedFiles = (dir) => {
  const d = path.join(dir, 'appdata', 'brimel_chat', 'media', serverId);
  return fs.existsSync(d) ? fs.readdirSync(d).map((f) => fs.readFileSync(path.join(d, f))) : [];
};

let serverId = '';
let channelId = '';
let inviteLink = '';
const big = crypto.randomBytes(2 * 1024 * 1024 + 300 * 1024);
const back = crypto.randomBytes(1024 * 1024 + 4096);

await w.step('Ann makes a server and an invite; Bob joins from B and lowers his one-shot limit', async () => {
  await signUpAndIn(annPage, a, ann);
  await allowLoopback(annPage);
  await openChat(annPage);
  ({ serverId, channelId, inviteLink } = await serverWithInvite(annPage, { handle: 'ann', name: 'Media' }));

  await signUpAndIn(bobPage, b, bob);
  await allowLoopback(bobPage);
  await openChat(bobPage);
  const r = await post(bobPage, '/api/settings', [{ key: 'chat.oneShotMaxKB', value: 64, type: 'int', appId: 'brimel_chat', scope: 'user' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  const listed = await apiGet(bobPage, '/api/settings/brimel_chat');
  assert.ok(listed.body.data.some((x) => /oneShotMaxKB$/.test(x.key) && x.isUserSpecific && Number(x.value) === 64), 'the page can read the limit');
  await joinByLink(bobPage, inviteLink, 'Media');
});

await w.step('Bob sends a file over his limit in pieces with one progress bar; Ann saves the bytes he sent', async () => {
  // Every state of the bar the page draws is noted, however short it stays.
  await bobPage.evaluate(() => {
    window.seenProgress = [];
    new MutationObserver(() => {
      const bar = document.querySelector('.chat-composer progress');
      if (bar) window.seenProgress.push([bar.getAttribute('aria-label'), Number(bar.value)]);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['value'] });
  });
  await composer(bobPage).fill('the prices');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'prices.bin', mimeType: 'application/octet-stream', buffer: big });
  const mineRow = message(bobPage, 'the prices');
  await mineRow.getByRole('button', { name: 'prices.bin' }).waitFor({ timeout: 60000 });
  const seen = await bobPage.evaluate(() => window.seenProgress);
  assert.ok(seen.length > 0 && seen.every(([label]) => label === 'Uploading prices.bin'), JSON.stringify(seen));
  assert.ok(seen.some(([, v]) => v < 100), 'the bar started short of the end');
  assert.equal(await bobPage.locator('.chat-composer progress').count(), 0, 'the bar is gone once sent');
  const item = (await newestBody(bobPage, 'media')).items[0];
  assert.deepEqual([item.formatVersion, item.chunkSize, item.totalChunks, item.sizeBytes, item.fileName], [2, 1024 * 1024, 3, big.length, 'prices.bin']);
  assert.match(item.decryptionKey, /^[A-Za-z0-9+/]{43}=$/);

  const annRow = message(annPage, 'the prices');
  await annRow.waitFor({ timeout: 30000 });
  await annRow.getByRole('button', { name: 'prices.bin' }).click();
  await whenLoaded(annRow, annRow.getByRole('link', { name: 'Save prices.bin' }));
  const [saved] = await Promise.all([annPage.waitForEvent('download'), annRow.getByRole('link', { name: 'Save prices.bin' }).click()]);
  assert.equal(saved.suggestedFilename(), 'prices.bin');
  const got = fs.readFileSync(await saved.path());
  assert.equal(got.length, big.length);
  assert.ok(got.equals(big), 'Ann saved the bytes Bob sent');
  // The host keeps the sealed pieces: each 32 bytes over its plain range.
  await pageUntil(annPage, async ([s, id]) => (await fetch(`/api/chat/media/${id}?serverId=${s}`)).ok, [serverId, item.blobId]);
  assert.ok(storedFiles(w.server.dir).some((f) => f.length === big.length + 3 * 32), 'the host holds the sealed file');
  await clean(annPage, 'a channel with a file');
  await w.screenshot(annPage, 'media-file');

  // The other way: Ann's file in pieces on the host, fetched and kept by B for Bob.
  const r = await post(annPage, '/api/settings', [{ key: 'chat.oneShotMaxKB', value: 64, type: 'int', appId: 'brimel_chat', scope: 'user' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  await composer(annPage).fill('the answer');
  await annPage.getByLabel('File to attach').setInputFiles({ name: 'answer.bin', mimeType: 'application/octet-stream', buffer: back });
  await message(annPage, 'the answer').getByRole('button', { name: 'answer.bin' }).waitFor({ timeout: 60000 });
  const bobRow = message(bobPage, 'the answer');
  await bobRow.getByRole('button', { name: 'answer.bin' }).click();
  await whenLoaded(bobRow, bobRow.getByRole('link', { name: 'Save answer.bin' }));
  const [kept] = await Promise.all([bobPage.waitForEvent('download'), bobRow.getByRole('link', { name: 'Save answer.bin' }).click()]);
  assert.ok(fs.readFileSync(await kept.path()).equals(back), 'Bob saved the bytes Ann sent');
  assert.ok(storedFiles(other.dir).some((f) => f.length === back.length + 2 * 32), 'B keeps the sealed copy');
});

await w.step('a picture shows its thumbnail and opens full; no instance keeps the plain picture', async () => {
  const picture = png(640, 320, [200, 80, 40]);
  await composer(bobPage).fill('the desk');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'desk.png', mimeType: 'image/png', buffer: picture });
  const annRow = message(annPage, 'the desk');
  await annRow.waitFor({ timeout: 30000 });
  const thumb = annRow.getByRole('button', { name: 'Open the picture desk.png' }).locator('img');
  await whenLoaded(annRow, thumb);
  await annPage.waitForFunction((el) => el.complete && el.naturalWidth > 0, await thumb.elementHandle());
  assert.deepEqual(await thumb.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [320, 160], 'the thumbnail is drawn small');
  const item = (await newestBody(annPage, 'media')).items[0];
  assert.deepEqual([item.width, item.height, item.mime, !!item.thumbnailBlobId], [640, 320, 'image/png', true]);
  await annRow.getByRole('button', { name: 'Open the picture desk.png' }).click();
  const full = annRow.locator('figure img');
  await whenLoaded(annRow, full);
  await annPage.waitForFunction((el) => el.complete && el.naturalWidth > 0, await full.elementHandle());
  assert.equal(await full.evaluate((el) => el.naturalWidth), 640);
  await clean(annPage, 'an opened picture');
  await w.screenshot(annPage, 'media-picture');
  await annRow.getByRole('button', { name: 'Close the picture' }).click();
  await thumb.waitFor();
  for (const [who, dir] of [['A', w.server.dir], ['B', other.dir]]) {
    const files = storedFiles(dir);
    assert.ok(files.some((f) => f.length === picture.length + 32), `${who} holds the sealed picture`);
    assert.ok(files.every((f) => !f.equals(picture) && !f.includes(picture.subarray(0, 16)) && !f.includes(picture.subarray(-12))), `${who} keeps no plain picture`);
  }
});

await w.step('a picture declaring more pixels than the page decodes is attached as a file, with no thumbnail', async () => {
  // A header declaring 20000 x 20000 pixels over a few bytes of data.
  const huge = Buffer.from(png(2, 2, [0, 0, 0]));
  huge.writeUInt32BE(20000, 16);
  huge.writeUInt32BE(20000, 20);
  await composer(bobPage).fill('the poster');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'poster.png', mimeType: 'image/png', buffer: huge });
  const annRow = message(annPage, 'the poster');
  await annRow.getByRole('button', { name: 'poster.png' }).waitFor({ timeout: 30000 });
  assert.equal(await annRow.locator('img').count(), 0, 'nothing is drawn');
  const item = (await newestBody(annPage, 'media')).items[0];
  assert.deepEqual([item.fileName, item.mime, item.width, item.height, item.thumbnailBlobId], ['poster.png', 'image/png', undefined, undefined, undefined]);
});

await w.step('a video recorded in Bob\'s page plays inline on Ann\'s with its thumbnail as poster', async () => {
  // A few frames drawn on a canvas and recorded: the recorder stops after the last frame it was given.
  const clip = await bobPage.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 160; c.height = 120;
    const g = c.getContext('2d');
    const rec = new MediaRecorder(c.captureStream(30), { mimeType: 'video/webm;codecs=vp8' });
    const parts = [];
    rec.ondataavailable = (e) => { if (e.data.size) parts.push(e.data); };
    const stopped = new Promise((ok) => { rec.onstop = ok; });
    rec.start();
    for (let i = 0; i < 45; i += 1) {
      g.fillStyle = `hsl(${i * 8}, 70%, 50%)`;
      g.fillRect(0, 0, 160, 120);
      g.fillStyle = '#fff';
      g.fillRect(i * 3, 40, 20, 40);
      await new Promise((ok) => requestAnimationFrame(ok));
    }
    rec.stop();
    await stopped;
    return Array.from(new Uint8Array(await new Blob(parts).arrayBuffer()));
  });
  assert.ok(clip.length > 500, `a clip was recorded (${clip.length} bytes)`);
  await composer(bobPage).fill('the replay');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'replay.webm', mimeType: 'video/webm', buffer: Buffer.from(clip) });
  const annRow = message(annPage, 'the replay');
  await annRow.waitFor({ timeout: 30000 });
  const video = annRow.locator('video');
  await whenLoaded(annRow, video);
  await annPage.waitForFunction((el) => el.poster.startsWith('blob:') && el.readyState >= 2, await video.elementHandle(), { timeout: 30000 });
  await video.evaluate((el) => { el.muted = true; return el.play(); });
  await annPage.waitForFunction((el) => el.currentTime > 0, await video.elementHandle(), { timeout: 30000 });
  const item = (await newestBody(annPage, 'media')).items[0];
  assert.deepEqual([item.width, item.height, !!item.thumbnailBlobId], [160, 120, true]);
  await clean(annPage, 'a channel with a video');
  await w.screenshot(annPage, 'media-video');
});

await w.step('a blocked file type sent in pieces is refused in the server\'s words; a held upload is cancelled and sends nothing', async () => {
  await composer(bobPage).fill('the tool');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'tool.exe', mimeType: 'application/octet-stream', buffer: Buffer.alloc(100 * 1024, 7) });
  await bobPage.getByRole('form', { name: 'Send a message' }).getByRole('alert')
    .filter({ hasText: 'Files with the .exe extension cannot be uploaded to this server.' }).waitFor();
  assert.equal(await composer(bobPage).inputValue(), 'the tool', 'the caption stays');
  // The first piece is held until the upload is cancelled.
  let held;
  const reached = new Promise((ok) => { held = ok; });
  await bobPage.route('**/upload-chunk', (route) => { held(route); });
  await composer(bobPage).fill('never sent');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'later.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(200 * 1024, 9) });
  await reached;
  await bobPage.getByRole('progressbar', { name: 'Uploading later.bin' }).waitFor();
  await bobPage.locator('.chat-composer .job-progress').getByRole('button', { name: 'Cancel' }).click();
  await bobPage.getByRole('form', { name: 'Send a message' }).getByRole('alert').filter({ hasText: 'The upload was cancelled.' }).waitFor();
  await bobPage.unroute('**/upload-chunk');
  assert.equal(await composer(bobPage).inputValue(), 'never sent');
  assert.equal(await message(bobPage, 'never sent').count(), 0);
  await composer(bobPage).fill('');
});

await w.step('at phone size the media fit; a user of A outside the server cannot fetch the blob', async () => {
  await bobPage.setViewportSize(PHONE.viewport);
  const desk = message(bobPage, 'the desk');
  await desk.scrollIntoViewIfNeeded();
  await desk.getByRole('button', { name: 'Open the picture desk.png' }).click();
  const full = desk.locator('figure img');
  await whenLoaded(desk, full);
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth === 640, await full.elementHandle());
  const box = await full.boundingBox();
  assert.ok(box.width <= PHONE.viewport.width, `the opened picture is ${box.width} px wide`);
  const overflow = await bobPage.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 1, `the page scrolls sideways by ${overflow} px`);
  await clean(bobPage, 'media at phone size');
  await w.screenshot(bobPage, 'media-phone');
  const item = (await newestBody(annPage, 'media')).items[0];
  const cyPage = await w.page(DESKTOP, 'cy');
  await signUpAndIn(cyPage, a, cy);
  const blob = `/api/chat/media/${item.blobId}?serverId=${serverId}`;
  const status = (p) => p.evaluate(async (u) => (await fetch(u)).status, blob);
  assert.equal(await status(cyPage), 403, 'an account without chat is refused');
  // Given chat, Cy is still no member of the server: the blob is not there for him.
  await grantUserRole(annPage, ['brimel_chat']);
  await cyPage.reload();
  await heading(cyPage, 'Apps');
  await openChat(cyPage);
  assert.equal(await status(cyPage), 404);
  assert.equal(await status(annPage), 200, 'while it is there for Ann');
});

await w.step('a page without WebCrypto, as on a plain-HTTP address, sends files Ann opens and opens those sealed with WebCrypto', async () => {
  const plain = await w.page(DESKTOP, 'bob-plain');
  noteCipher(plain, 'bob-plain');
  // Browsers leave crypto.subtle out of pages on insecure addresses.
  await plain.context().addInitScript(() => { delete Crypto.prototype.subtle; });
  await signIn(plain, b, bob);
  assert.deepEqual(await plain.evaluate(() => [typeof crypto.subtle, typeof crypto.getRandomValues]), ['undefined', 'function']);
  await plain.goto(bobPage.url());
  await composer(plain).waitFor();

  // Files sealed by WebCrypto pages: Ann's in two pieces, Bob's picture in one.
  const answer = message(plain, 'the answer');
  await answer.getByRole('button', { name: 'answer.bin' }).click();
  await whenLoaded(answer, answer.getByRole('link', { name: 'Save answer.bin' }));
  const [kept] = await Promise.all([plain.waitForEvent('download'), answer.getByRole('link', { name: 'Save answer.bin' }).click()]);
  assert.ok(fs.readFileSync(await kept.path()).equals(back), 'the page without WebCrypto opened Ann\'s file');
  const desk = message(plain, 'the desk');
  const deskThumb = desk.getByRole('button', { name: 'Open the picture desk.png' }).locator('img');
  await whenLoaded(desk, deskThumb);
  await plain.waitForFunction((el) => el.complete && el.naturalWidth === 320, await deskThumb.elementHandle());

  // Its own: a file in two pieces and a picture in one request, opened by Ann's page.
  const lan = crypto.randomBytes(1024 * 1024 + 777);
  await composer(plain).fill('from the lan');
  await plain.getByLabel('File to attach').setInputFiles({ name: 'lan.bin', mimeType: 'application/octet-stream', buffer: lan });
  await message(plain, 'from the lan').getByRole('button', { name: 'lan.bin' }).waitFor({ timeout: 60000 });
  const item = (await newestBody(plain, 'media')).items[0];
  assert.deepEqual([item.formatVersion, item.chunkSize, item.totalChunks, item.sizeBytes], [2, 1024 * 1024, 2, lan.length]);
  const annRow = message(annPage, 'from the lan');
  await annRow.getByRole('button', { name: 'lan.bin' }).click();
  await whenLoaded(annRow, annRow.getByRole('link', { name: 'Save lan.bin' }));
  const [saved] = await Promise.all([annPage.waitForEvent('download'), annRow.getByRole('link', { name: 'Save lan.bin' }).click()]);
  assert.ok(fs.readFileSync(await saved.path()).equals(lan), 'Ann opened the file the page without WebCrypto sealed');

  const picture = png(480, 240, [30, 90, 200]);
  await composer(plain).fill('the lan picture');
  await plain.getByLabel('File to attach').setInputFiles({ name: 'lan.png', mimeType: 'image/png', buffer: picture });
  const annPic = message(annPage, 'the lan picture');
  await annPic.waitFor({ timeout: 30000 });
  const thumb = annPic.getByRole('button', { name: 'Open the picture lan.png' }).locator('img');
  await whenLoaded(annPic, thumb);
  await annPage.waitForFunction((el) => el.complete && el.naturalWidth === 320, await thumb.elementHandle());
  await annPic.getByRole('button', { name: 'Open the picture lan.png' }).click();
  const full = annPic.locator('figure img');
  await whenLoaded(annPic, full);
  await annPage.waitForFunction((el) => el.complete && el.naturalWidth === 480, await full.elementHandle());
  const pic = (await newestBody(annPage, 'media')).items[0];
  assert.deepEqual([pic.fileName, pic.width, pic.height, pic.formatVersion, !!pic.thumbnailBlobId], ['lan.png', 480, 240, 1, true]);
  assert.ok(storedFiles(w.server.dir).some((f) => f.length === picture.length + 32), 'the host holds the picture sealed in one piece');

  assert.deepEqual([...cipherFetched].sort(), ['bob-plain'], 'only the page without WebCrypto loads the bundled cipher');
  await clean(plain, 'a page without WebCrypto');
  await w.screenshot(plain, 'media-plain-http');
});

await w.finish();
