// The access rules (/views/admin/access): which role holds which route, as
// a grid of routes by roles; a box grants or revokes one rule. Routes GET
// /api/acl/list and POST /api/acl/rule/update; the roles from /api/roles/list.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { EmptyState } from '../../ui/components.js';
import { get, post, failureText } from '../api.js';

const SHOWN = 100;

/**
 * The rules as grid rows: one per (method, path), sorted by path then
 * method, each with the set of role IDs that hold it.
 */
export function ruleRows(rules) {
  const byRoute = new Map();
  for (const r of Array.isArray(rules) ? rules : []) {
    if (!r || typeof r.path !== 'string' || typeof r.method !== 'string') continue;
    const key = `${r.method} ${r.path}`;
    if (!byRoute.has(key)) byRoute.set(key, { method: r.method, path: r.path, roles: new Set() });
    byRoute.get(key).roles.add(r.roleId);
  }
  return [...byRoute.values()].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : a.method < b.method ? -1 : a.method > b.method ? 1 : 0));
}

/** The rows whose method and path hold every word of `text`, case-insensitive. */
export function filterRows(rows, text) {
  const words = String(text || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((r) => { const s = `${r.method} ${r.path}`.toLowerCase(); return words.every((w) => s.includes(w)); });
}

export function AccessRulesPage() {
  const [rules, setRules] = useState(null);
  const [roles, setRoles] = useState([]);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  // The box being saved shows what the user chose until the rules reload.
  const [pending, setPending] = useState(null); // { key, grant }
  const load = async () => {
    const [a, r] = await Promise.all([get('/api/acl/list'), get('/api/roles/list')]);
    if (!a.ok || !r.ok) { setError(failureText(a.ok ? r : a)); setRules([]); return; }
    setError('');
    setRules(Array.isArray(a.data) ? a.data : []);
    setRoles(Array.isArray(r.data) ? r.data : []);
  };
  useEffect(() => { load(); }, []);
  const rows = useMemo(() => ruleRows(rules), [rules]);
  const matching = useMemo(() => filterRows(rows, text), [rows, text]);
  const toggle = async (row, role, grant) => {
    const key = `${row.method} ${row.path} ${role.id}`;
    setPending({ key, grant });
    const r = await post('/api/acl/rule/update', { roleId: role.id, method: row.method, path: row.path, grant });
    if (!r.ok) setError(`${role.name}, ${row.method} ${row.path}: ${failureText(r)}`);
    await load();
    setPending(null);
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Access rules</h1>
    <p class="meta">Which role's users see which route. A role that allows everything reaches every route whatever its boxes say.</p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${rules === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    <div class="field">
      <label for="acl-filter">Filter routes</label>
      <input id="acl-filter" type="search" value=${text} placeholder="for example: POST user" onInput=${(e) => setText(e.currentTarget.value)} />
    </div>
    ${rules && !rows.length && !error ? html`<${EmptyState} title="No rules">Rules appear for every route once the server has started.<//>` : null}
    ${matching.length ? html`<div class="table-scroll" role="region" aria-label="Rules" tabindex="0"><table class="acl">
      <thead><tr><th scope="col">Route</th>${roles.map((r) => html`<th scope="col">${r.name}</th>`)}</tr></thead>
      <tbody>${matching.slice(0, SHOWN).map((row) => html`<tr key=${`${row.method} ${row.path}`}>
        <th scope="row"><code>${row.method} ${row.path}</code></th>
        ${roles.map((role) => html`<td data-label=${role.name}><input type="checkbox" aria-label=${`${role.name}: ${row.method} ${row.path}`}
          checked=${pending && pending.key === `${row.method} ${row.path} ${role.id}` ? pending.grant : row.roles.has(role.id)}
          disabled=${!!pending}
          onChange=${(e) => toggle(row, role, e.currentTarget.checked)} /></td>`)}
      </tr>`)}</tbody>
    </table></div>` : null}
    ${matching.length > SHOWN ? html`<p class="meta" role="status">${SHOWN} of ${matching.length} routes shown; narrow the filter to see the others.</p>` : null}
    ${rows.length && !matching.length ? html`<p class="meta" role="status">No route matches "${text}".</p>` : null}
  </div>`;
}
