// The Telegram bot's pages against a Bot API of this walk's own (npm
// telegram-test-api, with one simulated user "ann" in private chat 4242),
// at desk and phone size:
//
//   node telegram_bot_e2e.mjs --terminal <binary> --deps <deps/node-browser> --telegram <deps/node-telegram> --out <dir>
//
// the pages say what to do first without a token; a token that is no bot
// token is refused beside its field; with the token the bot runs, a
// pairing code is made and sent from the chat, and the paired chat shows
// without a reload; its policy and label are saved; the audit log lists
// the pairing; the agent mode's AI connection and model are refused until
// chosen, then kept, and with an AI tool in the chat's policy a message
// reaches the scripted assistant whose answer comes back; a second user is refused until the app is granted, then
// sees none of it and cannot touch it; the chat is unlinked on a phone. Exit 0 when every step passed, 1 on the first
// failure, 77 when Chromium cannot start here.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { DESKTOP, PHONE, Walk, apiGet, heading, parseArgs, post, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'telegram', 'out']);
const TOKEN = '5151:WalkBotTokenForThePairingSteps';

let TelegramServer;
try {
  TelegramServer = createRequire(path.join(args.telegram, 'package.json'))('telegram-test-api');
} catch (err) {
  console.error(`telegram-test-api is missing under ${args.telegram} (run scripts/install-deps.sh): ${err.message}`);
  process.exit(1);
}
const port = await new Promise((resolve, reject) => {
  const srv = net.createServer();
  srv.once('error', reject);
  srv.listen(0, '127.0.0.1', () => { const p = srv.address().port; srv.close(() => resolve(p)); });
});
const telegram = new TelegramServer({ port, host: '127.0.0.1', storage: 'RAM', storeTimeout: 60 });
await telegram.start();
const chat = telegram.getClient(TOKEN, { chatId: 4242, userId: 77, userName: 'ann', firstName: 'Ann', type: 'private', timeout: 5000, interval: 50 });

// The test edition's scripted AI service, which the agent mode's connection uses.
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'telegram-walk-'));
fs.writeFileSync(path.join(scripts, 'scripts.json'), JSON.stringify({ desk: [{ chunks: ['Markets are calm.'] }] }));
process.env.TERMINAL_TEST_AI_SCRIPTS = path.join(scripts, 'scripts.json');

const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'bot.owner@example.com', username: 'bot.owner', password: 'Bot-Owner-Pass-1!' };
const other = { email: 'bot.other@example.com', username: 'bot.other', password: 'Bot-Other-Pass-1!' };

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const page = await w.page(DESKTOP, 'owner');
const open = async (p, where, title) => {
  await p.goto(`${base}/views/telegram-bot/${where}`);
  await heading(p, title);
};

