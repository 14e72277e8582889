// Direct messages, friends and calls between two instances against real
// servers:
//
//   node chat_direct_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// two test-edition servers on loopback: Ann on A makes her chat identity by
// choosing a handle and hosts a server; Bob on B joins it, finds nobody under
// a wrong handle and Ann under hers, and asks her to be his friend; Ann sees
// the request arrive without a reload and accepts it, and Bob's page shows her
// as a friend. They exchange messages live; Bob's message shows "Seen" once
// Ann has read it; Bob edits one (Ann sees the new text and "edited") and
// deletes it (it leaves Ann's page); a picture Ann sends reaches Bob's
// instance sealed and shows its thumbnail, then opens full; a search of the
// conversation finds a message. Ann blocks Bob and lifts the block. Bob calls Ann: her page rings,
// she answers, both pages reach "connected" and receive audio packets
// (Chromium's fake microphone); Bob shares his screen, Ann draws on it and
// he sees her stroke, then his camera; their video reaches Ann, he stops
// each, and hangs up. Ann calls Bob while he is on the dashboard: his
// shell's bar rings, he answers from it, the call opens connected, and back
// on the dashboard the bar shows it and hangs up; a second call he declines
// from the bar at phone size. Bob removes Ann as a friend and they become
// friends again through her contact invite. They drop into a voice channel of
// her server and hear each other, the call carrying on while Bob looks at his
// messages; Ann's broadcast of the call is refused in words. Ann switches
// her instance's conference server on; a call of the channel hosted on it
// connects both pages to it alone, both receive audio from it, Bob's
// camera shows in his tile on Ann's page, and leaving ends it. Ann keeps a
// streaming destination whose key is never shown again. At phone size the
// conversation fits and sends, and the voice and streaming pages fit. A second
// user of A is refused before chat is granted and then sees none of Ann's
// conversations; not being her friend, he is refused a conversation with her
// in the server's words until she lets her server's members message her, and
// she accepts his message request, deletes the conversation on her side, and
// denies his friend request, which his page shows. A voice call of Ann and
// Bob that Cy joins grows past the mesh size: both pages close their direct
// connection and hear each other through the conference server. Desk and
// phone size, axe-core on each page.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start.

import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { DESKTOP, PHONE, apiGet, fitsPhone, grantUserRole, heading, pageUntil, post, signIn, signUpAndIn, turnOnApp } from './walk.mjs';
import { allowLoopback, people, twoInstances } from './chat_walk.mjs';

const { args, w, a, other, b } = await twoInstances();

const { ann, bob, cy } = people('dm');

// Calls need a microphone: Chromium's fake one, allowed without asking.
{
  const { chromium } = createRequire(path.join(args.deps, 'package.json'))('playwright-core');
  await w.browser.close();
  w.browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []), '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--auto-select-desktop-capture-source=Entire screen'],
  });
}
const withMic = { ...DESKTOP, permissions: ['microphone'] };
const annPage = await w.page(withMic, 'ann');
const bobPage = await w.page(withMic, 'bob');
// The walk reads the calls' statistics from the peer connections the pages make.
for (const p of [annPage, bobPage]) {
  await p.addInitScript(() => {
    const Base = window.RTCPeerConnection;
    window.__pcs = [];
    window.RTCPeerConnection = class extends Base {
      constructor(...a) { super(...a); window.__pcs.push(this); }
    };
  });
}

/** Packets of `kind` (audio or video) the page's peer connections (with `latest`, its newest one alone) have received so far. */
const packets = (p, kind, latest = false) => p.evaluate(async ([k, one]) => {
  let n = 0;
  for (const pc of one ? (window.__pcs || []).slice(-1) : window.__pcs || []) {
    (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === k) n += r.packetsReceived || 0; });
  }
  return n;
}, [kind, latest]);

/** Waits until the page (with `latest`, its newest connection) has received more packets of `kind` than `than`. */
async function packetsGrow(p, kind, than, latest = false) {
  await pageUntil(p, async ([k, min, one]) => {
    let n = 0;
    for (const pc of one ? (window.__pcs || []).slice(-1) : window.__pcs || []) {
      (await pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === k) n += r.packetsReceived || 0; });
    }
    return n > min;
  }, [kind, than, latest], { timeout: 30000, polling: 250 });
}

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/** Opens chat and its direct messages from the chat home. */
async function openDirect(p) {
  await turnOnApp(p, 'Chat');
  await p.getByRole('link', { name: 'Chat', exact: true }).first().click();
  await heading(p, 'Chat');
  await p.getByRole('link', { name: 'Direct messages and friends' }).click();
  await heading(p, 'Direct messages');
}

const section = (p, name) => p.locator('section.card').filter({ has: p.getByRole('heading', { level: 2, name, exact: true }) });
const row = (p, text) => p.locator('.chat-msg').filter({ has: p.locator('.chat-text', { hasText: text }) });
const composer = (p, name) => p.getByLabel(`Message ${name}`, { exact: true });

let inviteLink = '';
let cyPage = null;
let serverId = '';

await w.step('Ann makes her chat identity by choosing a handle, and hosts a server', async () => {
  await signUpAndIn(annPage, a, ann);
  await allowLoopback(annPage);
  await openDirect(annPage);
  const form = annPage.getByRole('form', { name: 'Your handle' });
  await form.getByRole('button', { name: 'Make my identity' }).click();
  await form.getByText('Choose a handle others can find you by.').waitFor();
  await form.getByLabel('Handle').fill('ann');
  await form.getByRole('button', { name: 'Make my identity' }).click();
  await form.getByRole('button', { name: 'Save handle' }).waitFor();
  await section(annPage, 'Friends').getByText('No friends yet').waitFor();
  await section(annPage, 'Conversations').getByText('No conversations yet').waitFor();
  await noSeriousViolations(annPage, 'the direct messages page');
  await w.screenshot(annPage, 'dm-empty');
  const made = await post(annPage, '/api/chat/servers', { name: 'Desk' });
  assert.equal(made.body.result, true, JSON.stringify(made.body));
  serverId = made.body.data.id;
  const inv = await post(annPage, `/api/chat/servers/${made.body.data.id}/invites/create`, { maxUses: 0, expiresInHours: 0, note: '' });
  assert.equal(inv.body.result, true, JSON.stringify(inv.body));
  inviteLink = `${a}/public/chat/join#${inv.body.data.code}`;
});

