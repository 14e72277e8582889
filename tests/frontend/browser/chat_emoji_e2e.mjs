// Chat emojis between two instances against real servers:
//
//   node chat_emoji_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// Bob on B hosts a server; Ann on A joins it. Ann adds emojis of her own
// on "My emojis"; a picture the server does not take and a name she
// already uses are refused in the server's words beside their fields.
// She puts them in order by keyboard (the focus stays on the moved
// emoji) and the order is still there after a reload. She writes one in
// a message from the composer's picker, and Bob's page shows it as the
// picture; she reacts with another from the React menu's picker, which
// both pages show as its picture, and the picker's frequently used
// emojis are still there after a reload; it offers the emojis of her own
// other server under that server's name. Bob
// puts the server's emojis in order, kept after a reload. On a phone Ann
// moves an emoji by touch and the page fits the screen. axe-core on each
// page. Exit 0 when every step passed, 1 on the first failure, 77 when
// Chromium cannot start.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, apiGet, fitsPhone, heading, pageUntil, signIn, signUpAndIn } from './walk.mjs';
import { allowLoopback, composer, joinByLink, message, openChat, people, png, serverWithInvite, twoInstances } from './chat_walk.mjs';

const { args, w, a, other, b } = await twoInstances();

const { ann, bob } = people('emoji');

const annPage = await w.page(DESKTOP, 'ann');
const bobPage = await w.page(DESKTOP, 'bob');

