// The AI chat against a real server whose AI service plays scripted model
// turns:
//
//   node aichat_e2e.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <screenshot dir>
//
// a user tunes a scope (its name, prompt, connection and tools) and switches
// a tool of the general scope off, starts a conversation, allows one tool
// the model asks to run and refuses another, keeps an unsent draft, renames
// and favours the conversation, switches it to another connection whose
// model then answers (with a temperature refused until it is one), and
// clears it; the list is filtered by scope, a running turn keeps its
// conversation from deletion until it is stopped, and a stale page is told
// in the server's words; a second user sees none of it. Desk and phone
// size, axe-core on each page. Exit 0 when every step passed, 1 on the first failure, 77 when
// Chromium cannot start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, fitsPhone, grantUserRole, heading, parseArgs, post, settles, signUpAndIn, turnOnApp } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);

// One step per model call: the confirmer asks before each of its two
// orders and then tells what became of it; the plain one only answers.
const scripts = fs.mkdtempSync(path.join(os.tmpdir(), 'aichat-walk-'));
const scriptsFile = path.join(scripts, 'scripts.json');
fs.writeFileSync(scriptsFile, JSON.stringify({
  confirm: [
    { calls: [{ id: 'k1', name: 'scripted_confirm', arguments: { order: 'buy ten shares' } }], finish: 'tool_calls' },
    { chunks: ['Order ', 'placed.'] },
    { calls: [{ id: 'k2', name: 'scripted_confirm', arguments: { order: 'sell everything' } }], finish: 'tool_calls' },
    { chunks: ['Nothing ', 'was sold.'] },
  ],
  plain: [{ chunks: ['Another ', 'voice answers.'] }],
  slow: [{ chunks: ['Reading the ', 'market data'], hold: true }],
}));
process.env.TERMINAL_TEST_AI_SCRIPTS = scriptsFile;

const w = await Walk.start(args);
const { base } = w;
const owner = { email: 'chat.owner@example.com', username: 'chat.owner', password: 'Ch4t-Secret-Pass!' };
const second = { email: 'chat.second@example.com', username: 'chat.second', password: 'S3cond-Chat-Pass!' };
const page = await w.page(DESKTOP, 'desktop');

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

const messages = (p) => p.getByRole('list', { name: 'Messages' });
const card = (p, n) => messages(p).getByRole('listitem', { name: 'Question: Go ahead?' }).nth(n);
const aiSaid = (p, text) => messages(p).getByRole('listitem', { name: 'AI' }).getByText(text);
const scopeCard = (p) => p.getByRole('list', { name: 'Scopes' }).locator('details', { hasText: 'Scripted turns' });

let chatURL = '';

await w.step('the user turns the agents on and has two scripted AI connections', async () => {
  await signUpAndIn(page, base, owner);
  await turnOnApp(page, 'Agents');
  for (const [label, script] of [['Confirmer', 'confirm'], ['Plain', 'plain'], ['Slow', 'slow']]) {
    const saved = await post(page, '/api/datasrc/connection/save', { label, category: 'ai', service: 'scripted', configuration: { script } });
    assert.equal(saved.body.result, true, JSON.stringify(saved.body));
  }
  await page.goto(`${base}/views/agents/chat`);
  await heading(page, 'AI chat');
  await page.getByText('No conversations yet').waitFor();
  await noSeriousViolations(page, 'the empty conversation list');
});

await w.step('a scope is tuned: its name, prompt, connection and tools, kept over a reload', async () => {
  await page.getByRole('link', { name: 'Settings of each scope: prompt, model and tools' }).click();
  await heading(page, 'AI chat settings');
  const scope = scopeCard(page);
  await scope.locator('summary').click();
  const form = scope.getByRole('form', { name: 'Settings of Scripted turns' });
  // The scope's tool asks by itself and cannot be switched off.
  const always = form.getByRole('checkbox', { name: /\(always on\)/ });
  await always.waitFor();
  assert.equal(await always.isChecked(), true);
  assert.equal(await always.isDisabled(), true);
  await form.getByLabel('Shown as').fill('Desk helper');
  await form.getByLabel('Your system prompt').fill('Confirm every order.');
  await form.getByLabel('AI connection').selectOption({ label: 'Confirmer' });
  await form.getByLabel('Model').locator('option').first().waitFor({ state: 'attached' });
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByRole('status').filter({ hasText: 'The settings of Scripted turns are saved.' }).waitFor();
  await noSeriousViolations(page, 'the scope settings');
  await w.screenshot(page, 'aichat-scope-settings');
  await page.reload();
  await heading(page, 'AI chat settings');
  await scopeCard(page).locator('summary', { hasText: 'Scripted turns: Desk helper (your settings)' }).click();
  const again = scopeCard(page).getByRole('form', { name: 'Settings of Scripted turns' });
  assert.equal(await again.getByLabel('Your system prompt').inputValue(), 'Confirm every order.');
  assert.equal(await again.getByLabel('AI connection').locator('option:checked').textContent(), 'Confirmer');
  const stored = (await apiGet(page, '/api/aichat/scopes')).body.data;
  assert.deepEqual(stored.map((s) => [s.scope, s.name, s.systemPrompt, s.enabledTools]), [['scripted', 'Desk helper', 'Confirm every order.', null]]);
});

