// The user's keys of the external API: list, create (the secret is shown
// once), switch on and off, regenerate the secret, delete. Changes need the
// second factor when the account has one.

import { useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { Field, StatusLine, useStatus } from '../../ui/fields.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { get, post, failureText } from '../api.js';
import { SecondFactorField, factorCode } from './auth.js';

function when(text) {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1971 ? '' : d.toLocaleString();
}

/** A long key as its start and end: the whole of it for screen readers and on hover. */
export function shortKeyText(key) {
  const text = String(key || '');
  return text.length > 14 ? `${text.slice(0, 8)}…${text.slice(-4)}` : text;
}

function ShortKey({ value }) {
  const text = String(value || '');
  return html`<code class="key-short" title=${text}><span aria-hidden="true">${shortKeyText(text)}</span><span class="sr-only">${text}</span></code>`;
}

/** A button that puts `text` on the clipboard and says so through `say`. */
function CopyButton({ text, label, say }) {
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      say.ok('Copied.');
    } catch (e) {
      say.fail('Copying is not allowed here; select the text instead.');
    }
  };
  return html`<button type="button" class="small" aria-label=${label} onClick=${copy}>Copy</button>`;
}

function NewSecret({ shown, say }) {
  const { key, secret } = shown;
  return html`<div class="card warning-card" role="region" aria-label="New secret">
    <h2>Secret of "${key.name}"</h2>
    <p>Copy the secret now: it is shown only this once.</p>
    <p class="row">Key: <code class="api-key">${key.key}</code><${CopyButton} text=${key.key} label="Copy the key" say=${say} /></p>
    <p class="row">Secret: <code class="api-secret">${secret}</code><${CopyButton} text=${secret} label="Copy the secret" say=${say} /></p>
  </div>`;
}

function KeyRow({ k, act, say }) {
  const toggle = () => act((extra) => post('/api/extapi_keys/save', {
    id: k.id, name: k.name, description: k.description || '', scopes: k.scopes || [],
    ipWhitelist: k.ipWhitelist || [], enabled: !k.enabled, expiresAt: k.expiresAt || null,
    pairedApp: k.pairedApp || '', ...extra,
  }), () => ({ text: `Key ${k.name} is ${k.enabled ? 'off' : 'on'}.`, reload: true }));
  const renew = () => act((extra) => post('/api/extapi_keys/regenerate', { keyId: k.id, ...extra }),
    (data) => ({ text: `Key ${k.name} has a new secret.`, secret: { key: k, secret: data.secret } }));
  const remove = () => {
    if (!window.confirm(`Delete the key "${k.name}"?`)) return;
    act((extra) => post('/api/extapi_keys/delete', { keyId: k.id, ...extra }), () => ({ text: `Key ${k.name} deleted.`, reload: true }));
  };
  // On a narrow screen each row becomes a card; data-label names the cells
  // there, where the column headings are not shown.
  return html`<tr>
    <th scope="row">${k.name}</th>
    <td data-label="Key"><span class="key-cell"><${ShortKey} value=${k.key} /><${CopyButton} text=${k.key} label=${`Copy key ${k.name}`} say=${say} /></span></td>
    <td data-label="Scopes">${(k.scopes || []).join(', ') || '—'}</td>
    <td data-label="State">${k.enabled ? 'On' : 'Off'}</td>
    <td data-label="Last used">${when(k.lastUsedAt) || 'Never'}</td>
    <td class="actions" data-label="Actions">
      <button type="button" aria-label=${`${k.enabled ? 'Turn off' : 'Turn on'} key ${k.name}`} onClick=${toggle}>${k.enabled ? 'Turn off' : 'Turn on'}</button>
      <button type="button" aria-label=${`New secret for key ${k.name}`} onClick=${renew}>New secret</button>
      <button type="button" class="danger" aria-label=${`Delete key ${k.name}`} onClick=${remove}>Delete</button>
    </td>
  </tr>`;
}

