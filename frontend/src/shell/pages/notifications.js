// The signed-in user's notification channels (/views/admin/notifications):
// the channels grouped by type, a form per type to add or edit one, delete,
// and a test send through a channel. Routes under /api/notification; the
// list reloads whenever the server pushes "notification-services-changed".
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { Dialog, ConfirmButton, EmptyState, Form } from '../../ui/components.js';
import { get, post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';

const MASK = '********';

/** The settings form of each channel type; config keys as the server reads them. */
export const CHANNEL_FIELDS = {
  email: [
    { name: 'smtpHost', label: 'SMTP Host' },
    { name: 'smtpPort', label: 'SMTP Port', decimal: true },
    { name: 'tlsPolicy', label: 'TLS Policy', type: 'select', options: [
      { value: 'mandatory', label: 'Required' }, { value: 'opportunistic', label: 'Optional' }, { value: 'none', label: 'Off' }] },
    { name: 'fromAddr', label: 'From Address' },
    { name: 'useAuth', label: 'SMTP Authentication', type: 'select', options: [
      { value: 'true', label: 'Enabled' }, { value: 'false', label: 'Disabled' }] },
    { name: 'username', label: 'Username' },
    { name: 'password', label: 'Password', type: 'password' },
  ],
  ntfy: [
    { name: 'url', label: 'Hostname', hint: 'Host name of the ntfy server, with the port if needed, without https://.' },
    { name: 'token', label: 'Authentication Token', type: 'password' },
  ],
  telegram: [{ name: 'token', label: 'Bot Token', type: 'password' }],
  webhook: [
    { name: 'url', label: 'Webhook URL' },
    { name: 'method', label: 'HTTP Method', type: 'select', options: [{ value: 'POST' }, { value: 'GET' }] },
  ],
};

const DEFAULTS = { email: { tlsPolicy: 'mandatory', useAuth: 'true' }, webhook: { method: 'POST' } };

/** The form's starting values for a channel of `type` (`conn` when editing). */
export function formValues(type, conn) {
  const v = { label: (conn && conn.label) || '', ...(DEFAULTS[type] || {}) };
  const config = (conn && conn.config && typeof conn.config === 'object') ? conn.config : {};
  for (const f of CHANNEL_FIELDS[type] || []) {
    if (config[f.name] !== undefined && config[f.name] !== null) v[f.name] = String(config[f.name]);
  }
  return v;
}

/**
 * The save body for the form's values: the config object the server reads
 * (the port as its decimal text, authentication as a flag). A masked
 * secret goes back unchanged, so the server keeps the stored one.
 */
export function saveBody(type, id, values) {
  const config = {};
  for (const f of CHANNEL_FIELDS[type] || []) {
    const v = values[f.name];
    if (v === undefined) continue;
    config[f.name] = f.name === 'useAuth' ? String(v) !== 'false' : String(v).trim() === MASK ? MASK : String(v);
  }
  return { id: id || 0, label: String(values.label || '').trim(), config };
}

/** What the test form asks for a channel of `type` and the send body it makes. */
export function testFields(type) {
  if (type === 'webhook') return [{ name: 'message', label: 'JSON body (optional)', type: 'textarea' }];
  const rcpt = { email: 'Recipient address', ntfy: 'Topic', telegram: 'Chat ID' }[type];
  return [
    { name: 'title', label: 'Title' },
    { name: 'message', label: 'Message', type: 'textarea' },
    ...(rcpt ? [{ name: 'rcpt', label: rcpt }] : []),
  ];
}

export function sendBody(type, id, values) {
  return {
    serviceId: id,
    title: type === 'webhook' ? '' : String(values.title || ''),
    message: String(values.message || ''),
    rcpt: type === 'desktopNotification' ? 'desktop' : type === 'webhook' ? '' : String(values.rcpt || ''),
  };
}

export function NotificationsPage({ socket }) {
  const [supported, setSupported] = useState([]);
  const [byType, setByType] = useState(null);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState(null); // { type, conn }
  const [testing, setTesting] = useState(null); // conn
  const [status, setStatus] = useState({ text: '', fail: false });
  const [addType, setAddType] = useState('');

  const load = async () => {
    const r = await get('/api/notification/services');
    if (!r.ok) { setError(failureText(r)); return; }
    setError('');
    setByType(r.data && typeof r.data === 'object' ? r.data : {});
  };
  useEffect(() => {
    get('/api/notification/supported').then((r) => {
      if (r.ok && Array.isArray(r.data)) {
        setSupported(r.data);
        const first = r.data.find((s) => !s.systemInternal);
        if (first) setAddType(first.type);
      } else setError(failureText(r));
    });
    load();
    return socket ? socket.subscribe('notification-services-changed', () => load()) : undefined;
  }, []);

  const typeOf = (t) => supported.find((s) => s.type === t) || { type: t, label: t };
  const editable = supported.filter((s) => !s.systemInternal && CHANNEL_FIELDS[s.type]);
  const channels = byType ? Object.entries(byType).flatMap(([t, list]) => (Array.isArray(list) ? list : []).map((c) => ({ ...c, type: c.type || t }))) : [];

  const remove = async (c) => {
    const r = await post('/api/notification/service/delete', { id: c.id, type: c.type });
    setStatus(r.ok ? { text: `Deleted ${c.label}.`, fail: false } : { text: failureText(r), fail: true });
    if (r.ok) load();
  };

  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Notification channels</h1>
    <p class="meta">The channels through which the system tells you about alerts, trades and jobs.</p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    ${editable.length ? html`<div class="row">
      <label for="channel-add-type">Type</label>
      <select id="channel-add-type" value=${addType} onChange=${(e) => setAddType(e.currentTarget.value)}>
        ${editable.map((s) => html`<option value=${s.type}>${s.label}</option>`)}
      </select>
      <button type="button" class="primary" onClick=${() => setEditing({ type: addType, conn: null })}>Add a channel</button>
    </div>` : null}
    ${byType === null && !error ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${byType !== null && !channels.length ? html`<${EmptyState} title="No channels yet">Pick a type and press "Add a channel".<//>` : null}
    ${channels.length ? html`<ul class="apps" aria-label="Channels">
      ${channels.map((c) => {
        const t = typeOf(c.type);
        return html`<li class="card" key=${c.id}>
          <h2>${c.label}</h2>
          <p class="meta">${t.label}${c.createdAt ? ` · saved ${formatDateTime(c.createdAt)}` : ''}</p>
          <div class="row">
            <button type="button" aria-label=${`Send a test through ${c.label}`} onClick=${() => setTesting(c)}>Send a test</button>
            ${!t.systemInternal && CHANNEL_FIELDS[c.type] ? html`
              <button type="button" aria-label=${`Edit ${c.label}`} onClick=${() => setEditing({ type: c.type, conn: c })}>Edit</button>
              <${ConfirmButton} confirmText=${`Delete ${c.label}? Press again`} onConfirm=${() => remove(c)}>Delete<//>` : null}
          </div>
        </li>`;
      })}
    </ul>` : null}
    ${editing ? html`<${Dialog} title=${`${editing.conn ? 'Edit' : 'New'} ${typeOf(editing.type).label} channel`} onClose=${() => setEditing(null)}>
      <${Form} label="Channel settings" submitLabel="Save channel"
        fields=${[{ name: 'label', label: 'Service Label' }, ...CHANNEL_FIELDS[editing.type]]}
        initial=${formValues(editing.type, editing.conn)}
        submit=${(v) => post(`/api/notification/service/save/${encodeURIComponent(editing.type)}`, saveBody(editing.type, editing.conn && editing.conn.id, v))}
        onDone=${(saved) => { setEditing(null); setStatus({ text: `Saved ${saved && saved.label ? saved.label : 'the channel'}.`, fail: false }); load(); }} />
    <//>` : null}
    ${testing ? html`<${Dialog} title=${`Test ${testing.label}`} onClose=${() => setTesting(null)}>
      <${Form} label="Test message" submitLabel="Send" fields=${testFields(testing.type)}
        initial=${testing.type === 'webhook' ? { message: '{"text": "Test"}' } : { title: 'Test', message: 'This is a test notification.' }}
        submit=${(v) => post('/api/notification/send', sendBody(testing.type, testing.id, v))}
        onDone=${() => { setStatus({ text: `Test sent through ${testing.label}.`, fail: false }); setTesting(null); }} />
    <//>` : null}
  </div>`;
}