await w.step('the general scope: a tool switched off stays off, the others stay on', async () => {
  const general = (await apiGet(page, '/api/aichat/scopes/available')).body.data.find((x) => x.label === 'General');
  assert.ok(general, 'the general scope is offered');
  const tools = (await apiGet(page, `/api/aichat/scopes/${encodeURIComponent(general.value)}/tools`)).body.data;
  const switchable = tools.available.filter((t) => !t.alwaysOn);
  assert.ok(switchable.length >= 2, `the general scope offers ${switchable.length} tools to switch`);
  const [off, ...rest] = switchable;
  const scope = page.getByRole('list', { name: 'Scopes' }).locator('details', { has: page.locator('summary', { hasText: /^General/ }) });
  await scope.locator('summary').click();
  const form = scope.getByRole('form', { name: 'Settings of General' });
  const box = form.getByRole('checkbox', { name: off.label || off.name, exact: false }).first();
  await settles(() => box.isChecked(), true, 'every tool is on before a choice');
  await box.uncheck();
  await form.getByRole('button', { name: 'Save' }).click();
  await form.getByRole('status').filter({ hasText: 'The settings of General are saved.' }).waitFor();
  const stored = (await apiGet(page, '/api/aichat/scopes')).body.data.find((x) => x.scope === general.value);
  assert.deepEqual([...stored.enabledTools].sort(), rest.map((t) => t.name).sort());
  await page.reload();
  await heading(page, 'AI chat settings');
  await scope.locator('summary').click();
  await settles(() => box.isChecked(), false, 'the tool switched off stays off over a reload');
  // Back to the usual: no choice, every tool on again.
  await form.getByRole('button', { name: 'Back to the usual' }).click();
  await form.getByRole('button', { name: 'Drop your settings of this scope? Press again' }).click();
  await form.getByRole('status').filter({ hasText: 'General is back to the usual settings.' }).waitFor();
  await settles(() => box.isChecked(), true, 'every tool is on again');
  assert.equal((await apiGet(page, '/api/aichat/scopes')).body.data.some((x) => x.scope === general.value), false);
});

await w.step('a conversation: one tool allowed, one refused, each answered after the decision', async () => {
  await page.getByRole('link', { name: 'Back to the conversations' }).click();
  await heading(page, 'AI chat');
  const form = page.getByRole('form', { name: 'New conversation' });
  // The scope goes by the name the user gave it.
  await form.getByLabel('About').selectOption({ label: 'Desk helper (Scripted turns)' });
  await form.getByLabel('AI connection').selectOption({ label: 'Confirmer' });
  await form.getByLabel('Model').locator('option').first().waitFor({ state: 'attached' });
  await form.getByRole('button', { name: 'Start' }).click();
  await heading(page, 'New Conversation');
  chatURL = page.url();
  await page.getByText('About Desk helper (Scripted turns)').waitFor();
  await page.getByLabel('Your message').fill('buy ten shares');
  await page.getByRole('button', { name: 'Send' }).click();
  await card(page, 0).getByText('waiting for your answer').waitFor();
  await card(page, 0).getByText('{"order":"buy ten shares"}').waitFor();
  assert.equal(await page.getByText('Order placed.').count(), 0, 'the answer came before the decision');
  await noSeriousViolations(page, 'a conversation asking to confirm a tool');
  await w.screenshot(page, 'aichat-confirm');
  await card(page, 0).getByRole('button', { name: 'Allow' }).click();
  await aiSaid(page, 'Order placed.').waitFor();
  await card(page, 0).getByText('allowed').waitFor();
  // The first message names the conversation.
  await heading(page, 'buy ten shares');

  // Sent from the keyboard.
  await page.getByLabel('Your message').fill('sell everything');
  await page.getByLabel('Your message').press('Control+Enter');
  await card(page, 1).getByText('waiting for your answer').waitFor();
  await card(page, 1).getByRole('button', { name: 'Refuse' }).click();
  await aiSaid(page, 'Nothing was sold.').waitFor();
  await card(page, 1).getByText('refused').waitFor();
  assert.equal(await card(page, 0).getByText('allowed').count(), 1, 'the first decision stays');
  assert.equal(await messages(page).getByRole('button', { name: 'Allow' }).count(), 0, 'no question is left open');
  await w.screenshot(page, 'aichat-refused');
});

