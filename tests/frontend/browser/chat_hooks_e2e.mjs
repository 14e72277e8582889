// A chat server's hook scripts, slash commands and outside bots against a
// real server:
//
//   node chat_hooks_e2e.mjs --terminal <terminal> --deps <deps/node-browser> --out <screenshot dir>
//
// Ann makes a server and opens its "Hooks and bots" tab: a script with a
// fault is refused as it is saved, in the server's words; fixed, its test
// run shows its value; switched on, it answers "ping" in the channel
// with the server bot's message. A script declaring a command lists it and
// test-runs it, and Ann completes and runs it in a channel, where the bot
// answers; typed in the composer, a command is offered, completed and run
// there, an unknown one refused in the server's words. An interceptor blocks a message in its own words; the
// server's bot is given a display name. A bot with a bad key is refused by the form; one with good
// keys and a webhook on loopback shows its secrets once (gone after "I have
// saved them" and after a reload), a message in the channel reaches its
// webhook signed with the secret shown, and removing it takes it off the list. Cy, a member without the
// right to manage bots, sees no tab and is refused by the server when she
// opens it by its address. Desk and phone size, axe-core on each page.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, signUpAndIn } from './walk.mjs';
import { composer, message, openChat } from './chat_walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const a = w.base;
/**
 * The bot's webhook on loopback: `first` settles with the first post it gets
 * (its signature header and body).
 */
async function botWebhook() {
  let got;
  const first = new Promise((resolve) => { got = resolve; });
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
      got({ method: req.method, url: req.url, signature: req.headers['x-chat-signature'] || '', body });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, first, close: () => server.close() };
}
const sink = await botWebhook();
const finish = w.finish.bind(w);
const fail = w.fail.bind(w);
w.finish = async () => { sink.close(); await finish(); };
w.fail = async (err) => { sink.close(); await fail(err); };

const ann = { email: 'hooks.ann@example.com', username: 'hooks.ann', password: 'Hooks-Ann-Secret-1!' };
const cy = { email: 'hooks.cy@example.com', username: 'hooks.cy', password: 'Hooks-Cy-Secret-1!' };
const annPage = await w.page(DESKTOP, 'ann');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const serverTab = (p, name) => p.getByRole('navigation', { name: /^Channels of / }).getByRole('link', { name, exact: true });
const channelLink = (p, name) => p.getByRole('navigation', { name: /^Channels of / }).getByRole('link', { name: new RegExp(`${name}\\b`) });

/**
 * Replaces the code field's text by typing it (the editor's bracket help
 * overtypes the closing brackets typed, so the text ends as typed).
 */
async function typeCode(p, scope, text) {
  const editor = scope.locator('.cm-content');
  await editor.waitFor();
  await editor.click();
  await p.keyboard.press('ControlOrMeta+a');
  await p.keyboard.press('Delete');
  await p.keyboard.type(text);
  assert.equal(await editor.innerText(), text, 'the code field holds what was typed');
}

/** A public key of `type` as the server writes it: the prefix and the raw key in hex. */
function publicKeyText(type) {
  const { publicKey } = crypto.generateKeyPairSync(type);
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return `${type}_${raw.toString('hex')}`;
}

let serverId = '';
const editor = () => annPage.getByRole('region', { name: /^(New script|Edit )/ });

