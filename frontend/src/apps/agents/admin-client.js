// The agents' instance-wide settings that administrators manage, read
// from GET /api/settings and saved with POST /api/settings, and the pure
// checks of their form: each wrong value is named at its field before
// anything is sent.
import { get, failureText } from '../../shell/api.js';

export const AGENTS_APP = 'brimel_agents';

/** The form's sections and their settings (keys without the app's prefix), in the order shown. */
export const SECTIONS = [
  { title: 'Shell commands', keys: ['exec.backend', 'exec.defaultMode', 'exec.allowYolo', 'exec.network', 'exec.container.image', 'exec.container.user'] },
  { title: 'Web access', keys: ['httpFetch.allowedUrls', 'webSearch.enabled', 'webSearch.braveKey', 'webSearch.tavilyKey'] },
  { title: 'File browsing', keys: ['fsBrowse.mode', 'fsBrowse.baseDir'] },
  { title: 'Download links', keys: ['share.enabled', 'share.publicBaseUrl', 'share.defaultTtl', 'share.maxTtl', 'share.maxFileMiB', 'share.quotaMiB'] },
  { title: 'Coding agents and machines', keys: ['acp.agents', 'acp.allowNonAdmins', 'remote.helperAutoInstall'] },
];
export const KEYS = SECTIONS.flatMap((s) => s.keys);

/** Keys whose stored value is never shown: a typed value replaces it, an empty field keeps it. */
export const SECRET_KEYS = ['webSearch.braveKey', 'webSearch.tavilyKey'];

const shortKey = (s) => (s.key.startsWith(`${AGENTS_APP}.`) ? s.key.slice(AGENTS_APP.length + 1) : s.key);

/** The app's instance-wide settings of the form from a settings listing: { key: setting }. */
export function pickSettings(list) {
  const out = {};
  for (const s of Array.isArray(list) ? list : []) {
    if (!s || s.appId !== AGENTS_APP || s.isUserSpecific) continue;
    const k = shortKey(s);
    if (KEYS.includes(k)) out[k] = s;
  }
  return out;
}

export async function loadAdminSettings() {
  const r = await get('/api/settings');
  if (!r.ok) return { error: failureText(r) };
  return { settings: pickSettings(r.data) };
}

const valueOf = (s) => (s.value === null || s.value === undefined ? s.defaultValue : s.value);

/** The form's values from the stored settings: text for text fields, booleans for checks. */
export function formValues(settings) {
  const v = {};
  for (const [k, s] of Object.entries(settings)) {
    const value = valueOf(s);
    if (SECRET_KEYS.includes(k)) v[k] = '';
    else if (s.type === 'bool') v[k] = value === true;
    else if (s.type === 'int') v[k] = value === null || value === undefined ? '' : String(value);
    else v[k] = value === null || value === undefined ? '' : String(value);
  }
  return v;
}

const UNITS = { ns: 1, us: 1e3, 'µs': 1e3, ms: 1e6, s: 1e9, m: 60e9, h: 3600e9 };

/** A duration text such as "24h" or "1h30m" in nanoseconds; null when it does not read as one. */
export function parseDuration(text) {
  const t = String(text || '').trim();
  if (!t || !/^(\d+(\.\d+)?(ns|us|µs|ms|s|m|h))+$/.test(t)) return null;
  let total = 0;
  for (const [, n, , unit] of t.matchAll(/(\d+(\.\d+)?)(ns|us|µs|ms|s|m|h)/g)) total += Number(n) * UNITS[unit];
  return total;
}