await w.step('an unsent draft is kept on the server and comes back with the conversation', async () => {
  await page.getByLabel('Your message').fill('a thought for later');
  await page.getByRole('heading', { level: 1 }).click();
  await page.getByText('Kept as a draft.').waitFor();
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'AI chat' }).click();
  await heading(page, 'AI chat');
  const item = page.getByRole('list', { name: 'Conversations' }).getByRole('listitem').filter({ hasText: 'buy ten shares' });
  await item.getByText('Desk helper (Scripted turns)').waitFor();
  await item.getByText('unsent draft').waitFor();
  await item.getByRole('link', { name: 'buy ten shares' }).click();
  await heading(page, 'buy ten shares');
  await page.getByText('Your unsent draft.').waitFor();
  assert.equal(await page.getByLabel('Your message').inputValue(), 'a thought for later');
});

await w.step('renamed, favoured, switched to another connection that then answers, and cleared', async () => {
  await page.getByText('Conversation: rename, model, instruction, favourite, clear, delete').click();
  await page.getByLabel('Title', { exact: true }).fill('Orders');
  await page.getByRole('button', { name: 'Rename' }).click();
  await heading(page, 'Orders');
  await page.getByRole('button', { name: 'Favourite' }).click();
  await page.getByRole('button', { name: 'Favourite', pressed: true }).waitFor();
  await page.getByText('· ★ favourite').waitFor();
  const model = page.getByRole('form', { name: 'Model of the conversation' });
  await model.getByLabel('AI connection').selectOption({ label: 'Plain' });
  await model.getByLabel('Model').locator('option').first().waitFor({ state: 'attached' });
  await model.getByRole('button', { name: 'Switch the model' }).click();
  await page.getByRole('status').filter({ hasText: 'The model is switched.' }).waitFor();
  await page.getByText('answered by plain-model').waitFor();
  const connections = (await post(page, '/api/datasrc/connections', { categories: ['ai'] })).body.data;
  const conv = (await apiGet(page, '/api/aichat/conversations')).body.data.find((c) => c.title === 'Orders');
  assert.deepEqual([conv.connectionID, conv.model], [connections.find((c) => c.label === 'Plain').id, 'plain-model']);
  assert.equal(conv.favorited, true);
  // A turn of its own temperature: refused beside the field until it is one.
  await page.getByLabel('Your message').fill('who answers now?');
  await page.getByText('This answer only: temperature and length').click();
  await page.getByLabel('Temperature (optional)').fill('3');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.locator('#ag-chat-temp-error', { hasText: 'A number from 0 to 2, or nothing.' }).waitFor();
  assert.equal(await messages(page).getByText('who answers now?').count(), 0, 'nothing was sent');
  await page.getByLabel('Temperature (optional)').fill('0.5');
  await page.getByRole('button', { name: 'Send' }).click();
  await aiSaid(page, 'Another voice answers.').waitFor();
  assert.equal(await page.locator('#ag-chat-temp-error').count(), 0);
  assert.equal(await page.getByLabel('Your message').inputValue(), '');
  await page.getByRole('button', { name: 'Clear', exact: true }).click();
  await page.getByRole('button', { name: 'Clear every message? Press again' }).click();
  await page.getByText('No messages yet.').waitFor();
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'AI chat' }).click();
  await heading(page, 'AI chat');
  const item = page.getByRole('list', { name: 'Conversations' }).getByRole('listitem').first();
  await item.getByRole('link', { name: '★ Orders' }).waitFor();
  assert.equal(await item.getByText('unsent draft').count(), 0, 'sending used up the draft');
  await noSeriousViolations(page, 'the conversation list');
  await w.screenshot(page, 'aichat-list');
  // Removing old conversations is a setting of the user's own.
  await page.getByRole('link', { name: 'Old conversations removed by themselves: AI settings' }).click();
  await page.getByText('Auto-Purge Old AI Chats').first().waitFor();
  await page.goBack();
  await heading(page, 'AI chat');
});

