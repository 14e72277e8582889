// The app launcher: every app the role may use, each switched on or off
// for this user. Other browsers of the user follow through the socket
// pushes "app-enabled", "app-disabled" and "apps-changed".

import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { StatusLine, useStatus } from '../../ui/fields.js';
import { get, post, failureText } from '../api.js';
import { emptyRolesInUse, loadRoles, userRoleGrantsNothing } from './roles.js';

const accountsText = (n) => (n === 1 ? 'one account has it' : `${n} accounts have it`);

/**
 * The administrator's notice when new accounts would get no app, or
 * accounts that exist have a role that grants none, with the roles page
 * one click away.
 */
function UserRoleNotice() {
  const [found, setFound] = useState(null);
  useEffect(() => {
    let gone = false;
    Promise.all([loadRoles(), get('/api/user/admin/list')]).then(([state, users]) => {
      if (gone) return;
      const inUse = emptyRolesInUse(state, users.ok && Array.isArray(users.data) ? users.data : []);
      setFound({ inUse, userRole: userRoleGrantsNothing(state) === true });
    });
    return () => { gone = true; };
  }, []);
  if (!found) return null;
  const { inUse, userRole } = found;
  const others = inUse.filter((e) => e.role.name !== 'User');
  if (!userRole && !others.length) return null;
  const held = inUse.find((e) => e.role.name === 'User');
  return html`<div class="card notice" role="note" aria-label="New accounts">
    ${userRole ? html`<p>The User role grants no app yet: accounts that sign up see no app until it does${held ? `, and ${accountsText(held.accounts)} now` : ''}.</p>
      <p><a href="/views/admin/roles" data-route="">Choose the apps of the User role</a></p>` : null}
    ${others.map((e) => html`<p>The role ${e.role.name} grants no app yet, and ${accountsText(e.accounts)}: they see no app until it does.</p>
      <p><a href="/views/admin/roles" data-route="">Choose the apps of ${e.role.name}</a></p>`)}
  </div>`;
}

/** The sentence for an app whose set-up failed at start, or "". */
export function setupFailure(entry) {
  if (!entry || typeof entry.setupError !== 'string' || !entry.setupError) return '';
  return `${entry.setupError}. The app cannot work until an administrator fixes it; the server log says why.`;
}

/**
 * The menu order after moving `id` by `delta` places (-1 up, 1 down) in
 * `ids` (the apps in their shown order); the same order when it cannot move.
 */
export function moveInOrder(ids, id, delta) {
  const at = ids.indexOf(id);
  const to = at + delta;
  if (at < 0 || to < 0 || to >= ids.length) return ids.slice();
  const out = ids.slice();
  out.splice(at, 1);
  out.splice(to, 0, id);
  return out;
}

async function move(app, entry, delta, say) {
  const ids = app.apps.map((e) => e.id);
  const order = moveInOrder(ids, entry.id, delta);
  if (order.join('\n') === ids.join('\n')) return;
  const r = await post('/api/settings', [{ key: 'menu.apps.order', value: order, type: 'strings', appId: 'app', scope: 'user' }]);
  if (!r.ok) { say.fail(failureText(r)); return; }
  say.ok(`${entry.name || entry.id} moved ${delta < 0 ? 'up' : 'down'}.`);
  // The server pushes the list in its new order ("apps-changed"); this
  // browser asks at once in case the push is late.
  await app.reloadApps();
}

function AppCard({ app, entry, say, index, count }) {
  const [busy, setBusy] = useState(false);
  const on = entry.enabled === true;
  const titleId = `app-${entry.id}-title`;
  const broken = setupFailure(entry);
  const name = entry.name || entry.id;
  const toggle = async () => {
    setBusy(true);
    const r = await post(`/api/apps/${on ? 'disable' : 'enable'}`, { appId: entry.id });
    if (!r.ok) { say.fail(failureText(r)); setBusy(false); return; }
    say.ok(`${name} is ${on ? 'off' : 'on'}.`);
    await app.reloadApps();
    setBusy(false);
  };
  return html`<li class=${`app-card${on ? ' on' : ''}${broken ? ' broken' : ''}`} aria-labelledby=${titleId} data-app-id=${entry.id}>
    <h2 id=${titleId}>${on && !broken && entry.apiPrefix
      ? html`<a href=${`/views/${entry.apiPrefix}`} data-route="">${name}</a>`
      : html`<span>${name}</span>`}</h2>
    ${entry.description ? html`<p>${entry.description}</p>` : null}
    ${broken ? html`<p class="warning setup-failed">${broken}</p>` : null}
    <p class="meta"><span class="state">${broken ? 'Set-up failed' : on ? 'On' : 'Off'}</span>${entry.version ? ` · version ${entry.version}` : null}</p>
    <button type="button" aria-pressed=${on ? 'true' : 'false'} aria-label=${`${on ? 'Turn off' : 'Turn on'} ${name}`}
      disabled=${busy} onClick=${toggle}>${on ? 'Turn off' : 'Turn on'}</button>
    <span class="order">
      <button type="button" disabled=${index === 0} aria-label=${`Move ${name} up in the menu`} onClick=${() => move(app, entry, -1, say)}>↑</button>
      <button type="button" disabled=${index === count - 1} aria-label=${`Move ${name} down in the menu`} onClick=${() => move(app, entry, 1, say)}>↓</button>
    </span>
  </li>`;
}

export function AppsPage({ app, readsRoles }) {
  const [status, say] = useStatus();
  const list = app.apps;
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Apps</h1>
    <div>${readsRoles ? html`<${UserRoleNotice} />` : null}</div>
    <${StatusLine} status=${status} />
    <ul class="apps" aria-label="Apps">
      ${list.length
        ? list.map((e, i) => html`<${AppCard} key=${e.id} app=${app} entry=${e} say=${say} index=${i} count=${list.length} />`)
        : html`<li>No apps are available to your role.</li>`}
    </ul>
  </div>`;
}
