// The AI panel beside the editor: a conversation of the AI chat in the
// whiteboard's scope. The assistant's edits reach the board through the
// same edit path as the user's (they arrive as pushed element batches), and
// each of its editing runs leaves a version from before it, which the panel
// offers to restore.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { listConnections, sendCommand } from '../../shell/connections-client.js';
import * as chat from '../agents/chat-client.js';
import { aiContext, askAI, listVersions, restoreVersion } from './client.js';

/** The pushes of a conversation's runs that the panel follows. */
const PUSH = {
  runStarted: 'agents-run-started', runCompleted: 'agents-run-completed', chunk: 'agents-stream-chunk',
  tool: 'agents-tool-event', confirmRequested: 'agents-confirm-requested', confirmDecided: 'agents-confirm-decided',
};

/** The models a connection's "getModels" answer lists, as { value, label }. */
export function modelsOf(answer) {
  if (!answer || !answer.ok) return [];
  const d = answer.data && typeof answer.data === 'object' ? answer.data : {};
  const list = Array.isArray(d.models) ? d.models : (d.data && Array.isArray(d.data.models) ? d.data.models : []);
  return list.filter((m) => m && (m.name || m.id)).map((m) => ({ value: String(m.name || m.id), label: String(m.displayName || m.name || m.id) }));
}

/** The chat scope the panel's conversations are in. */
export const AI_SCOPE = 'whiteboard';

/** The instruction a new conversation starts with: which board the user has open. */
export const boardInstruction = (boardId) =>
  `The user is working on the whiteboard board with boardId ${boardId}. Act on that board unless the user names another one.`;

/** The conversations of the board's panel: the whiteboard's, newest first; the ones made for this board before the rest. */
export function panelConversations(list, boardId) {
  const all = (Array.isArray(list) ? list : []).filter((c) => c && c.scope === AI_SCOPE);
  const mine = (c) => typeof c.systemInstruction === 'string' && c.systemInstruction === boardInstruction(boardId);
  return [...all.filter(mine), ...all.filter((c) => !mine(c))];
}

/** The versions saved before the AI's runs on the board, newest first. */
export const beforeAIVersions = (versions) => (Array.isArray(versions) ? versions : []).filter((v) => v && v.trigger === 'agent');

/** A tool's answer as the panel shows it: a board read's text as text, any other answer as it came. */
export function toolText(detail) {
  const raw = String(detail ?? '');
  try {
    const v = JSON.parse(raw);
    if (v && typeof v === 'object' && !Array.isArray(v) && typeof v.text === 'string') return v.text;
  } catch { /* not JSON: shown as it is */ }
  return raw;
}

/** What one message shows: who wrote it, its text, and one line per tool the AI used. */
export function messageView(m) {
  if (!m || typeof m !== 'object') return null;
  if (m.type === 'tool-confirm') {
    const meta = m.meta || {};
    return { kind: 'confirm', title: meta.title || 'The AI asks to act on your board', confirmID: meta.confirmID, pending: m.state === 'pending',
      state: chat.CARD_STATE[m.state] || String(m.state || ''), fields: Array.isArray(meta.fields) ? meta.fields : [] };
  }
  const tools = ((m.meta && m.meta.toolEvents) || []).map((t) => ({
    name: String(t.label || t.name || 'tool'), failed: t.state === 'error', detail: toolText(t.detail || t.output || ''),
  }));
  if (!m.content && !tools.length) return null;
  return { kind: 'message', who: m.role === 'user' ? 'You' : 'AI', text: String(m.content || ''), tools };
}

function useModels(connectionID) {
  const [models, setModels] = useState([]);
  useEffect(() => {
    setModels([]);
    if (connectionID) sendCommand(connectionID, 'getModels').then((r) => setModels(modelsOf(r)));
  }, [connectionID]);
  return models;
}

