// The AI chat's routes under /api/aichat, which the agents app serves from
// chat sessions, and the pure helpers of the chat page.
import { appClient } from '../../shell/client.js';
import { countOf } from './models-client.js';

const api = appClient('aichat');
const seg = (v) => encodeURIComponent(String(v));

export const availableScopes = () => api.get('/scopes/available');
export const listConversations = (scope = '') => api.get(`/conversations${scope ? `?scope=${seg(scope)}` : ''}`);
export const createConversation = ({ scope, title, connectionID, model }) =>
  api.post('/conversations', { scope, title: title || '', connectionID: Number.parseInt(String(connectionID || ''), 10) || null, model: model || '' });
export const renameConversation = (id, title) => api.post(`/conversations/${seg(id)}/rename`, { title });
export const deleteConversation = (id) => api.post(`/conversations/${seg(id)}/delete`, {});
export const toggleFavorite = (id) => api.post(`/conversations/${seg(id)}/favorite`, {});
export const setProvider = (id, connectionID, model) =>
  api.post(`/conversations/${seg(id)}/provider`, { connectionID: Number.parseInt(String(connectionID || ''), 10) || null, model: model || '' });
export const setSystemInstruction = (id, systemInstruction) => api.post(`/conversations/${seg(id)}/system-instruction`, { systemInstruction });
export const chatMessages = (id) => api.get(`/conversations/${seg(id)}/messages`);
export const clearMessages = (id) => api.post(`/conversations/${seg(id)}/messages/clear`, {});
export const sendChat = (id, body) => api.post(`/conversations/${seg(id)}/send`, body);

/**
 * The send route's body from the composer, or the fields to correct.
 * The connection and model override the conversation's for this turn;
 * temperature (0 to 2) and the longest answer apply to this turn only and
 * are left out when empty. The text is sent as typed.
 */
export function sendBody(text, { connectionID, model, temperature, maxOutputTokens } = {}) {
  const errors = {};
  const body = { text: String(text ?? '') };
  if (!body.text.trim()) errors.text = 'Write a message first.';
  const conn = Number.parseInt(String(connectionID || ''), 10);
  if (conn > 0) body.connectionID = conn;
  if (model) body.model = String(model);
  const temp = String(temperature ?? '').trim().replace(',', '.');
  if (temp) {
    if (/^\d+(\.\d+)?$/.test(temp) && Number(temp) <= 2) body.temperature = Number(temp);
    else errors.temperature = 'A number from 0 to 2, or nothing.';
  }
  const max = countOf(maxOutputTokens);
  if (Number.isNaN(max)) errors.maxOutputTokens = 'A whole number of tokens, or nothing.';
  else if (max > 0) body.maxOutputTokens = max;
  return Object.keys(errors).length ? { errors } : { body };
}
export const confirmTool = (confirmID, allow) => api.post('/tools/confirm', { confirmID, allow });

/** What a tool confirmation card's state tells the user. */
export const CARD_STATE = {
  pending: 'waiting for your answer',
  confirmed: 'allowed',
  rejected: 'refused',
  expired: 'no longer open (the server restarted)',
};

/** Favourites first, each group in the server's order (newest first). */
export function orderConversations(list) {
  const all = Array.isArray(list) ? list : [];
  return [...all.filter((c) => c.favorited), ...all.filter((c) => !c.favorited)];
}

export const saveDraft = (id, draft) => api.post(`/conversations/${seg(id)}/draft`, { draft: String(draft || '') });

// ---- the assistant's settings per scope ----

export const listScopes = () => api.get('/scopes');
export const scopeTools = (scope) => api.get(`/scopes/${seg(scope)}/tools`);
export const saveScope = (scope, body) => api.post(`/scopes/${seg(scope)}/upsert`, body);
export const resetScope = (scope) => api.post(`/scopes/${seg(scope)}/delete`, {});

/** The offered scopes with the names the user gave them: "Desk helper
 * (Trading)" where the user named the scope, its own label otherwise. */
export function namedScopes(available, rows) {
  const names = new Map((Array.isArray(rows) ? rows : []).map((r) => [r.scope, r.name]));
  return (Array.isArray(available) ? available : []).map((s) => {
    const name = String(names.get(s.value) || '').trim();
    return name && name !== s.value && name !== s.label ? { ...s, label: `${name} (${s.label})` } : s;
  });
}

/** The label of a conversation's scope: its own, or its parent's for a
 * sub-scope such as "trading:spot"; the key itself when no scope names it. */
export function scopeLabel(scopes, key) {
  const k = String(key || '');
  const all = Array.isArray(scopes) ? scopes : [];
  const own = all.find((s) => s.value === k);
  if (own) return own.label;
  const parent = all.find((s) => k.startsWith(`${s.value}:`));
  return parent ? `${parent.label} (${k.slice(parent.value.length + 1)})` : k;
}

/** The settings form of one scope from the user's stored row (or none) and
 * the scope's tools as the server lists them. `toolsChosen` tells whether
 * the user made a choice of tools: without one every tool counts as on. */
export function scopeForm(row, tools) {
  const r = row || {};
  return {
    name: r.name || '',
    systemPrompt: r.systemPrompt || '',
    connectionID: r.connectionID ? String(r.connectionID) : '',
    model: r.model || '',
    enabled: Array.isArray(tools && tools.enabled) ? [...tools.enabled] : [],
    toolsChosen: Array.isArray(r.enabledTools),
  };
}

/** The upsert body of a scope form. Every field is sent because the server
 * replaces them all; the tools stay "no choice" (null) until the user
 * picks, so tools added later are on by default. */
export function scopeBody(form) {
  const conn = Number.parseInt(String(form.connectionID || ''), 10);
  const body = {
    name: String(form.name || '').trim(),
    systemPrompt: String(form.systemPrompt || ''),
    enabledTools: form.toolsChosen ? [...new Set(form.enabled || [])] : null,
    model: conn > 0 ? String(form.model || '') : '',
  };
  if (conn > 0) body.connectionID = conn;
  return body;
}

/** The tools of a scope grouped by the app that offers them (the scope's
 * own tools first), each with whether it is on and whether the user may
 * switch it (tools that are always on may not). */
export function toolGroups(available, enabled) {
  const on = new Set(Array.isArray(enabled) ? enabled : []);
  const groups = new Map();
  for (const t of Array.isArray(available) ? available : []) {
    const app = t.appId || '';
    if (!groups.has(app)) groups.set(app, []);
    groups.get(app).push({ name: t.name, label: t.label || t.name, description: t.uiDescription || '', alwaysOn: !!t.alwaysOn, on: !!t.alwaysOn || on.has(t.name) });
  }
  return [...groups.entries()]
    .sort(([a], [b]) => (a === '' ? -1 : b === '' ? 1 : a.localeCompare(b)))
    .map(([app, tools]) => ({ app, tools }));
}

/** The enabled list after one tool is switched on or off. */
export function switchTool(enabled, name, on) {
  const rest = (enabled || []).filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}
