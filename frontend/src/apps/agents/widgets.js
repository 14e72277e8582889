// The small pieces every page of the agents app uses: the app's own
// navigation, a status line, labelled fields with their errors, HTML the
// server rendered (cleaned once more before it is shown), and the choice of
// an AI connection and its model.
import { useEffect, useState } from 'preact/hooks';
import DOMPurify from 'dompurify';
import { html } from '../../ui/html.js';
import { listConnections, sendCommand } from '../../shell/connections-client.js';
import { modelsOf } from './client.js';

export const ROOT = '/views/agents';

/** HTML the server rendered, cleaned once more before it is shown. */
export function SafeHTML({ source, tag = 'div', className }) {
  const clean = DOMPurify.sanitize(String(source || ''));
  return html`<${tag} class=${className} dangerouslySetInnerHTML=${{ __html: clean }} />`;
}

export function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

// The signed-in user as the open page was given it: the navigation offers
// the administration page to those who may manage users.
let navUser = null;
export const setNavUser = (user) => { navUser = user || null; };
export const isAdministrator = (user) => !!user && Array.isArray(user.acl) && user.acl.includes('/api/user/admin/list');

export function Nav({ here }) {
  const link = (path, text) => html`<a href=${path} data-route="" aria-current=${here === path ? 'page' : undefined}>${text}</a>`;
  return html`<nav class="row" aria-label="Agents">${link(ROOT, 'Tasks')}${link(`${ROOT}/projects`, 'Projects')}${link(`${ROOT}/tools`, 'Tools')}${link(`${ROOT}/mcp`, 'MCP servers')}${link(`${ROOT}/skills`, 'Skills')}${link(`${ROOT}/schedules`, 'Schedules')}${link(`${ROOT}/machines`, 'Machines')}${link(`${ROOT}/memory`, 'Memory')}${link(`${ROOT}/downloads`, 'Downloads')}${link(`${ROOT}/chat`, 'AI chat')}${isAdministrator(navUser) ? link(`${ROOT}/admin`, 'Administration') : null}</nav>`;
}

export function FieldError({ id, text }) {
  return text ? html`<p class="field-error" id=${id}>${text}</p>` : null;
}

export function Select({ id, label, value, onChange, options, error, hint, placeholder }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <select id=${id} value=${value} aria-invalid=${error ? 'true' : 'false'} aria-describedby=${described}
      onChange=${(e) => onChange(e.currentTarget.value)}>
      ${placeholder !== undefined ? html`<option value="">${placeholder}</option>` : null}
      ${options.map((o) => html`<option value=${o.value}>${o.label}</option>`)}
    </select>
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}

export function TextField({ id, label, value, onInput, error, hint, multiline }) {
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  const attrs = { id, value, 'aria-invalid': error ? 'true' : 'false', 'aria-describedby': described, onInput: (e) => onInput(e.currentTarget.value) };
  return html`<div class="field">
    <label for=${id}>${label}</label>
    ${multiline ? html`<textarea rows="3" ...${attrs} />` : html`<input type="text" autocomplete="off" ...${attrs} />`}
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    <${FieldError} id=${`${id}-error`} text=${error} />
  </div>`;
}

export function useAIConnections() {
  const [list, setList] = useState(null);
  useEffect(() => {
    listConnections(['ai']).then((r) => setList(r.ok && Array.isArray(r.data) ? r.data : []));
  }, []);
  return list;
}

export function useModels(connectionID) {
  const [models, setModels] = useState(null);
  useEffect(() => {
    setModels(null);
    if (!connectionID) return;
    sendCommand(connectionID, 'getModels').then((r) => setModels(modelsOf(r)));
  }, [connectionID]);
  return models;
}

export function ConnectionAndModel({ prefix, values, set, errors = {}, connections }) {
  const models = useModels(values.connectionID);
  useEffect(() => {
    if (models && models.length && !models.some((m) => m.value === values.model)) set('model')(models[0].value);
  }, [models]);
  return html`
    <${Select} id=${`${prefix}-conn`} label="AI connection" value=${values.connectionID} onChange=${set('connectionID')}
      error=${errors.connectionID} placeholder="Choose a connection"
      options=${(connections || []).map((c) => ({ value: String(c.id), label: c.label }))}
      hint=${connections && !connections.length ? 'Add an AI connection on the Connections page first.' : undefined} />
    ${models && models.length
      ? html`<${Select} id=${`${prefix}-model`} label="Model" value=${values.model} onChange=${set('model')} error=${errors.model} options=${models} />`
      : html`<${TextField} id=${`${prefix}-model`} label="Model" value=${values.model} onInput=${set('model')} error=${errors.model}
          hint=${values.connectionID && models ? 'The connection lists no models: type the model\'s name.' : undefined} />`}`;
}