function NewConversation({ boardId, onMade }) {
  const [connections, setConnections] = useState(null);
  const [v, setV] = useState({ connectionID: '', model: '' });
  const [error, setError] = useState('');
  const models = useModels(v.connectionID);
  useEffect(() => { listConnections(['ai']).then((r) => setConnections(r.ok && Array.isArray(r.data) ? r.data : [])); }, []);
  useEffect(() => { if (models.length && !models.some((m) => m.value === v.model)) setV((o) => ({ ...o, model: models[0].value })); }, [models]);
  const submit = async (e) => {
    e.preventDefault();
    if (!v.connectionID) { setError('Choose the AI connection that answers.'); return; }
    const r = await chat.createConversation({ scope: AI_SCOPE, title: 'Whiteboard', connectionID: v.connectionID, model: v.model });
    if (!r.ok) { setError(failureText(r)); return; }
    const s = await chat.setSystemInstruction(r.data.id, boardInstruction(boardId));
    if (!s.ok) { setError(failureText(s)); return; }
    setError('');
    onMade(r.data.id);
  };
  if (connections && !connections.length) return html`<p class="meta">Add an AI connection on the Connections page to talk to the AI about this board.</p>`;
  return html`<form class="wb-version-form" aria-label="New AI conversation" onSubmit=${submit}>
    <label>AI connection <select value=${v.connectionID} onChange=${(e) => setV({ connectionID: e.currentTarget.value, model: '' })}>
      <option value="">Choose…</option>
      ${(connections || []).map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}</select></label>
    ${models.length ? html`<label>Model <select value=${v.model} onChange=${(e) => setV((o) => ({ ...o, model: e.currentTarget.value }))}>
      ${models.map((m) => html`<option value=${m.value}>${m.label}</option>`)}</select></label>`
      : html`<label>Model <input value=${v.model} onInput=${(e) => setV((o) => ({ ...o, model: e.currentTarget.value }))} /></label>`}
    <button type="submit">Start a conversation</button>
    <p class=${error ? 'form-status fail' : 'meta'} role=${error ? 'alert' : undefined}>${error}</p>
  </form>`;
}

function Message({ view, onAnswer }) {
  if (view.kind === 'confirm') {
    return html`<li class="wb-ai-msg" aria-label=${`Question: ${view.title}`}>
      <p><strong>${view.title}</strong> <span class="meta">${view.state}</span></p>
      ${view.fields.length ? html`<dl>${view.fields.map((f) => html`<dt>${f.label}</dt><dd><pre>${f.value}</pre></dd>`)}</dl>` : null}
      ${view.pending ? html`<div class="actions">
        <button type="button" class="primary" onClick=${() => onAnswer(view.confirmID, true)}>Allow</button>
        <button type="button" onClick=${() => onAnswer(view.confirmID, false)}>Refuse</button></div>` : null}
    </li>`;
  }
  return html`<li class="wb-ai-msg" aria-label=${view.who}>
    <p class="meta">${view.who}</p>
    ${view.text ? html`<p class="wb-ai-text">${view.text}</p>` : null}
    ${view.tools.map((t) => html`<details><summary>${t.name}: ${t.failed ? 'failed' : 'done'}</summary>
      <pre class="wb-ai-tool" tabindex="0" role="region" aria-label=${`What ${t.name} answered`}>${t.detail}</pre></details>`)}
  </li>`;
}

