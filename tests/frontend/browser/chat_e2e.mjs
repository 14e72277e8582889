// Chat between two instances against real servers:
//
//   node chat_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// two test-edition servers on loopback (each lets its chat reach loopback
// hosts): Ann on A finds an empty chat that says what to do, makes a
// server with a category and a second channel, and an invite with a use
// limit; Bob on B joins by pasting the link; each sees the other's message
// and typing without a reload, a mention chosen from the composer's list
// reaches Ann as one, a message to the other channel raises its
// unread count live, a reply names its target; Bob reacts, edits (both
// see "edited") and deletes; a picture Bob attaches shows inline on both
// pages; Ann adds a custom emoji and both react with it, each seeing
// the other's reaction; imports part of a pack and deletes them; a message over the server's length limit is
// refused in the server's words with the text kept, one the host refuses
// later stays as failed until Bob discards it; a channel of 120 messages
// opens at its end and reads earlier pages as Ann scrolls up, keeping the
// row she was reading in view; Ann gives a new role a right and times Bob
// out (his send is refused), both in the audit log; given that role with
// the audit log's right, Bob reads the log he was refused (the host's
// entries, on his page on B), and Ann's giving
// herself a role is refused in the server's words; an override denying
// "send" to the role in #ideas gets his message there refused until it is
// cleared; Ann keeps a knowledge base's folders (a taken name refused) and
// Bob makes one there but may not rename it; Ann files an article under a
// folder and moves it to another, which Bob's page follows, and Bob's own
// article goes unfiled; a search in the
// server's language finds a message and opens its channel; at phone size Bob's
// channel fits and folds its list; a user of A is refused before chat is
// granted and then sees none of Ann's servers until Cy joins by the same
// link and leaves again; Ann revokes the
// invite and kicks Bob, whose page says so. Desk and phone size, axe-core
// on each page. Exit 0 when every step passed, 1 on the first failure, 77
// when Chromium cannot start.

import assert from 'node:assert/strict';
import zlib from 'node:zlib';

import { DESKTOP, PHONE, apiGet, fitsPhone, grantUserRole, heading, pageUntil, post, signIn, signUpAndIn } from './walk.mjs';
import { allowLoopback, composer, message, openChat, people, png, twoInstances } from './chat_walk.mjs';

const { args, w, a, other, b } = await twoInstances();

const { ann, bob, cy } = people('chat');

const annPage = await w.page(DESKTOP, 'ann');
const bobPage = await w.page(DESKTOP, 'bob');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

/** A tab of the open server beside its channels. */
const serverTab = (p, name) => p.getByRole('navigation', { name: /^Channels of / }).getByRole('link', { name, exact: true });
const channelLink = (p, name) => p.getByRole('navigation', { name: /^Channels of / }).getByRole('link', { name: new RegExp(`${name}\\b`) });

/** Waits until the page's instance says whether the user may post in the channel (its "Send messages" right). */
async function mayPost(p, channel, want) {
  await pageUntil(p, async ([id, name, yes]) => {
    const res = await fetch(`/api/chat/servers/${encodeURIComponent(id)}/channels`, { cache: 'no-store' });
    const body = await res.json().catch(() => null);
    const c = body && Array.isArray(body.data) ? body.data.find((x) => x.name === name) : null;
    return !!c && ((Number(c.perms) & 2) !== 0) === yes;
  }, [serverId, channel, want], { timeout: 30000, polling: 250 });
}

/** Fails unless the message row is inside the visible part of the channel's log. */
async function inView(p, text) {
  await p.waitForFunction((t) => {
    const log = document.querySelector('.chat-log');
    const row = [...document.querySelectorAll('.chat-msg .chat-text')].find((e) => e.textContent.includes(t));
    if (!log || !row) return false;
    const a = log.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.top >= a.top - 1 && b.bottom <= a.bottom + 1;
  }, text, { timeout: 60000 });
}

let serverId = '';
let inviteLink = '';

await w.step('Ann finds an empty chat that says what to do, and makes a server with a category and a channel', async () => {
  await signUpAndIn(annPage, a, ann);
  await allowLoopback(annPage);
  await openChat(annPage);
  await annPage.getByText('No servers yet').waitFor();
  await noSeriousViolations(annPage, 'the empty chat');
  await w.screenshot(annPage, 'chat-empty');
  const mine = annPage.getByRole('form', { name: 'Your handle' });
  await mine.getByLabel('Handle').fill('ann');
  await mine.getByRole('button', { name: 'Save handle' }).click();
  await mine.getByText('Your handle is @ann.').waitFor();
  const form = annPage.getByRole('form', { name: 'New server' });
  await form.getByRole('button', { name: 'Create server' }).click();
  await form.getByText('Give the server a name.').waitFor();
  await form.getByLabel('Server name').fill('Traders');
  await form.getByRole('button', { name: 'Create server' }).click();
  await heading(annPage, /^Traders/);
  serverId = new URL(annPage.url()).pathname.split('/')[4];
  assert.match(serverId, /^srv_/);
  await composer(annPage, 'general').waitFor();
  await annPage.getByText('No messages yet').waitFor();
  await annPage.getByText('Add a channel or category').click();
  const cat = annPage.getByRole('form', { name: 'New category' });
  await cat.getByLabel('Category name').fill('Desk');
  await cat.getByRole('button', { name: 'Create category' }).click();
  await cat.getByText('Desk is ready.').waitFor();
  const ch = annPage.getByRole('form', { name: 'New channel' });
  await ch.getByLabel('Channel name').fill('ideas');
  await ch.getByLabel('Category').selectOption({ label: 'Desk' });
  await ch.getByRole('button', { name: 'Create channel' }).click();
  await ch.getByText('#ideas is ready.').waitFor();
  const nav = annPage.getByRole('navigation', { name: 'Channels of Traders' });
  await nav.getByRole('heading', { name: 'Desk' }).waitFor();
  await channelLink(annPage, 'ideas').waitFor();
  await noSeriousViolations(annPage, 'a new server');
  await w.screenshot(annPage, 'chat-new-server');
});

await w.step('Ann makes an invite with a use limit and reads its link', async () => {
  await serverTab(annPage, 'Invites').click();
  await annPage.getByRole('heading', { name: 'Invites', level: 2, exact: true }).waitFor();
  await annPage.getByText('No invites yet').waitFor();
  const form = annPage.getByRole('form', { name: 'New invite' });
  await form.getByLabel('Uses (0 for no limit)').fill('two');
  await form.getByRole('button', { name: 'Create invite' }).click();
  await annPage.getByText('Uses and hours are whole numbers (0 for no limit).').waitFor();
  await form.getByLabel('Uses (0 for no limit)').fill('3');
  await form.getByLabel('Note (optional)').fill('for Bob');
  await form.getByRole('button', { name: 'Create invite' }).click();
  const card = annPage.locator('.chat-invite').first();
  await card.getByText('0 of 3 uses').waitFor();
  await card.getByText('for Bob').waitFor();
  inviteLink = (await card.locator('code').textContent()).trim();
  assert.match(inviteLink, new RegExp(`^${a.replace(/[.]/g, '\\.')}/public/chat/join#[A-Za-z0-9_-]+$`));
  await noSeriousViolations(annPage, 'the invites');
  await w.screenshot(annPage, 'chat-invites');
});

