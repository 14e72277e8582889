// The calls of the user-script routes that apps mount under their own
// prefix (/api/<prefix>/scripts/...): the signed-in user's scripts of that
// app, and the app's ways of running one.
import { appClient } from './client.js';

/** The script routes of the app whose routes live under /api/<prefix>. */
export function appScripts(prefix) {
  const api = appClient(prefix);
  return {
    list: (category) => api.post('/scripts/list', category ? { category } : {}),
    get: (id) => api.post('/scripts/get', { id }),
    create: (script) => api.post('/scripts/create', script),
    update: (script) => api.post('/scripts/update', script),
    remove: (id) => api.post('/scripts/delete', { id }),
    engines: () => api.post('/scripts/engines', {}),
    /** Runs a stored script (the taxes app's execute route). */
    execute: (scriptId) => api.post('/scripts/execute', { scriptId }),
    /** Runs the text an editor holds without storing it (its effects are real). */
    executePreview: (category, body, language) => api.post('/scripts/execute-preview', language ? { category, body, language } : { category, body }),
    /** Runs a stored statistics script (the journal's run route). */
    runStat: (id) => api.post(`/scripts/${encodeURIComponent(String(id))}/run`, {}),
  };
}
