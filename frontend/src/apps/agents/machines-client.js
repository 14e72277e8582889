// The SSH machines' routes under /api/agents/machines and the pure helpers
// of their page: the new machine form as a body, the check's result as
// what the page says and offers (trust a host key first seen, beware of a
// changed one), the connection and the helper's state as sentences.
import { request } from '../../shell/api.js';
import { appClient } from '../../shell/client.js';
import { queryString } from './client.js';

const api = appClient('agents');
const seg = (v) => encodeURIComponent(String(v));

export const listMachines = () => api.get('/machines');
export const machineStatus = (id, refresh = false) => api.get(`/machines/${seg(id)}/status${queryString({ refresh: refresh ? 1 : '' })}`);
export const createMachine = (body) => api.post('/machines', body);
export const updateMachine = (id, change) => request('PUT', `/api/agents/machines/${seg(id)}`, change);
export const deleteMachine = (id) => request('DELETE', `/api/agents/machines/${seg(id)}`);
export const testMachine = (id) => api.post(`/machines/${seg(id)}/test`, {});
export const removeHelper = (id) => api.post(`/machines/${seg(id)}/remove-helper`, {});

/** The port as typed: '' means 22; otherwise a whole number 1..65535, or NaN. */
export function portOf(text) {
  const t = String(text ?? '').trim();
  if (!t) return 22;
  if (!/^\d{1,5}$/.test(t)) return Number.NaN;
  const n = Number.parseInt(t, 10);
  return n >= 1 && n <= 65535 ? n : Number.NaN;
}

const KEY_START = /^-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/;

/**
 * The new machine form as the create route's body, or the fields to
 * correct. values: { name, host, port, user, key } as typed. With
 * `forUpdate`, an empty key keeps the stored one.
 */
export function machineBody(values, { forUpdate = false } = {}) {
  const errors = {};
  const name = String(values.name || '').trim();
  const host = String(values.host || '').trim();
  const key = String(values.key || '').trim();
  if (!name) errors.name = 'Name the machine.';
  if (!host) errors.host = 'Give the host name or address the server reaches it at.';
  else if (/\s|@|\//.test(host)) errors.host = 'Only the host name or address: the login and port have fields of their own.';
  const port = portOf(values.port);
  if (Number.isNaN(port)) errors.port = 'A port is a whole number from 1 to 65535.';
  if (!key && !forUpdate) errors.key = 'Paste the private key the server logs in with.';
  else if (key && !KEY_START.test(key)) errors.key = 'Paste the whole private key, from its "-----BEGIN" line to its "-----END" line.';
  if (Object.keys(errors).length) return { errors };
  const body = { name, host, port, user: String(values.user || '').trim() };
  // A key keeps its final line break: some readers need it.
  if (key) body.key = `${key}\n`;
  return { body };
}

/** The field a refusal of the machine routes belongs to ('' for the form). */
export function fieldOfFailure(text) {
  const t = String(text || '');
  if (/\bname\b/i.test(t)) return 'name';
  if (/\bhost\b/i.test(t)) return 'host';
  if (/\bkey\b/i.test(t)) return 'key';
  return '';
}

const TOOLS = [['uname', 'System'], ['gitVersion', 'git'], ['rgVersion', 'ripgrep'], ['nodeVersion', 'Node.js'], ['goVersion', 'Go']];

/**
 * A check's result as the page shows it:
 *   { tone: 'ok'|'confirm'|'danger'|'fail', text, fingerprint, facts: [[label, value]] }.
 * 'confirm': the machine showed a host key nobody trusted yet, to compare
 * and trust; 'danger': it showed another key than the one trusted.
 */
export function probeView(r) {
  const d = r || {};
  const why = d.error ? ` (${d.error})` : '';
  const fingerprint = String(d.fingerprint || '');
  const facts = TOOLS.filter(([k]) => d[k]).map(([k, label]) => [label, String(d[k])]);
  switch (d.status) {
    case 'ok':
      return {
        tone: 'ok',
        text: `Reached in ${Number(d.latencyMs) || 0} ms and logged in; ${d.writeProbe ? 'the login can write in its home folder' : 'the login cannot write in its home folder'}.`,
        fingerprint, facts,
      };
    case 'host_key_unknown':
      return {
        tone: 'confirm',
        text: 'The machine shows a host key this server has not trusted yet. Compare it with the key the machine itself reports (ssh-keygen -lf on its host key) before you trust it.',
        fingerprint, facts,
      };
    case 'host_key_mismatch':
      return {
        tone: 'danger',
        text: 'The machine shows another host key than the one you trusted. Someone may be in between, or the machine was set up again: trust the new key only once you have checked it on the machine.',
        fingerprint, facts,
      };
    case 'auth_failed':
      return { tone: 'fail', text: `The machine refused the login with this key${why}.`, fingerprint, facts };
    case 'unreachable':
      return { tone: 'fail', text: `The machine could not be reached${why}.`, fingerprint: '', facts };
    default:
      return { tone: 'fail', text: `The check failed${why || '.'}`.replace(/\)$/, ').'), fingerprint, facts };
  }
}

/** The connection's state (the status route) as one sentence. */
export function connectionText(s) {
  if (!s) return '';
  if (s.online) return `Connected${s.latencyMs > 0 ? ` (${s.latencyMs} ms)` : ''}.`;
  if (s.dialing) return 'Connecting…';
  return s.lastError ? `Not connected: ${s.lastError}` : 'Not connected.';
}

/** How commands run on the machine: the helper's deployment as one sentence. */
export function helperText(m) {
  if (!m) return '';
  if (m.HelperEnabled === false) return 'The helper is switched off: commands run over plain SSH.';
  if (m.HelperMode === 'helper') return `The helper${m.HelperVersion ? ` ${m.HelperVersion}` : ''} is deployed and runs the tasks' commands.`;
  if (m.HelperMode === 'exec-fallback') return 'Commands run over plain SSH: no helper is in use.';
  return 'Not checked yet: test the machine to see how it runs commands.';
}
