// The administrators' user list (/views/admin/users): every account with
// its role and whether it may sign in; a change is saved at once, and a
// refusal (one's own role or account) is shown on its row. Routes under
// /api/user/admin and /api/roles; "users-changed" brings others' changes.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton } from '../../ui/components.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { get, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';

function UserRow({ u, roles, onChanged }) {
  const [error, setError] = useState('');
  const save = async (change) => {
    setError('');
    const r = await post('/api/user/admin/save', { id: u.id, ...change });
    if (!r.ok) { setError(failureText(r)); return; }
    onChanged();
  };
  const remove = async () => {
    const r = await post('/api/user/admin/delete', { id: u.id });
    if (!r.ok) { setError(failureText(r)); return; }
    onChanged();
  };
  const rowId = `user-${u.id}`;
  return html`<tr aria-labelledby=${`${rowId}-name`}>
    <td data-label="User"><strong id=${`${rowId}-name`}>${u.username}</strong><br /><span class="meta">${u.email}</span></td>
    <td data-label="Role">
      <select aria-label=${`Role of ${u.username}`} value=${String(u.roleId)}
        onChange=${(e) => save({ roleId: Number(e.currentTarget.value) })}>
        ${roles.map((r) => html`<option value=${String(r.id)}>${r.name}</option>`)}
        ${roles.some((r) => r.id === u.roleId) ? null : html`<option value=${String(u.roleId)}>${u.roleName || `role ${u.roleId}`}</option>`}
      </select>
    </td>
    <td data-label="Active">
      <input type="checkbox" aria-label=${`${u.username} may sign in`} checked=${u.active !== false}
        onChange=${(e) => save({ active: e.currentTarget.checked })} />
    </td>
    <td data-label="Since">${formatDateTime(u.createdAt)}</td>
    <td data-label="">
      <${ConfirmButton} confirmText=${`Delete ${u.username}? Press again`} onConfirm=${remove}>Delete<//>
      ${error ? html`<p class="field-error" role="alert">${error}</p>` : null}
    </td>
  </tr>`;
}

export function UsersPage({ socket }) {
  const loaded = useLoad(async () => {
    const [users, roles] = await Promise.all([get('/api/user/admin/list'), get('/api/roles/list')]);
    if (!users.ok) return users;
    return { ok: true, data: { users: Array.isArray(users.data) ? users.data : [], roles: roles.ok && Array.isArray(roles.data) ? roles.data : [] } };
  });
  const state = loaded.data;
  const load = () => loaded.reload();
  useEffect(() => socket.subscribe('users-changed', load), []);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Users</h1>
    <${LoadState} state=${loaded} />
    ${state ? html`<div class="table-scroll"><table class="users">
      <thead><tr><th scope="col">User</th><th scope="col">Role</th><th scope="col">Active</th><th scope="col">Since</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${state.users.map((u) => html`<${UserRow} key=${`${u.id}:${u.roleId}:${u.active}`} u=${u} roles=${state.roles} onChanged=${load} />`)}</tbody>
    </table></div>` : null}
  </div>`;
}