await w.step('Bob on B joins her server, finds Ann by her handle and asks her to be his friend', async () => {
  await signUpAndIn(bobPage, b, bob);
  await allowLoopback(bobPage);
  const joined = await post(bobPage, '/api/chat/servers/join', { inviteUrl: inviteLink, handle: 'bob' });
  assert.equal(joined.body.result, true, JSON.stringify(joined.body));
  await openDirect(bobPage);
  const find = section(bobPage, 'Find people');
  await find.getByLabel('Handle to look up').fill('nobody-here');
  await find.getByRole('button', { name: 'Look up' }).click();
  await find.getByText('Nobody goes by nobody-here on your servers.').waitFor();
  await find.getByLabel('Handle to look up').fill('ann');
  await find.getByRole('button', { name: 'Look up' }).click();
  const found = find.getByRole('list', { name: 'People found' }).getByRole('listitem').filter({ hasText: '@ann' });
  await found.waitFor();
  await noSeriousViolations(bobPage, 'a handle look-up');
  await found.getByRole('button', { name: 'Add friend' }).click();
  await find.getByText(/^(Friend request sent to|Your request is on its way to) ann\.$/).waitFor();
  await section(bobPage, 'Friend requests').getByText('has not answered yet').waitFor({ timeout: 30000 });
  await w.screenshot(bobPage, 'dm-request-sent');
});

await w.step('Ann sees the request arrive without a reload, and accepts it; Bob sees her as a friend', async () => {
  const reqs = section(annPage, 'Friend requests');
  await reqs.getByRole('button', { name: 'Accept bob' }).waitFor({ timeout: 30000 });
  await reqs.getByRole('button', { name: 'Deny bob' }).waitFor();
  await noSeriousViolations(annPage, 'an incoming friend request');
  await w.screenshot(annPage, 'dm-request-incoming');
  await reqs.getByRole('button', { name: 'Accept bob' }).click();
  await annPage.getByText('You and bob are friends now.').waitFor();
  await section(annPage, 'Friends').getByRole('button', { name: 'Message bob' }).waitFor({ timeout: 30000 });
  await section(annPage, 'Friend requests').getByText('No friend requests.').waitFor();
  await section(bobPage, 'Friends').getByRole('button', { name: 'Message ann' }).waitFor({ timeout: 30000 });
  await section(bobPage, 'Friend requests').getByText('No friend requests.').waitFor();
});

await w.step('they exchange messages live, and Bob sees when Ann has read his', async () => {
  await section(bobPage, 'Friends').getByRole('button', { name: 'Message ann' }).click();
  await heading(bobPage, 'ann');
  await bobPage.getByText('No messages yet').waitFor();
  await composer(bobPage, 'ann').fill('Hi Ann, are you on the desk today?');
  await composer(bobPage, 'ann').press('Enter');
  await row(bobPage, 'Hi Ann, are you on the desk today?').waitFor();
  assert.equal(await composer(bobPage, 'ann').inputValue(), '', 'the composer empties after a send');
  // Ann's list gains the conversation with its unread count, live.
  const conv = section(annPage, 'Conversations').getByRole('link', { name: 'bob' });
  await conv.waitFor({ timeout: 30000 });
  await section(annPage, 'Conversations').getByLabel('1 unread').waitFor({ timeout: 30000 });
  await conv.click();
  await heading(annPage, 'bob');
  await row(annPage, 'Hi Ann, are you on the desk today?').waitFor({ timeout: 30000 });
  await row(bobPage, 'Hi Ann, are you on the desk today?').getByText('Seen').waitFor({ timeout: 30000 });
  await composer(annPage, 'bob').fill('Yes, from nine.');
  await composer(annPage, 'bob').press('Enter');
  await row(bobPage, 'Yes, from nine.').waitFor({ timeout: 30000 });
  assert.equal(await row(bobPage, 'Yes, from nine.').locator('.chat-sender').textContent(), 'ann');
  assert.equal(await row(bobPage, 'Hi Ann').locator('.chat-sender').textContent(), 'You');
  await noSeriousViolations(bobPage, 'a conversation');
  await w.screenshot(bobPage, 'dm-conversation');
  await w.screenshot(annPage, 'dm-conversation-ann');
});

await w.step('Bob edits his message (Ann sees the new text, edited) and deletes it (it leaves her page)', async () => {
  const mine = row(bobPage, 'Hi Ann, are you on the desk today?');
  await mine.getByRole('button', { name: 'Edit' }).click();
  const box = bobPage.getByLabel('Edit the message');
  await box.fill('Hi Ann, are you in today?');
  await box.press('Enter');
  await row(bobPage, 'Hi Ann, are you in today?').getByText('(edited)').waitFor();
  await row(annPage, 'Hi Ann, are you in today?').getByText('(edited)').waitFor({ timeout: 30000 });
  assert.equal(await row(annPage, 'are you on the desk').count(), 0, 'the old text is gone from Ann\'s page');
  const edited = row(bobPage, 'Hi Ann, are you in today?');
  await edited.getByRole('button', { name: 'Delete' }).click();
  await edited.getByRole('button', { name: 'Delete? Press again' }).click();
  await edited.waitFor({ state: 'detached' });
  await row(annPage, 'Hi Ann, are you in today?').waitFor({ state: 'detached', timeout: 30000 });
  await row(annPage, 'Yes, from nine.').waitFor();
});