async function startConversation(p, scope, title) {
  await p.goto(`${base}/views/agents/chat`);
  await heading(p, 'AI chat');
  const form = p.getByRole('form', { name: 'New conversation' });
  await form.getByLabel('About').selectOption({ label: scope });
  await form.getByLabel('Title (optional)').fill(title);
  await form.getByRole('button', { name: 'Start' }).click();
  await heading(p, title);
  return p.url();
}

await w.step('conversations listed by scope; one deleted, and a stale page told so in the server\'s words', async () => {
  const ideasURL = await startConversation(page, 'General', 'Ideas');
  await startConversation(page, 'Desk helper (Scripted turns)', 'Scratch');
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'AI chat' }).click();
  await heading(page, 'AI chat');
  const list = page.getByRole('list', { name: 'Conversations' });
  const titles = async () => (await list.getByRole('heading').allTextContents()).map((t) => t.trim());
  await list.getByRole('link', { name: 'Ideas' }).waitFor();
  assert.deepEqual(await titles(), ['★ Orders', 'Scratch', 'Ideas']);
  await page.getByLabel('Show conversations about').selectOption({ label: 'General' });
  await list.getByRole('link', { name: 'Orders' }).waitFor({ state: 'detached' });
  assert.deepEqual(await titles(), ['Ideas']);
  await list.getByText('General').waitFor();
  await page.getByLabel('Show conversations about').selectOption({ label: 'Desk helper (Scripted turns)' });
  await list.getByRole('link', { name: '★ Orders' }).waitFor();
  assert.deepEqual(await titles(), ['★ Orders', 'Scratch']);
  // Scratch answers slowly: its text shows while the turn runs, it may not
  // be deleted until the user stops the turn, and then it is.
  await list.getByRole('link', { name: 'Scratch' }).click();
  await heading(page, 'Scratch');
  await page.getByText('Conversation: rename, model, instruction, favourite, clear, delete').click();
  const model = page.getByRole('form', { name: 'Model of the conversation' });
  await model.getByLabel('AI connection').selectOption({ label: 'Slow' });
  await model.getByLabel('Model').locator('option').first().waitFor({ state: 'attached' });
  await model.getByRole('button', { name: 'Switch the model' }).click();
  await page.getByText('answered by slow-model').waitFor();
  await page.getByLabel('Your message').fill('read the market');
  await page.getByRole('button', { name: 'Send' }).click();
  await messages(page).getByRole('listitem', { name: 'AI, writing' }).getByText('Reading the market data').waitFor();
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.getByRole('button', { name: 'Delete the conversation? Press again' }).click();
  await page.getByRole('alert').filter({ hasText: 'task is running' }).waitFor();
  await heading(page, 'Scratch');
  await page.getByRole('button', { name: 'Stop the answer' }).click();
  await page.getByRole('button', { name: 'Stop the answer' }).waitFor({ state: 'detached' });
  await page.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.getByRole('button', { name: 'Delete the conversation? Press again' }).click();
  await heading(page, 'AI chat');
  await page.getByRole('list', { name: 'Conversations' }).getByRole('link', { name: 'Ideas' }).waitFor();
  assert.deepEqual(await titles(), ['★ Orders', 'Ideas']);
  // Ideas goes away behind its open page: the next change is refused.
  await page.goto(ideasURL);
  await heading(page, 'Ideas');
  const id = decodeURIComponent(ideasURL.split('/chat/')[1]);
  assert.equal((await post(page, `/api/aichat/conversations/${encodeURIComponent(id)}/delete`)).body.result, true);
  await page.getByText('Conversation: rename, model, instruction, favourite, clear, delete').click();
  await page.getByRole('button', { name: 'Favourite' }).click();
  await page.getByRole('alert').filter({ hasText: 'Conversation not found' }).waitFor();
  await heading(page, 'Conversation');
  await page.getByText('It was deleted, or it is not one of yours.').waitFor();
  await page.getByRole('alert').filter({ hasText: 'Conversation not found' }).waitFor();
  await page.getByRole('navigation', { name: 'Agents' }).getByRole('link', { name: 'AI chat' }).click();
  await heading(page, 'AI chat');
  await list.getByRole('link', { name: '★ Orders' }).waitFor();
  assert.deepEqual(await titles(), ['★ Orders']);
});