async function clean(p, what) { assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`); }

/** The codes of an ordered emoji list, top to bottom. */
const order = (p, label) => p.getByRole('list', { name: label }).locator(':scope > li > span:first-of-type').allTextContents();

/** Waits until the list shows `want` in that order. */
async function waitOrder(p, label, want) {
  await p.waitForFunction(([l, codes]) => {
    const list = [...document.querySelectorAll('ol[aria-label]')].find((x) => x.getAttribute('aria-label') === l);
    return !!list && [...list.children].map((li) => li.querySelector('span').textContent).join(' ') === codes;
  }, [label, want.join(' ')]);
}

/** Waits until an image has loaded with the width `px`. */
const loaded = async (p, img, px) => p.waitForFunction(([el, n]) => el.complete && el.naturalWidth === n, [await img.elementHandle(), px]);

const MINE = 'Your emojis in their order';
const SERVERS = "The server's emojis in their order";

let serverId = '';
let inviteLink = '';

await w.step('Bob hosts a server on B; Ann joins it from A', async () => {
  await signUpAndIn(bobPage, b, bob);
  await allowLoopback(bobPage);
  await openChat(bobPage);
  ({ serverId, inviteLink } = await serverWithInvite(bobPage, { handle: 'bob', name: 'Desk' }));

  await signUpAndIn(annPage, a, ann);
  await allowLoopback(annPage);
  await openChat(annPage);
  await joinByLink(annPage, inviteLink, 'Desk');
});

/** On "My emojis": adds the emoji `name` with the picture `file`, and `pack` when given. */
async function addMine(p, name, file, pack = '') {
  const form = p.getByRole('form', { name: 'New emoji' });
  await form.getByLabel('Emoji name').fill(name);
  await form.getByLabel('Pack (optional)').fill(pack);
  await form.getByLabel('Picture').setInputFiles(file);
  await form.getByRole('button', { name: 'Add the emoji' }).click();
}

await w.step('Ann adds emojis of her own; a picture the server does not take and a name in use are refused beside their fields', async () => {
  await annPage.goto(`${a}/views/chat`);
  await heading(annPage, 'Chat');
  await annPage.getByRole('link', { name: 'My emojis' }).click();
  await heading(annPage, 'My emojis');
  await annPage.getByText('No emojis of your own yet').waitFor();
  const form = annPage.getByRole('form', { name: 'New emoji' });
  for (const [name, colour, pack] of [['rocket', [200, 40, 40], 'Market'], ['gem', [40, 40, 200], ''], ['moon', [230, 230, 120], 'Market']]) {
    await addMine(annPage, name, { name: `${name}.png`, mimeType: 'image/png', buffer: png(32, 32, colour) }, pack);
    await form.getByText(`:${name}: is added.`).waitFor();
  }
  await waitOrder(annPage, MINE, [':rocket:', ':gem:', ':moon:']);
  assert.deepEqual(await annPage.getByRole('list', { name: MINE }).locator('li .meta').allTextContents(), ['Market', 'Market'], 'each shows its pack');

  // Not a picture, whatever its name says: the server's sentence under the picture's field.
  await addMine(annPage, 'notes', { name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('these are plain words, not a picture\n') });
  const file = form.getByLabel('Picture');
  await form.locator('#my-emoji-file-error').getByText('File type not allowed.', { exact: true }).waitFor();
  assert.equal(await file.getAttribute('aria-invalid'), 'true');
  assert.equal(await file.getAttribute('aria-describedby'), 'my-emoji-file-error');
  assert.equal(await form.getByLabel('Emoji name').inputValue(), 'notes', 'what was typed stays');

  // A name she already uses: the server's sentence under the name.
  await addMine(annPage, 'gem', { name: 'gem2.png', mimeType: 'image/png', buffer: png(32, 32, [10, 10, 10]) });
  await form.locator('#my-emoji-name-error').getByText('An emoji with this name already exists.', { exact: true }).waitFor();
  assert.equal(await form.getByLabel('Emoji name').getAttribute('aria-invalid'), 'true');
  assert.equal(await form.locator('#my-emoji-file-error').count(), 0, 'the picture is no longer said to be wrong');
  assert.deepEqual(await order(annPage, MINE), [':rocket:', ':gem:', ':moon:'], 'nothing refused was added');
  await loaded(annPage, annPage.getByRole('list', { name: MINE }).locator('li img').first(), 32);
  await clean(annPage, 'My emojis with refusals');
  await w.screenshot(annPage, 'my-emojis');
});

await w.step('Ann puts her emojis in order by keyboard; the order stays after a reload', async () => {
  const list = annPage.getByRole('list', { name: MINE });
  const up = list.getByRole('button', { name: 'Move :moon: up' });
  assert.equal(await list.getByRole('button', { name: 'Move :rocket: up' }).isDisabled(), true, 'the first cannot go up');
  assert.equal(await list.getByRole('button', { name: 'Move :moon: down' }).isDisabled(), true, 'the last cannot go down');
  await up.focus();
  await annPage.keyboard.press('Enter');
  await annPage.getByText(':moon: is now 2 of 3.').waitFor();
  await waitOrder(annPage, MINE, [':rocket:', ':moon:', ':gem:']);
  // The focus went with the emoji, so the next press moves it again.
  await annPage.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Move :moon: up');
  await annPage.keyboard.press('Enter');
  await annPage.getByText(':moon: is now 1 of 3.').waitFor();
  await waitOrder(annPage, MINE, [':moon:', ':rocket:', ':gem:']);
  // At the top its "up" is gone; the focus is on its "down".
  await annPage.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Move :moon: down');
  await annPage.reload();
  await heading(annPage, 'My emojis');
  await waitOrder(annPage, MINE, [':moon:', ':rocket:', ':gem:']);
  const r = await apiGet(annPage, '/api/chat/emojis');
  assert.deepEqual(r.body.data.map((e) => e.name), ['moon', 'rocket', 'gem']);
  assert.deepEqual(r.body.data.map((e) => e.pack), ['Market', 'Market', ''], 'a move keeps each pack');
});

await w.step('Ann writes her emoji in a message from the composer\'s picker; Bob on B sees its picture', async () => {
  await annPage.goto(`${a}/views/chat/s/${encodeURIComponent(serverId)}`);
  await composer(annPage).waitFor();
  await composer(annPage).fill('to the  soon');
  await composer(annPage).evaluate((el) => { el.focus(); el.setSelectionRange(7, 7); });
  await annPage.getByRole('button', { name: 'Emoji', exact: true }).click();
  const picker = annPage.getByRole('dialog', { name: 'Choose an emoji to insert' });
  const mine = picker.getByRole('group', { name: 'My emojis · Market' });
  await mine.getByRole('button', { name: 'Insert :moon:' }).waitFor();
  assert.deepEqual(await mine.getByRole('button').evaluateAll((l) => l.map((x) => x.getAttribute('aria-label'))), ['Insert :moon:', 'Insert :rocket:'], 'in her order');
  await clean(annPage, 'the composer\'s emoji picker');
  await w.screenshot(annPage, 'composer-picker');
  await mine.getByRole('button', { name: 'Insert :moon:' }).click();
  assert.equal(await composer(annPage).inputValue(), 'to the :moon: soon', 'the code goes where the caret was');
  assert.equal(await picker.count(), 0, 'the picker closes');
  await composer(annPage).press('Enter');

  const annRow = message(annPage, 'to the');
  await loaded(annPage, annRow.locator('.chat-text img[alt=":moon:"]'), 32);
  const bobRow = message(bobPage, 'to the');
  await bobRow.waitFor({ timeout: 30000 });
  const seen = bobRow.locator('.chat-text img[alt=":moon:"]');
  await seen.waitFor({ timeout: 30000 });
  await loaded(bobPage, seen, 32);
  assert.equal(await bobRow.locator('.chat-text').textContent(), 'to the  soon', 'the code is drawn, not written');
  await clean(bobPage, 'a message with a member\'s emoji');
  await w.screenshot(bobPage, 'message-emoji-bob');
});

await w.step('Ann reacts with her own emoji from the React menu; its frequently used emojis stay after a reload', async () => {
  const row = message(annPage, 'to the');
  await row.getByText('React', { exact: true }).click();
  await row.getByRole('group', { name: 'My emojis' }).getByRole('button', { name: 'React with :gem:' }).click();
  const mine = row.getByRole('button', { name: /^:gem: 1, yours/ });
  await mine.waitFor();
  // Her own emoji's picture, on her page and on Bob's.
  await loaded(annPage, mine.locator('img.chat-emoji'), 32);
  const theirs = message(bobPage, 'to the').getByRole('button', { name: ':gem: 1' });
  await theirs.waitFor({ timeout: 30000 });
  await theirs.locator('img.chat-emoji').waitFor({ timeout: 30000 });
  await loaded(bobPage, theirs.locator('img.chat-emoji'), 32);
  // Both picks are stored before the page is read again.
  await pageUntil(annPage, async () => {
    const r = await (await fetch('/api/settings', { cache: 'no-store' })).json();
    // The chat's own row, as the picker reads it; the core catalogue has a
    // row of that name too.
    const s = (r.data || []).find((x) => x.appId === 'brimel_chat' && /app\.emoji\.recents$/.test(x.key));
    return !!s && JSON.stringify(s.value) === JSON.stringify([':gem:', ':moon:']);
  });
  await annPage.reload();
  await composer(annPage).waitFor();
  await row.getByText('React', { exact: true }).click();
  const recent = row.getByRole('group', { name: 'Frequently used' });
  await recent.getByRole('button', { name: 'React with :gem:' }).waitFor();
  assert.deepEqual(await recent.getByRole('button').evaluateAll((l) => l.map((x) => x.getAttribute('aria-label'))), ['React with :gem:', 'React with :moon:']);
  assert.equal(await row.getByRole('group', { name: 'My emojis · Market' }).getByRole('button', { name: 'React with :moon:' }).count(), 0, 'a frequently used emoji shows once');
  await clean(annPage, 'the React menu\'s picker');
  await w.screenshot(annPage, 'react-picker');
  await row.getByText('React', { exact: true }).click();
});

await w.step('Bob puts the server\'s emojis in order; the order stays after a reload', async () => {
  const nav = bobPage.getByRole('navigation', { name: /^Channels of / });
  await nav.getByRole('link', { name: 'Settings', exact: true }).click();
  const section = bobPage.getByRole('region', { name: 'Custom emojis' });
  for (const [name, colour] of [['bull', [30, 180, 60]], ['bear', [160, 60, 30]]]) {
    await section.getByLabel('Emoji name').fill(name);
    await section.getByLabel(`Picture of :${name}:`).setInputFiles({ name: `${name}.png`, mimeType: 'image/png', buffer: png(32, 32, colour) });
    await section.getByText(`:${name}:`, { exact: true }).waitFor();
  }
  await waitOrder(bobPage, SERVERS, [':bull:', ':bear:']);
  await section.getByRole('button', { name: 'Move :bear: up' }).click();
  await section.getByText(':bear: is now 1 of 2.').waitFor();
  await waitOrder(bobPage, SERVERS, [':bear:', ':bull:']);
  await clean(bobPage, 'the server\'s emojis in order');
  await w.screenshot(bobPage, 'server-emojis');
  await bobPage.reload();
  await waitOrder(bobPage, SERVERS, [':bear:', ':bull:']);
  const r = await apiGet(bobPage, `/api/chat/servers/${encodeURIComponent(serverId)}/emojis`);
  assert.deepEqual(r.body.data.map((e) => e.name), ['bear', 'bull']);
});

await w.step('Ann\'s picker offers the emojis of her other server under its name; Escape closes it', async () => {
  await annPage.goto(`${a}/views/chat`);
  await heading(annPage, 'Chat');
  const own = await serverWithInvite(annPage, { handle: 'ann', name: 'Backroom' });
  await annPage.getByRole('navigation', { name: /^Channels of / }).getByRole('link', { name: 'Settings', exact: true }).click();
  const section = annPage.getByRole('region', { name: 'Custom emojis' });
  await section.getByLabel('Emoji name').fill('coin');
  await section.getByLabel('Picture of :coin:').setInputFiles({ name: 'coin.png', mimeType: 'image/png', buffer: png(32, 32, [220, 180, 20]) });
  await section.getByText(':coin:', { exact: true }).waitFor();
  assert.notEqual(own.serverId, serverId);

  await annPage.goto(`${a}/views/chat/s/${encodeURIComponent(serverId)}`);
  await composer(annPage).waitFor();
  const open = annPage.getByRole('button', { name: 'Emoji', exact: true });
  await open.click();
  const picker = annPage.getByRole('dialog', { name: 'Choose an emoji to insert' });
  const other = picker.getByRole('group', { name: 'Backroom', exact: true });
  await loaded(annPage, other.getByRole('button', { name: 'Insert :coin:' }).locator('img'), 32);
  assert.equal(await picker.getByRole('group', { name: 'This server', exact: true }).getByRole('button', { name: 'Insert :coin:' }).count(), 0, 'not offered as this server\'s');
  await other.getByRole('button', { name: 'Insert :coin:' }).focus();
  await annPage.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });
  await annPage.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Emoji');
  assert.equal(await open.getAttribute('aria-expanded'), 'false');
});

await w.step('On a phone Ann moves an emoji by touch; the pages fit the screen', async () => {
  const phone = await w.page(PHONE, 'ann-phone');
  await signIn(phone, a, ann);
  await phone.goto(`${a}/views/chat/emojis`);
  await heading(phone, 'My emojis');
  await waitOrder(phone, MINE, [':moon:', ':rocket:', ':gem:']);
  await phone.getByRole('list', { name: MINE }).getByRole('button', { name: 'Move :gem: up' }).tap();
  await phone.getByText(':gem: is now 2 of 3.').waitFor();
  await waitOrder(phone, MINE, [':moon:', ':gem:', ':rocket:']);
  await fitsPhone(phone);
  await clean(phone, 'My emojis on a phone');
  await w.screenshot(phone, 'my-emojis-phone');
  await phone.reload();
  await waitOrder(phone, MINE, [':moon:', ':gem:', ':rocket:']);

  await phone.goto(`${a}/views/chat/s/${encodeURIComponent(serverId)}`);
  await composer(phone).waitFor();
  await phone.getByRole('button', { name: 'Emoji', exact: true }).tap();
  await phone.getByRole('dialog', { name: 'Choose an emoji to insert' }).getByRole('button', { name: 'Insert :gem:' }).waitFor();
  await fitsPhone(phone);
  await clean(phone, 'the composer\'s picker on a phone');
  await w.screenshot(phone, 'composer-picker-phone');
});

await w.finish();