await w.step('Ann sends Bob a picture in their conversation: sealed, it reaches his instance and shows its thumbnail, then opens full', async () => {
  // A picture drawn in Ann's page.
  const picture = Buffer.from(await annPage.evaluate(async () => {
    const c = document.createElement('canvas');
    c.width = 480; c.height = 240;
    const g = c.getContext('2d');
    g.fillStyle = '#2a7'; g.fillRect(0, 0, 480, 240);
    g.fillStyle = '#fff'; g.fillRect(40, 40, 120, 60);
    const blob = await new Promise((ok) => { c.toBlob(ok, 'image/png'); });
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }));
  await composer(annPage, 'bob').fill('the board');
  await annPage.getByLabel('File to attach').setInputFiles({ name: 'board.png', mimeType: 'image/png', buffer: picture });
  await row(annPage, 'the board').waitFor({ timeout: 30000 });
  assert.equal(await composer(annPage, 'bob').inputValue(), '', 'the caption left with the picture');
  const bobRow = row(bobPage, 'the board');
  await bobRow.waitFor({ timeout: 30000 });
  const open = bobRow.getByRole('button', { name: 'Open the picture board.png' });
  const thumb = open.locator('img');
  for (;;) {
    const again = bobRow.getByRole('button', { name: 'Load it again' });
    await thumb.or(again).first().waitFor({ timeout: 30000 });
    if (!(await again.count())) break;
    await again.click();
  }
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth > 0, await thumb.elementHandle());
  assert.deepEqual(await thumb.evaluate((el) => [el.naturalWidth, el.naturalHeight]), [320, 160], 'the thumbnail is drawn small');
  await open.click();
  const full = bobRow.locator('figure img');
  await full.waitFor({ timeout: 30000 });
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth === 480, await full.elementHandle());
  // Neither instance keeps the plain picture.
  for (const dir of [w.server.dir, other.dir]) {
    const d = path.join(dir, 'appdata', 'brimel_chat', 'media', 'dm');
    const files = fs.existsSync(d) ? fs.readdirSync(d).map((f) => fs.readFileSync(path.join(d, f))) : [];
    assert.ok(files.some((f) => f.length === picture.length + 32), `${dir} holds the sealed picture`);
    assert.ok(files.every((f) => !f.includes(picture.subarray(0, 16))), `${dir} keeps no plain picture`);
  }
  await noSeriousViolations(bobPage, 'a conversation with a picture');
  await w.screenshot(bobPage, 'dm-picture');
});

await w.step('a search of the conversation finds a message; an empty one says so', async () => {
  await bobPage.getByText('Search this conversation', { exact: true }).click();
  const form = bobPage.getByRole('search', { name: 'Search this conversation' });
  await form.getByLabel('Search').fill('nine');
  await form.getByRole('button', { name: 'Search' }).click();
  await bobPage.getByRole('list', { name: 'Search results' }).getByText('Yes, from nine.').waitFor();
  await form.getByLabel('Search').fill('zebra');
  await form.getByRole('button', { name: 'Search' }).click();
  await bobPage.getByText('Nothing found.').waitFor();
  await noSeriousViolations(bobPage, 'a conversation search');
});

await w.step('Ann blocks Bob and lifts the block', async () => {
  await annPage.getByRole('link', { name: 'All direct messages' }).click();
  await heading(annPage, 'Direct messages');
  const friends = section(annPage, 'Friends');
  await friends.getByRole('button', { name: 'Block', exact: true }).click();
  await friends.getByRole('button', { name: 'Block bob? Press again' }).click();
  await annPage.getByText('You blocked bob.').waitFor();
  const blocked = section(annPage, 'Blocked');
  await blocked.getByRole('button', { name: 'Unblock bob' }).waitFor();
  await noSeriousViolations(annPage, 'a block');
  await w.screenshot(annPage, 'dm-blocked');
  await blocked.getByRole('button', { name: 'Unblock bob' }).click();
  await annPage.getByText('You unblocked bob.').waitFor();
  await blocked.getByText('You have blocked nobody.').waitFor();
});

await w.step('Bob calls Ann: her page rings, she answers, both reach connected with audio flowing both ways, and he shares his screen and his camera', async () => {
  await bobPage.getByRole('button', { name: 'Call ann' }).click();
  const bobCall = bobPage.getByRole('region', { name: 'Call' });
  await bobCall.getByText('Calling ann…').waitFor();
  const annCall = annPage.getByRole('region', { name: 'Call' });
  await annCall.getByText('bob is calling you').waitFor({ timeout: 30000 });
  await noSeriousViolations(annPage, 'a ringing call');
  await w.screenshot(annPage, 'dm-call-ringing');
  await annCall.getByRole('button', { name: 'Answer' }).click();
  await annCall.getByText('Connected with bob').waitFor({ timeout: 30000 });
  await bobCall.getByText('Connected with ann').waitFor({ timeout: 30000 });
  for (const p of [annPage, bobPage]) {
    await packetsGrow(p, 'audio', 0);
    await packetsGrow(p, 'audio', await packets(p, 'audio'));
  }
  await noSeriousViolations(bobPage, 'a connected call');
  await w.screenshot(bobPage, 'dm-call-connected');
  // Bob shares his screen: Ann sees it, its video arriving; then he stops.
  await bobCall.getByRole('button', { name: 'Share screen' }).click();
  await bobCall.getByRole('button', { name: 'Stop sharing' }).waitFor();
  await annCall.getByText('bob is sharing the screen').waitFor({ timeout: 30000 });
  await annCall.getByLabel('bob screen', { exact: true }).waitFor();
  assert.equal(await annCall.getByRole('button', { name: 'Share screen' }).isDisabled(), true, 'one screen at a time');
  await packetsGrow(annPage, 'video', 0);
  await packetsGrow(annPage, 'video', await packets(annPage, 'video'));
  // Ann draws on it; Bob sees the stroke on what he shares, and her clearing.
  const pad = annCall.getByRole('img', { name: 'Drawing on bob screen' });
  const box = await pad.boundingBox();
  await annPage.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.3);
  await annPage.mouse.down();
  for (let i = 1; i <= 10; i += 1) await annPage.mouse.move(box.x + box.width * (0.2 + i * 0.05), box.y + box.height * 0.3 + i * 3);
  await annPage.mouse.up();
  await annCall.locator('canvas[data-strokes="1"]').waitFor();
  await bobCall.getByRole('img', { name: 'Drawing on your screen' }).and(bobPage.locator('[data-strokes="1"]')).waitFor({ timeout: 30000 });
  await noSeriousViolations(annPage, 'a shared screen');
  await w.screenshot(annPage, 'dm-call-screen');
  await w.screenshot(bobPage, 'dm-call-screen-drawn');
  await annCall.getByRole('button', { name: 'Clear drawings' }).click();
  await bobCall.locator('canvas[data-strokes="0"]').waitFor({ timeout: 30000 });
  await bobCall.getByRole('button', { name: 'Stop sharing' }).click();
  await annCall.getByText('bob is sharing the screen').waitFor({ state: 'detached', timeout: 30000 });
  await bobCall.getByRole('button', { name: 'Share screen' }).waitFor();
  await packetsGrow(bobPage, 'audio', await packets(bobPage, 'audio'));
  // His camera: Ann sees its picture arrive, and it goes when he turns it off.
  const camera = bobCall.getByRole('button', { name: 'Camera' });
  assert.equal(await camera.getAttribute('aria-pressed'), 'false');
  const videoBefore = await packets(annPage, 'video');
  await camera.click();
  await bobCall.locator('button[aria-pressed="true"]', { hasText: 'Camera' }).waitFor();
  await annCall.getByLabel('bob camera').waitFor({ timeout: 30000 });
  await packetsGrow(annPage, 'video', videoBefore);
  await w.screenshot(annPage, 'dm-call-camera');
  await camera.click();
  await annCall.getByLabel('bob camera').waitFor({ state: 'detached', timeout: 30000 });
  assert.equal(await camera.getAttribute('aria-pressed'), 'false');
  await bobCall.getByRole('button', { name: 'Hang up' }).click();
  await bobCall.getByText('You hung up.').waitFor();
  await annCall.getByText('bob ended the call.').waitFor({ timeout: 30000 });
  await annCall.getByRole('button', { name: 'Dismiss' }).click();
  await annCall.waitFor({ state: 'detached' });
  assert.equal(await bobPage.getByRole('button', { name: 'Call ann' }).isEnabled(), true, 'a new call can be made');
});