await w.step('Ann makes a server and finds its hooks and bots tab empty', async () => {
  await signUpAndIn(annPage, a, ann);
  const r = await post(annPage, '/api/settings', [{ key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  await openChat(annPage);
  const mine = annPage.getByRole('form', { name: 'Your handle' });
  await mine.getByLabel('Handle').fill('ann');
  await mine.getByRole('button', { name: 'Save handle' }).click();
  await mine.getByText('Your handle is @ann.').waitFor();
  const form = annPage.getByRole('form', { name: 'New server' });
  await form.getByLabel('Server name').fill('Robots');
  await form.getByRole('button', { name: 'Create server' }).click();
  await heading(annPage, /^Robots/);
  serverId = new URL(annPage.url()).pathname.split('/')[4];
  await serverTab(annPage, 'Hooks and bots').click();
  await annPage.getByRole('heading', { name: 'Hook scripts', level: 2 }).waitFor();
  await annPage.getByText('No scripts yet').waitFor();
  await annPage.getByText('No commands', { exact: true }).waitFor();
  // The server's own bot is listed and cannot be removed.
  const bots = annPage.locator('.chat-bot-list > li');
  await bots.first().getByText("server's own bot").waitFor();
  assert.equal(await bots.first().getByRole('button', { name: 'Remove' }).count(), 0);
  await noSeriousViolations(annPage, 'the empty hooks and bots tab');
  await w.screenshot(annPage, 'chat-hooks-empty');
});

await w.step('a script\'s fault is refused in the server\'s words; fixed and switched on, it answers a message in the channel', async () => {
  await annPage.getByRole('button', { name: 'New script' }).click();
  const ed = editor();
  await ed.getByRole('button', { name: 'Save script' }).click();
  await ed.getByText('Give the script a name.').waitFor();
  await ed.getByLabel('Name').fill('pong');
  await ed.getByLabel('Event').selectOption('message.created');
  await typeCode(annPage, ed, 'nosuchThing(event);');
  await ed.getByRole('button', { name: 'Save script' }).click();
  // The server tries the script as it is saved and refuses it in its own words.
  await ed.getByRole('alert').getByText(/ReferenceError: nosuchThing is not defined/).waitFor();
  await ed.getByText('Save the script to test it.').waitFor();
  await w.screenshot(annPage, 'chat-hooks-test-error');

  await typeCode(annPage, ed, "if (event.bodyText === 'ping') chat.sendSystemMessage(event.channelId, 'pong from the hook'); 'seen ' + event.event;");
  await ed.getByLabel('Switched on').check();
  await ed.getByRole('button', { name: 'Save script' }).click();
  await ed.getByText('pong is saved and switched on.').waitFor();
  await ed.getByRole('button', { name: 'Run test' }).click();
  const out = ed.locator('.chat-hook-output.ok pre');
  await out.waitFor();
  assert.equal(await out.innerText(), 'seen message.created');
  const card = annPage.locator('.chat-hook', { hasText: 'pong' });
  await card.getByText('on message.created').waitFor();
  await card.getByRole('button', { name: 'Switch off' }).waitFor();
  await noSeriousViolations(annPage, 'the script editor with a test run');
  await w.screenshot(annPage, 'chat-hooks-test-ok');

  await channelLink(annPage, 'general').click();
  await composer(annPage, 'general').fill('ping');
  await composer(annPage, 'general').press('Enter');
  await message(annPage, 'ping').first().waitFor();
  await message(annPage, 'pong from the hook').waitFor({ timeout: 60000 });
  await w.screenshot(annPage, 'chat-hooks-answered');
});

await w.step('a script\'s command is listed and test-run; a script is switched off', async () => {
  await serverTab(annPage, 'Hooks and bots').click();
  await annPage.getByRole('button', { name: 'New script' }).click();
  const ed = editor();
  await ed.getByLabel('Name').fill('dice');
  await ed.getByLabel('Event').selectOption('all');
  await ed.getByText('onMemberJoined(event)').waitFor();
  await typeCode(annPage, ed, "var commands = [{ name: 'roll', description: 'Rolls a die', usage: '/roll sides' }]; function onCommand(e) { return { reply: 'rolled ' + e.command.args[0] }; }");
  await ed.getByRole('button', { name: 'Save script' }).click();
  await ed.getByText('dice is saved.').waitFor();
  // Only a script that is switched on offers its commands.
  assert.equal(await annPage.locator('.chat-command-list > li').count(), 0);
  await ed.getByLabel('Switched on').check();
  await ed.getByRole('button', { name: 'Save script' }).click();
  await ed.getByText('dice is saved and switched on.').waitFor();
  const cmd = annPage.locator('.chat-command-list > li', { hasText: '/roll' });
  await cmd.getByText('Rolls a die').waitFor();
  await cmd.getByText('from dice').waitFor();
  await ed.getByLabel('Command to test (optional)').fill('/roll');
  await ed.getByLabel('Command arguments').fill('"6 sided"');
  await ed.getByRole('button', { name: 'Run test' }).click();
  await ed.locator('.chat-hook-output pre', { hasText: 'rolled 6 sided' }).waitFor();
  // Without a command the chosen event is run; this script answers no value to it.
  await ed.getByLabel('Command to test (optional)').fill('');
  await ed.getByLabel('Event to test').selectOption('channel.created');
  await ed.getByRole('button', { name: 'Run test' }).click();
  await ed.locator('.chat-hook-output.ok pre', { hasText: 'The script ran and answered no value.' }).waitFor();
  await ed.getByRole('button', { name: 'Close the editor' }).click();

  // A command is completed from the list and run in a channel: the bot answers there.
  const run = annPage.getByRole('form', { name: 'Run a command' });
  await run.getByRole('textbox', { name: 'Command' }).fill('/ro');
  await run.getByRole('list', { name: 'Matching commands' }).getByRole('button', { name: '/roll (/roll sides)' }).click();
  assert.equal(await run.getByRole('textbox', { name: 'Command' }).inputValue(), '/roll ');
  await annPage.keyboard.type('20');
  await run.getByRole('button', { name: 'Run', exact: true }).click();
  await run.getByText('/roll answered in the channel.').waitFor();
  await run.getByRole('textbox', { name: 'Command' }).fill('/nope');
  await run.getByRole('button', { name: 'Run', exact: true }).click();
  await run.getByRole('alert').filter({ hasText: 'Unknown command: /nope' }).waitFor();

  const pong = annPage.locator('.chat-hook', { hasText: 'pong' });
  await pong.getByRole('button', { name: 'Switch off' }).click();
  await annPage.getByText('pong is switched off.').waitFor();
  await pong.getByRole('button', { name: 'Switch on' }).waitFor();
  await w.screenshot(annPage, 'chat-hooks-commands');
});

await w.step('an interceptor blocks a message in its own words; the server\'s bot gets a display name', async () => {
  await annPage.getByRole('button', { name: 'New script' }).click();
  const ed = editor();
  await ed.getByLabel('Name').fill('gate');
  await ed.getByLabel('Kind').selectOption('chat-intercept');
  assert.equal(await ed.getByLabel('Event', { exact: true }).count(), 0, 'an interceptor has no event to choose');
  await typeCode(annPage, ed, "String(event.text).indexOf('forbidden') >= 0 ? { block: true, reason: 'No forbidden words here.' } : null;");
  await ed.getByLabel('Switched on').check();
  await ed.getByRole('button', { name: 'Save script' }).click();
  await ed.getByText('gate is saved and switched on.').waitFor();
  await ed.getByRole('button', { name: 'Close the editor' }).click();
  await annPage.locator('.chat-hook', { hasText: 'gate' }).getByText('before each message is sent').waitFor();

  const form = annPage.getByRole('form', { name: "The server's bot" });
  await form.getByLabel('Display name').fill('Desk robot');
  await form.getByRole('button', { name: "Save the bot's profile" }).click();
  await annPage.getByRole('region', { name: "The server's bot" }).locator('strong', { hasText: 'Desk robot' }).waitFor();
  await noSeriousViolations(annPage, 'the tab with scripts, commands and the bot');

  await channelLink(annPage, 'general').click();
  await message(annPage, 'rolled 20').waitFor();
  await composer(annPage, 'general').fill('a forbidden word');
  await composer(annPage, 'general').press('Enter');
  await annPage.getByRole('form', { name: 'Send a message' }).getByRole('alert').filter({ hasText: 'No forbidden words here.' }).waitFor();
  await w.screenshot(annPage, 'chat-hooks-intercepted');
  await serverTab(annPage, 'Hooks and bots').click();
  const gate = annPage.locator('.chat-hook', { hasText: 'gate' });
  await gate.getByRole('button', { name: 'Delete' }).click();
  await gate.getByRole('button', { name: 'Delete gate? Press again' }).click();
  await annPage.getByText('gate is deleted.').waitFor();
  await gate.waitFor({ state: 'detached' });
});

await w.step('a command typed in the composer is completed from the server\'s list and run there, the bot answering in the channel', async () => {
  // Only pong and dice are switched on now; dice declares /roll.
  await channelLink(annPage, 'general').click();
  const box = composer(annPage, 'general');
  const form = annPage.getByRole('form', { name: 'Send a message' });
  await box.fill('/ro');
  const offers = form.getByRole('listbox', { name: 'Commands' });
  await offers.getByRole('option', { name: /^\/roll/ }).waitFor();
  await noSeriousViolations(annPage, 'the composer offering a command');
  await w.screenshot(annPage, 'chat-composer-command-offered');
  await box.press('Tab');
  await offers.waitFor({ state: 'detached' });
  assert.equal(await box.inputValue(), '/roll ');
  await box.press('End');
  await annPage.keyboard.type('"12 sided"');
  await box.press('Enter');
  await form.getByRole('status').filter({ hasText: '/roll answered in the channel.' }).waitFor();
  await message(annPage, 'rolled 12 sided').waitFor();
  assert.equal(await box.inputValue(), '', 'the composer is cleared once the command ran');
  assert.equal(await message(annPage, '/roll').count(), 0, 'a command line is not sent as a message');

  // An unknown command is refused in the server's words and the text stays; an unclosed quote never reaches the server.
  await box.fill('/nope 1');
  await box.press('Enter');
  await form.getByRole('alert').filter({ hasText: 'Unknown command: /nope' }).waitFor();
  assert.equal(await box.inputValue(), '/nope 1');
  await box.fill('/roll "6');
  await box.press('Enter');
  await form.getByRole('alert').filter({ hasText: 'A quote is not closed.' }).waitFor();
  assert.equal(await box.inputValue(), '/roll "6');
  // Text that is not a command line goes as a message, even with a slash in it.
  await box.fill('half/half');
  await box.press('Enter');
  await message(annPage, 'half/half').waitFor();
  await w.screenshot(annPage, 'chat-composer-command-ran');
  await serverTab(annPage, 'Hooks and bots').click();
});

let botSecret = '';
await w.step('a bot is registered with its secrets shown once, its webhook gets the channel\'s message, and it is removed', async () => {
  const form = annPage.getByRole('form', { name: 'Register an outside bot' });
  await form.getByLabel('Handle').fill('relay');
  await form.getByLabel('Identity key (ed25519_…)').fill('ed25519_nothex');
  await form.getByLabel('Encryption key (x25519_…)').fill(publicKeyText('x25519'));
  await form.getByRole('button', { name: 'Register bot' }).click();
  await form.getByText('The identity key is "ed25519_" and 64 lower-case hex digits.').waitFor();
  await form.getByLabel('Identity key (ed25519_…)').fill(publicKeyText('ed25519'));
  await form.getByLabel('Webhook address (optional)').fill(`${sink.base}/relay`);
  await form.getByRole('button', { name: 'Register bot' }).click();
  const shown = annPage.locator('.chat-bot-secrets');
  await shown.getByText('relay is registered').waitFor();
  await shown.getByText('they are shown this once').waitFor();
  const codes = shown.locator('code.chat-secret');
  assert.equal(await codes.count(), 3, 'the key, its secret and the webhook signing secret');
  botSecret = (await codes.nth(1).innerText()).trim();
  assert.ok(botSecret.length >= 16, `a secret of ${botSecret.length} characters`);
  const signingSecret = (await codes.nth(2).innerText()).trim();
  await noSeriousViolations(annPage, 'the secrets shown once');
  await w.screenshot(annPage, 'chat-bot-secrets');
  await shown.getByRole('button', { name: 'I have saved them' }).click();
  await shown.waitFor({ state: 'detached' });
  const card = annPage.locator('.chat-bot-list > li', { hasText: 'relay' });
  await card.getByText(`${sink.base}/relay`).waitFor();
  assert.ok(!(await annPage.content()).includes(botSecret), 'the secret is gone once saved');
  assert.ok(!(await annPage.content()).includes(signingSecret), 'the signing secret is gone once saved');
  await annPage.reload();
  await annPage.getByRole('heading', { name: 'Outside bots', level: 2 }).waitFor();
  await annPage.locator('.chat-bot-list > li', { hasText: 'relay' }).waitFor();
  assert.ok(!(await annPage.content()).includes(botSecret), 'the secret is not shown again');

  await channelLink(annPage, 'general').click();
  await composer(annPage, 'general').fill('news for the relay');
  await composer(annPage, 'general').press('Enter');
  await message(annPage, 'news for the relay').waitFor();
  // The post carries the message and is signed with the secret shown once.
  const got = await sink.first;
  assert.equal(got.method, 'POST');
  assert.equal(got.url, '/relay');
  const posted = JSON.parse(got.body);
  assert.equal(posted.serverId, serverId);
  assert.equal(posted.body.text, 'news for the relay');
  assert.equal(got.signature, crypto.createHmac('sha256', signingSecret).update(got.body).digest('hex'));

  await serverTab(annPage, 'Hooks and bots').click();
  const relay = annPage.locator('.chat-bot-list > li', { hasText: 'relay' });
  await relay.getByRole('button', { name: 'Remove' }).click();
  await relay.getByRole('button', { name: 'Remove relay? Press again' }).click();
  await annPage.getByText('relay is removed; its key no longer opens this server.').waitFor();
  await relay.waitFor({ state: 'detached' });
});

await w.step('a member without the right sees no tab and is refused by the server', async () => {
  const invite = await post(annPage, `/api/chat/servers/${serverId}/invites/create`, { maxUses: 1, expiresInHours: 0, note: '' });
  assert.equal(invite.body && invite.body.result, true, JSON.stringify(invite.body));
  await grantUserRole(annPage, ['brimel_chat']);

  const p = await w.page(DESKTOP, 'cy');
  await signUpAndIn(p, a, cy);
  await openChat(p);
  const join = p.getByRole('form', { name: 'Join a server' });
  await join.getByLabel('Invite link').fill(`${a}/public/chat/join#${invite.body.data.code}`);
  await join.getByRole('button', { name: 'Join server' }).click();
  await heading(p, /^Robots/);
  await message(p, 'pong from the hook').waitFor();
  await serverTab(p, 'Members').waitFor();
  assert.equal(await serverTab(p, 'Hooks and bots').count(), 0, 'no hooks tab for a member');
  for (const path of ['hooks', 'bots']) {
    const r = await apiGet(p, `/api/chat/servers/${serverId}/${path}`);
    assert.notEqual(r.body && r.body.result, true, `a member read the ${path}: ${JSON.stringify(r.body)}`);
  }
  const saved = await post(p, `/api/chat/servers/${serverId}/hooks/save`, { name: 'mine', event: 'all', body: '1' });
  assert.notEqual(saved.body && saved.body.result, true, 'a member saved a script');
  await p.goto(`${a}/views/chat/s/${serverId}/automation`);
  await p.getByRole('heading', { name: 'Hook scripts', level: 2 }).waitFor();
  await p.getByText('You are not allowed to do that here.').first().waitFor();
  assert.equal(await p.locator('.chat-hook').count(), 0, 'none of Ann\'s scripts are shown');
  assert.equal(await p.getByRole('button', { name: 'New script' }).count(), 0);
  assert.equal(await p.getByRole('form', { name: 'Register an outside bot' }).count(), 0);
  // The commands are the members' to use.
  await p.locator('.chat-command-list > li', { hasText: '/roll' }).waitFor();
  await noSeriousViolations(p, 'the refused tab');
  await w.screenshot(p, 'chat-hooks-refused');
  await p.context().close();
  w.pages.splice(w.pages.indexOf(p), 1);
});

await w.step('at phone size the tab fits and its script opens in the editor', async () => {
  const phone = await w.page(PHONE, 'ann-phone');
  await phone.goto(`${a}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(ann.email);
  await phone.getByLabel('Password').fill(ann.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  await phone.goto(`${a}/views/chat/s/${serverId}/automation`);
  const card = phone.locator('.chat-hook', { hasText: 'dice' });
  await card.getByRole('button', { name: 'Edit and test' }).click();
  await phone.getByRole('region', { name: 'Edit dice' }).locator('.cm-content').waitFor();
  await fitsPhone(phone);
  await noSeriousViolations(phone, 'the tab at phone size');
  await w.screenshot(phone, 'chat-hooks-phone');
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.finish();