await w.step('without a token the linked chats say to enter one first', async () => {
  await signUpAndIn(page, base, owner);
  const r = await post(page, '/api/settings', [
    { key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' },
    { key: 'telegram.apiBaseURL', value: `http://127.0.0.1:${port}`, type: 'string', appId: 'app' },
  ]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
  await post(page, '/api/apps/enable', { appId: 'brimel_telegram_bot' });
  await open(page, 'linked-chats', 'Linked Chats');
  await page.getByText('No bot token yet').waitFor();
  await page.getByText('No chat paired yet').waitFor();
  await noSeriousViolations(page, 'linked chats without a token');
  await w.screenshot(page, 'no-token');
});

await w.step('a token that is no bot token is refused beside its field; the real one starts the bot', async () => {
  await page.getByRole('link', { name: "Enter your bot's token" }).click();
  await heading(page, 'Telegram Bot Settings');
  const form = page.getByRole('form', { name: 'Bot token' });
  await form.getByLabel('Bot token').fill('not a token');
  await form.getByRole('button', { name: 'Save token' }).click();
  await form.locator('.field-error', { hasText: 'A bot token looks like' }).waitFor();
  assert.equal(await form.getByLabel('Bot token').getAttribute('aria-invalid'), 'true');
  assert.equal((await apiGet(page, '/api/telegram-bot/status')).body.data.configured, false);
  await form.getByLabel('Bot token').fill(TOKEN);
  await form.getByRole('button', { name: 'Save token' }).click();
  await page.getByText('Token saved; the bot starts with it.').waitFor();
  await page.getByText(/^A token is set/).waitFor();
  assert.equal(await form.getByLabel('Bot token').inputValue(), '', 'the token is not kept on the page');
  const s = (await apiGet(page, '/api/telegram-bot/status')).body.data;
  assert.deepEqual([s.configured, s.enabled, s.botRunning], [true, true, true]);
  // The agent mode says what it needs first.
  await page.getByText('No AI connection yet').waitFor();
  await noSeriousViolations(page, 'the settings');
  await w.screenshot(page, 'settings');
});

let bindingId = 0;
await w.step('a pairing code sent from the chat pairs it, and the chat shows without a reload', async () => {
  await page.getByRole('navigation', { name: 'Telegram bot' }).getByRole('link', { name: 'Linked Chats' }).click();
  await heading(page, 'Linked Chats');
  await page.getByText(/^Bot running · 0 linked chats/).waitFor();
  await page.getByLabel('Label of the chat').fill('Desk');
  await page.getByRole('button', { name: 'Make a pairing code' }).click();
  const shown = page.getByRole('status', { name: 'Pairing code' });
  await shown.waitFor();
  const command = (await shown.locator('code').textContent()).trim();
  assert.match(command, /^\/pair [A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  const codes = (await apiGet(page, '/api/telegram-bot/pair-codes')).body.data;
  assert.deepEqual(codes.map((c) => [c.label, c.usedAt]), [['Desk', null]]);
  assert.equal(command, `/pair ${codes[0].code}`);
  await page.getByRole('list', { name: 'Pairing codes' }).getByText('valid for 15 more minutes').waitFor();

  await chat.sendCommand(chat.makeCommand(command));
  const card = page.getByRole('list', { name: 'Paired chats' }).getByRole('listitem', { name: 'Desk' });
  await card.waitFor({ timeout: 20000 });
  await card.getByText(/^private chat 4242 · paired by Ann @ann/).waitFor();
  const replies = (await chat.getUpdates()).result.map((m) => m.message.text);
  assert.deepEqual(replies, ['Paired. Role: owner. Chat ID: 4242.']);
  await page.getByRole('list', { name: 'Pairing codes' }).getByText(/· used$/).waitFor();
  assert.equal(await shown.count(), 0, 'a used code is no longer offered');
  const bindings = (await apiGet(page, '/api/telegram-bot/bindings')).body.data;
  assert.deepEqual(bindings.map((b) => [b.chatId, b.chatType, b.telegramUsername, b.label]), [[4242, 'private', 'ann', 'Desk']]);
  bindingId = bindings[0].id;
  await noSeriousViolations(page, 'a paired chat');
  await w.screenshot(page, 'paired');
});

await w.step("the chat's policy takes two commands away; its label changes", async () => {
  const before = (await apiGet(page, `/api/telegram-bot/bindings/${bindingId}/default-policy`)).body.data.allowedCommands;
  assert.ok(before.includes('whois') && before.includes('unlink'), JSON.stringify(before));
  const card = page.getByRole('list', { name: 'Paired chats' }).getByRole('listitem', { name: 'Desk' });
  await card.getByText('What every member may do').click();
  const form = card.getByRole('form', { name: 'Policy of Desk' });
  assert.equal(await form.getByLabel('Chat ID (/chatid)').isChecked(), before.includes('chatid'), 'the form shows the stored policy');
  await form.getByLabel('Who Is (/whois)').uncheck();
  await form.getByLabel('Unlink (/unlink)').uncheck();
  await form.getByRole('button', { name: 'Save policy' }).click();
  await page.getByText('Policy of Desk saved.').waitFor();
  const policy = (await apiGet(page, `/api/telegram-bot/bindings/${bindingId}/default-policy`)).body.data;
  assert.deepEqual(policy.allowedCommands.slice().sort(), before.filter((c) => c !== 'whois' && c !== 'unlink').sort());
  assert.deepEqual(policy.allowedAgentTools, []);
  // A private chat has no member overrides.
  assert.equal(await card.getByText('Members with their own rights').count(), 0);

  await card.getByLabel('Label', { exact: true }).fill('Desk phone');
  await card.getByRole('button', { name: 'Rename' }).click();
  await page.getByText('Chat renamed to Desk phone.').waitFor();
  await page.getByRole('list', { name: 'Paired chats' }).getByRole('listitem', { name: 'Desk phone' }).waitFor();
  assert.equal((await apiGet(page, '/api/telegram-bot/bindings')).body.data[0].label, 'Desk phone');
});

await w.step('a command the policy allows is answered, and the audit log lists it and the pairing', async () => {
  await chat.sendCommand(chat.makeCommand('/chatid'));
  // The simulated chat waits for the bot's answer.
  const replies = (await chat.getUpdates()).result.map((m) => m.message.text);
  assert.equal(replies.length, 1, JSON.stringify(replies));
  assert.match(replies[0], /4242/);
  await page.getByRole('navigation', { name: 'Telegram bot' }).getByRole('link', { name: 'Audit Log' }).click();
  await heading(page, 'Audit Log');
  await page.getByRole('cell', { name: '/chatid' }).waitFor();
  await page.getByRole('cell', { name: /^\/pair / }).waitFor();
  await noSeriousViolations(page, 'the audit log');
  await w.screenshot(page, 'audit');
});

await w.step('the agent mode\'s AI is refused until a connection and a model are chosen, then kept; a chat allowed an AI tool talks to it', async () => {
  const saved = await post(page, '/api/datasrc/connection/save', { label: 'Desk AI', category: 'ai', service: 'scripted', configuration: { script: 'desk' } });
  assert.equal(saved.body.result, true, JSON.stringify(saved.body));
  await open(page, 'settings', 'Telegram Bot Settings');
  const form = page.getByRole('form', { name: 'Agent mode' });
  await form.getByRole('button', { name: 'Save AI choice' }).click();
  await form.getByText('Choose the AI connection the chat talks through.').waitFor();
  await form.getByText('Enter the model the connection offers, such as its model name.').waitFor();
  await form.getByLabel('AI connection').selectOption({ label: 'Desk AI' });
  const connectionId = Number(await form.getByLabel('AI connection').inputValue());
  assert.ok(connectionId > 0);
  await form.getByLabel('Model').fill('scripted-desk');
  await form.getByRole('button', { name: 'Save AI choice' }).click();
  await page.getByText('The agent mode uses this AI from the next conversation on.').waitFor();
  const scope = (await apiGet(page, '/api/aichat/scopes')).body.data.find((x) => x.scope === 'telegram');
  assert.deepEqual([scope.connectionID, scope.model], [connectionId, 'scripted-desk'], JSON.stringify(scope));
  await page.reload();
  await heading(page, 'Telegram Bot Settings');
  assert.equal(await form.getByLabel('Model').inputValue(), 'scripted-desk', 'the stored choice shows again');
  assert.equal(Number(await form.getByLabel('AI connection').inputValue()), connectionId);
  await noSeriousViolations(page, 'the agent mode\'s settings');
  await w.screenshot(page, 'agent-settings');

  // With an AI tool in its policy, the chat's plain text reaches the assistant and its answer comes back.
  await open(page, 'linked-chats', 'Linked Chats');
  const card = page.getByRole('list', { name: 'Paired chats' }).getByRole('listitem', { name: 'Desk phone' });
  await card.getByText('What every member may do').click();
  const policy = card.getByRole('form', { name: 'Policy of Desk phone' });
  await policy.getByLabel('load_scope_context').check();
  await policy.getByRole('button', { name: 'Save policy' }).click();
  await page.getByText('Policy of Desk phone saved.').waitFor();
  assert.deepEqual((await apiGet(page, `/api/telegram-bot/bindings/${bindingId}/default-policy`)).body.data.allowedAgentTools, ['load_scope_context']);
  await chat.sendMessage(chat.makeMessage('How are the markets?'));
  // The simulated chat waits for the bot's answer, a few polls long on a loaded machine.
  let answer = [];
  for (let i = 0; i < 12 && !answer.length; i += 1) {
    try { answer = (await chat.getUpdates()).result.map((m) => m.message.text); } catch (err) { if (!/did not get new updates/.test(err.message)) throw err; }
  }
  assert.deepEqual(answer, ['Markets are calm.']);
});

await w.step('a second user is refused until the app is granted, then sees none of it and cannot change or unlink it', async () => {
  const p2 = await w.page(DESKTOP, 'other');
  await signUpAndIn(p2, base, other);
  const refused = await apiGet(p2, '/api/telegram-bot/bindings');
  assert.ok(refused.status === 403 || refused.status === 404, `refused before the app is granted (${refused.status})`);
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_telegram_bot'] })).body.result, true);
  assert.equal((await post(p2, '/api/apps/enable', { appId: 'brimel_telegram_bot' })).body.result, true);
  const mine = await apiGet(p2, '/api/telegram-bot/bindings');
  assert.deepEqual([mine.status, mine.body && mine.body.data], [200, []]);
  const policy = await apiGet(p2, `/api/telegram-bot/bindings/${bindingId}/default-policy`);
  assert.deepEqual([policy.body.result, policy.body.data], [false, 'Binding not found']);
  const set = await post(p2, `/api/telegram-bot/bindings/${bindingId}/default-policy`, { allowedCommands: ['*'], allowedAgentTools: [] });
  assert.equal(set.body.result, false);
  assert.equal((await post(p2, '/api/telegram-bot/bindings/unlink', { id: bindingId })).body.result, true, 'answers as if done');
  await open(p2, 'linked-chats', 'Linked Chats');
  await p2.getByText('No chat paired yet').waitFor();
  await p2.getByText('No bot token yet').waitFor();
  await noSeriousViolations(p2, "the second user's linked chats");
  const still = (await apiGet(page, '/api/telegram-bot/bindings')).body.data;
  assert.deepEqual(still.map((b) => b.id), [bindingId], "the owner's chat stays");
  const kept = (await apiGet(page, `/api/telegram-bot/bindings/${bindingId}/default-policy`)).body.data;
  assert.ok(!kept.allowedCommands.includes('whois') && kept.allowedCommands.includes('chatid'), 'the owner\'s policy is as the owner saved it');
});

await w.step('on a phone the linked chats fit the screen; the chat is unlinked with a second press', async () => {
  const phone = await w.page(PHONE, 'phone');
  await signIn(phone, base, owner);
  await open(phone, 'linked-chats', 'Linked Chats');
  const card = phone.getByRole('list', { name: 'Paired chats' }).getByRole('listitem', { name: 'Desk phone' });
  await card.waitFor();
  const wide = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(wide, false, 'no sideways scrolling');
  await noSeriousViolations(phone, 'linked chats on a phone');
  await w.screenshot(phone, 'phone');
  await card.getByRole('button', { name: 'Unlink' }).tap();
  await card.getByRole('button', { name: 'Unlink Desk phone?' }).tap();
  await phone.getByText('Desk phone unlinked.').waitFor();
  await phone.getByText('No chat paired yet').waitFor();
  assert.deepEqual((await apiGet(phone, '/api/telegram-bot/bindings')).body.data, []);
});

await telegram.stop();
await w.finish();
