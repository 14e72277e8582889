// Online services and dynamic DNS (/views/admin/online): the signed-in
// administrator's link to the maker's online services (linking sends a
// verification mail; the server waits for it by itself), and the
// instance's one hostname under the dynamic DNS domain with its last
// address report. Routes under /api/online-services and /api/ddns; the
// state is in settings, whose change the server announces with
// "setting-changed".
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Form } from '../../ui/components.js';
import { get, getAction, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';
import { fullKey } from './settings.js';

/** The user's link from the settings list: 'unlinked', 'waiting' or 'linked'. */
export function linkState(settings) {
  const mine = (key) => (Array.isArray(settings) ? settings : []).find((s) => s && s.isUserSpecific && fullKey(s) === `app.${key}`);
  const uuid = mine('onlineServices.uuid');
  if (!uuid || typeof uuid.value !== 'string' || !uuid.value) return 'unlinked';
  const waiting = mine('onlineServices.waitingForVerification');
  return waiting && waiting.value === true ? 'waiting' : 'linked';
}

/** The instance's dynamic DNS state from the settings list. */
export function ddnsState(settings) {
  const global = (key) => {
    const s = (Array.isArray(settings) ? settings : []).find((x) => x && !x.isUserSpecific && fullKey(x) === `app.${key}`);
    return s ? s.value : undefined;
  };
  const at = global('ddns.lastIpUpdate');
  const t = at ? new Date(at) : null;
  return {
    hostname: typeof global('ddns.hostname') === 'string' ? global('ddns.hostname') : '',
    active: global('ddns.isActive') === true,
    lastIp: global('ddns.lastReportedIp') || '',
    lastUpdate: t && !Number.isNaN(t.getTime()) && t.getUTCFullYear() > 1970 ? t.toISOString() : '',
    lastError: global('ddns.lastUpdateError') || '',
  };
}

/** A hostname label as typed: trimmed and lower-cased; '' when empty. */
export const cleanHostname = (text) => String(text || '').trim().toLowerCase();

const STATE_TEXT = {
  unlinked: 'Your account is not linked to the online services.',
  waiting: 'A verification mail is on its way: open its link. This page follows by itself once the address is verified.',
  linked: 'Your account is linked to the online services.',
};

function Status({ msg }) {
  if (!msg.text) return null;
  return html`<p class=${msg.fail ? 'form-status fail' : 'form-status ok'} role=${msg.fail ? 'alert' : 'status'}>${msg.text}</p>`;
}

function Link({ state, info, onChanged }) {
  const [msg, setMsg] = useState({ text: '', fail: false });
  const act = async (path, done) => {
    const r = await getAction(path);
    setMsg(r.ok ? { text: done, fail: false } : { text: failureText(r), fail: true });
    onChanged();
  };
  return html`<section class="card" aria-labelledby="os-title">
    <h2 id="os-title">Online services</h2>
    <p role="status">${STATE_TEXT[state]}</p>
    ${info && info.baseUrl ? html`<p class="meta">Service: ${info.baseUrl}</p>` : null}
    ${state === 'unlinked' ? html`<${Form} label="Link your account" submitLabel="Link account"
      fields=${[{ name: 'email', label: 'E-mail', autocomplete: 'email', hint: 'The service creates an account for this address and mails a verification link.' }]}
      submit=${(v) => (String(v.email || '').trim() ? post('/api/online-services/link', { email: String(v.email).trim() }) : Promise.resolve({ ok: false, data: [{ field: 'email', tag: 'required' }] }))}
      onDone=${() => { setMsg({ text: 'Linked. Open the verification mail.', fail: false }); onChanged(); }} />` : html`<div class="row">
      ${state === 'waiting' ? html`<button type="button" onClick=${() => act('/api/online-services/resend', 'The verification mail was sent again.')}>Send the mail again</button>` : null}
      ${state === 'linked' ? html`<button type="button" onClick=${() => act('/api/online-services/refresh', 'The token is fresh.')}>Refresh the token</button>` : null}
      <${ConfirmButton} confirmText="Unlink? Press again" onConfirm=${() => act('/api/online-services/unlink', 'Unlinked.')}>Unlink account<//>
    </div>`}
    <${Status} msg=${msg} />
  </section>`;
}

function Ddns({ ddns, linked, onChanged }) {
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [msg, setMsg] = useState({ text: '', fail: false });
  const need = () => {
    const h = cleanHostname(name);
    if (!h) setError('Enter a hostname.');
    return h;
  };
  const check = async () => {
    const h = need();
    if (!h) return;
    const r = await post('/api/ddns/hostname/available', { hostname: h });
    if (r.ok) { setError(''); setMsg({ text: `${h} is free.`, fail: false }); return; }
    if (r.code === 0) { setError(`${h} is taken.`); return; }
    setError(failureText(r));
  };
  const register = async (ev) => {
    ev.preventDefault();
    const h = need();
    if (!h) return;
    const r = await post('/api/ddns/accounts', { hostname: h });
    if (!r.ok) { setError(failureText(r)); return; }
    setMsg({ text: `Registered ${r.data && r.data.hostname ? r.data.hostname : h}.`, fail: false });
    onChanged();
  };
  const report = async () => {
    const r = await getAction('/api/ddns/update-ip');
    setMsg(r.ok ? { text: `Reported ${r.data && r.data.ip ? r.data.ip : 'the address'}.`, fail: false } : { text: failureText(r), fail: true });
    onChanged();
  };
  const unregister = async () => {
    const r = await post('/api/ddns/accounts/unregister', {});
    setMsg(r.ok ? { text: 'The hostname is given up.', fail: false } : { text: failureText(r), fail: true });
    onChanged();
  };
  return html`<section class="card" aria-labelledby="ddns-title">
    <h2 id="ddns-title">Dynamic DNS</h2>
    ${ddns.hostname ? html`
      <dl class="facts">
        <dt>Hostname</dt><dd>${ddns.hostname}</dd>
        <dt>State</dt><dd>${ddns.active ? 'Active' : 'Inactive'}</dd>
        <dt>Last address</dt><dd>${ddns.lastIp || '–'}</dd>
        <dt>Last report</dt><dd>${ddns.lastUpdate ? formatDateTime(ddns.lastUpdate) : '–'}</dd>
        ${ddns.lastError ? html`<dt>Last error</dt><dd class="warning">${ddns.lastError}</dd>` : null}
      </dl>
      <div class="row">
        <button type="button" onClick=${report}>Report the address now</button>
        <${ConfirmButton} confirmText="Give up the hostname? Press again" onConfirm=${unregister}>Unregister ${ddns.hostname}<//>
      </div>` : html`
      <p>The instance has no hostname. ${linked ? '' : 'Link your account to the online services first.'}</p>
      <form class="stack" aria-label="Register a hostname" onSubmit=${register} noValidate>
        <div class="field">
          <label for="ddns-name">Hostname</label>
          <input id="ddns-name" type="text" autocomplete="off" autocapitalize="off" value=${name}
            aria-invalid=${error ? 'true' : 'false'} aria-describedby=${error ? 'ddns-name-error' : undefined}
            onInput=${(e) => { setName(e.currentTarget.value); setError(''); setMsg({ text: '', fail: false }); }} />
          ${error ? html`<p class="field-error" id="ddns-name-error">${error}</p>` : null}
        </div>
        <div class="row">
          <button type="button" onClick=${check}>Check the name</button>
          <button type="submit" class="primary">Register the hostname</button>
        </div>
      </form>`}
    <${Status} msg=${msg} />
  </section>`;
}

export function OnlineServicesPage({ socket }) {
  const [data, setData] = useState(null);
  // A change reads the settings again, and so does each "setting-changed" it
  // causes: only the newest read is shown, so an older answer landing last
  // cannot bring back the state before the change. A failed read after a
  // good one keeps what is shown (the forms keep their messages).
  const reads = useRef(0);
  const load = async () => {
    const n = ++reads.current;
    const [s, info] = await Promise.all([get('/api/settings'), get('/api/online-services/info')]);
    if (n !== reads.current) return;
    if (!s.ok) { setData((d) => (d && !d.error ? d : { error: failureText(s) })); return; }
    setData({ settings: Array.isArray(s.data) ? s.data : [], info: info.ok ? info.data : null });
  };
  useEffect(() => {
    load();
    return socket ? socket.subscribe('setting-changed', () => load()) : undefined;
  }, []);
  const title = html`<h1 id="page-title" tabindex="-1">Online services</h1>`;
  if (!data) return html`<div class="page">${title}<p class="meta">Loading…</p></div>`;
  if (data.error) return html`<div class="page">${title}<p class="form-status fail" role="alert">${data.error}</p></div>`;
  const state = linkState(data.settings);
  return html`<div class="page stack">
    ${title}
    <${Link} state=${state} info=${data.info} onChanged=${load} />
    <${Ddns} ddns=${ddnsState(data.settings)} linked=${state !== 'unlinked'} onChanged=${load} />
  </div>`;
}