await w.step('Ann calls Bob while he is on the dashboard: the bar of his shell rings with her handle, he answers from it and the call opens connected; back on the dashboard the bar shows the call and hangs it up; called again at phone size, he declines from the bar', async () => {
  const conversation = bobPage.url();
  // A fresh load: the chat pages have not been opened in this tab yet.
  await bobPage.goto(`${b}/views/apps`);
  await turnOnApp(bobPage, 'Dashboard');
  await bobPage.goto(`${b}/views/dashboard`);
  await heading(bobPage, 'Dashboard');
  await section(annPage, 'Conversations').getByRole('link', { name: 'bob' }).click();
  await heading(annPage, 'bob');
  await annPage.getByRole('button', { name: 'Call bob' }).click();
  const annCall = annPage.getByRole('region', { name: 'Call' });
  await annCall.getByText('Calling bob…').waitFor();
  const bar = bobPage.getByRole('region', { name: 'Call bar' });
  await bar.getByText('ann is calling you').waitFor({ timeout: 30000 });
  await noSeriousViolations(bobPage, 'the shell ringing on the dashboard');
  await w.screenshot(bobPage, 'dm-call-shell-ringing');
  await bar.getByRole('button', { name: 'Answer' }).click();
  // Answering opens the conversation, whose own call bar takes over.
  await heading(bobPage, 'ann');
  const bobCall = bobPage.getByRole('region', { name: 'Call' });
  await bobCall.getByText('Connected with ann').waitFor({ timeout: 30000 });
  await annCall.getByText('Connected with bob').waitFor({ timeout: 30000 });
  assert.equal(await bar.count(), 0, 'one call bar at a time');
  await packetsGrow(bobPage, 'audio', 0);
  await w.screenshot(bobPage, 'dm-call-shell-answered');
  // The call carries on while Bob looks at the dashboard; the shell shows it there.
  await bobPage.getByRole('link', { name: 'Dashboard', exact: true }).first().click();
  await heading(bobPage, 'Dashboard');
  await bar.getByText('Connected with ann').waitFor();
  const heard = await packets(bobPage, 'audio');
  await packetsGrow(bobPage, 'audio', heard);
  await noSeriousViolations(bobPage, 'a call under way on the dashboard');
  await bar.getByRole('button', { name: 'Hang up' }).click();
  await bar.waitFor({ state: 'detached' });
  await annCall.getByText('bob ended the call.').waitFor({ timeout: 30000 });
  await annCall.getByRole('button', { name: 'Dismiss' }).click();
  // Called again on the dashboard at phone size, he declines from the bar.
  await bobPage.setViewportSize(PHONE.viewport);
  await annPage.getByRole('button', { name: 'Call bob' }).click();
  await bar.getByText('ann is calling you').waitFor({ timeout: 30000 });
  await fitsPhone(bobPage);
  await w.screenshot(bobPage, 'dm-call-shell-ringing-phone');
  await bar.getByRole('button', { name: 'Decline' }).click();
  await bar.waitFor({ state: 'detached' });
  await annCall.getByText('bob declined the call.').waitFor({ timeout: 30000 });
  await annCall.getByRole('button', { name: 'Dismiss' }).click();
  await bobPage.setViewportSize(withMic.viewport);
  await annPage.getByRole('link', { name: 'All direct messages' }).click();
  await heading(annPage, 'Direct messages');
  await bobPage.goto(conversation);
  await bobPage.getByRole('button', { name: 'Call ann' }).waitFor();
});