/** A URL pattern the fetch tool reads: scheme://host with an optional path, "/*" at its end for any path below. */
export function urlPatternProblem(p) {
  if (!/^[a-z][a-z0-9+.-]*:\/\/[^\s/*]+(\/[^\s*]*)?(\/\*)?$/i.test(p)) return `${p}: write it as scheme://host/path, with "/*" only at its end.`;
  return '';
}

const positiveInt = (t) => /^\d{1,12}$/.test(String(t).trim()) && Number(String(t).trim()) > 0;

/** What is wrong with the coding agents' JSON text, or '' when it is a map of agent IDs to launch specs. */
export function agentsProblem(text) {
  const t = String(text || '').trim();
  if (!t) return '';
  let v;
  try { v = JSON.parse(t); } catch { return 'This is not valid JSON.'; }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return 'Write an object from each agent\'s ID to how it starts: {"id": {"command": "…"}}.';
  for (const [id, spec] of Object.entries(v)) {
    if (!spec || typeof spec !== 'object' || Array.isArray(spec)) return `${id}: give an object with its "command".`;
    if (typeof spec.command !== 'string' || !spec.command.trim()) return `${id}: "command" names the program to start.`;
    if (spec.args !== undefined && !(Array.isArray(spec.args) && spec.args.every((a) => typeof a === 'string'))) return `${id}: "args" is a list of texts.`;
    if (spec.env !== undefined && !(spec.env && typeof spec.env === 'object' && !Array.isArray(spec.env) && Object.values(spec.env).every((x) => typeof x === 'string'))) return `${id}: "env" maps names to texts.`;
  }
  return '';
}

/**
 * The form's values checked: { errors } naming each field to correct, or
 * { changes: [[key, value]] } of the settings that differ from the stored
 * ones, typed as the server stores them (a blank secret is left out).
 */
export function adminChanges(settings, values) {
  const errors = {};
  const v = (k) => (values[k] === undefined ? '' : values[k]);
  const text = (k) => String(v(k)).trim();

  const user = text('exec.container.user');
  if (user && !/^\d+(:\d+)?$/.test(user)) errors['exec.container.user'] = 'Give a user ID, or user and group IDs as 1000:1000, or leave it empty.';
  if (/\s/.test(text('exec.container.image'))) errors['exec.container.image'] = 'An image name has no spaces.';
  const urls = text('httpFetch.allowedUrls').split(',').map((s) => s.trim()).filter(Boolean);
  const badURL = urls.map(urlPatternProblem).find(Boolean);
  if (badURL) errors['httpFetch.allowedUrls'] = badURL;
  const mode = text('fsBrowse.mode');
  const dir = text('fsBrowse.baseDir');
  if ((mode === 'base' || mode === 'user') && !dir.startsWith('/')) errors['fsBrowse.baseDir'] = 'Give the folder as a full path from /.';
  else if (dir && (!dir.startsWith('/') || dir.split('/').includes('..'))) errors['fsBrowse.baseDir'] = 'Give the folder as a full path from /, without "..".';
  const base = text('share.publicBaseUrl');
  if (base && !/^https?:\/\/[^\s/?#]+(\/[^\s?#]*)?$/i.test(base)) errors['share.publicBaseUrl'] = 'Give the address as https://host, with no query.';
  const ttl = parseDuration(text('share.defaultTtl'));
  const maxTtl = parseDuration(text('share.maxTtl'));
  if (!(ttl > 0)) errors['share.defaultTtl'] = 'Give a lifetime such as 24h or 90m.';
  if (!(maxTtl > 0)) errors['share.maxTtl'] = 'Give a lifetime such as 168h.';
  else if (ttl > 0 && ttl > maxTtl) errors['share.defaultTtl'] = 'The usual lifetime cannot be longer than the longest.';
  if (!positiveInt(v('share.maxFileMiB'))) errors['share.maxFileMiB'] = 'Give a whole number of MiB above 0.';
  if (!positiveInt(v('share.quotaMiB'))) errors['share.quotaMiB'] = 'Give a whole number of MiB above 0.';
  else if (positiveInt(v('share.maxFileMiB')) && Number(text('share.maxFileMiB')) > Number(text('share.quotaMiB'))) errors['share.maxFileMiB'] = 'A file cannot be larger than the quota of a user.';
  const agents = agentsProblem(v('acp.agents'));
  if (agents) errors['acp.agents'] = agents;
  for (const k of KEYS) if (!settings[k]) delete errors[k];
  if (Object.keys(errors).length) return { errors };

  const changes = [];
  for (const k of KEYS) {
    const s = settings[k];
    if (!s) continue;
    let next;
    if (s.type === 'bool') next = v(k) === true;
    else if (s.type === 'int') next = Number(text(k));
    else if (SECRET_KEYS.includes(k)) { if (!text(k)) continue; next = text(k); }
    else if (k === 'httpFetch.allowedUrls') next = urls.join(',');
    else if (k === 'acp.agents') next = String(v(k)).trim();
    else next = text(k);
    if (SECRET_KEYS.includes(k) || JSON.stringify(next) !== JSON.stringify(valueOf(s) ?? (s.type === 'bool' ? false : ''))) changes.push([k, next]);
  }
  return { changes };
}
