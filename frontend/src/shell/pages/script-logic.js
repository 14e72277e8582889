// What the scripts page computes: which apps keep user scripts and how
// each runs one, the record a save sends, and a run's answer as text.

/**
 * The apps whose user scripts this page edits: the category their routes
 * serve and how a stored script is run ('execute' with an unsaved-text
 * preview and a choice of engine, or the journal's 'stat' run).
 */
export const SCRIPT_APPS = [
  { appId: 'brimel_taxes', category: 'history-edit', run: 'execute', preview: true, engines: true },
  { appId: 'brimel_journal', category: 'journal-stats', run: 'stat', preview: false, engines: false },
];

/** The script apps among the user's enabled apps, with their names and prefixes. */
export function scriptHosts(apps) {
  return SCRIPT_APPS.map((h) => {
    const entry = (apps || []).find((a) => a && a.id === h.appId && a.enabled === true && a.apiPrefix);
    return entry ? { ...h, name: entry.name || entry.id, prefix: entry.apiPrefix } : null;
  }).filter(Boolean);
}

/**
 * The whole record a create or update sends. The server keeps the app and
 * the user of the session, but its rules want them present, so they go
 * along as the server has them (or placeholders it replaces).
 */
export function scriptRecord(host, userId, draft, existing) {
  const rec = {
    appId: host.appId,
    category: host.category,
    userId: Number(userId) || 0,
    name: String(draft.name || '').trim(),
    description: String(draft.description || ''),
    language: draft.language || (existing && existing.language) || '',
    body: String(draft.body || ''),
  };
  if (existing) rec.id = existing.id;
  return rec;
}

/** The field a refused record names, as the form's own field name. */
export function fieldOf(serverField) {
  const f = String(serverField || '').toLowerCase();
  return ['name', 'description', 'language', 'body'].includes(f) ? f : '';
}

/** A run's answer as the output pane shows it. */
export function runOutput(answer) {
  if (!answer) return { ok: false, text: 'The server did not answer.' };
  if (!answer.ok) {
    const d = answer.data;
    const text = typeof d === 'string' && d ? d : `The run failed (code ${answer.code}).`;
    return { ok: false, text };
  }
  const v = answer.data;
  if (v === null || v === undefined) return { ok: true, text: 'The script finished without a result.' };
  return { ok: true, text: typeof v === 'string' ? v : JSON.stringify(v, null, 2) };
}
