// A server's automation routes under /api/chat: its hook scripts (list,
// save, delete, test run), its slash commands (listed and invoked) and its
// outside bots (listed, registered, removed), with the pure steps the page
// builds on them: the request bodies with their own checks, the test run's
// outcome, the arguments of a command line and the composer's suggestions.
import { appClient } from '../../shell/client.js';
import { refusalText } from './client.js';

const api = appClient('chat');
const srv = (id) => `/servers/${encodeURIComponent(id)}`;

export const HOOK_CATEGORY = 'chat-hooks';
export const INTERCEPT_CATEGORY = 'chat-intercept';
/** The one event of an interceptor, which may change or block a message before it is sent. */
export const INTERCEPT_EVENT = 'message.send';
/** A hook script that declares a handler for each event. */
export const ALL_EVENTS = 'all';

/** The events a hook script reacts to, in the server's order. */
export const HOOK_EVENTS = [
  'member.joined', 'member.left', 'member.kicked', 'member.banned',
  'role.assigned', 'role.revoked', 'role.created', 'role.updated', 'role.deleted',
  'message.created', 'dm.received', 'reaction.added', 'reaction.removed', 'bot.mentioned',
  'timeout.set', 'timeout.cleared', 'slowmode.set', 'slowmode.cleared',
  'channel.created', 'channel.renamed', 'channel.deleted',
];

/** The function a script handling every event declares for `event`: "member.joined" -> "onMemberJoined". */
export function handlerName(event) {
  return `on${String(event).split('.').map((p) => (p ? p[0].toUpperCase() + p.slice(1) : '')).join('')}`;
}

export const LIMITS = { name: 64, description: 300, body: 65536, handle: 32, webhookUrl: 512, args: 32, arg: 256 };

/**
 * The save body of a script from the editor's form, or { error } with the
 * first thing to fix. An interceptor always names its one event.
 */
export function hookBody(form) {
  const name = String(form.name || '').trim();
  const description = String(form.description || '').trim();
  const body = String(form.body || '');
  const category = form.category === INTERCEPT_CATEGORY ? INTERCEPT_CATEGORY : HOOK_CATEGORY;
  const event = category === INTERCEPT_CATEGORY ? INTERCEPT_EVENT : String(form.event || '');
  if (!name) return { error: 'Give the script a name.' };
  if (name.length > LIMITS.name) return { error: `A name has at most ${LIMITS.name} characters.` };
  if (description.length > LIMITS.description) return { error: `A description has at most ${LIMITS.description} characters.` };
  if (category === HOOK_CATEGORY && event !== ALL_EVENTS && !HOOK_EVENTS.includes(event)) return { error: 'Choose the event the script reacts to.' };
  if (!body.trim()) return { error: 'The script is empty.' };
  if (body.length > LIMITS.body) return { error: `A script has at most ${LIMITS.body} characters.` };
  const out = { category, name, description, event, body, enabled: Boolean(form.enabled) };
  if (form.id) out.id = Number(form.id);
  return out;
}

/**
 * The words of a command line: split on spaces, a "double" or 'single'
 * quoted part kept as one word (quotes removed). Returns { words } or
 * { error } for an unclosed quote.
 */
export function splitWords(text) {
  const words = [];
  let cur = '';
  let quote = '';
  let has = false;
  for (const ch of String(text || '')) {
    if (quote) {
      if (ch === quote) quote = ''; else cur += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch; has = true;
    } else if (/\s/.test(ch)) {
      if (has || cur) words.push(cur);
      cur = ''; has = false;
    } else {
      cur += ch; has = true;
    }
  }
  if (quote) return { error: 'A quote is not closed.' };
  if (has || cur) words.push(cur);
  return { words };
}

