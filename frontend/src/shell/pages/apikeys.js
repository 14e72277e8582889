// The user's keys of the external API: list, create (the secret is shown
// once), switch on and off, regenerate the secret, delete. Changes need the
// second factor when the account has one.

import { h, field, replace, statusLine } from '../dom.js';
import { get, post, failureText } from '../api.js';
import { secondFactorField } from './auth.js';

function when(text) {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) || d.getUTCFullYear() < 1971 ? '' : d.toLocaleString();
}

/** A long key as its start and end, the whole of it for screen readers and on hover. */
function shortKey(key) {
  const text = String(key || '');
  const shown = text.length > 14 ? `${text.slice(0, 8)}…${text.slice(-4)}` : text;
  return h('code', { class: 'key-short', title: text },
    h('span', { 'aria-hidden': 'true', text: shown }), h('span', { class: 'sr-only', text }));
}

/** A button that puts `text` on the clipboard and says so in `status`. */
function copyButton(text, label, status) {
  return h('button', {
    type: 'button',
    class: 'small',
    'aria-label': label,
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(text);
        status.ok('Copied.');
      } catch (e) {
        status.fail('Copying is not allowed here; select the text instead.');
      }
    },
  }, 'Copy');
}

export function apiKeysView(app) {
  const status = statusLine();
  const listEl = h('div');
  const secretOut = h('div', { class: 'secret-out' });
  let scopes = [];

  // Changes to existing keys want the second factor too: one code field
  // above the list serves every action.
  const changeCode = app.user.totpEnabled
    ? secondFactorField('Verification code for key changes', { name: 'changeCode' })
    : null;
  const askCode = () => {
    if (!changeCode) return {};
    const code = changeCode.value();
    if (!code) {
      status.fail('Enter a verification code for key changes first.');
      changeCode.input.focus();
      return null;
    }
    return { code };
  };

  const showSecret = (key, secret) => {
    replace(secretOut, h('div', { class: 'card warning-card', role: 'region', 'aria-label': 'New secret' },
      h('h2', { text: `Secret of "${key.name}"` }),
      h('p', { text: 'Copy the secret now: it is shown only this once.' }),
      h('p', { class: 'row' }, 'Key: ', h('code', { class: 'api-key', text: key.key }), copyButton(key.key, 'Copy the key', status)),
      h('p', { class: 'row' }, 'Secret: ', h('code', { class: 'api-secret', text: secret }), copyButton(secret, 'Copy the secret', status))));
  };

  const load = async () => {
    const r = await get('/api/extapi_keys/list');
    if (!r.ok) { status.fail(failureText(r)); return; }
    const keys = Array.isArray(r.data) ? r.data : [];
    if (!keys.length) { replace(listEl, h('p', { text: 'You have no API keys.' })); return; }
    // On a narrow screen each row becomes a card; data-label names the
    // cells there, where the column headings are not shown.
    const rows = keys.map((k) => h('tr', {},
      h('th', { scope: 'row', text: k.name }),
      h('td', { 'data-label': 'Key' }, h('span', { class: 'key-cell' }, shortKey(k.key), copyButton(k.key, `Copy key ${k.name}`, status))),
      h('td', { 'data-label': 'Scopes', text: (k.scopes || []).join(', ') || '—' }),
      h('td', { 'data-label': 'State', text: k.enabled ? 'On' : 'Off' }),
      h('td', { 'data-label': 'Last used', text: when(k.lastUsedAt) || 'Never' }),
      h('td', { class: 'actions', 'data-label': 'Actions' },
        h('button', {
          type: 'button',
          'aria-label': `${k.enabled ? 'Turn off' : 'Turn on'} key ${k.name}`,
          onclick: async () => {
            const extra = askCode();
            if (extra === null) return;
            const r2 = await post('/api/extapi_keys/save', {
              id: k.id, name: k.name, description: k.description || '', scopes: k.scopes || [],
              ipWhitelist: k.ipWhitelist || [], enabled: !k.enabled, expiresAt: k.expiresAt || null,
              pairedApp: k.pairedApp || '', ...extra,
            });
            if (!r2.ok) { status.fail(failureText(r2)); return; }
            status.ok(`Key ${k.name} is ${k.enabled ? 'off' : 'on'}.`);
            load();
          },
        }, k.enabled ? 'Turn off' : 'Turn on'),
        h('button', {
          type: 'button',
          'aria-label': `New secret for key ${k.name}`,
          onclick: async () => {
            const extra = askCode();
            if (extra === null) return;
            const r2 = await post('/api/extapi_keys/regenerate', { keyId: k.id, ...extra });
            if (!r2.ok) { status.fail(failureText(r2)); return; }
            showSecret(k, r2.data.secret);
            status.ok(`Key ${k.name} has a new secret.`);
          },
        }, 'New secret'),
        h('button', {
          type: 'button',
          class: 'danger',
          'aria-label': `Delete key ${k.name}`,
          onclick: async () => {
            if (!window.confirm(`Delete the key "${k.name}"?`)) return;
            const extra = askCode();
            if (extra === null) return;
            const r2 = await post('/api/extapi_keys/delete', { keyId: k.id, ...extra });
            if (!r2.ok) { status.fail(failureText(r2)); return; }
            status.ok(`Key ${k.name} deleted.`);
            load();
          },
        }, 'Delete'))));
    replace(listEl, h('div', { class: 'table-wrap' }, h('table', { class: 'keys' },
      h('caption', { text: 'Your API keys' }),
      h('thead', {}, h('tr', {}, ['Name', 'Key', 'Scopes', 'State', 'Last used', 'Actions'].map((t) => h('th', { scope: 'col', text: t })))),
      h('tbody', {}, rows))));
  };

  const name = field('Name', { name: 'name', required: true, maxlength: '128' });
  const description = field('Description', { name: 'description', maxlength: '1024' });
  const ips = field('Allowed client addresses', { name: 'ipWhitelist' }, 'Optional: addresses or networks, separated by commas.');
  const scopeBox = h('fieldset', { class: 'scopes' }, h('legend', { text: 'Scopes' }));
  const code = app.user.totpEnabled
    ? secondFactorField('Verification code', { name: 'code', required: true })
    : null;
  const form = h('form', {
    class: 'stack',
    'aria-label': 'New API key',
    onsubmit: async (ev) => {
      ev.preventDefault();
      const chosen = [...scopeBox.querySelectorAll('input[type=checkbox]:checked')].map((c) => c.value);
      const body = {
        name: name.input.value.trim(),
        description: description.input.value.trim(),
        scopes: chosen,
        ipWhitelist: ips.input.value.split(',').map((s) => s.trim()).filter((s) => s),
        enabled: true,
      };
      if (code) body.code = code.value();
      const r = await post('/api/extapi_keys/save', body);
      if (!r.ok) { status.fail(failureText(r)); return; }
      form.reset();
      showSecret(r.data, r.data.secret);
      status.ok(`Key ${r.data.name} created.`);
      load();
    },
  }, name.row, description.row, ips.row, scopeBox, code && code.row, h('button', { type: 'submit', class: 'primary' }, 'Create key'));

  (async () => {
    const r = await get('/api/extapi_keys/scopes');
    scopes = r.ok && Array.isArray(r.data) ? r.data : [];
    if (!scopes.length) scopeBox.append(h('p', { class: 'hint', text: 'No scopes are offered to your role.' }));
    for (const s of scopes) {
      const id = `scope-${s.replace(/[^A-Za-z0-9_-]/g, '_')}`;
      scopeBox.append(h('div', { class: 'field check' }, h('input', { type: 'checkbox', id, value: s }), h('label', { for: id, text: s })));
    }
  })();
  load();

  return h('div', { class: 'page' },
    h('h1', { id: 'page-title', tabindex: '-1', text: 'API keys' }),
    status.el, secretOut,
    h('section', { class: 'card', 'aria-labelledby': 'keys-new' }, h('h2', { id: 'keys-new', text: 'New key' }), form),
    h('section', { class: 'card', 'aria-labelledby': 'keys-list' }, h('h2', { id: 'keys-list', text: 'Keys' }),
      changeCode && changeCode.row, listEl));
}