await w.step('Bob removes Ann as a friend, and they become friends again through her contact invite', async () => {
  await bobPage.getByRole('link', { name: 'All direct messages' }).click();
  await heading(bobPage, 'Direct messages');
  const friends = section(bobPage, 'Friends');
  await friends.getByRole('button', { name: 'Remove' }).click();
  await friends.getByRole('button', { name: 'Remove ann? Press again' }).click();
  await bobPage.getByText('ann is no longer your friend.').waitFor();
  await friends.getByText('No friends yet').waitFor();
  // Ann's page, open all along, loses him without a reload.
  await heading(annPage, 'Direct messages');
  await section(annPage, 'Friends').getByText('No friends yet').waitFor({ timeout: 30000 });
  const invites = section(annPage, 'Contact invites');
  await invites.getByLabel('Uses (0 for no limit)').fill('one');
  await invites.getByRole('button', { name: 'Create contact invite' }).click();
  await invites.getByText('Uses is a whole number (0 for no limit).').waitFor();
  await invites.getByLabel('Uses (0 for no limit)').fill('1');
  await invites.getByRole('button', { name: 'Create contact invite' }).click();
  const card = invites.locator('.chat-contact-invite').first();
  await card.getByText('0 of 1 uses').waitFor();
  const link = (await card.locator('code').textContent()).trim();
  assert.match(link, new RegExp(`^${a.replace(/[.]/g, '\\.')}/public/chat/contact#[A-Za-z0-9_-]+$`));
  await noSeriousViolations(annPage, 'a contact invite');
  const use = section(bobPage, 'Contact invites');
  await use.getByLabel('Contact link', { exact: true }).fill(`${a}/public/chat/contact`);
  await use.getByRole('button', { name: 'Use link' }).click();
  await use.locator('[role="alert"]').waitFor();
  await use.getByLabel('Contact link', { exact: true }).fill(link);
  await use.getByRole('button', { name: 'Use link' }).click();
  await use.getByText('ann asked to be your friend: answer below.').waitFor({ timeout: 30000 });
  await section(bobPage, 'Friend requests').getByRole('button', { name: 'Accept ann' }).click();
  await section(bobPage, 'Friends').getByRole('button', { name: 'Message ann' }).waitFor({ timeout: 30000 });
  await section(annPage, 'Friends').getByRole('button', { name: 'Message bob' }).waitFor({ timeout: 30000 });
  await card.getByText('used up').waitFor({ timeout: 30000 });
  await w.screenshot(bobPage, 'dm-contact-friends');
});

await w.step('Ann and Bob drop into a voice channel of her server and hear each other; her broadcast of it is refused in words; Bob leaves', async () => {
  const ch = await post(annPage, `/api/chat/servers/${serverId}/channels/create`, { name: 'floor', type: 'voice', categoryId: '' });
  assert.equal(ch.body.result, true, JSON.stringify(ch.body));
  for (const p of [annPage, bobPage]) {
    await p.getByRole('link', { name: 'Voice channels' }).click();
    await heading(p, 'Voice channels');
  }
  await annPage.getByRole('button', { name: 'Join floor on Desk' }).click();
  const annVoice = annPage.getByRole('region', { name: 'Voice' });
  await annVoice.getByText('In floor').waitFor({ timeout: 30000 });
  await annVoice.getByRole('listitem').filter({ hasText: 'You' }).waitFor();
  await bobPage.getByRole('button', { name: 'Join floor on Desk' }).click();
  const bobVoice = bobPage.getByRole('region', { name: 'Voice' });
  await bobVoice.getByText('In floor').waitFor({ timeout: 30000 });
  await bobVoice.getByRole('listitem').filter({ hasText: 'ann' }).getByText('· connected').waitFor({ timeout: 30000 });
  await annVoice.getByRole('listitem').filter({ hasText: 'bob' }).getByText('· connected').waitFor({ timeout: 30000 });
  for (const p of [annPage, bobPage]) {
    const before = await packets(p, 'audio');
    await packetsGrow(p, 'audio', before);
  }
  await noSeriousViolations(bobPage, 'a voice channel');
  await w.screenshot(bobPage, 'dm-voice');
  // The call carries on while Bob looks at his messages, and he finds his way back.
  await bobPage.getByRole('link', { name: 'Direct messages', exact: true }).click();
  await heading(bobPage, 'Direct messages');
  await bobPage.getByText('You are in the voice channel floor.').waitFor();
  await packetsGrow(bobPage, 'audio', await packets(bobPage, 'audio'));
  await bobPage.getByRole('link', { name: 'Open it' }).click();
  await heading(bobPage, 'Voice channels');
  await bobVoice.getByRole('listitem').filter({ hasText: 'ann' }).getByText('· connected').waitFor();
  // A broadcast of the call: the server's owner picks a destination and is
  // told in words why this instance will not stream it.
  await annVoice.getByText('Broadcast this call').click();
  await annVoice.getByText('You have no destinations yet').waitFor();
  const dest = await post(annPage, '/api/chat/broadcast/destinations/create', { name: 'Floor stream', rtmpUrl: 'rtmps://live.example.com/app', streamKey: 'floor-key-1234' });
  assert.equal(dest.body.result, true, JSON.stringify(dest.body));
  await annVoice.getByText('Broadcast this call').click();
  await annVoice.getByText('Broadcast this call').click();
  await annVoice.getByLabel('Floor stream').check();
  await annVoice.getByRole('button', { name: 'Start broadcast' }).click();
  await annVoice.getByRole('alert').filter({ hasText: 'Broadcasting is switched off on this instance.' }).waitFor();
  await noSeriousViolations(annPage, 'the broadcast controls');
  await w.screenshot(annPage, 'dm-voice-broadcast');
  assert.equal((await post(annPage, '/api/chat/broadcast/destinations/delete', { id: dest.body.data.id })).body.result, true);
  await bobVoice.getByRole('button', { name: 'Leave voice' }).click();
  await bobVoice.waitFor({ state: 'detached' });
  await annVoice.getByRole('listitem').filter({ hasText: 'bob' }).waitFor({ state: 'detached', timeout: 30000 });
  await annVoice.getByRole('button', { name: 'Leave voice' }).click();
  await annVoice.waitFor({ state: 'detached' });
  for (const p of [annPage, bobPage]) {
    await p.getByRole('link', { name: 'Direct messages', exact: true }).click();
    await heading(p, 'Direct messages');
  }
});

