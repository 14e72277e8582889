// The administrators' roles page (/views/admin/roles): every role, the apps
// each ordinary role grants (an allow-all role reaches every app), a new
// role, renaming and deleting one. Routes under /api/roles, which only
// allow-all roles reach.
import { useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, Form } from '../../ui/components.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { get, post, failureText } from '../api.js';

/** The roles and their grants: { roles, grants: { roleId: [appId] } }, or { error }. */
export async function loadRoles() {
  const [roles, grants] = await Promise.all([get('/api/roles/list'), get('/api/roles/apps')]);
  if (!roles.ok) return { error: failureText(roles) };
  if (!grants.ok) return { error: failureText(grants) };
  return { roles: Array.isArray(roles.data) ? roles.data : [], grants: grants.data && typeof grants.data === 'object' ? grants.data : {} };
}

/**
 * Whether the default role of new accounts ("User") grants no app: then a
 * new account sees an empty menu. null when the roles cannot be read (not
 * an administrator) or there is no such role.
 */
export function userRoleGrantsNothing(state) {
  if (!state || state.error) return null;
  const user = state.roles.find((r) => r.name === 'User' && !r.allowAll);
  if (!user) return null;
  const granted = state.grants[String(user.id)];
  return !Array.isArray(granted) || granted.length === 0;
}

/**
 * The ordinary roles that grant no app yet are held by accounts: [{ role,
 * accounts }] in the order of the role list. An account with such a role
 * sees an empty menu.
 */
export function emptyRolesInUse(state, users) {
  if (!state || state.error || !Array.isArray(users)) return [];
  const out = [];
  for (const role of state.roles) {
    if (!role || role.allowAll) continue;
    const granted = state.grants[String(role.id)];
    if (Array.isArray(granted) && granted.length) continue;
    const accounts = users.filter((u) => u && u.roleId === role.id).length;
    if (accounts) out.push({ role, accounts });
  }
  return out;
}

function RoleApps({ role, apps, granted, onSaved }) {
  const [chosen, setChosen] = useState(() => new Set(granted));
  const [status, setStatus] = useState({ text: '', fail: false });
  const toggle = (id) => {
    const next = new Set(chosen);
    if (next.has(id)) next.delete(id); else next.add(id);
    setChosen(next);
    setStatus({ text: '', fail: false });
  };
  const save = async (ev) => {
    ev.preventDefault();
    const appIds = apps.map((a) => a.id).filter((id) => chosen.has(id));
    const r = await post('/api/roles/apps/set', { roleId: role.id, appIds });
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    // The page reloads the grants, which makes this form anew: the page
    // keeps the message.
    onSaved(`Saved: ${role.name} grants ${appIds.length} app${appIds.length === 1 ? '' : 's'}.`);
  };
  return html`<form class="stack" aria-label=${`Apps of ${role.name}`} onSubmit=${save}>
    <fieldset>
      <legend>Apps the role ${role.name} grants</legend>
      ${apps.map((a) => html`<div class="field check">
        <input type="checkbox" id=${`role-${role.id}-${a.id}`} checked=${chosen.has(a.id)} onChange=${() => toggle(a.id)} />
        <label for=${`role-${role.id}-${a.id}`}>${a.name || a.id}</label>
      </div>`)}
    </fieldset>
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    <button type="submit" class="primary">Save the apps of ${role.name}</button>
  </form>`;
}

export function RolesPage({ apps }) {
  const loaded = useLoad(async () => {
    const found = await loadRoles();
    return found.error ? { ok: false, data: found.error } : { ok: true, data: found };
  });
  const state = loaded.data;
  const [note, setNote] = useState('');
  const reload = () => loaded.reload();
  if (!state) return html`<div class="page"><h1 id="page-title" tabindex="-1">Roles</h1><${LoadState} state=${loaded} /></div>`;
  const remove = async (role) => {
    const r = await post('/api/roles/delete', { id: role.id, name: role.name, allowAll: role.allowAll });
    if (!r.ok) {
      const held = Array.isArray(r.data) ? r.data.length : 0;
      setNote(held ? `${role.name} is held by ${held} account${held === 1 ? '' : 's'}; give them another role first.` : failureText(r));
      return;
    }
    setNote(`${role.name} is deleted.`);
    reload();
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Roles</h1>
    <p class="hint">An account's role decides which apps it may use. New accounts get the role User.</p>
    <${LoadState} state=${loaded} />
    ${note ? html`<p class="form-status" role="status">${note}</p>` : null}
    ${state.roles.length ? null : html`<${EmptyState} title="No roles">Create the first role below.<//>`}
    ${state.roles.map((role) => html`<section class="card" aria-labelledby=${`role-${role.id}-title`}>
      <h2 id=${`role-${role.id}-title`}>${role.name}</h2>
      ${role.allowAll
        ? html`<p>This role reaches every app and every administrative page.</p>`
        : html`<${RoleApps} key=${`${role.id}:${(state.grants[String(role.id)] || []).join(',')}`} role=${role} apps=${apps}
            granted=${state.grants[String(role.id)] || []} onSaved=${(text) => { setNote(text); reload(); }} />`}
      ${role.allowAll || role.name === 'User' ? null : html`<${ConfirmButton} confirmText=${`Delete ${role.name}? Press again`}
        onConfirm=${() => remove(role)}>Delete ${role.name}<//>`}
    </section>`)}
    <section class="card" aria-labelledby="new-role-title">
      <h2 id="new-role-title">New role</h2>
      <${Form} label="New role" fields=${[{ name: 'name', label: 'Name' }]} submitLabel="Create role"
        submit=${(v) => post('/api/roles/create', { name: String(v.name || '').trim() })}
        onDone=${(role) => { setNote(`${role && role.name ? role.name : 'The role'} is created.`); reload(); }} />
    </section>
  </div>`;
}