/** The arguments of a command, checked against the server's bounds: { args } or { error }. */
export function commandArgs(text) {
  const s = splitWords(text);
  if (s.error) return s;
  if (s.words.length > LIMITS.args) return { error: `A command takes at most ${LIMITS.args} arguments.` };
  if (s.words.some((w) => w.length > LIMITS.arg)) return { error: `An argument has at most ${LIMITS.arg} characters.` };
  return { args: s.words };
}

/**
 * The test body of script `id`: an event run (the script's own event unless
 * one is chosen) or, when `command` is named, a run of that command with
 * the arguments in `argsText`. { body } or { error }.
 */
export function testBody(id, { event = '', command = '', argsText = '' } = {}) {
  const name = String(command || '').trim().replace(/^\//, '');
  if (!name) return { body: event ? { id: Number(id), event } : { id: Number(id) } };
  if (name.length > LIMITS.name) return { error: `A command name has at most ${LIMITS.name} characters.` };
  const a = commandArgs(argsText);
  if (a.error) return a;
  return { body: { id: Number(id), command: name, args: a.args } };
}

/** A value the script answered, as text to show: strings as they are, the rest as JSON. */
export function valueText(v) {
  if (typeof v === 'string') return v;
  if (v === undefined) return '';
  return JSON.stringify(v, null, 2);
}

/**
 * What a test run showed: { ok, text } where text is the script's final
 * value, its error in the server's words, or the refusal of the route.
 */
export function testOutcome(answer) {
  if (!answer || !answer.ok) return { ok: false, text: refusalText(answer) };
  const d = answer.data || {};
  if (d.ok === false) return { ok: false, text: String(d.error || 'The script failed.') };
  if (!Object.prototype.hasOwnProperty.call(d, 'result')) return { ok: true, text: 'The script ran and answered no value.' };
  return { ok: true, text: valueText(d.result) };
}

/**
 * The slash command the composer's text names: { name, args } when the text
 * starts with "/" and a name, or null (a plain message).
 */
export function parseSlash(text) {
  const m = /^\/([^\s/]+)(?:\s+([\s\S]*))?$/.exec(String(text || '').trim());
  if (!m) return null;
  const a = commandArgs(m[2] || '');
  return a.error ? { name: m[1], error: a.error } : { name: m[1], args: a.args };
}

/**
 * The commands to offer while the composer's text is a "/" and the start
 * of a name (no space yet): those whose name starts with it, exact match
 * first, then by name. Empty once the name is followed by a space.
 */
export function commandSuggestions(text, commands) {
  const m = /^\/(\S*)$/.exec(String(text || ''));
  if (!m) return [];
  const typed = m[1].toLowerCase();
  return (commands || [])
    .filter((c) => c && typeof c.name === 'string' && c.name.toLowerCase().startsWith(typed))
    .sort((a, b) => (a.name.toLowerCase() === typed ? -1 : 0) - (b.name.toLowerCase() === typed ? -1 : 0) || a.name.localeCompare(b.name));
}

/**
 * What invoking a command came to, as a sentence: the bot's answer posted
 * (or whispered) in the channel, the command run without a reply, or the
 * refusal in the server's words (unknown command, too fast, no right, the
 * script's error).
 */
export function invokeOutcome(answer) {
  const d = answer && answer.data && typeof answer.data === 'object' ? answer.data : {};
  if (!answer || !answer.ok) return { ok: false, text: d.error ? String(d.error) : refusalText(answer) };
  if (d.replyError) return { ok: false, text: `The command ran, but its answer was not posted: ${d.replyError}` };
  if (d.replied) return { ok: true, text: d.whispered ? `/${d.name} answered you alone in the channel.` : `/${d.name} answered in the channel.` };
  return { ok: true, text: `/${d.name || 'command'} ran.` };
}

/** The composer's text once suggestion `c` is chosen. */
export const applyCommand = (c) => `/${c.name} `;

const KEY = { ed25519: /^ed25519_[0-9a-f]{64}$/, x25519: /^x25519_[0-9a-f]{64}$/ };

/**
 * The registration body of an outside bot: its handle, its two public keys
 * (the bot keeps the private halves) and an optional webhook address the
 * server posts the channel's messages to. { body } or { error }.
 */
export function botBody(form) {
  const handle = String(form.handle || '').trim();
  const identityPubkey = String(form.identityPubkey || '').trim();
  const x25519Pubkey = String(form.x25519Pubkey || '').trim();
  const webhookUrl = String(form.webhookUrl || '').trim();
  if (!handle) return { error: 'Give the bot a handle.' };
  if (handle.length > LIMITS.handle) return { error: `A handle has at most ${LIMITS.handle} characters.` };
  if (!KEY.ed25519.test(identityPubkey)) return { error: 'The identity key is "ed25519_" and 64 lower-case hex digits.' };
  if (!KEY.x25519.test(x25519Pubkey)) return { error: 'The encryption key is "x25519_" and 64 lower-case hex digits.' };
  if (webhookUrl) {
    if (webhookUrl.length > LIMITS.webhookUrl) return { error: `A webhook address has at most ${LIMITS.webhookUrl} characters.` };
    let u = null;
    try { u = new URL(webhookUrl); } catch { u = null; }
    if (!u || (u.protocol !== 'https:' && u.protocol !== 'http:')) return { error: 'The webhook address is an http or https address.' };
  }
  return { body: webhookUrl ? { handle, identityPubkey, x25519Pubkey, webhookUrl } : { handle, identityPubkey, x25519Pubkey } };
}

/** The secrets a registration answered, shown once: [label, value] of those present. */
export function botSecrets(data) {
  const d = data || {};
  return [['API key', d.apiKey], ['API secret', d.apiSecret], ['Webhook signing secret', d.webhookSecret]]
    .filter(([, v]) => typeof v === 'string' && v !== '');
}

/**
 * A failed answer with the refusal put in words (a list's loader shows the
 * answer's text): a refusal of the right reads as one, not as a code.
 */
export const worded = (r) => (!r || r.ok ? r : { ...r, data: refusalText(r) });
/** Whether a list was refused for want of the right (its forms are then left out). */
export const refusedRight = (r) => Boolean(r && !r.ok && r.code === 1009);

/** The save body of the server bot's profile: { body } or { error }. */
export function botProfileBody(form) {
  const displayName = String(form.displayName || '').trim();
  if (displayName.length > 100) return { error: 'A display name has at most 100 characters.' };
  return { body: { displayName, dmsEnabled: Boolean(form.dmsEnabled) } };
}

// Hook scripts.
export const listHooks = (s) => api.get(`${srv(s)}/hooks`);
export const saveHook = (s, body) => api.post(`${srv(s)}/hooks/save`, body);
export const deleteHook = (s, id) => api.post(`${srv(s)}/hooks/delete`, { id: Number(id) });
export const testHook = (s, body) => api.post(`${srv(s)}/hooks/test`, body);
// The server's own bot.
export const getBotProfile = (s) => api.get(`${srv(s)}/bot/profile`);
export const setBotProfile = (s, body) => api.post(`${srv(s)}/bot/profile`, body);
export const botAvatarUrl = (s) => `/api/chat${srv(s)}/bot/avatar`;
export const removeBotAvatar = (s) => api.post(`${srv(s)}/bot/avatar/remove`, {});
// Slash commands.
export const listCommands = (s) => api.get(`${srv(s)}/hooks/commands`);
export const invokeCommand = (s, channelId, name, args = []) => api.post(`${srv(s)}/hooks/invoke`, { channelId, name, args });
// Outside bots.
export const listBots = (s) => api.get(`${srv(s)}/bots`);
export const registerBot = (s, body) => api.post(`${srv(s)}/bots/register`, body);
export const removeBot = (s, pubkey) => api.post(`${srv(s)}/bots/remove`, { pubkey });