await w.step('Ann switches her conference server on; a call of the voice channel hosted on it carries both pages\' audio through it alone, and leaving ends it', async () => {
  // The conference server listens on a UDP port of its own, free here.
  const udp = dgram.createSocket('udp4');
  await new Promise((resolve) => udp.bind(0, '127.0.0.1', resolve));
  const sfuPort = udp.address().port;
  await new Promise((resolve) => udp.close(resolve));
  // A mesh takes at least two members, so a call of two is hosted only when started so.
  const tooSmall = await post(annPage, '/api/settings', [{ key: 'chat.calls.meshMaxParticipants', value: 1, type: 'int', appId: 'brimel_chat', scope: 'global' }]);
  assert.notEqual(tooSmall.body.result, true, JSON.stringify(tooSmall.body));
  const on = await post(annPage, '/api/settings', [
    { key: 'chat.calls.sfuEnabled', value: true, type: 'bool', appId: 'brimel_chat', scope: 'global' },
    { key: 'chat.calls.sfuPort', value: sfuPort, type: 'int', appId: 'brimel_chat', scope: 'global' },
  ]);
  assert.equal(on.body.result, true, JSON.stringify(on.body));
  // The conference server starts with the instance; Ann's socket fails while it is away, as it should.
  w.offline = true;
  await w.server.stop();
  await w.server.start();
  await annPage.reload();
  await annPage.locator('#live-state[data-state="open"]').waitFor({ state: 'attached', timeout: 30000 });
  w.offline = false;
  const caps = await apiGet(annPage, '/api/chat/broadcast/capabilities');
  assert.equal(caps.body.data.sfuEnabled, true, JSON.stringify(caps.body));
  const channels = await apiGet(annPage, `/api/chat/servers/${serverId}/channels`);
  const floor = channels.body.data.find((c) => c.name === 'floor');
  const started = await post(annPage, `/api/chat/servers/${serverId}/channels/${floor.id}/call/start`, { callId: `floor-${Date.now()}`, mode: 'hosted', audio: true, video: false });
  assert.equal(started.body.result, true, JSON.stringify(started.body));
  assert.equal(started.body.data.mode, 'hosted');
  const pcsBefore = {};
  for (const p of [annPage, bobPage]) {
    await p.getByRole('link', { name: 'Voice channels' }).click();
    await heading(p, 'Voice channels');
    pcsBefore[p === annPage ? 'ann' : 'bob'] = await p.evaluate(() => (window.__pcs || []).length);
  }
  const annVoice = annPage.getByRole('region', { name: 'Voice' });
  const bobVoice = bobPage.getByRole('region', { name: 'Voice' });
  await annPage.getByRole('button', { name: 'Join floor on Desk' }).click();
  await annVoice.getByText('In floor').waitFor({ timeout: 30000 });
  await annVoice.getByText('This call runs through the conference server').waitFor();
  // B reaches A's restarted host again by itself; until it does, a join is refused in words and tried again.
  for (let attempt = 1; ; attempt += 1) {
    assert.ok(attempt <= 40, 'B never reached the restarted host');
    await bobPage.getByRole('button', { name: 'Join floor on Desk' }).click();
    const joined = bobVoice.getByText('In floor');
    const refused = bobPage.getByRole('alert');
    await joined.or(refused).first().waitFor({ timeout: 30000 });
    if (await joined.isVisible()) break;
    await bobPage.getByRole('button', { name: 'Join floor on Desk' }).and(bobPage.locator(':enabled')).waitFor();
  }
  for (const [p, region, other] of [[annPage, annVoice, 'bob'], [bobPage, bobVoice, 'ann']]) {
    await region.getByRole('listitem').filter({ hasText: other }).getByText('· connected').waitFor({ timeout: 30000 });
    // One connection in this call, to the conference server, whoever else is in it.
    const made = await p.evaluate(() => window.__pcs.length);
    assert.equal(made - pcsBefore[other === 'bob' ? 'ann' : 'bob'], 1, 'one connection to the conference server');
  }
  // The audio arrives on the connection to the conference server.
  for (const p of [annPage, bobPage]) {
    await packetsGrow(p, 'audio', 0, true);
    await packetsGrow(p, 'audio', await packets(p, 'audio', true), true);
  }
  // Bob's camera reaches Ann through the conference server and shows in his tile; off again, it stops.
  const camera = bobVoice.getByRole('button', { name: 'Camera' });
  await camera.click();
  await bobVoice.locator('button[aria-pressed="true"]', { hasText: 'Camera' }).waitFor();
  const tile = annVoice.getByRole('group', { name: 'Video' }).getByLabel('Video of bob');
  await tile.waitFor({ timeout: 30000 });
  await packetsGrow(annPage, 'video', 0, true);
  await packetsGrow(annPage, 'video', await packets(annPage, 'video', true), true);
  await annPage.waitForFunction((el) => el.videoWidth > 0 && el.currentTime > 0, await tile.elementHandle(), { timeout: 30000, polling: 250 });
  await noSeriousViolations(annPage, 'a hosted voice call');
  await w.screenshot(annPage, 'dm-voice-hosted');
  await camera.click();
  await bobVoice.locator('button[aria-pressed="false"]', { hasText: 'Camera' }).waitFor();
  await bobVoice.getByRole('button', { name: 'Leave voice' }).click();
  await bobVoice.waitFor({ state: 'detached' });
  await annVoice.getByRole('listitem').filter({ hasText: 'bob' }).waitFor({ state: 'detached', timeout: 30000 });
  await annVoice.getByRole('button', { name: 'Leave voice' }).click();
  await annVoice.waitFor({ state: 'detached' });
  // Leaving closed the page's connection to the conference server.
  for (const p of [annPage, bobPage]) {
    assert.equal(await p.evaluate(() => window.__pcs[window.__pcs.length - 1].connectionState), 'closed');
    await p.getByRole('link', { name: 'Direct messages', exact: true }).click();
    await heading(p, 'Direct messages');
  }
});

