// The instance-wide settings that an administrator's page edits in a form
// of its own: read from GET /api/settings, saved with POST /api/settings.
import { get, post, failureText } from '../api.js';
import { fullKey } from './settings.js';

/** The instance-wide core settings named by `keys` (without "app."): { values: { key: setting } } or { error }. */
export async function loadGlobal(keys) {
  const r = await get('/api/settings');
  if (!r.ok) return { error: failureText(r) };
  const list = Array.isArray(r.data) ? r.data : [];
  const values = {};
  for (const key of keys) {
    const s = list.find((x) => x && x.appId === 'app' && !x.isUserSpecific && fullKey(x) === `app.${key}`);
    if (s) values[key] = s;
  }
  return { values };
}

/**
 * Saves the changed entries one by one, in order, so that a refusal names
 * its setting: { ok: true } or { ok: false, key, text } for the first the
 * server refused (those before it are stored).
 */
export async function saveGlobal(settings, changes) {
  for (const [key, value] of changes) {
    const s = settings[key];
    if (!s) return { ok: false, key, text: 'This setting is not known to the server.' };
    const r = await post('/api/settings', [{ key: s.key, value, type: s.type, appId: s.appId, scope: 'global' }]);
    if (!r.ok) return { ok: false, key, text: failureText(r) };
  }
  return { ok: true };
}

/** The entries of `next` that differ from the stored values: [[key, value]] in the order of `keys`. */
export function changedEntries(keys, settings, next) {
  const out = [];
  for (const key of keys) {
    if (!(key in next) || !settings[key]) continue;
    if (JSON.stringify(settings[key].value) !== JSON.stringify(next[key])) out.push([key, next[key]]);
  }
  return out;
}