export function ApiKeysPage({ app }) {
  const [status, say] = useStatus();
  const [secret, setSecret] = useState(null);
  const changeCode = useRef(null);
  const twoFactor = !!app.user.totpEnabled;
  const keys = useLoad(() => get('/api/extapi_keys/list'));
  const scopes = useLoad(() => get('/api/extapi_keys/scopes'));
  const offered = Array.isArray(scopes.data) ? scopes.data : [];

  // Changes to existing keys want the second factor too: one code field
  // above the list serves every action.
  const act = async (send, done) => {
    let extra = {};
    if (twoFactor) {
      const code = factorCode(changeCode.current && changeCode.current.value);
      if (!code) {
        say.fail('Enter a verification code for key changes first.');
        if (changeCode.current) changeCode.current.focus();
        return;
      }
      extra = { code };
    }
    const r = await send(extra);
    if (!r.ok) { say.fail(failureText(r)); return; }
    const next = done(r.data);
    if (next.secret) setSecret(next.secret);
    say.ok(next.text);
    if (next.reload) keys.reload();
  };

  const create = async (ev) => {
    ev.preventDefault();
    const form = ev.currentTarget;
    const el = form.elements;
    const body = {
      name: el.name.value.trim(),
      description: el.description.value.trim(),
      scopes: [...form.querySelectorAll('.scopes input[type=checkbox]:checked')].map((c) => c.value),
      ipWhitelist: el.ipWhitelist.value.split(',').map((s) => s.trim()).filter((s) => s),
      enabled: true,
    };
    if (twoFactor) body.code = factorCode(el.code.value);
    const r = await post('/api/extapi_keys/save', body);
    if (!r.ok) { say.fail(failureText(r)); return; }
    form.reset();
    setSecret({ key: r.data, secret: r.data.secret });
    say.ok(`Key ${r.data.name} created.`);
    keys.reload();
  };

  const list = Array.isArray(keys.data) ? keys.data : [];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">API keys</h1>
    <${StatusLine} status=${status} />
    <div class="secret-out">${secret ? html`<${NewSecret} shown=${secret} say=${say} />` : null}</div>
    <section class="card" aria-labelledby="keys-new"><h2 id="keys-new">New key</h2>
      <form class="stack" aria-label="New API key" onSubmit=${create}>
        <${Field} label="Name" name="name" required maxlength="128" />
        <${Field} label="Description" name="description" maxlength="1024" />
        <${Field} label="Allowed client addresses" name="ipWhitelist" hint="Optional: addresses or networks, separated by commas." />
        <fieldset class="scopes"><legend>Scopes</legend>
          ${(scopes.data !== null || scopes.error) && !offered.length ? html`<p class="hint">No scopes are offered to your role.</p>` : null}
          ${offered.map((s) => {
            const id = `scope-${s.replace(/[^A-Za-z0-9_-]/g, '_')}`;
            return html`<div class="field check" key=${s}><input type="checkbox" id=${id} value=${s} /><label for=${id}>${s}</label></div>`;
          })}
        </fieldset>
        ${twoFactor ? html`<${SecondFactorField} label="Verification code" required />` : null}
        <button type="submit" class="primary">Create key</button>
      </form>
    </section>
    <section class="card" aria-labelledby="keys-list"><h2 id="keys-list">Keys</h2>
      ${twoFactor ? html`<${SecondFactorField} label="Verification code for key changes" name="changeCode" inputRef=${changeCode} />` : null}
      <${LoadState} state=${keys} />
      ${keys.data === null ? null : list.length ? html`<div class="table-wrap"><table class="keys">
        <caption>Your API keys</caption>
        <thead><tr>${['Name', 'Key', 'Scopes', 'State', 'Last used', 'Actions'].map((t) => html`<th scope="col">${t}</th>`)}</tr></thead>
        <tbody>${list.map((k) => html`<${KeyRow} key=${k.id} k=${k} act=${act} say=${say} />`)}</tbody>
      </table></div>` : html`<p>You have no API keys.</p>`}
    </section>
  </div>`;
}