await w.step('Ann keeps a streaming destination: the address checked, the key never shown again, changed and removed', async () => {
  await annPage.getByRole('link', { name: 'Streaming', exact: true }).click();
  await heading(annPage, 'Streaming');
  await annPage.getByText(/^Broadcasting is switched off on this instance/).waitFor();
  await annPage.getByText('No destinations yet').waitFor();
  const form = annPage.getByRole('form', { name: 'New destination' });
  await form.getByLabel('Name').fill('Desk stream');
  await form.getByLabel('Ingest address').fill('https://live.example.com/app');
  await form.getByRole('button', { name: 'Add destination' }).click();
  await form.getByText('The address starts with rtmp:// or rtmps://.').waitFor();
  await form.getByText('Paste the stream key the platform gave you.').waitFor();
  await form.getByLabel('Ingest address').fill('rtmps://live.example.com/app');
  await form.getByLabel('Stream key').fill('sk-live-secret-9876');
  await form.getByRole('button', { name: 'Add destination' }).click();
  const dest = annPage.locator('.chat-destination').filter({ hasText: 'Desk stream' });
  await dest.getByText('key ••••9876').waitFor();
  assert.equal(await annPage.getByText('sk-live-secret-9876').count(), 0, 'the stream key is not shown again');
  assert.equal(await form.getByLabel('Stream key').inputValue(), '', 'the key field empties after a save');
  await noSeriousViolations(annPage, 'the streaming page');
  await w.screenshot(annPage, 'dm-streaming');
  await dest.getByRole('button', { name: 'Change' }).click();
  const change = annPage.getByRole('form', { name: 'Change Desk stream' });
  await change.getByText('Stored: ••••9876. Leave empty to keep it.').waitFor();
  await change.getByLabel('Name').fill('Evening stream');
  await change.getByRole('button', { name: 'Save' }).click();
  const changed = annPage.locator('.chat-destination').filter({ hasText: 'Evening stream' });
  await changed.getByText('key ••••9876').waitFor();
  await changed.getByRole('button', { name: 'Remove' }).click();
  await changed.getByRole('button', { name: 'Remove Evening stream? Press again' }).click();
  await annPage.getByText('No destinations yet').waitFor();
});

await w.step('at phone size the conversation fits and still sends; the voice and streaming pages fit', async () => {
  const phone = await w.page(PHONE, 'ann-phone');
  await signIn(phone, a, ann);
  await phone.goto(`${a}/views/chat/dm`);
  await heading(phone, 'Direct messages');
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the direct messages page at phone size');
  await w.screenshot(phone, 'dm-phone');
  await section(phone, 'Conversations').getByRole('link', { name: 'bob' }).click();
  await heading(phone, 'bob');
  await row(phone, 'Yes, from nine.').waitFor();
  await section(bobPage, 'Friends').getByRole('button', { name: 'Message ann' }).click();
  await heading(bobPage, 'ann');
  await composer(phone, 'bob').fill('On my phone now.');
  await phone.getByRole('button', { name: 'Send' }).tap();
  await row(bobPage, 'On my phone now.').waitFor({ timeout: 30000 });
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'a conversation at phone size');
  await w.screenshot(phone, 'dm-conversation-phone');
  for (const [where, title, shot] of [['voice', 'Voice channels', 'dm-voice-phone'], ['broadcast', 'Streaming', 'dm-streaming-phone']]) {
    await phone.goto(`${a}/views/chat/${where}`);
    await heading(phone, title);
    await phone.getByText('Loading…').waitFor({ state: 'detached' });
    await fitsPhone(phone);
    await noSeriousViolations(phone, `the ${title} page at phone size`);
    await w.screenshot(phone, shot);
  }
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user of A is refused before chat is granted, then sees none of Ann\'s conversations', async () => {
  const p = await w.page(DESKTOP, 'cy');
  await signUpAndIn(p, a, cy);
  const refused = await apiGet(p, '/api/chat/dms');
  assert.ok([403, 404].includes(refused.status), `an account without the app got ${refused.status}`);
  const annDms = await apiGet(annPage, '/api/chat/dms');
  const convId = annDms.body.data[0].id;
  await grantUserRole(annPage, ['brimel_chat']);
  await p.reload();
  await heading(p, 'Apps');
  await openDirect(p);
  await section(p, 'Your handle').getByRole('button', { name: 'Make my identity' }).waitFor();
  const theirs = await apiGet(p, `/api/chat/dms/${convId}/messages`);
  assert.notEqual(theirs.body && theirs.body.result, true, `another user read Ann's conversation: ${JSON.stringify(theirs.body)}`);
  await p.goto(`${a}/views/chat/dm/${convId}`);
  await p.getByText('Not one of your conversations').waitFor();
  await noSeriousViolations(p, 'another user\'s view of a conversation');
  cyPage = p;
});

