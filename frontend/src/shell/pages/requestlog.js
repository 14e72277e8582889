// The request log (/views/admin/requestlog): the instance-wide settings
// that make the server write the requests whose path matches one of the
// route patterns into a file of its data directory. The server offers
// request logging only in developer mode and switches it off by itself
// after the chosen minutes; both are said here.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { changedEntries, loadGlobal, saveGlobal } from './global-settings.js';

export const KEYS = ['developerMode', 'requestlog.enabled', 'requestlog.deactivateAfter', 'requestlog.filename',
  'requestlog.rules', 'requestlog.logRequestPayload', 'requestlog.logResponsePayload'];

/**
 * The route patterns typed one per line: { rules } or { error } naming the
 * first line that is no regular expression. Blank lines are left out.
 */
export function parseRules(text) {
  const rules = String(text || '').split('\n').map((l) => l.trim()).filter(Boolean);
  for (const [i, r] of rules.entries()) {
    try { new RegExp(r); } catch { return { error: `Line ${i + 1} ("${r}") is not a valid pattern.` }; }
  }
  return { rules };
}

/** Minutes typed as text: a whole number, or null. The server judges the range. */
export function parseMinutes(text) {
  const t = String(text ?? '').trim();
  return /^-?\d+$/.test(t) ? Number(t) : null;
}

const formOf = (v) => ({
  developerMode: v.developerMode ? v.developerMode.value === true : false,
  'requestlog.enabled': v['requestlog.enabled'] ? v['requestlog.enabled'].value === true : false,
  'requestlog.deactivateAfter': v['requestlog.deactivateAfter'] ? String(v['requestlog.deactivateAfter'].value ?? '') : '',
  'requestlog.filename': v['requestlog.filename'] ? String(v['requestlog.filename'].value ?? '') : '',
  'requestlog.rules': v['requestlog.rules'] && Array.isArray(v['requestlog.rules'].value) ? v['requestlog.rules'].value.join('\n') : '',
  'requestlog.logRequestPayload': v['requestlog.logRequestPayload'] ? v['requestlog.logRequestPayload'].value === true : false,
  'requestlog.logResponsePayload': v['requestlog.logResponsePayload'] ? v['requestlog.logResponsePayload'].value === true : false,
});

function Check({ id, label, hint, checked, disabled, onChange }) {
  return html`<div class="field check">
    <input id=${id} type="checkbox" checked=${checked} disabled=${disabled} aria-describedby=${hint ? `${id}-hint` : undefined}
      onChange=${(e) => onChange(e.currentTarget.checked)} />
    <label for=${id}>${label}</label>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
  </div>`;
}

