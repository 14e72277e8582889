// The outside MCP servers' routes under /api/agents/mcp and the pure
// helpers of their page: the server form as one entry of the list the
// server keeps whole, the list changed by one server or one tool, and the
// state of a connection in words. Environment values and headers often
// hold tokens: the page names them and never shows their values.
import { request } from '../../shell/api.js';
import { appClient } from '../../shell/client.js';

const api = appClient('agents');

export const listServers = () => api.get('/mcp/servers');
export const serverStatus = () => api.get('/mcp/servers/status');
export const saveServers = (list) => request('PUT', '/api/agents/mcp/servers', list);
export const restartServer = (name) => api.post('/mcp/servers/restart', { name });

export const POLICIES = ['ask', 'auto', 'deny'];

/** "NAME=value" lines (or "Name: value" with `sep` ':') as a map; the bad lines named. */
export function pairLines(text, sep = '=') {
  const map = {};
  const bad = [];
  for (const raw of String(text || '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const at = line.indexOf(sep);
    const key = at > 0 ? line.slice(0, at).trim() : '';
    if (!key || /\s/.test(key)) { bad.push(line.split(sep)[0].trim() || line.slice(0, 20)); continue; }
    map[key] = line.slice(at + 1).trim();
  }
  return { map, bad };
}

/**
 * The new server form as a config, or the fields to correct. values:
 * { name, transport ('stdio'|'http'), command, args (one a line), dir,
 * url, env ("NAME=value" lines), headers ("Name: value" lines), policy }.
 * `taken`: the names of the other servers.
 */
export function serverConfig(values, taken = []) {
  const errors = {};
  const name = String(values.name || '').trim();
  if (!name) errors.name = 'Name the server: its tools are offered under this name.';
  else if (taken.includes(name)) errors.name = `A server named ${name} exists already.`;
  const transport = values.transport === 'http' ? 'http' : 'stdio';
  const cfg = { name, transport, enabled: true, policy: POLICIES.includes(values.policy) ? values.policy : 'ask' };
  if (transport === 'stdio') {
    cfg.command = String(values.command || '').trim();
    if (!cfg.command) errors.command = 'Give the program that starts the server.';
    cfg.args = String(values.args || '').split(/\r?\n/).map((s) => s.trim()).filter(Boolean);
    const dir = String(values.dir || '').trim();
    if (dir) cfg.dir = dir;
    const env = pairLines(values.env, '=');
    if (env.bad.length) errors.env = `Write each variable as NAME=value: ${env.bad.join(', ')}.`;
    if (Object.keys(env.map).length) cfg.env = env.map;
  } else {
    cfg.url = String(values.url || '').trim();
    if (!/^https?:\/\/\S+$/i.test(cfg.url)) errors.url = 'Give the server\'s address, starting with http:// or https://.';
    const headers = pairLines(values.headers, ':');
    if (headers.bad.length) errors.headers = `Write each header as Name: value: ${headers.bad.join(', ')}.`;
    if (Object.keys(headers.map).length) cfg.headers = headers.map;
  }
  return Object.keys(errors).length ? { errors } : { config: cfg };
}

/** The list with `cfg` in place of the server of its name, or added last. */
export function withServer(list, cfg) {
  const out = (list || []).slice();
  const at = out.findIndex((s) => s.name === cfg.name);
  if (at >= 0) out[at] = cfg; else out.push(cfg);
  return out;
}

export const withoutServer = (list, name) => (list || []).filter((s) => s.name !== name);

/** The list with one server's tool set to a policy ('' drops its own entry). */
export function withToolPolicy(list, server, tool, mode) {
  return (list || []).map((s) => {
    if (s.name !== server) return s;
    const policies = { ...(s.toolPolicies || {}) };
    if (mode) policies[tool] = mode; else delete policies[tool];
    const next = { ...s, toolPolicies: policies };
    if (!Object.keys(policies).length) delete next.toolPolicies;
    return next;
  });
}

/** The list with one server's tool offered or not. */
export function withToolOffered(list, server, tool, offered) {
  return (list || []).map((s) => {
    if (s.name !== server) return s;
    const off = new Set(s.disabledTools || []);
    if (offered) off.delete(tool); else off.add(tool);
    const next = { ...s, disabledTools: [...off] };
    if (!next.disabledTools.length) delete next.disabledTools;
    return next;
  });
}

const STATES = {
  disabled: 'Switched off.',
  dead: 'The server stopped; it starts again at its next use.',
  stale: 'Connected; its tools are read again at their next use.',
  connected: 'Connected.',
  error: 'Could not connect',
  connecting: 'Connecting…',
  idle: 'Not started yet: it starts when a task first needs it, or when you test it.',
};

/** A server's state (from the status route) in words. */
export function stateText(st) {
  if (!st) return 'Not started yet.';
  const base = STATES[st.state] || st.state;
  if (st.state === 'error') return `${base}${st.lastError ? `: ${st.lastError}` : '.'}`;
  const tools = st.state === 'connected' || st.state === 'stale' ? ` ${st.toolCount} tool${st.toolCount === 1 ? '' : 's'}.` : '';
  return `${base}${tools}`;
}