await w.step('phone size: the list, the conversation and the settings fit the screen', async () => {
  const phone = await w.page(PHONE, 'phone');
  await phone.goto(`${base}/signin`);
  await heading(phone, 'Sign in');
  await phone.getByLabel('E-mail').fill(owner.email);
  await phone.getByLabel('Password').fill(owner.password);
  await phone.getByRole('button', { name: 'Sign in' }).click();
  await heading(phone, 'Apps');
  for (const [url, title, shot] of [
    [`${base}/views/agents/chat`, 'AI chat', 'aichat-phone-list'],
    [chatURL, 'Orders', 'aichat-phone-conversation'],
    [`${base}/views/agents/chat/settings`, 'AI chat settings', 'aichat-phone-settings'],
  ]) {
    await phone.goto(url);
    await heading(phone, title);
    if (title === 'Orders') await phone.getByText('No messages yet.').waitFor();
    if (title === 'AI chat settings') await scopeCard(phone).locator('summary').click();
    await fitsPhone(phone);
    await noSeriousViolations(phone, `${title} at phone size`);
    await w.screenshot(phone, shot);
  }
  await phone.context().close();
  w.pages.splice(w.pages.indexOf(phone), 1);
});

await w.step('a second user sees none of the first user\'s conversations or settings', async () => {
  const other = await w.page(DESKTOP, 'second');
  await signUpAndIn(other, base, second);
  const refused = await apiGet(other, '/api/agents/sessions');
  assert.ok([403, 404].includes(refused.status), `an account without the app got ${refused.status}`);
  const id = decodeURIComponent(chatURL.split('/chat/')[1]);
  assert.deepEqual((await apiGet(other, '/api/aichat/conversations')).body.data, []);
  assert.deepEqual((await apiGet(other, '/api/aichat/scopes')).body.data, []);
  const theirs = (await apiGet(other, `/api/aichat/conversations/${encodeURIComponent(id)}/messages`)).body;
  assert.deepEqual([theirs.result, theirs.code, theirs.data], [false, 1018, 'Conversation not found']);
  const rename = (await post(other, `/api/aichat/conversations/${encodeURIComponent(id)}/rename`, { title: 'mine now' })).body;
  assert.deepEqual([rename.result, rename.code], [false, 1018]);
  await grantUserRole(page, ['brimel_agents']);
  await other.reload();
  await heading(other, 'Apps');
  await turnOnApp(other, 'Agents');
  await other.goto(`${base}/views/agents/chat`);
  await heading(other, 'AI chat');
  await other.getByText('No conversations yet').waitFor();
  const about = other.getByRole('form', { name: 'New conversation' }).getByLabel('About');
  await about.locator('option', { hasText: 'Scripted turns' }).waitFor({ state: 'attached' });
  assert.equal(await about.locator('option', { hasText: 'Desk helper' }).count(), 0, 'the first user\'s name for the scope stays theirs');
  await other.goto(chatURL);
  await other.getByText('Conversation not found').waitFor();
  await noSeriousViolations(other, 'another user\'s conversation');
  await w.screenshot(other, 'aichat-second-user');
  await other.goto(`${base}/views/agents/chat/settings`);
  await heading(other, 'AI chat settings');
  await scopeCard(other).locator('summary', { hasText: 'Scripted turns' }).waitFor();
  assert.equal(await scopeCard(other).getByText('Desk helper').count(), 0, 'the first user\'s settings stay theirs');
  await other.context().close();
  w.pages.splice(w.pages.indexOf(other), 1);
  // The owner's title is untouched by the refused rename.
  assert.equal((await apiGet(page, '/api/aichat/conversations')).body.data[0].title, 'Orders');
});

await w.step('the scope goes back to the usual settings', async () => {
  await page.goto(`${base}/views/agents/chat/settings`);
  await heading(page, 'AI chat settings');
  await scopeCard(page).locator('summary').click();
  const form = scopeCard(page).getByRole('form', { name: 'Settings of Scripted turns' });
  await form.getByRole('button', { name: 'Back to the usual' }).click();
  await form.getByRole('button', { name: 'Drop your settings of this scope? Press again' }).click();
  await form.getByRole('status').filter({ hasText: 'Scripted turns is back to the usual settings.' }).waitFor();
  await scopeCard(page).locator('summary', { hasText: /^Scripted turns$/ }).waitFor();
  assert.deepEqual((await apiGet(page, '/api/aichat/scopes')).body.data, []);
  assert.equal(await form.getByLabel('Your system prompt').inputValue(), '');
});

await w.finish();
fs.rmSync(scripts, { recursive: true, force: true });