await w.step('Bob on the other instance joins by pasting the link', async () => {
  await signUpAndIn(bobPage, b, bob);
  await allowLoopback(bobPage);
  await openChat(bobPage);
  const form = bobPage.getByRole('form', { name: 'Join a server' });
  await form.getByLabel('Invite link').fill(`${a}/public/chat/join#not-a-code`);
  await form.getByRole('button', { name: 'Join server' }).click();
  await form.locator('[role="alert"]').waitFor();
  assert.equal(await form.getByLabel('Invite link').inputValue(), `${a}/public/chat/join#not-a-code`, 'a refused link stays typed');
  await form.getByLabel('Invite link').fill(inviteLink);
  await form.getByLabel('Your name there (optional)').fill('bob');
  await form.getByRole('button', { name: 'Join server' }).click();
  await heading(bobPage, /^Traders/);
  await composer(bobPage, 'general').waitFor();
  await noSeriousViolations(bobPage, 'a joined server');
  await w.screenshot(bobPage, 'chat-joined');
});

await w.step('each sees the other\'s message and typing without a reload', async () => {
  await channelLink(annPage, 'general').click();
  await composer(annPage, 'general').fill('Hello from Ann');
  await composer(annPage, 'general').press('Enter');
  await message(annPage, 'Hello from Ann').waitFor();
  assert.equal(await composer(annPage, 'general').inputValue(), '', 'a sent message leaves the composer');
  await message(bobPage, 'Hello from Ann').waitFor({ timeout: 30000 });
  await composer(bobPage, 'general').pressSequentially('Hi Ann');
  await annPage.getByRole('status').filter({ hasText: /is typing…$/ }).waitFor({ timeout: 30000 });
  await composer(bobPage, 'general').press('Enter');
  await message(bobPage, 'Hi Ann').waitFor();
  // A mention chosen from the list the composer offers reaches Ann as one.
  await composer(bobPage, 'general').pressSequentially('@an');
  const offer = bobPage.getByRole('listbox', { name: 'Members to mention' });
  await offer.getByRole('option', { name: /^@ann/ }).waitFor();
  await composer(bobPage, 'general').press('Enter');
  assert.equal(await composer(bobPage, 'general').inputValue(), '@ann ');
  await composer(bobPage, 'general').pressSequentially('are you there?');
  await composer(bobPage, 'general').press('Enter');
  await message(annPage, '@ann are you there?').getByText('mentions you').waitFor({ timeout: 30000 });
  assert.equal(await message(bobPage, '@ann are you there?').getByText('mentions you').count(), 0, 'the writer is not told of the mention');
  await message(annPage, 'Hi Ann').waitFor({ timeout: 30000 });
  // Ann's read marker reaches Bob's page under the message she has seen.
  await message(bobPage, '@ann are you there?').getByText(/^Seen by /).waitFor({ timeout: 30000 });
  assert.equal(await message(bobPage, 'Hi Ann').getByText(/^Seen by /).count(), 0, 'a reader is named under the last message read only');
  await noSeriousViolations(annPage, 'a live channel');
  await w.screenshot(annPage, 'chat-live');
  await w.screenshot(bobPage, 'chat-live-bob');
});

await w.step('a message in another channel raises its unread count live, and a reply names its target', async () => {
  await channelLink(annPage, 'ideas').click();
  await composer(annPage, 'ideas').waitFor();
  await composer(bobPage, 'general').fill('Unread for Ann');
  await composer(bobPage, 'general').press('Enter');
  await channelLink(annPage, 'general').getByLabel(/^\d+ unread$/).waitFor({ timeout: 30000 });
  await annPage.getByRole('list', { name: 'Your servers' }).getByRole('link', { name: /Traders/ }).getByLabel(/^\d+ unread$/).waitFor();
  await channelLink(annPage, 'general').click();
  await message(annPage, 'Unread for Ann').waitFor();
  await channelLink(annPage, 'general').getByLabel(/unread$/).waitFor({ state: 'detached' });
  await message(annPage, 'Hi Ann').getByRole('button', { name: 'Reply' }).click();
  await annPage.getByText(/^Replying to .*Hi Ann/).waitFor();
  await composer(annPage, 'general').fill('Replying to you');
  await composer(annPage, 'general').press('Enter');
  await message(bobPage, 'Replying to you').getByText(/^Replying to .*: Hi Ann$/).waitFor({ timeout: 30000 });
});

await w.step('Bob reacts, edits and deletes; Ann sees each change', async () => {
  const hello = message(bobPage, 'Hello from Ann');
  await hello.getByText('React', { exact: true }).click();
  await hello.getByRole('button', { name: 'React with 👍' }).click();
  await hello.getByRole('button', { name: /^👍 1, yours/ }).waitFor();
  await message(annPage, 'Hello from Ann').getByRole('button', { name: '👍 1' }).waitFor({ timeout: 30000 });
  const mine = message(bobPage, 'Hi Ann');
  await mine.getByRole('button', { name: 'Edit' }).click();
  const box = bobPage.getByLabel('Edit the message');
  await box.fill('Hi Ann, edited');
  await box.press('Enter');
  await box.waitFor({ state: 'detached' });
  await message(bobPage, 'Hi Ann, edited').getByText('(edited)').waitFor({ timeout: 30000 });
  await message(annPage, 'Hi Ann, edited').getByText('(edited)').waitFor({ timeout: 30000 });
  const gone = message(bobPage, 'Unread for Ann');
  await gone.getByRole('button', { name: 'Delete' }).click();
  await gone.getByRole('button', { name: 'Delete? Press again' }).click();
  await bobPage.locator('.chat-msg.deleted').getByText('This message was deleted.').waitFor({ timeout: 30000 });
  await annPage.locator('.chat-msg.deleted').getByText('This message was deleted.').waitFor({ timeout: 30000 });
  await message(annPage, 'Unread for Ann').waitFor({ state: 'detached' });
  await noSeriousViolations(bobPage, 'a channel with changes');
  await w.screenshot(bobPage, 'chat-changes');
});

