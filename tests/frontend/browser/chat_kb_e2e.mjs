// Knowledge-base articles between two instances against real servers:
//
//   node chat_kb_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// Ann on A makes a server with a knowledge base; Bob on B joins. Ann
// writes an article with tags, a picture sealed in her page and a source,
// a message of #general; a file type the server blocks is refused in its
// words. Bob on B reads the article: its tags, the picture opened from
// its sealed copy, and the source as a link that opens #general at the
// message. Ann changes the tags; Bob's page follows, the source stays, and
// a search for the new tag finds the article. Ann lists the articles by
// their most recent change instead of by folder; the choice is kept after
// a reload and is hers alone. Desk and phone size, axe-core on each page.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start.

import assert from 'node:assert/strict';

import { DESKTOP, PHONE, apiGet, fitsPhone, heading, signIn, signUpAndIn } from './walk.mjs';
import { allowLoopback, composer, joinByLink, message, openChat, people, png, serverWithInvite, twoInstances, whenLoaded } from './chat_walk.mjs';

const { args, w, a, other, b } = await twoInstances();

const { ann, bob } = people('kb');

const annPage = await w.page(DESKTOP, 'ann');
const bobPage = await w.page(DESKTOP, 'bob');

async function clean(p, what) { assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`); }

const nav = (p) => p.getByRole('navigation', { name: /^Channels of / });
const channelLink = (p, name) => nav(p).getByRole('link', { name: new RegExp(`${name}\\b`) });
const articles = (p) => p.locator('.chat-kb-articles');
/** The list's group of that name holding n articles. */
const group = (p, name, n) => articles(p).getByRole('region', { name: `${name}, ${n} ${n === 1 ? 'article' : 'articles'}` });
const article = (scope, title) => scope.getByRole('listitem', { name: `Article ${title}` });
/** The titles in a group, top to bottom. */
const titles = (g) => g.locator('li.chat-kb-article').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label').replace(/^Article /, '')));
const tagsShown = (item) => item.getByRole('list', { name: 'Tags' }).getByRole('listitem').allTextContents();

/** Waits until the picture in `img` is drawn from its opened bytes; gives its natural size. */
async function drawn(p, img) {
  await p.waitForFunction((el) => el.src.startsWith('blob:') && el.complete && el.naturalWidth > 0, await img.elementHandle(), { timeout: 30000 });
  return img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
}

/** The article `title` of the knowledge base as the page's instance stores it (its body opened). */
async function articleBody(p, title) {
  const r = await apiGet(p, `/api/chat/servers/${serverId}/channels/${kbId}/messages?limit=50`);
  const opened = (x) => (typeof x.body === 'string' ? JSON.parse(x.body) : x.body);
  const m = (r.body.data.messages || []).find((x) => x.kind === 'kb-article' && !x.deletedAt && opened(x).title === title);
  assert.ok(m, `${title} is stored: ${JSON.stringify(r.body)}`);
  return opened(m);
}

let serverId = '';
let generalId = '';
let kbId = '';
let inviteLink = '';
let sourceSeq = 0;
const said = 'Gaps fill by noon on quiet days.';

await w.step('Ann makes a server with a knowledge base and says something in #general; Bob joins from B', async () => {
  await signUpAndIn(annPage, a, ann);
  await allowLoopback(annPage);
  await openChat(annPage);
  ({ serverId, channelId: generalId, inviteLink } = await serverWithInvite(annPage, { handle: 'ann', name: 'Library' }));
  await composer(annPage).fill(said);
  await composer(annPage).press('Enter');
  await message(annPage, said).waitFor();
  const r = await apiGet(annPage, `/api/chat/servers/${serverId}/channels/${generalId}/messages?limit=5`);
  const m = r.body.data.messages.find((x) => x.kind === 'message');
  sourceSeq = Number(m.hostSeq ?? m.seq);
  assert.ok(sourceSeq > 0, JSON.stringify(m));

  await annPage.getByText('Add a channel or category').click();
  const add = annPage.getByRole('form', { name: 'New channel' });
  await add.getByLabel('Channel name').fill('handbook');
  await add.getByLabel('Kind').selectOption({ label: 'Knowledge base' });
  await add.getByRole('button', { name: 'Create channel' }).click();
  await annPage.getByText('#handbook is ready.').waitFor();
  await channelLink(annPage, 'handbook').click();
  await articles(annPage).getByText('No articles yet').waitFor();
  kbId = new URL(annPage.url()).pathname.split('/').pop();

  await signUpAndIn(bobPage, b, bob);
  await allowLoopback(bobPage);
  await openChat(bobPage);
  await joinByLink(bobPage, inviteLink, 'Library');
});

await w.step('Ann writes an article with tags, a picture and a source; a blocked file type is refused in the server\'s words', async () => {
  const list = articles(annPage);
  await list.getByRole('button', { name: 'Write an article' }).click();
  const write = list.getByRole('form', { name: 'New article' });
  await write.getByLabel('Title').fill('Gaps');
  await write.getByLabel('Tags').fill(' gaps, risk ,, Gaps');
  await write.getByLabel('Text').fill('Fade the open gap.\n\nNot on news days.');

  await write.getByLabel('Picture or file to attach').setInputFiles({ name: 'tool.exe', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4096, 7) });
  await write.getByRole('alert').filter({ hasText: 'Files with the .exe extension cannot be uploaded to this server.' }).waitFor();
  assert.equal(await write.getByText('No files attached.').count(), 1, 'nothing refused is attached');
  await write.getByLabel('Picture or file to attach').setInputFiles({ name: 'gap.png', mimeType: 'image/png', buffer: png(64, 48, [200, 40, 40]) });
  await write.getByRole('button', { name: 'Take off gap.png' }).waitFor({ timeout: 30000 });

  await write.getByLabel('Source channel').selectOption({ label: '#general' });
  const option = write.getByLabel('Source message').locator('option', { hasText: said });
  await write.getByLabel('Source message').selectOption(await option.getAttribute('value'));
  await write.getByRole('button', { name: 'Add source' }).click();
  await write.getByRole('button', { name: /^Remove the source Message of ann in #general/ }).waitFor();
  await clean(annPage, 'the article form with a file and a source');
  await w.screenshot(annPage, 'kb-write');
  await write.getByRole('button', { name: 'Publish article' }).click();
  await list.getByText('Gaps is published in Unfiled.').waitFor();

  const body = await articleBody(annPage, 'Gaps');
  assert.deepEqual(body.tags, [{ label: 'gaps' }, { label: 'risk' }], 'tags trimmed, the repeat dropped');
  assert.deepEqual(body.doc, { text: 'Fade the open gap.\n\nNot on news days.' });
  assert.equal(body.media.length, 1);
  const [item] = body.media;
  assert.deepEqual([item.fileName, item.mime, item.width, item.height, !!item.thumbnailBlobId], ['gap.png', 'image/png', 64, 48, true]);
  assert.match(item.decryptionKey, /^[A-Za-z0-9+/]{43}=$/);
  assert.equal(body.sources.length, 1);
  assert.deepEqual([body.sources[0].channelId, body.sources[0].seq, !!body.sources[0].senderPubkey], [generalId, sourceSeq, true]);

  const mine = article(group(annPage, 'Unfiled', 1), 'Gaps');
  await mine.getByRole('button', { name: 'Gaps' }).click();
  assert.deepEqual(await tagsShown(mine), ['gaps', 'risk']);
  await mine.getByText('Not on news days.').waitFor();
  assert.deepEqual(await drawn(annPage, mine.getByRole('button', { name: 'Open the picture gap.png' }).getByRole('img')), [64, 48], 'the thumbnail is drawn');
  await mine.getByRole('region', { name: 'Sources of Gaps' }).getByRole('link', { name: /^Message of ann in #general/ }).waitFor();
  await clean(annPage, 'an article read in place');
  await w.screenshot(annPage, 'kb-article');
  await mine.getByRole('button', { name: 'Gaps' }).click();
});

await w.step('Bob on B reads the article with its tags, the picture and the source link, which opens #general', async () => {
  await channelLink(bobPage, 'handbook').click({ timeout: 30000 });
  const item = article(group(bobPage, 'Unfiled', 1), 'Gaps');
  await item.getByRole('button', { name: 'Gaps' }).click({ timeout: 30000 });
  assert.deepEqual(await tagsShown(item), ['gaps', 'risk']);
  await item.getByText('Fade the open gap.').waitFor();
  const thumb = item.getByRole('button', { name: 'Open the picture gap.png' });
  await whenLoaded(item, thumb.getByRole('img'));
  await drawn(bobPage, thumb.getByRole('img'));
  await thumb.click();
  const full = item.locator('figure.chat-picture').getByRole('img', { name: 'gap.png' });
  await whenLoaded(item, full);
  assert.deepEqual(await drawn(bobPage, full), [64, 48], 'the full picture opens at its own size');
  const link = item.getByRole('region', { name: 'Sources of Gaps' }).getByRole('link', { name: /^Message of ann in #general, / });
  assert.equal(await link.getAttribute('href'), `/views/chat/s/${serverId}/c/${generalId}`);
  await clean(bobPage, 'an article on a member\'s instance');
  await w.screenshot(bobPage, 'kb-article-member');
  await link.click();
  await heading(bobPage, /#general/);
  await message(bobPage, said).waitFor({ timeout: 30000 });
  await channelLink(bobPage, 'handbook').click();
});

await w.step('Ann writes a second article and changes the first one\'s tags; Bob\'s page follows, the source stays, and a search finds the new tag', async () => {
  const list = articles(annPage);
  await list.getByRole('button', { name: 'Write an article' }).click();
  const write = list.getByRole('form', { name: 'New article' });
  await write.getByLabel('Title').fill('Alpha notes');
  await write.getByRole('button', { name: 'Publish article' }).click();
  await list.getByText('Alpha notes is published in Unfiled.').waitFor();
  assert.equal('tags' in await articleBody(annPage, 'Alpha notes'), false, 'no tags, no list');

  const item = article(group(annPage, 'Unfiled', 2), 'Gaps');
  await item.getByRole('button', { name: 'Gaps' }).click();
  await item.getByRole('button', { name: 'Edit' }).click();
  const edit = list.getByRole('form', { name: 'Edit Gaps' });
  assert.equal(await edit.getByLabel('Tags').inputValue(), 'gaps, risk', 'the form starts with the article\'s tags');
  await edit.getByRole('link', { name: /^Message of ann in #general/ }).waitFor();
  await edit.getByLabel('Tags').fill('gaps, opening');
  await edit.getByRole('button', { name: 'Save article' }).click();
  await list.getByText('Gaps is saved in Unfiled.').waitFor();
  assert.deepEqual(await tagsShown(item), ['gaps', 'opening']);
  const body = await articleBody(annPage, 'Gaps');
  assert.deepEqual(body.tags, [{ label: 'gaps' }, { label: 'opening' }]);
  assert.deepEqual([body.sources.length, body.sources[0].seq, body.media.length], [1, sourceSeq, 1], 'the source and the picture stay');

  const bobs = article(group(bobPage, 'Unfiled', 2), 'Gaps');
  await bobs.getByRole('list', { name: 'Tags' }).getByText('opening', { exact: true }).waitFor({ timeout: 30000 });
  assert.deepEqual(await tagsShown(bobs), ['gaps', 'opening']);
  await bobs.getByRole('button', { name: 'Gaps' }).click();
  await bobs.getByRole('region', { name: 'Sources of Gaps' }).getByRole('link', { name: /^Message of ann in #general/ }).waitFor();

  await nav(bobPage).getByRole('link', { name: 'Search', exact: true }).click();
  const search = bobPage.getByRole('search', { name: 'Search messages' });
  await search.getByLabel('Search').fill('opening');
  await search.getByRole('button', { name: 'Search' }).click();
  const found = bobPage.getByRole('listitem', { name: 'Found in #handbook' });
  await found.getByText('Gaps', { exact: true }).waitFor();
  assert.equal(await found.count(), 1);
  await channelLink(bobPage, 'handbook').click();
});

await w.step('Ann lists the articles by their most recent change; the choice is kept after a reload and is hers alone', async () => {
  assert.deepEqual(await titles(group(annPage, 'Unfiled', 2)), ['Alpha notes', 'Gaps'], 'by folder, by title');
  const mode = articles(annPage).getByLabel('List the articles');
  assert.equal(await mode.inputValue(), 'folders');
  await mode.selectOption({ label: 'Most recent change first' });
  await articles(annPage).getByText('Articles are listed by their most recent change.').waitFor();
  const recent = group(annPage, 'Most recent change first', 2);
  assert.deepEqual(await titles(recent), ['Gaps', 'Alpha notes'], 'the edited article first');
  assert.equal(await articles(annPage).locator('.chat-kb-group').count(), 1, 'one list, no folders');
  assert.match(await article(recent, 'Gaps').locator(':scope > .meta').textContent(), /^\s*Unfiled, ann, /, 'each article says its folder');
  const saved = (await apiGet(annPage, '/api/settings')).body.data.find((s) => /(^|\.)kb\.indexMode$/.test(s.key));
  assert.equal(saved && saved.value, 'recent', JSON.stringify(saved));
  await clean(annPage, 'the articles by most recent change');
  await w.screenshot(annPage, 'kb-recent');

  await annPage.reload();
  await recent.waitFor();
  assert.equal(await mode.inputValue(), 'recent');
  assert.deepEqual(await titles(recent), ['Gaps', 'Alpha notes']);

  await bobPage.reload();
  await group(bobPage, 'Unfiled', 2).waitFor({ timeout: 30000 });
  assert.equal(await articles(bobPage).getByLabel('List the articles').inputValue(), 'folders', 'Bob keeps his own order');
});

await w.step('on a phone Bob reads the article with its picture and source', async () => {
  const phone = await w.page(PHONE, 'bob-phone');
  await signIn(phone, b, bob);
  await phone.goto(`${b}/views/chat/s/${serverId}/c/${kbId}`);
  await heading(phone, /^Library/);
  const item = article(group(phone, 'Unfiled', 2), 'Gaps');
  await item.getByRole('button', { name: 'Gaps' }).tap({ timeout: 30000 });
  const thumb = item.getByRole('button', { name: 'Open the picture gap.png' }).getByRole('img');
  await whenLoaded(item, thumb);
  await drawn(phone, thumb);
  await item.getByRole('link', { name: /^Message of ann in #general/ }).waitFor();
  await fitsPhone(phone);
  await clean(phone, 'an article on a phone');
  await w.screenshot(phone, 'kb-article-phone');
  await articles(phone).getByRole('button', { name: 'Write an article' }).tap();
  await fitsPhone(phone);
  await clean(phone, 'the article form on a phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.finish();
