// Registration (/views/admin/registration): whether visitors may create an
// account on the sign-up page, and the apps a new account starts with.
// Both are instance-wide settings; the sign-up page of a signed-out
// visitor follows the switch.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { changedEntries, loadGlobal, saveGlobal } from './global-settings.js';

export const KEYS = ['registration.enabled', 'registration.defaultApps'];

/**
 * The apps offered as defaults: the instance's apps by name, then any ID
 * the setting holds that no app has any more (so it can be taken out).
 */
export function defaultAppChoices(apps, chosen) {
  const list = (Array.isArray(apps) ? apps : []).filter((a) => a && typeof a.id === 'string')
    .map((a) => ({ id: a.id, name: a.name || a.id }));
  for (const id of Array.isArray(chosen) ? chosen : []) {
    if (typeof id === 'string' && !list.some((a) => a.id === id)) list.push({ id, name: `${id} (not installed)` });
  }
  return list;
}

export function RegistrationPage({ apps }) {
  const [state, setState] = useState(null);
  const [open, setOpen] = useState(true);
  const [chosen, setChosen] = useState([]);
  const [status, setStatus] = useState({ text: '', fail: false, key: '' });
  const [busy, setBusy] = useState(false);

  const take = (r) => {
    setState(r);
    if (r.error) return;
    setOpen(!r.values['registration.enabled'] || r.values['registration.enabled'].value !== false);
    const d = r.values['registration.defaultApps'];
    setChosen(d && Array.isArray(d.value) ? d.value.slice() : []);
  };
  useEffect(() => { loadGlobal(KEYS).then(take); }, []);

  const title = html`<h1 id="page-title" tabindex="-1">Registration</h1>`;
  if (!state) return html`<div class="page">${title}<p class="meta">Loading…</p></div>`;
  if (state.error) return html`<div class="page">${title}<p class="form-status fail" role="alert">${state.error}</p></div>`;

  const choices = defaultAppChoices(apps, state.values['registration.defaultApps'] ? state.values['registration.defaultApps'].value : []);
  const toggle = (id, on) => {
    setChosen((old) => (on ? [...old.filter((x) => x !== id), id] : old.filter((x) => x !== id)));
    setStatus({ text: '', fail: false, key: '' });
  };
  const save = async (ev) => {
    ev.preventDefault();
    const changes = changedEntries(KEYS, state.values, { 'registration.enabled': open, 'registration.defaultApps': chosen });
    if (!changes.length) { setStatus({ text: 'Nothing to save.', fail: false, key: '' }); return; }
    setBusy(true);
    const r = await saveGlobal(state.values, changes);
    setBusy(false);
    if (!r.ok) { setStatus({ text: r.text, fail: true, key: r.key }); return; }
    const fresh = await loadGlobal(KEYS);
    take(fresh);
    setStatus({ text: open ? 'Saved: visitors can create an account.' : 'Saved: the sign-up page is closed.', fail: false, key: '' });
  };
  const appsError = status.fail && status.key === 'registration.defaultApps';
  const stored = state.values['registration.enabled'];
  return html`<div class="page">
    ${title}
    <p class="meta" role="status">Sign-up is ${stored && stored.value === false ? 'closed' : 'open'} now.</p>
    <form class="stack" aria-label="Registration" onSubmit=${save} noValidate>
      <div class="field check">
        <input id="reg-open" type="checkbox" checked=${open} aria-describedby="reg-open-hint"
          onChange=${(e) => { setOpen(e.currentTarget.checked); setStatus({ text: '', fail: false, key: '' }); }} />
        <label for="reg-open">Visitors may create an account</label>
        <p class="hint" id="reg-open-hint">New accounts get the User role. Close sign-up once everyone who needs an account has one.</p>
      </div>
      <fieldset class="field" aria-describedby=${appsError ? 'reg-apps-error' : undefined}>
        <legend>Apps a new account starts with</legend>
        ${choices.length ? html`<ul class="checks">${choices.map((a) => html`<li>
          <input id=${`reg-app-${a.id}`} type="checkbox" checked=${chosen.includes(a.id)} onChange=${(e) => toggle(a.id, e.currentTarget.checked)} />
          <label for=${`reg-app-${a.id}`}>${a.name}</label>
        </li>`)}</ul>` : html`<p class="meta">No app is installed.</p>`}
        ${appsError ? html`<p class="field-error" id="reg-apps-error">${status.text}</p>` : null}
      </fieldset>
      ${status.text && !appsError ? html`<p class=${status.fail ? 'form-status fail' : 'form-status ok'} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
      <button type="submit" class="primary" disabled=${busy}>${status.fail ? 'Try again' : 'Save'}</button>
    </form>
    <p>Who has an account, and their roles: <a href="/views/admin/users" data-route="">Users</a> · <a href="/views/admin/roles" data-route="">Roles</a></p>
  </div>`;
}