export function AIPanel({ boardId, page, onRestored, selection }) {
  const [convs, setConvs] = useState(null);
  const [current, setCurrent] = useState('');
  const [messages, setMessages] = useState([]);
  const [live, setLive] = useState('');
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [runs, setRuns] = useState(null);
  const [versions, setVersions] = useState([]);
  const loadConvs = async (pick) => {
    const r = await chat.listConversations(AI_SCOPE);
    const list = r.ok ? panelConversations(r.data, boardId) : [];
    setConvs(list);
    setCurrent((c) => pick || c || (list[0] ? list[0].id : ''));
  };
  const loadMessages = async (id) => {
    if (!id) return;
    const r = await chat.chatMessages(id);
    if (r.ok) setMessages(Array.isArray(r.data) ? r.data : []);
    else setError(failureText(r));
  };
  const loadVersions = async () => {
    const r = await listVersions(boardId);
    if (r.ok) setVersions(beforeAIVersions(r.data));
  };
  useEffect(() => { loadConvs(); loadVersions(); }, [boardId]);
  useEffect(() => {
    setMessages([]);
    setLive('');
    loadMessages(current);
    const mine = (fn) => (d) => { if (d && d.sessionID === current) fn(d); };
    const stops = [
      page.subscribe(PUSH.chunk, mine((d) => { if (d.type === 'delta') setLive((t) => t + String(d.delta || '')); })),
      page.subscribe(PUSH.runStarted, mine(() => loadMessages(current))),
      page.subscribe(PUSH.runCompleted, mine(() => { setLive(''); loadMessages(current); loadVersions(); })),
      page.subscribe(PUSH.confirmRequested, mine(() => { setLive(''); loadMessages(current); })),
      page.subscribe(PUSH.confirmDecided, mine(() => loadMessages(current))),
      page.subscribe(PUSH.tool, mine(() => loadMessages(current))),
    ];
    return () => stops.forEach((s) => s());
  }, [current]);
  // The AI's editing runs on this board, whoever started them.
  useEffect(() => page.subscribe('whiteboard-agent-run', (d) => {
    if (!d || d.boardId !== boardId) return;
    setRuns({ label: String(d.actorLabel || 'AI'), source: String(d.source || ''), status: String(d.status || '') });
    loadVersions();
  }), [boardId]);
  const send = async (e) => {
    e.preventDefault();
    if (!text.trim()) { setError('Write what the AI should draw or change.'); return; }
    const r = await askAI(current, text, aiContext(boardId, selection()));
    if (!r.ok) { setError(failureText(r)); return; }
    setError('');
    setText('');
    loadMessages(current);
  };
  const answer = async (confirmID, allow) => {
    const r = await chat.confirmTool(confirmID, allow);
    if (!r.ok) setError(failureText(r));
    loadMessages(current);
  };
  const restore = async (v) => {
    const r = await restoreVersion(v.id);
    if (!r.ok) { page.toast(failureText(r), 'error'); return; }
    page.toast(`The board is back as it was: “${v.label}”.`, 'success');
    onRestored();
    loadVersions();
  };
  const views = messages.map(messageView).filter(Boolean);
  return html`<section class="wb-ai" aria-labelledby="wb-ai-title">
    <h2 id="wb-ai-title">AI</h2>
    ${runs ? html`<p class="meta" role="status">${runs.label}${runs.source ? ` (${runs.source})` : ''}: ${runs.status === 'ended' ? 'done editing' : 'editing the board'}</p>` : null}
    ${convs && convs.length ? html`<label>Conversation <select value=${current} onChange=${(e) => setCurrent(e.currentTarget.value)}>
      ${convs.map((c) => html`<option value=${c.id}>${c.title}${c.createdAt ? ` · ${formatDateTime(c.createdAt)}` : ''}</option>`)}</select></label>` : null}
    ${convs && convs.length
      ? html`<details class="wb-ai-new"><summary>New conversation</summary><${NewConversation} boardId=${boardId} onMade=${(id) => loadConvs(id)} /></details>`
      : html`<${NewConversation} boardId=${boardId} onMade=${(id) => loadConvs(id)} />`}
    ${current ? html`
      <ol class="wb-ai-messages" aria-label="Messages with the AI" aria-live="polite">
        ${views.map((v, i) => html`<${Message} key=${i} view=${v} onAnswer=${answer} />`)}
        ${live ? html`<li class="wb-ai-msg" aria-label="AI, writing"><p class="meta">AI (writing…)</p><p class="wb-ai-text">${live}</p></li>` : null}
      </ol>
      ${!views.length && !live ? html`<p class="meta">Ask the AI to draw a diagram or change the board; its edits appear on the canvas as it makes them.</p>` : null}
      <form class="wb-version-form" aria-label="Write to the AI" onSubmit=${send}>
        <label>Message <textarea rows="2" value=${text} onInput=${(e) => setText(e.currentTarget.value)} aria-describedby="wb-ai-error"></textarea></label>
        <button type="submit" class="primary">Send</button>
        <p id="wb-ai-error" class=${error ? 'form-status fail' : 'meta'} role=${error ? 'alert' : undefined}>${error}</p>
      </form>` : null}
    ${versions.length ? html`<h3>Before the AI's edits</h3><ul class="wb-version-list" aria-label="Versions from before the AI's edits">
      ${versions.map((v) => html`<li key=${v.id}><strong>${v.label}</strong> <span class="meta">${formatDateTime(v.createdAt)} · ${v.elementCount} element${v.elementCount === 1 ? '' : 's'}</span>
        <div class="actions"><${ConfirmButton} confirmText="Undo the AI's edits?" onConfirm=${() => restore(v)}>Restore</${ConfirmButton}></div></li>`)}
    </ul>` : null}
  </section>`;
}
