// The Telegram bot's routes (under /api/telegram-bot), the two outside
// routes its settings page uses (the user's settings for the bot token,
// and the AI scope "telegram" that the agent mode talks through), and the
// pure parts of its pages: pairing codes and their state, policy bodies
// and the audit log's query.
import { appClient } from '../../shell/client.js';
import { get, post } from '../../shell/api.js';

const api = appClient('telegram-bot');

/**
 * @typedef {{ id: number, terminalUserId: number, chatId: number, chatType: string, chatTitle: string,
 *   telegramUserId: number, telegramUsername: string, telegramName: string, role: string, label: string,
 *   createdAt: string, lastSeenAt: string, defaultPolicy: Policy|null }} Binding
 * @typedef {{ id: number, bindingId: number, allowedCommands: string[]|null, allowedAgentTools: string[]|null,
 *   updatedAt: string }} Policy
 * @typedef {{ id: number, bindingId: number, telegramUserId: number, displayName: string,
 *   allowedCommands: string[]|null, allowedAgentTools: string[]|null }} UserPolicy
 * @typedef {{ id: number, code: string, label: string, role: string, expiresAt: string, usedAt: string|null,
 *   usedBindingId: number, createdAt: string }} PairCode
 * @typedef {{ id: string, appId: string, label: string, description: string, builtin: boolean }} CommandInfo
 */

export const status = () => api.get('/status');
export const enable = () => api.post('/enable');
export const disable = () => api.post('/disable');
/** @returns {Promise<import('../../shell/client.js').Answer<CommandInfo[]>>} */
export const listCommands = () => api.get('/commands');
/** @returns {Promise<import('../../shell/client.js').Answer<Binding[]>>} */
export const listBindings = () => api.get('/bindings');
export const unlinkBinding = (id) => api.post('/bindings/unlink', { id });
export const renameBinding = (id, label) => api.post('/bindings/rename', { id, label });
const bindingPath = (id, rest) => `/bindings/${encodeURIComponent(String(id))}/${rest}`;
export const getDefaultPolicy = (id) => api.get(bindingPath(id, 'default-policy'));
export const setDefaultPolicy = (id, body) => api.post(bindingPath(id, 'default-policy'), body);
export const listUserPolicies = (id) => api.get(bindingPath(id, 'user-policies'));
export const saveUserPolicy = (id, body) => api.post(bindingPath(id, 'user-policy'), body);
export const deleteUserPolicy = (id, telegramUserId) => api.post(bindingPath(id, 'user-policy/delete'), { telegramUserId });
/** @returns {Promise<import('../../shell/client.js').Answer<PairCode[]>>} */
export const listPairCodes = () => api.get('/pair-codes');
export const createPairCode = (label) => api.post('/pair-codes', { label });
export const revokePairCode = (id) => api.post('/pair-codes/revoke', { id });
export const clearExpiredPairCodes = () => api.post('/pair-codes/clear-expired');
export const auditPage = (query) => api.post('/audit-log/page', query);

export const APP_ID = 'brimel_telegram_bot';
export const TOKEN_KEY = `${APP_ID}.token`;
export const BINDINGS_UPDATED = 'tg-bot-bindings-updated';

/** Stores the user's bot token (an empty one switches the bot off for good). */
export const saveToken = (token) => post('/api/settings', [{ key: TOKEN_KEY, value: String(token || '').trim(), type: 'string', appId: APP_ID, scope: 'user' }]);

/** The AI scope of the agent mode: the user's chosen AI connection and model. */
export const SCOPE = 'telegram';
export const listScopes = () => get('/api/aichat/scopes');
export const saveScope = (body) => post(`/api/aichat/scopes/${SCOPE}/upsert`, body);
/**
 * The body that stores the agent mode's AI choice in the user's scope,
 * or { errors }. The route writes every field, so the scope's prompt and
 * tools go back as they were stored.
 */
export function scopeBody(stored, { connectionId, model }, connections = []) {
  const errors = {};
  const connection = connections.find((c) => String(c.id) === String(connectionId));
  if (!connection) errors.connectionId = 'Choose the AI connection the chat talks through.';
  const m = String(model || '').trim();
  if (!m) errors.model = 'Enter the model the connection offers, such as its model name.';
  else if (m.length > 200) errors.model = 'At most 200 characters.';
  if (Object.keys(errors).length) return { errors };
  const s = stored || {};
  return {
    body: {
      name: s.name || 'Telegram Bot',
      systemPrompt: s.systemPrompt || '',
      ...(Array.isArray(s.enabledTools) ? { enabledTools: s.enabledTools } : {}),
      connectionID: connection.id,
      model: m,
    },
  };
}

