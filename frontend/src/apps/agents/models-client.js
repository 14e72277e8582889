// The user's own AI models (models a service serves that its catalogue
// does not list yet), kept by the data sources under
// /api/datasrc/user-models, and the form that describes one.
import { request } from '../../shell/api.js';
import { appClient } from '../../shell/client.js';

const api = appClient('datasrc');

export const listUserModels = () => api.get('/user-models');
export const saveUserModel = (body) => api.post('/user-models', body);
export const deleteUserModel = (id) => request('DELETE', `/api/datasrc/user-models/${encodeURIComponent(String(id))}`);

const LEVEL = /^[a-z0-9][a-z0-9_-]*$/;

/** A count as typed: '' is none (0); otherwise a whole number above 0, or NaN. */
export function countOf(text) {
  const t = String(text ?? '').trim().replace(/[ _,]/g, '');
  if (!t) return 0;
  return /^\d{1,12}$/.test(t) && Number(t) > 0 ? Number(t) : Number.NaN;
}

/**
 * The model form as the save route's body, or the fields to correct.
 * values: { service, model, displayName, contextWindow, maxOutputTokens,
 * reasoning (bool), levels ("low, medium, high"), defaultLevel }.
 */
export function userModelBody(values) {
  const errors = {};
  const service = String(values.service || '').trim();
  const model = String(values.model || '').trim();
  if (!service) errors.service = 'Choose the service that serves the model.';
  if (!model) errors.model = 'Give the model\'s name as the service knows it.';
  const contextWindow = countOf(values.contextWindow);
  if (Number.isNaN(contextWindow)) errors.contextWindow = 'A whole number of tokens, or nothing.';
  const maxOutputTokens = countOf(values.maxOutputTokens);
  if (Number.isNaN(maxOutputTokens)) errors.maxOutputTokens = 'A whole number of tokens, or nothing.';
  const levels = [...new Set(String(values.levels || '').split(',').map((s) => s.trim().toLowerCase()).filter(Boolean))];
  const reasoning = !!values.reasoning;
  const bad = levels.filter((l) => !LEVEL.test(l));
  if (reasoning && bad.length) errors.levels = `Levels are short words such as low or high: ${bad.join(', ')}.`;
  const def = String(values.defaultLevel || '').trim().toLowerCase();
  if (reasoning && def && !(levels.length ? levels : ['low', 'medium', 'high']).includes(def)) errors.defaultLevel = 'The default must be one of the levels.';
  if (Object.keys(errors).length) return { errors };
  const body = { service, model, displayName: String(values.displayName || '').trim(), supportsReasoning: reasoning };
  if (contextWindow) body.contextWindow = contextWindow;
  if (maxOutputTokens) body.maxOutputTokens = maxOutputTokens;
  if (reasoning) { body.reasoningLevels = levels; if (def) body.defaultReasoningLevel = def; }
  return { body };
}