function TextField({ id, label, hint, value, error, rows, onInput, disabled }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  const common = { id, disabled, 'aria-invalid': error ? 'true' : 'false', 'aria-describedby': described };
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${rows ? html`<textarea ...${common} rows=${rows} spellcheck="false" value=${value} onInput=${(e) => onInput(e.currentTarget.value)} />`
      : html`<input ...${common} type="text" autocomplete="off" value=${value} onInput=${(e) => onInput(e.currentTarget.value)} />`}
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    ${error ? html`<p class="field-error" id=${`${id}-error`}>${error}</p>` : null}
  </div>`;
}

export function RequestLogPage() {
  const [state, setState] = useState(null);
  const [form, setForm] = useState(null);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState({ text: '', fail: false });
  const [busy, setBusy] = useState(false);

  const load = async () => {
    const r = await loadGlobal(KEYS);
    setState(r);
    if (!r.error) setForm(formOf(r.values));
  };
  useEffect(() => { load(); }, []);

  if (!state) return html`<div class="page"><h1 id="page-title" tabindex="-1">Request log</h1><p class="meta">Loading…</p></div>`;
  if (state.error) return html`<div class="page"><h1 id="page-title" tabindex="-1">Request log</h1><p class="form-status fail" role="alert">${state.error}</p></div>`;

  const set = (key, v) => { setForm((old) => ({ ...old, [key]: v })); setErrors((old) => ({ ...old, [key]: '' })); setStatus({ text: '', fail: false }); };
  const save = async (ev) => {
    ev.preventDefault();
    const next = { ...form };
    const rules = parseRules(form['requestlog.rules']);
    if (rules.error) { setErrors({ 'requestlog.rules': rules.error }); setStatus({ text: 'Nothing saved: a pattern is not valid.', fail: true }); return; }
    next['requestlog.rules'] = rules.rules;
    const minutes = parseMinutes(form['requestlog.deactivateAfter']);
    if (minutes === null) { setErrors({ 'requestlog.deactivateAfter': 'Enter whole minutes (0 keeps it on).' }); setStatus({ text: 'Nothing saved.', fail: true }); return; }
    next['requestlog.deactivateAfter'] = minutes;
    // Developer mode first: the server hides the request log's settings
    // without it and switches logging off when it goes off.
    const changes = changedEntries(KEYS, state.values, next);
    if (!changes.length) { setStatus({ text: 'Nothing to save.', fail: false }); return; }
    setBusy(true);
    const r = await saveGlobal(state.values, changes);
    setBusy(false);
    const fresh = await loadGlobal(KEYS);
    if (!fresh.error) setState(fresh);
    if (!r.ok) {
      setErrors({ [r.key]: r.text });
      setStatus({ text: `Not saved: ${r.text}`, fail: true });
      return;
    }
    if (!fresh.error) setForm(formOf(fresh.values));
    setStatus({ text: 'Saved.', fail: false });
  };

  const dev = form.developerMode;
  const on = form['requestlog.enabled'];
  const stored = state.values['requestlog.enabled'];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Request log</h1>
    <p>The server writes every request whose path matches a route pattern, with its headers and, when asked, its bodies,
      into a file in its data directory. It is a debugging aid: it works only in developer mode and switches itself off
      after the chosen minutes.</p>
    <p class="meta" role="status">Logging is ${stored && stored.value === true ? 'on' : 'off'} now.</p>
    <form class="stack" aria-label="Request log" onSubmit=${save} noValidate>
      <${Check} id="rl-dev" label="Developer mode" checked=${dev} onChange=${(v) => set('developerMode', v)}
        hint="Turning it off also switches request logging off." />
      <${Check} id="rl-enabled" label="Enable request logging" checked=${on} disabled=${!dev} onChange=${(v) => set('requestlog.enabled', v)} />
      <${TextField} id="rl-minutes" label="Switch off after (minutes)" hint="0 keeps it on until switched off."
        value=${form['requestlog.deactivateAfter']} error=${errors['requestlog.deactivateAfter']} disabled=${!dev}
        onInput=${(v) => set('requestlog.deactivateAfter', v)} />
      <${TextField} id="rl-file" label="File name" hint="Created in the server's data directory."
        value=${form['requestlog.filename']} error=${errors['requestlog.filename']} disabled=${!dev}
        onInput=${(v) => set('requestlog.filename', v)} />
      <${TextField} id="rl-rules" label="Route patterns" rows="4" hint="One regular expression per line, for example ^/api/user"
        value=${form['requestlog.rules']} error=${errors['requestlog.rules']} disabled=${!dev}
        onInput=${(v) => set('requestlog.rules', v)} />
      <${Check} id="rl-req" label="Log request bodies" checked=${form['requestlog.logRequestPayload']} disabled=${!dev}
        onChange=${(v) => set('requestlog.logRequestPayload', v)} hint="Bodies may hold passwords and other secrets." />
      <${Check} id="rl-resp" label="Log response bodies" checked=${form['requestlog.logResponsePayload']} disabled=${!dev}
        onChange=${(v) => set('requestlog.logResponsePayload', v)} />
      ${status.text ? html`<p class=${status.fail ? 'form-status fail' : 'form-status ok'} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
      <button type="submit" class="primary" disabled=${busy}>${status.fail ? 'Try again' : 'Save'}</button>
    </form>
  </div>`;
}