/** The tools the assistant may offer in a Telegram chat ({ available, enabled }). */
export const scopeTools = () => get(`/api/aichat/scopes/${SCOPE}/tools`);

// ---- pairing ----

/** What the user sends in the chat to pair it. */
export const pairCommand = (code) => `/pair ${code}`;

/**
 * The state of a pairing code at `now`: { state: 'used'|'expired'|'open',
 * minutes } where minutes is what is left of an open code, rounded up.
 */
export function codeState(code, now = Date.now()) {
  if (code.usedAt) return { state: 'used', minutes: 0 };
  const left = Date.parse(code.expiresAt) - now;
  if (!(left > 0)) return { state: 'expired', minutes: 0 };
  return { state: 'open', minutes: Math.ceil(left / 60000) };
}

/** A pairing code's state in words. */
export function codeText(code, now = Date.now()) {
  const s = codeState(code, now);
  if (s.state === 'used') return 'used';
  if (s.state === 'expired') return 'expired';
  return s.minutes === 1 ? 'valid for 1 more minute' : `valid for ${s.minutes} more minutes`;
}

/** A paired chat's name: its label, else its title, else its ID. */
export function bindingName(b) {
  return (b.label && b.label.trim()) || b.chatTitle || `Chat ${b.chatId}`;
}

/** Who paired a chat, as a line. */
export function pairedBy(b) {
  const name = (b.telegramName || '').trim();
  const user = b.telegramUsername ? `@${b.telegramUsername}` : '';
  return [name, user].filter(Boolean).join(' ') || `Telegram user ${b.telegramUserId}`;
}

// ---- policies ----

/** The wildcard entry that allows every command. */
export const ALL = '*';

/**
 * The policy lists of a form: { allowedCommands, allowedAgentTools }.
 * `all` allows every command; otherwise the chosen commands, in the
 * order offered. Tools are the chosen tool names; an empty list keeps
 * the AI off for the chat.
 */
export function policyBody({ all, commands, tools }, offered = []) {
  const chosen = new Set(commands || []);
  const ordered = offered.map((c) => c.id).filter((id) => chosen.has(id));
  const rest = [...chosen].filter((id) => !ordered.includes(id) && id !== ALL);
  return {
    allowedCommands: all ? [ALL] : [...ordered, ...rest],
    allowedAgentTools: [...new Set((tools || []).map((t) => String(t).trim()).filter(Boolean))],
  };
}

/** The form of a stored policy (null lists read as empty). */
export function policyForm(p) {
  const commands = (p && Array.isArray(p.allowedCommands)) ? p.allowedCommands : [];
  return {
    all: commands.includes(ALL),
    commands: commands.filter((c) => c !== ALL),
    tools: (p && Array.isArray(p.allowedAgentTools)) ? p.allowedAgentTools : [],
  };
}

/**
 * The body of a user override of a group chat, or { errors }. A list left
 * to the chat's default is sent as null; a chosen list, even an empty
 * one, replaces the default.
 */
export function userPolicyBody(form, offered = []) {
  const errors = {};
  const idText = String(form.telegramUserId ?? '').trim();
  if (!/^-?\d{1,19}$/.test(idText)) errors.telegramUserId = 'Enter the Telegram user ID, a whole number (/whois in the chat shows it).';
  const displayName = String(form.displayName || '').trim();
  if (displayName.length > 100) errors.displayName = 'At most 100 characters.';
  if (Object.keys(errors).length) return { errors };
  const lists = policyBody(form, offered);
  return {
    body: {
      // Telegram's IDs fit a double exactly (they stay below 2^52).
      telegramUserId: Number(idText),
      displayName,
      allowedCommands: form.inheritCommands ? null : lists.allowedCommands,
      allowedAgentTools: form.inheritTools ? null : lists.allowedAgentTools,
    },
  };
}

/** A policy's commands in words. */
export function commandsText(list, offered = []) {
  if (list === null || list === undefined) return 'as the chat';
  if (list.includes(ALL)) return 'every command';
  if (!list.length) return 'only help';
  const label = (id) => (offered.find((c) => c.id === id) || { label: id }).label;
  return list.map(label).join(', ');
}

/** A policy's agent tools in words. */
export function toolsText(list) {
  if (list === null || list === undefined) return 'as the chat';
  return list.length ? list.join(', ') : 'AI off';
}

// ---- the audit log ----

export const OUTCOMES = ['ok', 'error', 'denied', 'rate_limited', 'confirmed', 'cancelled'];
