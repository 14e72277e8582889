// Certificates (/views/admin/certificates): the Let's Encrypt settings
// (account e-mail, the names, the challenge), the certificate the server
// holds, and asking for one, renewing, revoking and forgetting it. Routes
// under /api/letsencrypt. Without names of its own the certificate is for
// the instance's dynamic DNS hostname. The first certificate takes effect
// after a restart; renewals are picked up by the running server.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton } from '../../ui/components.js';
import { get, getAction, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';
import { changedEntries, loadGlobal, saveGlobal } from './global-settings.js';

export const KEYS = ['letsencrypt.enabled', 'letsencrypt.email', 'letsencrypt.domains', 'letsencrypt.autoRenew',
  'letsencrypt.useStaging', 'letsencrypt.httpPort', 'letsencrypt.challengeMethod', 'letsencrypt.cloudflareEmail',
  'letsencrypt.cloudflareApiKey'];
const BOOLS = new Set(['letsencrypt.enabled', 'letsencrypt.autoRenew', 'letsencrypt.useStaging']);

/** The names typed, comma or blank separated: { names } or { error } naming the first that is no DNS name. */
export function parseDomains(text) {
  const names = String(text || '').split(/[\s,]+/).map((n) => n.trim().toLowerCase()).filter(Boolean);
  const label = /^(?!-)[a-z0-9-]{1,63}(?<!-)$/;
  for (const n of names) {
    const parts = n.split('.');
    if (n.length > 253 || parts.length < 2 || !parts.every((p) => label.test(p))) return { error: `"${n}" is not a domain name.` };
  }
  return { names };
}

/** A port typed as text: 1 to 65535, or null. */
export function parsePort(text) {
  const t = String(text ?? '').trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

/** What the status record says, as a sentence. `now` in ms. */
export function certificateSummary(info, now) {
  if (!info || info.exists !== true) return 'The server holds no certificate.';
  const end = new Date(info.notAfter).getTime();
  const days = Math.floor((end - now) / 86400000);
  const names = [...new Set(Array.isArray(info.domains) ? info.domains : [])].join(', ');
  if (end <= now) return `The certificate for ${names} has expired.`;
  return `The certificate for ${names} is valid for ${days} more day${days === 1 ? '' : 's'}${info.needsRenewal ? ' and is due for renewal' : ''}.`;
}

const formOf = (v) => Object.fromEntries(KEYS.filter((k) => v[k]).map((k) => [k, BOOLS.has(k) ? v[k].value === true : String(v[k].value ?? '')]));

function Field({ id, k, label, hint, form, errors, set, type = 'text' }) {
  if (!(k in form)) return null;
  const err = errors[k];
  if (BOOLS.has(k)) {
    return html`<div class="field check"><input id=${id} type="checkbox" checked=${form[k]} onChange=${(e) => set(k, e.currentTarget.checked)} />
      <label for=${id}>${label}</label></div>`;
  }
  const described = [hint ? `${id}-hint` : null, err ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} type=${type} autocomplete="off" value=${form[k]} aria-invalid=${err ? 'true' : 'false'} aria-describedby=${described}
      onInput=${(e) => set(k, e.currentTarget.value)} />
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    ${err ? html`<p class="field-error" id=${`${id}-error`}>${err}</p>` : null}
  </div>`;
}

export function CertificatesPage() {
  const [state, setState] = useState(null);
  const [form, setForm] = useState(null);
  const [info, setInfo] = useState(null);
  const [errors, setErrors] = useState({});
  const [msg, setMsg] = useState({ text: '', fail: false });
  const [act, setAct] = useState({ text: '', fail: false });

  const loadStatus = async () => {
    const r = await get('/api/letsencrypt/status');
    setInfo(r.ok ? r.data : { error: failureText(r) });
  };
  const load = async () => {
    const r = await loadGlobal(KEYS);
    setState(r);
    if (!r.error) setForm(formOf(r.values));
  };
  useEffect(() => { load(); loadStatus(); }, []);

  const title = html`<h1 id="page-title" tabindex="-1">Certificates</h1>`;
  if (!state) return html`<div class="page">${title}<p class="meta">Loading…</p></div>`;
  if (state.error) return html`<div class="page">${title}<p class="form-status fail" role="alert">${state.error}</p></div>`;

  const set = (k, v) => { setForm((old) => ({ ...old, [k]: v })); setErrors((old) => ({ ...old, [k]: '' })); setMsg({ text: '', fail: false }); };
  const save = async (ev) => {
    ev.preventDefault();
    const next = { ...form };
    const d = parseDomains(form['letsencrypt.domains']);
    if (d.error) { setErrors({ 'letsencrypt.domains': d.error }); setMsg({ text: 'Nothing saved.', fail: true }); return; }
    next['letsencrypt.domains'] = d.names.join(',');
    if ('letsencrypt.httpPort' in form) {
      const port = parsePort(form['letsencrypt.httpPort']);
      if (port === null) { setErrors({ 'letsencrypt.httpPort': 'Enter a port from 1 to 65535.' }); setMsg({ text: 'Nothing saved.', fail: true }); return; }
      next['letsencrypt.httpPort'] = port;
    }
    next['letsencrypt.email'] = String(form['letsencrypt.email'] || '').trim();
    const changes = changedEntries(KEYS, state.values, next);
    if (!changes.length) { setMsg({ text: 'Nothing to save.', fail: false }); return; }
    const r = await saveGlobal(state.values, changes);
    const fresh = await loadGlobal(KEYS);
    if (!fresh.error) setState(fresh);
    if (!r.ok) { setErrors({ [r.key]: r.text }); setMsg({ text: `Not saved: ${r.text}`, fail: true }); return; }
    if (!fresh.error) setForm(formOf(fresh.values));
    setMsg({ text: 'Saved.', fail: false });
  };
  const run = async (method, path, done) => {
    setAct({ text: 'Working…', fail: false });
    const r = method === 'GET' ? await getAction(path) : await post(path, {});
    if (!r.ok) { setAct({ text: failureText(r), fail: true }); return; }
    const restart = r.data && r.data.restartRequired === true;
    setAct({ text: `${done}${restart ? ' Restart the server to serve it.' : ''}`, fail: false });
    loadStatus();
  };
  const dns = form['letsencrypt.challengeMethod'] === 'dns';
  const choices = state.values['letsencrypt.challengeMethod'] && state.values['letsencrypt.challengeMethod'].options
    && Array.isArray(state.values['letsencrypt.challengeMethod'].options.choices) ? state.values['letsencrypt.challengeMethod'].options.choices : [];
  return html`<div class="page stack">
    ${title}
    <section class="card" aria-labelledby="cert-now">
      <h2 id="cert-now">The certificate</h2>
      ${info ? (info.error ? html`<p class="form-status fail" role="alert">${info.error}</p>` : html`
        <p role="status">${certificateSummary(info, Date.now())}</p>
        ${info.exists ? html`<dl class="facts"><dt>Valid from</dt><dd>${formatDateTime(info.notBefore)}</dd><dt>Valid until</dt><dd>${formatDateTime(info.notAfter)}</dd></dl>` : null}`)
        : html`<p class="meta">Loading…</p>`}
      <div class="row">
        <button type="button" class="primary" onClick=${() => run('GET', '/api/letsencrypt/request', 'A certificate was issued.')}>Request a certificate</button>
        ${info && info.exists ? html`
          <button type="button" onClick=${() => run('GET', '/api/letsencrypt/renew', 'The certificate was renewed.')}>Renew now</button>
          <${ConfirmButton} confirmText="Revoke? Press again" onConfirm=${() => run('POST', '/api/letsencrypt/revoke', 'The certificate was revoked.')}>Revoke the certificate<//>` : null}
        <${ConfirmButton} confirmText="Forget the certificate? Press again" onConfirm=${() => run('POST', '/api/letsencrypt/reset', 'The certificate and its account are forgotten.')}>Forget the certificate<//>
      </div>
      ${act.text ? html`<p class=${act.fail ? 'form-status fail' : 'form-status ok'} role=${act.fail ? 'alert' : 'status'}>${act.text}</p>` : null}
    </section>
    <form class="card stack" aria-label="Let's Encrypt" onSubmit=${save} noValidate>
      <h2>Let's Encrypt</h2>
      <${Field} id="le-enabled" k="letsencrypt.enabled" label="Manage the certificate with Let's Encrypt" ...${{ form, errors, set }} />
      <${Field} id="le-email" k="letsencrypt.email" label="Account e-mail" hint="Let's Encrypt writes here about expiring certificates." ...${{ form, errors, set }} />
      <${Field} id="le-domains" k="letsencrypt.domains" label="Domain names" hint="Separated by commas, for example example.com, www.example.com. Empty: the dynamic DNS hostname." ...${{ form, errors, set }} />
      <${Field} id="le-renew" k="letsencrypt.autoRenew" label="Renew by itself before it expires" ...${{ form, errors, set }} />
      <${Field} id="le-staging" k="letsencrypt.useStaging" label="Use the staging service (for tests; its certificates are not trusted)" ...${{ form, errors, set }} />
      ${'letsencrypt.challengeMethod' in form ? html`<div class="field">
        <label for="le-method">Challenge</label>
        <select id="le-method" value=${form['letsencrypt.challengeMethod']} onChange=${(e) => set('letsencrypt.challengeMethod', e.currentTarget.value)}>
          ${(choices.length ? choices : [{ value: 'http', label: 'HTTP-01' }, { value: 'dns', label: 'DNS-01' }]).map((c) => html`<option value=${c.value}>${c.label || c.value}</option>`)}
        </select></div>` : null}
      ${dns ? html`
        <${Field} id="le-cf-email" k="letsencrypt.cloudflareEmail" label="Cloudflare e-mail" ...${{ form, errors, set }} />
        <${Field} id="le-cf-key" k="letsencrypt.cloudflareApiKey" label="Cloudflare API key" type="password" ...${{ form, errors, set }} />`
        : html`<${Field} id="le-port" k="letsencrypt.httpPort" label="Port of the HTTP challenge" hint="Keep 80 unless the router forwards another port to it." ...${{ form, errors, set }} />`}
      ${msg.text ? html`<p class=${msg.fail ? 'form-status fail' : 'form-status ok'} role=${msg.fail ? 'alert' : 'status'}>${msg.text}</p>` : null}
      <button type="submit">${msg.fail ? 'Try again' : 'Save'}</button>
    </form>
  </div>`;
}
