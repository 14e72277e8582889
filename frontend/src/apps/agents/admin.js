// The agents' administration page: the instance-wide settings of shell
// commands, web access, file browsing, download links and coding agents,
// each checked at its field before it is saved; a refusal of the server
// is shown beside the setting it refused.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { EmptyState } from '../../ui/components.js';
import { saveGlobal } from '../../shell/pages/global-settings.js';
import * as ad from './admin-client.js';
import { FieldError, Nav, ROOT, Select, Status, TextField } from './widgets.js';

const fieldID = (key) => `adm-${key.replace(/[^a-zA-Z0-9]+/g, '-')}`;

function Check({ id, label, checked, onChange, error, hint }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label><input type="checkbox" id=${id} checked=${checked} aria-describedby=${described} onChange=${(e) => onChange(e.currentTarget.checked)} /> ${label}</label>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}

function Setting({ k, s, value, set, error }) {
  const id = fieldID(k);
  const label = s.label || k;
  const hint = ad.SECRET_KEYS.includes(k) ? 'Never shown: type a new key to replace the stored one, or leave it empty to keep it.' : (s.description || undefined);
  const choices = s.options && Array.isArray(s.options.choices) ? s.options.choices : null;
  if (s.type === 'bool') return html`<${Check} id=${id} label=${label} checked=${value === true} onChange=${set} error=${error} hint=${hint} />`;
  if (choices) return html`<${Select} id=${id} label=${label} value=${value} onChange=${set} error=${error} hint=${hint} options=${choices.map((c) => ({ value: String(c.value), label: c.label || String(c.value) || '—' }))} />`;
  if (ad.SECRET_KEYS.includes(k)) {
    const described = [`${id}-hint`, error ? `${id}-error` : null].filter(Boolean).join(' ');
    return html`<div class="field"><label for=${id}>${label}</label>
      <input id=${id} type="password" autocomplete="new-password" value=${value} aria-invalid=${error ? 'true' : 'false'} aria-describedby=${described} onInput=${(e) => set(e.currentTarget.value)} />
      <p class="hint" id=${`${id}-hint`}>${hint}</p><${FieldError} id=${`${id}-error`} text=${error} /></div>`;
  }
  return html`<${TextField} id=${id} label=${label} value=${value} onInput=${set} error=${error} hint=${hint} multiline=${k === 'acp.agents'} />`;
}

export default function AdminPage({ page }) {
  const [settings, setSettings] = useState(null);
  const [values, setValues] = useState({});
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const load = async () => {
    const r = await ad.loadAdminSettings();
    if (r.error) { setStatus({ text: r.error, fail: true }); setSettings({}); return; }
    setSettings(r.settings);
    setValues(ad.formValues(r.settings));
  };
  useEffect(() => { page.setTitle('Agents administration'); load(); }, []);
  const set = (k) => (value) => { setValues((o) => ({ ...o, [k]: value })); setErrors((o) => ({ ...o, [k]: '' })); };
  const save = async (ev) => {
    ev.preventDefault();
    const checked = ad.adminChanges(settings, values);
    if (checked.errors) { setErrors(checked.errors); setStatus({ text: 'Correct the marked settings.', fail: true }); return; }
    if (!checked.changes.length) { setStatus({ text: 'Nothing changed.', fail: false }); return; }
    const r = await saveGlobal(settings, checked.changes);
    if (!r.ok) {
      setErrors({ [r.key]: r.text });
      setStatus({ text: `${(settings[r.key] && settings[r.key].label) || r.key} was not saved: ${r.text}`, fail: true });
      return;
    }
    setErrors({});
    setStatus({ text: 'Saved. Settings marked as needing a restart apply once the server restarts.', fail: false });
    await load();
  };
  const shown = settings ? ad.SECTIONS.map((sec) => ({ ...sec, keys: sec.keys.filter((k) => settings[k]) })).filter((sec) => sec.keys.length) : [];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agents administration</h1>
    <${Nav} here=${`${ROOT}/admin`} />
    <p class="meta">These settings hold for every user of this server; only administrators may change them.</p>
    ${settings === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${settings && !shown.length && !status ? html`<${EmptyState} title="No setting to manage">The server shows the agents' instance-wide settings to administrators only.<//>` : null}
    ${shown.length ? html`<form class="stack" aria-label="Agents administration" onSubmit=${save} noValidate>
      ${shown.map((sec) => html`<fieldset class="card stack" key=${sec.title}><legend>${sec.title}</legend>
        ${sec.keys.map((k) => html`<${Setting} key=${k} k=${k} s=${settings[k]} value=${values[k]} set=${set(k)} error=${errors[k]} />`)}
        ${sec.keys.some((k) => settings[k].requiresRestart) ? html`<p class="hint">${sec.keys.filter((k) => settings[k].requiresRestart).map((k) => settings[k].label || k).join(', ')}: applied when the server restarts.</p>` : null}
      </fieldset>`)}
      <div class="row"><button type="submit" class="primary">Save</button></div>
    </form>` : null}
    <${Status} status=${status} />
  </div>`;
}