await w.step('Cy, not her friend, is refused a conversation with Ann until she lets her server\'s members message her; she accepts his message request, deletes the conversation and denies his friend request', async () => {
  const p = cyPage;
  await p.goto(`${a}/views/chat/dm`);
  await heading(p, 'Direct messages');
  const form = p.getByRole('form', { name: 'Your handle' });
  await form.getByLabel('Handle').fill('cy');
  await form.getByRole('button', { name: 'Make my identity' }).click();
  await form.getByRole('button', { name: 'Save handle' }).waitFor();
  const joined = await post(p, '/api/chat/servers/join', { inviteUrl: inviteLink });
  assert.equal(joined.body.result, true, JSON.stringify(joined.body));
  const find = section(p, 'Find people');
  await find.getByLabel('Handle to look up').fill('ann');
  await find.getByRole('button', { name: 'Look up' }).click();
  await find.getByRole('button', { name: 'Message ann' }).click();
  await p.getByRole('alert').filter({ hasText: 'This user has disabled direct messages.' }).waitFor();
  await section(p, 'Conversations').getByText('No conversations yet').waitFor();
  await noSeriousViolations(p, 'a refused conversation');
  await w.screenshot(p, 'dm-refused');
  // Ann lets the members of her server message her.
  await annPage.getByRole('link', { name: 'Direct messages', exact: true }).click();
  await heading(annPage, 'Direct messages');
  const privacy = section(annPage, 'Privacy');
  await privacy.getByLabel('Messages from Desk').selectOption('on');
  await privacy.getByText('Saved for Desk.').waitFor();
  await noSeriousViolations(annPage, 'the privacy choices');
  await find.getByRole('button', { name: 'Message ann' }).click();
  await heading(p, 'ann');
  await composer(p, 'ann').fill('Hello from Cy');
  await composer(p, 'ann').press('Enter');
  await row(p, 'Hello from Cy').waitFor();
  const asks = section(annPage, 'Message requests');
  await asks.getByRole('button', { name: 'Accept messages from cy' }).waitFor({ timeout: 30000 });
  await asks.getByRole('button', { name: 'Deny messages from cy' }).waitFor();
  await noSeriousViolations(annPage, 'a message request');
  await w.screenshot(annPage, 'dm-message-request');
  await asks.getByRole('button', { name: 'Accept messages from cy' }).click();
  await annPage.getByText('cy may message you now.').waitFor();
  await asks.waitFor({ state: 'detached' });
  await section(annPage, 'Conversations').getByRole('link', { name: 'cy' }).click();
  await heading(annPage, 'cy');
  await row(annPage, 'Hello from Cy').waitFor({ timeout: 30000 });
  // Ann deletes the conversation on her side: it leaves her list.
  await annPage.getByRole('button', { name: 'Delete conversation' }).click();
  await annPage.getByRole('button', { name: 'Delete the conversation with cy here? Press again' }).click();
  await heading(annPage, 'Direct messages');
  await section(annPage, 'Conversations').getByRole('link', { name: 'bob' }).waitFor();
  assert.equal(await section(annPage, 'Conversations').getByRole('link', { name: 'cy' }).count(), 0, 'the deleted conversation is gone');
  // Cy asks to be her friend too; she denies it and his page shows it without a reload.
  await p.getByRole('link', { name: 'All direct messages' }).click();
  await heading(p, 'Direct messages');
  await find.getByLabel('Handle to look up').fill('ann');
  await find.getByRole('button', { name: 'Look up' }).click();
  await find.getByRole('button', { name: 'Add friend' }).click();
  await find.getByText(/^(Friend request sent to|Your request is on its way to) ann\.$/).waitFor();
  await section(p, 'Friend requests').getByText('has not answered yet').waitFor();
  await section(annPage, 'Friend requests').getByRole('button', { name: 'Deny cy' }).click();
  await annPage.getByText('You turned down cy.').waitFor();
  await section(annPage, 'Friend requests').getByText('No friend requests.').waitFor();
  await section(p, 'Friend requests').getByText('No friend requests.').waitFor({ timeout: 30000 });
  await section(p, 'Friends').getByText('No friends yet').waitFor();
  await p.context().close();
  w.pages.splice(w.pages.indexOf(p), 1);
});

await w.step('a voice call that grows past the mesh size moves to the conference server: both pages leave their direct connection for it and hear each other through it', async () => {
  const two = await post(annPage, '/api/settings', [{ key: 'chat.calls.meshMaxParticipants', value: 2, type: 'int', appId: 'brimel_chat', scope: 'global' }]);
  assert.equal(two.body.result, true, JSON.stringify(two.body));
  for (const [p, base] of [[annPage, a], [bobPage, b]]) {
    await p.goto(`${base}/views/chat/voice`);
    await heading(p, 'Voice channels');
  }
  const annVoice = annPage.getByRole('region', { name: 'Voice' });
  const bobVoice = bobPage.getByRole('region', { name: 'Voice' });
  await annPage.getByRole('button', { name: 'Join floor on Desk' }).click();
  await annVoice.getByText('In floor').waitFor({ timeout: 30000 });
  await bobPage.getByRole('button', { name: 'Join floor on Desk' }).click();
  await bobVoice.getByText('In floor').waitFor({ timeout: 30000 });
  await bobVoice.getByRole('listitem').filter({ hasText: 'ann' }).getByText('· connected').waitFor({ timeout: 30000 });
  await annVoice.getByRole('listitem').filter({ hasText: 'bob' }).getByText('· connected').waitFor({ timeout: 30000 });
  assert.equal(await annVoice.getByText('This call runs through the conference server').count(), 0, 'two members connect directly');
  const direct = [];
  for (const p of [annPage, bobPage]) direct.push(await p.evaluate(() => window.__pcs.length));
  // Cy, a third member, drops in from his own page: one more than the mesh takes.
  const cyPage2 = await w.page(DESKTOP, 'cy-voice');
  await signIn(cyPage2, a, cy);
  const channels = await apiGet(cyPage2, `/api/chat/servers/${serverId}/channels`);
  const floor = channels.body.data.find((c) => c.name === 'floor');
  const cyJoin = await post(cyPage2, `/api/chat/servers/${serverId}/channels/${floor.id}/voice/join`, { callId: '', clientId: 'cy-voice-client', muted: true, deafened: false });
  assert.equal(cyJoin.body.result, true, JSON.stringify(cyJoin.body));
  assert.equal(cyJoin.body.data.mode, 'hosted', JSON.stringify(cyJoin.body));
  for (const [i, p, region] of [[0, annPage, annVoice], [1, bobPage, bobVoice]]) {
    await region.getByText('This call runs through the conference server').waitFor({ timeout: 30000 });
    await region.getByRole('listitem').filter({ hasText: 'cy' }).waitFor();
    // The direct connections are closed, and the one connection made since goes to the conference server.
    await p.waitForFunction((n) => window.__pcs.length === n + 1 && window.__pcs.slice(0, n).every((pc) => pc.connectionState === 'closed'), direct[i], { timeout: 30000, polling: 250 });
    await packetsGrow(p, 'audio', 0, true);
    await packetsGrow(p, 'audio', await packets(p, 'audio', true), true);
  }
  await noSeriousViolations(bobPage, 'a voice call moved to the conference server');
  assert.equal((await post(cyPage2, `/api/chat/servers/${serverId}/call/${encodeURIComponent(cyJoin.body.data.callId)}/leave`, {})).body.result, true);
  await annVoice.getByRole('listitem').filter({ hasText: 'cy' }).waitFor({ state: 'detached', timeout: 30000 });
  for (const [p, region] of [[bobPage, bobVoice], [annPage, annVoice]]) {
    await region.getByRole('button', { name: 'Leave voice' }).click();
    await region.waitFor({ state: 'detached' });
    assert.equal(await p.evaluate(() => window.__pcs[window.__pcs.length - 1].connectionState), 'closed');
  }
  await cyPage2.context().close();
  w.pages.splice(w.pages.indexOf(cyPage2), 1);
});

await w.finish();