/** A .zip of `files` ({ name, data }) stored without compression, as an emoji pack travels. */
function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const f of files) {
    const name = Buffer.from(f.name);
    const crc = zlib.crc32(f.data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(f.data.length, 18); local.writeUInt32LE(f.data.length, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(f.data.length, 20); central.writeUInt32LE(f.data.length, 24);
    central.writeUInt16LE(name.length, 28); central.writeUInt32LE(offset, 42);
    locals.push(local, name, f.data);
    centrals.push(central, name);
    offset += local.length + name.length + f.data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

/** Waits until `img` shows a picture of `width` pixels, loading it again while the row says it has not reached this instance yet. */
async function pictureShown(p, row, width) {
  const img = row.locator('.chat-media img');
  for (;;) {
    const again = row.getByRole('button', { name: 'Load it again' });
    await img.or(again).first().waitFor({ timeout: 30000 });
    if (await again.count()) { await again.click(); continue; }
    const w0 = await img.evaluate((el) => (el.complete ? el.naturalWidth : -1));
    if (w0 === width) return;
    if (w0 === -1) await p.waitForFunction((el) => el.complete, await img.elementHandle());
    else throw new Error(`the picture shows ${w0} pixels wide, not ${width}`);
  }
}

await w.step('Bob attaches a picture with a caption; both see it inline; a file the server refuses is said in its words', async () => {
  await composer(bobPage, 'general').fill('Our desk');
  await bobPage.getByLabel('File to attach').setInputFiles({ name: 'desk.png', mimeType: 'image/png', buffer: png(48, 24, [20, 120, 200]) });
  const mineRow = message(bobPage, 'Our desk');
  await pictureShown(bobPage, mineRow, 48);
  assert.equal(await composer(bobPage, 'general').inputValue(), '', 'the caption left the composer with the picture');
  assert.equal(await mineRow.locator('.chat-media img').getAttribute('alt'), 'desk.png');
  const annRow = message(annPage, 'Our desk');
  await annRow.waitFor({ timeout: 30000 });
  await pictureShown(annPage, annRow, 48);
  // A file the server's rules refuse is said in the server's words, the caption kept.
  await composer(annPage, 'general').fill('the installer');
  await annPage.getByLabel('File to attach').setInputFiles({ name: 'setup.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') });
  await annPage.getByRole('form', { name: 'Send a message' }).getByRole('alert')
    .filter({ hasText: 'Files with the .exe extension cannot be uploaded to this server.' }).waitFor();
  assert.equal(await composer(annPage, 'general').inputValue(), 'the installer');
  await composer(annPage, 'general').fill('');
  await noSeriousViolations(annPage, 'a channel with a picture');
  await w.screenshot(annPage, 'chat-picture');
  await w.screenshot(bobPage, 'chat-picture-bob');
});

await w.step('Ann adds a custom emoji to the server and both react with it; a bad name is refused, a pack imported in part and the emojis deleted', async () => {
  await serverTab(annPage, 'Settings').click();
  const section = annPage.getByRole('region', { name: 'Custom emojis' });
  await section.getByText('No custom emojis yet').waitFor();
  await section.getByLabel('Emoji name').fill('bad name');
  await section.getByText('A name has 2 to 32 letters, digits or "_".').waitFor();
  assert.equal(await section.getByLabel(/^Picture of /).count(), 0, 'no picture is asked for under a bad name');
  await section.getByLabel('Emoji name').fill('bull');
  await section.getByLabel('Picture of :bull:').setInputFiles({ name: 'bull.png', mimeType: 'image/png', buffer: png(32, 32, [30, 180, 60]) });
  await section.getByText(':bull:', { exact: true }).waitFor();
  await noSeriousViolations(annPage, 'the server settings with a custom emoji');
  await w.screenshot(annPage, 'chat-emojis');

  await channelLink(annPage, 'general').click();
  const desk = message(annPage, 'Our desk');
  await desk.getByText('React', { exact: true }).click();
  await desk.getByRole('button', { name: 'React with :bull:' }).click();
  const mine = desk.getByRole('button', { name: /^:bull: 1, yours/ });
  await mine.waitFor();
  // Each page shows the emoji's picture in the reaction, not its code.
  await annPage.waitForFunction((el) => el.complete && el.naturalWidth === 32, await mine.locator('img.chat-emoji').elementHandle());
  const seen = message(bobPage, 'Our desk').getByRole('button', { name: ':bull: 1' });
  await seen.waitFor({ timeout: 30000 });
  await bobPage.waitForFunction((el) => el.complete && el.naturalWidth === 32, await seen.locator('img.chat-emoji').elementHandle());
  // Bob's page offers the joined server's emoji too, and his reaction with it reaches Ann.
  const bobDesk = message(bobPage, 'Our desk');
  await bobDesk.getByText('React', { exact: true }).click();
  await bobDesk.getByRole('button', { name: 'React with :bull:' }).click();
  await bobDesk.getByRole('button', { name: /^:bull: 2, yours/ }).waitFor({ timeout: 30000 });
  await desk.getByRole('button', { name: /^:bull: 2, yours/ }).waitFor({ timeout: 30000 });
  await w.screenshot(bobPage, 'chat-emoji-reaction-bob');

  // A pack: both pictures are offered; one is left out and the other renamed on the way in.
  await serverTab(annPage, 'Settings').click();
  await section.getByLabel('Import a pack (.zip of pictures)').setInputFiles({ name: 'market.zip', mimeType: 'application/zip',
    buffer: zipOf([{ name: 'bear.png', data: png(32, 32, [160, 60, 30]) }, { name: 'moon.png', data: png(32, 32, [230, 230, 120]) }]) });
  const pick = section.getByRole('form', { name: 'Emojis to import' });
  await pick.getByLabel('Import bear').waitFor();
  await pick.getByLabel('Import moon').uncheck();
  await pick.getByLabel('Name of bear').fill('grizzly');
  await noSeriousViolations(annPage, 'a pack import to choose from');
  await w.screenshot(annPage, 'chat-emoji-import');
  await pick.getByRole('button', { name: 'Import the chosen emojis' }).click();
  await section.getByText('1 imported.').waitFor();
  await section.getByText(':grizzly:', { exact: true }).waitFor();
  assert.equal(await section.getByText(':moon:', { exact: true }).count(), 0, 'a candidate left out is not imported');
  await section.getByRole('button', { name: 'Delete :grizzly:' }).click();
  await section.getByRole('button', { name: 'Delete :grizzly:? Press again' }).click();
  await section.getByText(':grizzly: is deleted.').waitFor();

  await section.getByRole('button', { name: 'Delete :bull:' }).click();
  await section.getByRole('button', { name: 'Delete :bull:? Press again' }).click();
  await section.getByText(':bull: is deleted.').waitFor();
  await section.getByText('No custom emojis yet').waitFor();
  await channelLink(annPage, 'general').click();
});

await w.step('a message over the server\'s length limit is refused in the server\'s words and kept; one the host refuses later is failed, and discarded', async () => {
  await serverTab(annPage, 'Settings').click();
  // A channel made, renamed and deleted here changes Bob's list too.
  await annPage.getByText('Add a channel or category').click();
  const add = annPage.getByRole('form', { name: 'New channel' });
  await add.getByLabel('Channel name').fill('scratch');
  await add.getByRole('button', { name: 'Create channel' }).click();
  await channelLink(bobPage, 'scratch').waitFor({ timeout: 30000 });
  const row = annPage.getByRole('listitem', { name: 'Channel scratch' });
  await row.getByLabel('Name of #scratch').fill('scratchpad');
  await row.getByRole('button', { name: 'Rename' }).click();
  await annPage.getByText('#scratch is now #scratchpad.').waitFor();
  await channelLink(bobPage, 'scratchpad').waitFor({ timeout: 30000 });
  const renamed = annPage.getByRole('listitem', { name: 'Channel scratchpad' });
  await renamed.getByRole('button', { name: 'Delete' }).click();
  await renamed.getByRole('button', { name: /^Delete #scratchpad and its messages\? Press again$/ }).click();
  await annPage.getByText('#scratchpad is deleted.').waitFor();
  await channelLink(annPage, 'scratchpad').waitFor({ state: 'detached' });
  await channelLink(bobPage, 'scratchpad').waitFor({ state: 'detached', timeout: 30000 });
  const desk = annPage.getByRole('listitem', { name: 'Category Desk' });
  await desk.getByLabel('Name of the category Desk').fill('Research');
  await desk.getByRole('button', { name: 'Rename' }).click();
  await annPage.getByText('Desk is now Research.').waitFor();
  await annPage.getByRole('navigation', { name: 'Channels of Traders' }).getByRole('heading', { name: 'Research' }).waitFor();
  await bobPage.getByRole('navigation', { name: 'Channels of Traders' }).getByRole('heading', { name: 'Research' }).waitFor({ timeout: 30000 });
  // The server's picture, uploaded with its progress, shows in the server list.
  await annPage.getByLabel('Server picture').setInputFiles({ name: 'desk.png', mimeType: 'image/png', buffer: png(32, 32, [200, 40, 80]) });
  await annPage.getByText('desk.png uploaded.').waitFor();
  await annPage.getByRole('img', { name: 'The server\'s picture' }).waitFor({ timeout: 30000 });
  await annPage.waitForFunction(() => { const i = document.querySelector('.chat-servers img.chat-server-pic'); return i && i.complete && i.naturalWidth === 32; });
  const limit = annPage.getByRole('listitem', { name: 'Max message length' });
  await limit.getByLabel('Max message length').fill('twenty');
  await limit.getByRole('button', { name: 'Save' }).click();
  await limit.getByText('Type a whole number.').waitFor();
  await limit.getByLabel('Max message length').fill('0');
  await limit.getByRole('button', { name: 'Save' }).click();
  await annPage.getByRole('alert').filter({ hasText: 'The limit must be at least 1 character.' }).waitFor();
  await limit.getByLabel('Max message length').fill('20');
  await limit.getByRole('button', { name: 'Save' }).click();
  await annPage.getByText('Max message length saved.').waitFor();
  await noSeriousViolations(annPage, 'the server settings');
  await w.screenshot(annPage, 'chat-settings');
  await channelLink(annPage, 'general').click();
  const long = 'This message is far too long for the limit';
  await composer(annPage, 'general').fill(long);
  await composer(annPage, 'general').press('Enter');
  await annPage.getByRole('alert').filter({ hasText: 'Message exceeds this server\'s maximum length of 20 characters.' }).waitFor();
  assert.equal(await composer(annPage, 'general').inputValue(), long, 'what was typed stays');
  await message(annPage, long).waitFor({ state: 'detached' });
  // B sends what its host then refuses: Bob's row says so and offers
  // Retry and Discard; a discarded message is gone from the server too.
  const over = 'Bob writes far beyond the limit here';
  await composer(bobPage, 'general').fill(over);
  await composer(bobPage, 'general').press('Enter');
  const failed = message(bobPage, over);
  await failed.getByText('This message was not sent.').waitFor({ timeout: 30000 });
  await failed.getByRole('button', { name: 'Retry' }).waitFor();
  await noSeriousViolations(bobPage, 'a failed send');
  await w.screenshot(bobPage, 'chat-failed-send');
  await failed.getByRole('button', { name: 'Discard' }).click();
  await failed.waitFor({ state: 'detached' });
  await bobPage.reload();
  await message(bobPage, 'Hi Ann, edited').waitFor();
  assert.equal(await message(bobPage, over).count(), 0, 'a discarded message stays gone');
  assert.equal(await message(annPage, over).count(), 0, 'the host never showed the refused message');
  await composer(annPage, 'general').fill('Short one');
  await composer(annPage, 'general').press('Enter');
  await message(annPage, 'Short one').waitFor();
  await annPage.getByText('Message exceeds this server').waitFor({ state: 'detached' });
});

await w.step('a long channel opens at its end and reads earlier pages as Ann scrolls up, keeping her place', async () => {
  const base = `/api/chat/servers/${serverId}`;
  assert.equal((await post(annPage, `${base}/settings/save`, { key: 'maxSendsPerMinute', value: 0, type: 'int' })).body.result, true);
  const channels = (await apiGet(annPage, `${base}/channels`)).body.data;
  const ideas = channels.find((c) => c.name === 'ideas');
  for (let i = 1; i <= 120; i += 1) {
    const r = await post(annPage, `${base}/channels/${ideas.id}/messages/send`, { kind: 'message', body: { text: `Idea ${i}.` } });
    assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  }
  await channelLink(annPage, 'ideas').click();
  await inView(annPage, 'Idea 120.');
  assert.equal(await message(annPage, 'Idea 20.').count(), 0, 'only the last page is read at first');
  const log = annPage.getByRole('region', { name: 'Messages of #ideas' });
  await log.hover();
  await annPage.mouse.wheel(0, -20000);
  await annPage.locator('.chat-log[data-loaded="100"]').waitFor();
  // The row that was at the top when the earlier page came in is still in view.
  await inView(annPage, 'Idea 71.');
  await annPage.mouse.wheel(0, -40000);
  await annPage.locator('.chat-log[data-loaded="120"]').waitFor();
  await annPage.mouse.wheel(0, -40000);
  await annPage.getByText('This is the start of #ideas.').waitFor();
  await inView(annPage, 'Idea 1.');
  await w.screenshot(annPage, 'chat-long-channel');
  await channelLink(annPage, 'general').click();
  await composer(annPage, 'general').waitFor();
});

await w.step('a search in the server\'s language finds Bob\'s message and opens its channel; a bad filter is refused', async () => {
  await serverTab(annPage, 'Search').click();
  const form = annPage.getByRole('search', { name: 'Search messages' });
  await form.getByLabel('Search', { exact: true }).fill('has:nothing');
  await form.getByRole('button', { name: 'Search' }).click();
  await annPage.getByRole('alert').filter({ hasText: 'Invalid search query' }).waitFor();
  // The edited text is what is searched.
  await form.getByLabel('Search', { exact: true }).fill('edited');
  await form.getByRole('button', { name: 'Search' }).click();
  const hit = annPage.getByRole('listitem', { name: 'Found in #general' });
  await hit.getByText('Hi Ann, edited').waitFor();
  assert.equal(await hit.count(), 1, 'only Bob\'s edited message matches');
  await hit.getByText('bob', { exact: true }).waitFor();
  await noSeriousViolations(annPage, 'the search');
  await w.screenshot(annPage, 'chat-search');
  await form.getByLabel('Search', { exact: true }).fill('from:me "Idea 7."');
  await form.getByRole('button', { name: 'Search' }).click();
  const idea = annPage.getByRole('listitem', { name: 'Found in #ideas' });
  await idea.getByText('Idea 7.', { exact: true }).waitFor();
  assert.equal(await idea.count(), 1, 'the phrase matches one message');
  await idea.getByRole('link', { name: 'Open #ideas' }).click();
  await composer(annPage, 'ideas').waitFor();
  await channelLink(annPage, 'general').click();
  await composer(annPage, 'general').waitFor();
});

await w.step('Ann asks to hear of #ideas only when mentioned and switches desktop notices off and on, and each choice is kept', async () => {
  await channelLink(annPage, 'ideas').click();
  // The level shown until then is #general's.
  await composer(annPage, 'ideas').waitFor();
  const notify = annPage.getByLabel('Notify me of');
  assert.equal(await notify.inputValue(), 'all');
  await notify.selectOption({ label: 'Only mentions of me' });
  await annPage.locator('.chat-notify').getByText('Saved.').waitFor();
  await annPage.reload();
  await composer(annPage, 'ideas').waitFor();
  await annPage.waitForFunction(() => document.querySelector('.chat-notify select') && document.querySelector('.chat-notify select').value === 'mentions');
  await channelLink(annPage, 'general').click();
  await composer(annPage, 'general').waitFor();
  assert.equal(await annPage.getByLabel('Notify me of').inputValue(), 'all', 'another channel keeps its own level');
  const desktop = annPage.getByLabel('Desktop notifications');
  assert.equal(await desktop.isChecked(), true);
  await desktop.uncheck();
  await annPage.locator('.chat-notify').getByText('Saved.').waitFor();
  await annPage.reload();
  await composer(annPage, 'general').waitFor();
  await annPage.getByLabel('Desktop notifications').waitFor();
  assert.equal(await annPage.getByLabel('Desktop notifications').isChecked(), false, 'the switch is the stored one');
  await annPage.getByLabel('Desktop notifications').check();
  await annPage.locator('.chat-notify').getByText('Saved.').waitFor();
});

await w.step('at phone size Bob\'s channel fits and its list folds', async () => {
  const phone = await w.page(PHONE, 'bob-phone');
  await signIn(phone, b, bob);
  await phone.goto(`${b}/views/chat/s/${serverId}`);
  await heading(phone, /^Traders/);
  await message(phone, 'Short one').waitFor({ timeout: 30000 });
  await inView(phone, 'Short one');
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'a channel on a phone');
  await w.screenshot(phone, 'chat-phone');
  await composer(phone, 'general').fill('From my phone');
  await phone.getByRole('button', { name: 'Send', exact: true }).tap();
  await message(annPage, 'From my phone').waitFor({ timeout: 30000 });
  await phone.goto(`${b}/views/chat/s/${serverId}/members`);
  const profile = phone.getByRole('form', { name: 'Your profile here' });
  // The form shows the name Bob gave on joining before he changes it: a
  // fill while it still loads lands beside the name that comes in.
  await phone.waitForFunction(() => { const i = document.querySelector('form[aria-label="Your profile here"] input'); return !!i && i.value === 'bob'; }, null, { timeout: 30000 });
  await profile.getByLabel('Your name on this server').fill('Bob Jones');
  await profile.getByRole('button', { name: 'Save name' }).tap();
  await profile.getByText('Your name on this server is saved.').waitFor({ timeout: 30000 });
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the members on a phone');
  await w.screenshot(phone, 'chat-members-phone');
  await phone.reload();
  await phone.getByLabel('Your name on this server').and(phone.locator('input')).waitFor();
  await phone.waitForFunction(() => document.querySelector('form[aria-label="Your profile here"] input').value === 'Bob Jones', null, { timeout: 30000 });
  await phone.goto(`${b}/views/chat/s/${serverId}`);
  await composer(phone, 'general').waitFor();
  // Opened again, the channel shows its newest message, the one just sent.
  await inView(phone, 'From my phone');
  const list = phone.getByRole('navigation', { name: 'Channels of Traders' });
  assert.equal(await list.isVisible(), false, 'the channel list starts folded on a phone');
  await phone.getByText('Servers and channels').tap();
  await list.getByRole('link', { name: /ideas/ }).tap();
  await composer(phone, 'ideas').waitFor();
  await fitsPhone(phone);
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a user of A is refused before chat is granted, then sees none of Ann\'s servers', async () => {
  const p = await w.page(DESKTOP, 'cy');
  await signUpAndIn(p, a, cy);
  const refused = await apiGet(p, '/api/chat/servers');
  assert.ok([403, 404].includes(refused.status), `an account without the app got ${refused.status}`);
  await grantUserRole(annPage, ['brimel_chat']);
  await p.reload();
  await heading(p, 'Apps');
  await openChat(p);
  await p.getByText('No servers yet').waitFor();
  const channels = await apiGet(p, `/api/chat/servers/${serverId}/channels`);
  assert.notEqual(channels.body && channels.body.result, true, `a non-member read the channel list: ${JSON.stringify(channels.body)}`);
  await p.goto(`${a}/views/chat/s/${serverId}`);
  await p.getByText('Not one of your servers').waitFor();
  await noSeriousViolations(p, 'another user\'s view of a server');
  // Joined by the same link on Ann's own instance, Cy reads the channel, then leaves.
  await p.getByRole('link', { name: 'Back to your servers' }).click();
  const join = p.getByRole('form', { name: 'Join a server' });
  await join.getByLabel('Invite link').fill(inviteLink);
  await join.getByRole('button', { name: 'Join server' }).click();
  await heading(p, /^Traders/);
  await message(p, 'Hello from Ann').waitFor();
  await p.getByRole('button', { name: 'Leave server' }).click();
  await p.getByRole('button', { name: 'Leave? Press again' }).click();
  await heading(p, 'Chat');
  await p.getByText('No servers yet').waitFor();
  await p.context().close();
  w.pages.splice(w.pages.indexOf(p), 1);
});

await w.step('Ann gives a new role a right, times Bob out, whose send is refused, and finds both in the audit log', async () => {
  await serverTab(annPage, 'Roles').click();
  await annPage.getByRole('heading', { name: 'Roles', level: 2, exact: true }).waitFor();
  const form = annPage.getByRole('form', { name: 'New role' });
  await form.getByLabel('Role name').fill('Analysts');
  await form.getByRole('button', { name: 'Create role' }).click();
  const role = annPage.getByRole('listitem', { name: 'Role Analysts' });
  await role.waitFor();
  const right = role.getByLabel('Manage messages');
  assert.equal(await right.isChecked(), false);
  await right.check();
  await role.getByRole('button', { name: 'Save permissions' }).click();
  await annPage.getByText('Permissions of Analysts saved.').waitFor();
  await annPage.reload();
  await annPage.getByRole('listitem', { name: 'Role Analysts' }).getByLabel('Manage messages').waitFor();
  assert.equal(await annPage.getByRole('listitem', { name: 'Role Analysts' }).getByLabel('Manage messages').isChecked(), true, 'the saved right is the server\'s');
  await noSeriousViolations(annPage, 'the roles');

  await serverTab(annPage, 'Members').click();
  // The name Bob chose on his phone is the one the host shows.
  const bobCard = annPage.locator('.chat-member', { hasText: 'Bob Jones' });
  // A slow mode for Bob: his composer says so, and a message too soon is refused in the server's words.
  await bobCard.getByLabel('Slow mode (seconds between messages, 0 for off)').fill('3600');
  await bobCard.getByRole('button', { name: 'Save slow mode' }).click();
  await annPage.getByText('Slow mode of Bob Jones saved.').waitFor();
  await bobCard.getByText('one message every 1 h 0 min').waitFor();
  await bobPage.reload();
  await bobPage.getByText('Slow mode is on for you: one message every 1 h 0 min.').waitFor({ timeout: 30000 });
  // Bob wrote within the hour, so the next message is too soon already.
  await composer(bobPage, 'general').fill('Too soon');
  await composer(bobPage, 'general').press('Enter');
  await bobPage.getByRole('alert').filter({ hasText: /^Slow mode is active — try again in \d+s\.$/ }).waitFor({ timeout: 30000 });
  assert.equal(await composer(bobPage, 'general').inputValue(), 'Too soon', 'the refused text stays');
  await bobCard.getByLabel('Slow mode (seconds between messages, 0 for off)').fill('0');
  await bobCard.getByRole('button', { name: 'Save slow mode' }).click();
  await annPage.getByText('Slow mode of Bob Jones saved.').waitFor();
  await bobCard.getByText('one message every 1 h 0 min').waitFor({ state: 'detached' });
  await composer(bobPage, 'general').fill('');
  await bobCard.getByLabel('Time out for').selectOption({ label: '1 hour' });
  await bobCard.getByRole('button', { name: 'Time out', exact: true }).click();
  await annPage.getByText(/is timed out\.$/).waitFor();
  await bobCard.getByText('Timed out until').waitFor();
  await composer(bobPage, 'general').fill('During my time-out');
  await composer(bobPage, 'general').press('Enter');
  await bobPage.getByRole('alert').filter({ hasText: 'You are timed out and cannot send messages in this server.' }).waitFor({ timeout: 30000 });
  assert.equal(await composer(bobPage, 'general').inputValue(), 'During my time-out');
  await composer(bobPage, 'general').fill('');

  await serverTab(annPage, 'Audit log').click();
  const log = annPage.locator('.chat-audit');
  await log.getByRole('listitem').filter({ hasText: /timed a member out: Bob Jones$/ }).waitFor();
  await log.getByText('created a role').waitFor();
  await log.getByText('changed a role\'s permissions').waitFor();
  await noSeriousViolations(annPage, 'the audit log');
  await w.screenshot(annPage, 'chat-audit');
});

await w.step('a role with a right, given to Bob, lets him read the audit log he could not; giving herself a role is refused in the server\'s words', async () => {
  await serverTab(annPage, 'Roles').click();
  const role = annPage.getByRole('listitem', { name: 'Role Analysts' });
  await role.getByLabel('View audit log').check();
  await role.getByRole('button', { name: 'Save permissions' }).click();
  await annPage.getByText('Permissions of Analysts saved.').waitFor();
  // Before the role: no audit log for Bob, on his page or from the server.
  await bobPage.reload();
  await composer(bobPage, 'general').waitFor();
  assert.equal(await serverTab(bobPage, 'Audit log').count(), 0, 'Bob has no audit log yet');
  const before = await apiGet(bobPage, `/api/chat/servers/${serverId}/audit-log?limit=5`);
  assert.notEqual(before.body && before.body.result, true, `the server refuses Bob the audit log: ${JSON.stringify(before.body)}`);

  await serverTab(annPage, 'Members').click();
  const bobCard = annPage.locator('.chat-member', { hasText: 'Bob Jones' });
  // His time-out of the step before ends here, so only the role decides what he may do.
  await bobCard.getByRole('button', { name: 'End time-out' }).click();
  await annPage.getByText('Bob Jones may write again.').waitFor();
  const bobRoles = bobCard.getByRole('group', { name: 'Roles of Bob Jones' });
  assert.equal(await bobRoles.getByLabel('Analysts').isChecked(), false);
  await bobRoles.getByLabel('Analysts').check();
  await annPage.getByText('Bob Jones now has the role Analysts.').waitFor();
  await bobCard.locator('.wb-chip', { hasText: 'Analysts' }).waitFor();
  const mine = annPage.locator('.chat-member').filter({ has: annPage.getByRole('group', { name: 'Roles of ann' }) });
  // A click, not check(): the refusal may put the switch back before a
  // check() could see it on.
  await mine.getByRole('group', { name: 'Roles of ann' }).getByLabel('Analysts').click();
  await annPage.getByRole('alert').filter({ hasText: 'You cannot assign a role to yourself.' }).waitFor();
  assert.equal(await mine.getByRole('group', { name: 'Roles of ann' }).getByLabel('Analysts').isChecked(), false, 'a refused role stays off');
  await noSeriousViolations(annPage, 'the members with their roles');
  await w.screenshot(annPage, 'chat-member-roles');

  await serverTab(bobPage, 'Audit log').waitFor({ timeout: 30000 });
  await serverTab(bobPage, 'Audit log').click();
  await bobPage.getByRole('heading', { name: 'Audit log', level: 2 }).waitFor();
  const after = await apiGet(bobPage, `/api/chat/servers/${serverId}/audit-log?limit=5`);
  assert.equal(after.body && after.body.result, true, `with the role the server answers Bob: ${JSON.stringify(after.body)}`);
  // The trail is the host's: Bob's page on B lists what Ann's server recorded on A.
  const bobLog = bobPage.locator('.chat-audit');
  await bobLog.getByRole('listitem').filter({ hasText: /gave a role: Bob Jones$/ }).waitFor();
  await bobLog.getByRole('listitem').filter({ hasText: /timed a member out: Bob Jones$/ }).waitFor();
  assert.equal(await bobPage.getByText('Nothing recorded yet').count(), 0, 'the host\'s entries, not B\'s empty store');
  const onHost = await apiGet(annPage, `/api/chat/servers/${serverId}/audit-log?limit=5`);
  assert.deepEqual(after.body.data.entries.map((e) => e.id), onHost.body.data.entries.map((e) => e.id), 'the same entries as on the host');
  await w.screenshot(bobPage, 'chat-audit-by-role');
  await channelLink(bobPage, 'ideas').click();
  await composer(bobPage, 'ideas').waitFor();
});

await w.step('an override denying "send" to Bob\'s role in #ideas makes the server refuse his message there; cleared, he writes again', async () => {
  await serverTab(annPage, 'Roles').click();
  const form = annPage.getByRole('form', { name: 'Channel override' });
  await form.getByLabel('Channel or category').selectOption({ label: '#ideas' });
  await form.getByLabel('Role').selectOption({ label: 'Analysts' });
  const send = form.getByRole('group', { name: /^Send Messages/ });
  assert.equal(await send.getByLabel('Inherit').isChecked(), true, 'a role without an override inherits');
  assert.equal(await form.getByRole('button', { name: 'Save override' }).isDisabled(), true, 'nothing to save yet');
  await send.getByLabel('Deny').check();
  await form.getByRole('button', { name: 'Save override' }).click();
  await annPage.getByText('The override of Analysts in #ideas is saved.').waitFor();
  const listed = annPage.getByRole('list', { name: 'Overrides of this server' });
  await listed.getByText('#ideas · Analysts: denies Send Messages').waitFor();
  // Another role or channel starts from inherit; the saved one reads back.
  await form.getByLabel('Channel or category').selectOption({ label: '#general' });
  assert.equal(await form.getByRole('group', { name: /^Send Messages/ }).getByLabel('Inherit').isChecked(), true);
  await listed.getByRole('button', { name: 'Open the override of Analysts in #ideas' }).click();
  assert.equal(await form.getByRole('group', { name: /^Send Messages/ }).getByLabel('Deny').isChecked(), true);
  await noSeriousViolations(annPage, 'the channel overrides');
  await w.screenshot(annPage, 'chat-overrides');
  // At phone size the overrides still fit, one permission a line.
  await annPage.setViewportSize(PHONE.viewport);
  await fitsPhone(annPage);
  await w.screenshot(annPage, 'chat-overrides-phone');
  await annPage.setViewportSize(DESKTOP.viewport);

  // B learns the override with the server's structure; its channel list then says so.
  await mayPost(bobPage, 'ideas', false);
  await bobPage.reload();
  await bobPage.getByText('You may read this channel but not write in it.').waitFor();
  assert.equal(await composer(bobPage, 'ideas').count(), 0, 'no composer where he may not write');
  // The server refuses what he would send all the same.
  const text = 'Not in ideas';
  const ideas = (await apiGet(bobPage, `/api/chat/servers/${serverId}/channels`)).body.data.find((c) => c.name === 'ideas');
  const sent = await post(bobPage, `/api/chat/servers/${serverId}/channels/${ideas.id}/messages/send`, { kind: 'message', body: { text } });
  assert.equal(sent.body && sent.body.result, false, `the server refuses his message: ${JSON.stringify(sent.body)}`);
  assert.equal(sent.body.code, 1009, 'refused for want of the right');
  assert.equal(await message(annPage, text).count(), 0, 'the host never shows the refused message');
  await noSeriousViolations(bobPage, 'a channel he may only read');
  await w.screenshot(bobPage, 'chat-override-refused');

  await form.getByRole('button', { name: 'Clear override' }).click();
  await form.getByRole('button', { name: 'Clear the override? Press again' }).click();
  await annPage.getByText('Analysts inherits its rights in #ideas again.').waitFor();
  await listed.waitFor({ state: 'detached' });
  await channelLink(annPage, 'ideas').click();
  await composer(annPage, 'ideas').waitFor();
  await mayPost(bobPage, 'ideas', true);
  await bobPage.reload();
  const ok = 'Back in ideas';
  await composer(bobPage, 'ideas').fill(ok);
  await composer(bobPage, 'ideas').press('Enter');
  await message(annPage, ok).waitFor({ timeout: 30000 });

  await serverTab(annPage, 'Members').click();
  const bobCard = annPage.locator('.chat-member', { hasText: 'Bob Jones' });
  await bobCard.getByRole('group', { name: 'Roles of Bob Jones' }).getByLabel('Analysts').uncheck();
  await annPage.getByText('Bob Jones no longer has the role Analysts.').waitFor();
  await bobCard.locator('.wb-chip', { hasText: 'Analysts' }).waitFor({ state: 'detached' });
});

await w.step('Ann keeps the folders of a knowledge base (made, renamed, moved, deleted; a taken name refused in the server\'s words); Bob makes one there but may not rename it', async () => {
  await annPage.getByText('Add a channel or category').click();
  const add = annPage.getByRole('form', { name: 'New channel' });
  await add.getByLabel('Channel name').fill('handbook');
  await add.getByLabel('Kind').selectOption({ label: 'Knowledge base' });
  await add.getByRole('button', { name: 'Create channel' }).click();
  await annPage.getByText('#handbook is ready.').waitFor();
  await channelLink(annPage, 'handbook').click();
  const box = annPage.locator('.chat-kb-folders');
  await box.getByText('No folders yet. Make one to sort the articles.').waitFor();
  const make = box.getByRole('form', { name: 'New folder' });
  for (const name of ['Guides', 'Setups']) {
    await make.getByLabel('Folder name').fill(name);
    await make.getByRole('button', { name: 'Make folder' }).click();
    await box.getByText(`The folder ${name} is ready.`).waitFor();
  }
  await make.getByLabel('Folder name').fill('guides');
  await make.getByRole('button', { name: 'Make folder' }).click();
  await box.getByRole('alert').filter({ hasText: 'A folder with this name already exists.' }).waitFor();
  assert.equal(await make.getByLabel('Folder name').inputValue(), 'guides', 'the refused name stays to change');
  const order = async (p) => (await p.locator('.chat-kb-folders li.chat-kb-folder').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))));
  assert.deepEqual(await order(annPage), ['Folder Guides', 'Folder Setups']);
  await box.getByRole('button', { name: 'Move Setups up' }).click();
  await box.getByText('Setups moved up.').waitFor();
  assert.deepEqual(await order(annPage), ['Folder Setups', 'Folder Guides']);
  assert.equal(await box.getByRole('button', { name: 'Move Setups up' }).isDisabled(), true, 'the first cannot move up');
  await box.getByLabel('Name of the folder Guides').fill('Playbooks');
  await box.getByRole('listitem', { name: 'Folder Guides' }).getByRole('button', { name: 'Rename' }).click();
  await box.getByText('Guides is now Playbooks.').waitFor();
  await noSeriousViolations(annPage, 'a knowledge base\'s folders');
  await w.screenshot(annPage, 'chat-kb-folders');

  // Bob may write in the knowledge base, so he makes a folder; he does not manage channels.
  await channelLink(bobPage, 'handbook').click({ timeout: 30000 });
  const bobBox = bobPage.locator('.chat-kb-folders');
  await bobBox.getByText('📁 Playbooks').waitFor({ timeout: 30000 });
  assert.deepEqual(await order(bobPage), ['Folder Setups', 'Folder Playbooks']);
  assert.equal(await bobBox.getByRole('button', { name: 'Rename' }).count(), 0, 'no renaming for those who do not manage channels');
  await bobBox.getByLabel('Folder name').fill('Bob notes');
  await bobBox.getByRole('button', { name: 'Make folder' }).click();
  await bobBox.getByText('The folder Bob notes is ready.').waitFor({ timeout: 30000 });
  const folders = (await apiGet(bobPage, `/api/chat/servers/${serverId}/kb-folders`)).body.data.channels;
  const bobs = Object.values(folders).flat().find((f) => f.name === 'Bob notes');
  const renamed = await post(bobPage, `/api/chat/servers/${serverId}/kb-folders/rename`, { id: bobs.id, name: 'Mine' });
  assert.equal(renamed.body && renamed.body.result, false, `the host refuses Bob a rename: ${JSON.stringify(renamed.body)}`);
  await w.screenshot(bobPage, 'chat-kb-folders-member');

  await annPage.reload();
  const gone = box.getByRole('listitem', { name: 'Folder Bob notes' });
  await gone.getByRole('button', { name: 'Delete' }).click();
  await gone.getByRole('button', { name: 'Delete the folder Bob notes? Press again' }).click();
  await box.getByText('The folder Bob notes is deleted.').waitFor();
  await gone.waitFor({ state: 'detached' });
});

await w.step('Ann files an article under a folder and moves it to another; Bob on the other instance sees it move; his own goes unfiled', async () => {
  const articles = annPage.locator('.chat-kb-articles');
  await articles.getByText('No articles yet').waitFor();
  await articles.getByRole('button', { name: 'Write an article' }).click();
  const write = articles.getByRole('form', { name: 'New article' });
  await write.getByRole('button', { name: 'Publish article' }).click();
  await write.getByRole('alert').filter({ hasText: 'Give the article a title.' }).waitFor();
  await write.getByLabel('Title').fill('Opening range');
  await write.getByLabel('Folder').selectOption({ label: 'Playbooks' });
  await write.getByLabel('Text').fill('Mark the first thirty minutes.\n\nTrade the break, not the touch.');
  await write.getByRole('button', { name: 'Publish article' }).click();
  await articles.getByText('Opening range is published in Playbooks.').waitFor();
  const under = (p, folder, n) => p.locator('.chat-kb-articles').getByRole('region', { name: `${folder}, ${n} ${n === 1 ? 'article' : 'articles'}` });
  const item = (p, folder, n) => under(p, folder, n).getByRole('listitem', { name: 'Article Opening range' });
  await item(annPage, 'Playbooks', 1).waitFor();
  await under(annPage, 'Setups', 0).waitFor();
  await item(bobPage, 'Playbooks', 1).waitFor({ timeout: 30000 });

  await item(annPage, 'Playbooks', 1).getByRole('button', { name: 'Opening range' }).click();
  await item(annPage, 'Playbooks', 1).getByText('Trade the break, not the touch.').waitFor();
  await item(annPage, 'Playbooks', 1).getByRole('button', { name: 'Edit' }).click();
  const edit = articles.getByRole('form', { name: 'Edit Opening range' });
  assert.equal(await edit.getByLabel('Folder').evaluate((el) => el.selectedOptions[0].textContent), 'Playbooks', 'the form starts in the article\'s folder');
  await edit.getByLabel('Folder').selectOption({ label: 'Setups' });
  await edit.getByRole('button', { name: 'Save article' }).click();
  await articles.getByText('Opening range is saved in Setups.').waitFor();
  await item(annPage, 'Setups', 1).waitFor();
  await under(annPage, 'Playbooks', 0).waitFor();
  await noSeriousViolations(annPage, 'a knowledge base\'s articles');
  await w.screenshot(annPage, 'chat-kb-articles');

  // Bob's page on B follows the move without a reload.
  await item(bobPage, 'Setups', 1).waitFor({ timeout: 30000 });
  await under(bobPage, 'Playbooks', 0).waitFor();
  const bobArticles = bobPage.locator('.chat-kb-articles');
  await bobArticles.getByRole('button', { name: 'Write an article' }).click();
  const bobWrite = bobArticles.getByRole('form', { name: 'New article' });
  await bobWrite.getByLabel('Title').fill('Desk notes');
  await bobWrite.getByRole('button', { name: 'Publish article' }).click();
  await bobArticles.getByText('Desk notes is published in Unfiled.').waitFor({ timeout: 30000 });
  await under(bobPage, 'Unfiled', 1).getByRole('listitem', { name: 'Article Desk notes' }).waitFor();
  assert.equal(await under(bobPage, 'Unfiled', 1).getByRole('listitem', { name: 'Article Opening range' }).count(), 0);
  await noSeriousViolations(bobPage, 'a knowledge base\'s articles on a member\'s instance');
  await w.screenshot(bobPage, 'chat-kb-articles-member');
  await under(annPage, 'Unfiled', 1).getByRole('listitem', { name: 'Article Desk notes' }).waitFor({ timeout: 30000 });

  // On a phone the folders and the articles fit, and an article reads in place.
  const phone = await w.page(PHONE, 'bob-phone-kb');
  await signIn(phone, b, bob);
  await phone.goto(`${b}/views/chat/s/${serverId}`);
  await heading(phone, /^Traders/);
  await phone.getByText('Servers and channels').tap();
  await phone.getByRole('navigation', { name: 'Channels of Traders' }).getByRole('link', { name: /handbook/ }).tap();
  await item(phone, 'Setups', 1).getByRole('button', { name: 'Opening range' }).tap({ timeout: 30000 });
  await item(phone, 'Setups', 1).getByText('Mark the first thirty minutes.').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'a knowledge base on a phone');
  await w.screenshot(phone, 'chat-kb-articles-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
  await channelLink(annPage, 'general').click();
  await channelLink(bobPage, 'general').click();
});

await w.step('Ann revokes the invite and kicks Bob, whose page says so', async () => {
  await serverTab(annPage, 'Invites').click();
  const card = annPage.locator('.chat-invite').first();
  await card.getByText('2 of 3 uses').waitFor();
  await card.getByRole('button', { name: 'Revoke' }).click();
  await card.getByRole('button', { name: 'Revoke? Press again' }).click();
  await card.getByText(/revoked/).waitFor();
  await serverTab(annPage, 'Members').click();
  const bobCard = annPage.locator('.chat-member', { hasText: 'Bob Jones' });
  await bobCard.getByRole('button', { name: 'Kick' }).waitFor();
  await noSeriousViolations(annPage, 'the members');
  await w.screenshot(annPage, 'chat-members');
  await bobCard.getByRole('button', { name: 'Kick' }).click();
  await bobCard.getByRole('button', { name: /^Kick .*Press again$/ }).click();
  await annPage.getByText(/was kicked\.$/).waitFor();
  await bobCard.waitFor({ state: 'detached', timeout: 30000 });
  await bobPage.getByRole('alert').filter({ hasText: /^You were removed from this server/ }).waitFor({ timeout: 30000 });
  await noSeriousViolations(bobPage, 'a removed member\'s page');
  await w.screenshot(bobPage, 'chat-kicked');
  await bobPage.getByRole('link', { name: 'Back to your servers' }).click();
  await bobPage.getByText('No servers yet').waitFor({ timeout: 30000 });
});

await w.finish();
