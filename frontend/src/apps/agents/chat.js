// The AI chat: conversations over chat sessions as a page of their own,
// with their tool confirmations, rename, favourite, connection and model
// switch, clear and deletion.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import * as api from './client.js';
import * as chat from './chat-client.js';
import * as um from './models-client.js';
import { ConnectionAndModel, Nav, ROOT, SafeHTML, Select, Status, TextField, useAIConnections } from './widgets.js';

function NewConversation({ page }) {
  const scopes = useScopes() || [];
  const [v, setV] = useState({ scope: '', title: '', connectionID: '', model: '' });
  const [general, setGeneral] = useState('');
  const connections = useAIConnections();
  useEffect(() => { if (scopes.length) setV((o) => ({ ...o, scope: o.scope || scopes[0].value })); }, [scopes.length]);
  const set = (name) => (value) => setV((o) => ({ ...o, [name]: value }));
  const submit = async (ev) => {
    ev.preventDefault();
    if (!v.scope) { setGeneral('Choose what the conversation is about.'); return; }
    const r = await chat.createConversation(v);
    if (!r.ok) { setGeneral(failureText(r)); return; }
    page.navigate(`${ROOT}/chat/${encodeURIComponent(r.data.id)}`);
  };
  return html`<form class="card stack" aria-label="New conversation" onSubmit=${submit} noValidate>
    <h2>New conversation</h2>
    <${Select} id="ag-chat-scope" label="About" value=${v.scope} onChange=${set('scope')} options=${scopes}
      hint="What the AI may look at and which tools it has." />
    <${TextField} id="ag-chat-title" label="Title (optional)" value=${v.title} onInput=${set('title')} />
    <${ConnectionAndModel} prefix="ag-chat" values=${v} set=${set} connections=${connections} />
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row"><button type="submit" class="primary">Start</button></div>
  </form>`;
}

const NO_MODEL = { service: '', model: '', displayName: '', contextWindow: '', maxOutputTokens: '', reasoning: false, levels: '', defaultLevel: '' };

/** The user's own models: listed, added for one of their AI services, deleted. */
function UserModels({ connections }) {
  const [list, setList] = useState(null);
  const [v, setV] = useState(NO_MODEL);
  const [errors, setErrors] = useState({});
  const [status, setStatus] = useState(null);
  const load = async () => { const r = await um.listUserModels(); setList(r.ok && Array.isArray(r.data) ? r.data : []); };
  useEffect(() => { load(); }, []);
  const services = [...new Set((connections || []).map((c) => c.service).filter(Boolean))];
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = um.userModelBody(v);
    if (errs) { setErrors(errs); return; }
    const r = await um.saveUserModel(body);
    if (!r.ok) { setStatus({ text: failureText(r), fail: true }); return; }
    setV(NO_MODEL); setStatus({ text: `Model ${body.displayName || body.model} saved.`, fail: false });
    load();
  };
  const remove = async (m) => {
    const r = await um.deleteUserModel(m.ID);
    setStatus(r.ok ? { text: `Model ${m.DisplayName || m.Model} deleted.`, fail: false } : { text: failureText(r), fail: true });
    load();
  };
  return html`<details class="card"><summary>My models</summary>
    <div class="stack">
      <p class="meta">Models your services serve that their lists do not name yet; they are offered with the service's own.</p>
      ${list && list.length ? html`<ul class="plain" aria-label="My models">${list.map((m) => html`<li key=${m.ID} class="row" aria-label=${`Model ${m.DisplayName || m.Model}`}>
        <span><strong>${m.DisplayName || m.Model}</strong> <span class="meta">${m.Service} · ${m.Model}${m.ContextWindow ? ` · ${m.ContextWindow} tokens` : ''}${m.SupportsReasoning ? ' · reasons' : ''}</span></span>
        <${ConfirmButton} confirmText="Delete the model? Press again" onConfirm=${() => remove(m)}>Delete<//>
      </li>`)}</ul>` : null}
      ${list && !list.length ? html`<p class="meta">No model of your own yet.</p>` : null}
      <form class="stack" aria-label="New model" onSubmit=${submit} noValidate>
        <${Select} id="um-service" label="Service" value=${v.service} onChange=${set('service')} error=${errors.service} placeholder="Choose a service"
          options=${services.map((s) => ({ value: s, label: s }))} hint=${services.length ? undefined : 'Add an AI connection first.'} />
        <${TextField} id="um-model" label="Model name" value=${v.model} onInput=${set('model')} error=${errors.model} />
        <${TextField} id="um-display" label="Shown as (optional)" value=${v.displayName} onInput=${set('displayName')} />
        <${TextField} id="um-context" label="Context window in tokens (optional)" value=${v.contextWindow} onInput=${set('contextWindow')} error=${errors.contextWindow} />
        <${TextField} id="um-output" label="Longest answer in tokens (optional)" value=${v.maxOutputTokens} onInput=${set('maxOutputTokens')} error=${errors.maxOutputTokens} />
        <label class="check"><input type="checkbox" checked=${v.reasoning} onChange=${(e) => set('reasoning')(e.currentTarget.checked)} /> It reasons before it answers</label>
        ${v.reasoning ? html`
          <${TextField} id="um-levels" label="Reasoning levels (optional)" value=${v.levels} onInput=${set('levels')} error=${errors.levels} hint="Separated by commas; low, medium and high when left empty." />
          <${TextField} id="um-default" label="Default level (optional)" value=${v.defaultLevel} onInput=${set('defaultLevel')} error=${errors.defaultLevel} />` : null}
        <${Status} status=${status} />
        <div class="row"><button type="submit">Save the model</button></div>
      </form>
    </div>
  </details>`;
}

// The scopes a conversation can be about, under the names the user gave them.
function useScopes() {
  const [scopes, setScopes] = useState(null);
  useEffect(() => {
    Promise.all([chat.availableScopes(), chat.listScopes()]).then(([a, rows]) =>
      setScopes(chat.namedScopes(a.ok && Array.isArray(a.data) ? a.data : [], rows.ok ? rows.data : [])));
  }, []);
  return scopes;
}

export function ChatListPage({ page }) {
  const connections = useAIConnections();
  const scopes = useScopes();
  const [list, setList] = useState(null);
  const [filter, setFilter] = useState('');
  const [error, setError] = useState('');
  useEffect(() => { page.setTitle('AI chat'); }, []);
  useEffect(() => {
    // An answer for a filter the user has since changed is dropped.
    let current = true;
    chat.listConversations(filter).then((r) => {
      if (!current) return;
      if (r.ok) { setList(chat.orderConversations(r.data)); setError(''); } else { setList([]); setError(failureText(r)); }
    });
    return () => { current = false; };
  }, [filter]);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">AI chat</h1>
    <${Nav} here=${`${ROOT}/chat`} />
    <p class="row"><a href=${`${ROOT}/chat/settings`} data-route="">Settings of each scope: prompt, model and tools</a>
      <a href="/views/settings/AI" data-route="">Old conversations removed by themselves: AI settings</a></p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <${NewConversation} page=${page} />
    <${UserModels} connections=${connections} />
    ${scopes && scopes.length > 1 ? html`<${Select} id="ag-chat-filter" label="Show conversations about" value=${filter} onChange=${setFilter}
      placeholder="Everything" options=${scopes} />` : null}
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${list && !list.length ? html`<${EmptyState} title=${filter ? 'No conversation about this' : 'No conversations yet'}>Start one above: choose what it is about and the model that answers.<//>` : null}
    ${list && list.length ? html`<ul class="apps" aria-label="Conversations">${list.map((c) => html`<li class="app-card" key=${c.id}>
      <h2><a href=${`${ROOT}/chat/${encodeURIComponent(c.id)}`} data-route="">${c.favorited ? '★ ' : ''}${c.title}</a></h2>
      <p class="meta">${chat.scopeLabel(scopes, c.scope)}${c.model ? ` · ${c.model}` : ''}${c.draft ? ' · unsent draft' : ''}</p>
    </li>`)}</ul>` : null}
  </div>`;
}

function ChatMessage({ m, onAnswer }) {
  if (m.type === 'tool-confirm') {
    const meta = m.meta || {};
    return html`<li class="card" aria-label=${`Question: ${meta.title || 'a tool'}`}>
      <p><strong>${meta.title || 'A tool asks to act for you'}</strong> <span class="meta">${chat.CARD_STATE[m.state] || m.state}</span></p>
      ${(meta.fields || []).length ? html`<dl class="confirm-fields">${meta.fields.map((f) => html`<dt>${f.label}</dt><dd>${f.code ? html`<pre><code>${f.value}</code></pre>` : f.value}</dd>`)}</dl>` : null}
      ${m.state === 'pending' ? html`<div class="row">
        <button type="button" class="primary" onClick=${() => onAnswer(meta.confirmID, true)}>Allow</button>
        <button type="button" onClick=${() => onAnswer(meta.confirmID, false)}>Refuse</button>
      </div>` : null}
    </li>`;
  }
  const who = m.role === 'user' ? 'You' : 'AI';
  const tools = (m.meta && m.meta.toolEvents) || [];
  // A step that only asked for a confirmation leaves nothing to show.
  if (!m.content && !m.reasoning && !tools.length) return null;
  return html`<li class="card" aria-label=${who}>
    <p class="meta">${who}</p>
    ${m.reasoning ? html`<details><summary>Reasoning</summary><p style="white-space:pre-wrap">${m.reasoning}</p></details>` : null}
    ${m.content ? html`<p class="message" style="white-space:pre-wrap">${m.content}</p>` : null}
    ${tools.map((t) => html`<details><summary>${t.label || t.name}: ${t.state === 'error' ? 'failed' : 'done'}</summary>
      <pre class="dump" role="region" tabindex="0" aria-label=${`Output of ${t.name}`}><code>${t.detail || t.output || ''}</code></pre></details>`)}
  </li>`;
}

export function ChatPage({ page, params }) {
  const id = params.id;
  const [conv, setConv] = useState(null);
  const [messages, setMessages] = useState(null);
  const [live, setLive] = useState('');
  const [running, setRunning] = useState(false);
  const [text, setText] = useState('');
  const [draft, setDraft] = useState({ kept: null, note: '' });
  const [title, setTitle] = useState('');
  const [instruction, setInstruction] = useState(null);
  const [note, setNote] = useState(null);
  const [run, setRun] = useState({ connectionID: '', model: '' });
  const [turn, setTurn] = useState({ temperature: '', maxOutputTokens: '' });
  const [turnErrors, setTurnErrors] = useState({});
  const connections = useAIConnections();
  const scopes = useScopes();
  const busy = useRef(false);
  const again = useRef(false);
  const draftLoaded = useRef(false);
  const savingDraft = useRef(null);
  const loadMessages = async () => {
    if (busy.current) { again.current = true; return; }
    busy.current = true;
    const r = await chat.chatMessages(id);
    busy.current = false;
    if (r.ok) setMessages(Array.isArray(r.data) ? r.data : []); else { setMessages([]); const text = failureText(r); setNote((o) => (o && o.refused ? o : { text, fail: true })); }
    if (again.current) { again.current = false; loadMessages(); }
  };
  const loadConv = async () => {
    const r = await chat.listConversations();
    const c = r.ok && Array.isArray(r.data) ? r.data.find((x) => x.id === id) : null;
    setConv(c || false);
    if (c && c.draft && !draftLoaded.current) { setText(c.draft); setDraft({ kept: c.draft, note: 'Your unsent draft.' }); }
    if (c) draftLoaded.current = true;
    if (c) { setTitle(c.title); setInstruction((o) => (o === null ? c.systemInstruction || '' : o)); setRun((o) => ({ connectionID: o.connectionID || (c.connectionID ? String(c.connectionID) : ''), model: o.model || c.model || '' })); }
  };
  useEffect(() => {
    loadConv(); loadMessages();
    const mine = (fn) => (d) => { if (d && d.sessionID === id) fn(d); };
    const stops = [
      page.subscribe(api.PUSH.chunk, mine((d) => { if (d.type === 'delta') setLive((t) => t + String(d.delta || '')); })),
      page.subscribe(api.PUSH.runStarted, mine(() => { setRunning(true); loadMessages(); })),
      page.subscribe(api.PUSH.runCompleted, mine(() => { setRunning(false); setLive(''); loadMessages(); loadConv(); })),
      page.subscribe(api.PUSH.confirmRequested, mine(() => { setLive(''); loadMessages(); })),
      page.subscribe(api.PUSH.confirmDecided, mine(() => loadMessages())),
      page.subscribe(api.PUSH.tool, mine(() => loadMessages())),
    ];
    return () => stops.forEach((s) => s());
  }, [id]);
  useEffect(() => { page.setTitle(conv ? conv.title : 'Conversation'); }, [conv && conv.title]);
  const send = async (ev) => {
    ev.preventDefault();
    const { body, errors } = chat.sendBody(text, { ...run, ...turn });
    setTurnErrors(errors || {});
    if (errors) { if (errors.text) setNote({ text: errors.text, fail: true }); return; }
    // Sending clears the stored draft: a draft write still on its way must land first.
    if (savingDraft.current) await savingDraft.current;
    const r = await chat.sendChat(id, body);
    if (!r.ok) { setNote({ text: failureText(r), fail: true }); return; }
    setText(''); setDraft({ kept: '', note: '' }); setNote(null); setRunning(true);
    loadMessages();
  };
  const stop = async () => {
    const r = await api.interruptTask(id);
    setNote(r.ok ? { text: 'Stopped.', fail: false } : { text: failureText(r), fail: true });
  };
  // The unsent text is kept on the server when the field is left, so it is
  // there again on the next visit or on another device.
  const keepDraft = () => {
    if (text === (draft.kept ?? '') || !conv) return;
    const kept = text;
    savingDraft.current = chat.saveDraft(id, kept).then((r) => {
      setDraft(r.ok ? { kept, note: kept ? 'Kept as a draft.' : '' } : { kept: draft.kept, note: failureText(r) });
    });
  };
  const answer = async (confirmID, allow) => {
    const r = await chat.confirmTool(confirmID, allow);
    if (!r.ok) setNote({ text: failureText(r), fail: true });
    // A question left over from before a restart has no one waiting: refusing dismisses it.
    else if (r.data && r.data.orphaned) setNote({ text: 'Nothing was waiting for that answer any more: the question is dismissed.', fail: false });
    loadMessages();
  };
  const act = async (call, okText) => {
    const r = await call();
    // A refused change stays on screen even when the reload finds the conversation gone.
    setNote(r.ok ? { text: okText, fail: false } : { text: failureText(r), fail: true, refused: true });
    loadConv(); loadMessages();
    return r;
  };
  const setRunField = (name) => (value) => setRun((o) => ({ ...o, [name]: value }));
  const saveInstruction = (ev) => {
    ev.preventDefault();
    act(() => chat.setSystemInstruction(id, instruction || ''), (instruction || '').trim() ? 'The instruction is saved: it applies from the next message.' : 'The conversation has no instruction of its own now.');
  };
  if (conv === false) {
    return html`<div class="page"><h1 id="page-title" tabindex="-1">Conversation</h1><${Nav} here="" />
      ${note && note.refused ? html`<${Status} status=${note} />` : null}
      <${EmptyState} title="Conversation not found">It was deleted, or it is not one of yours.<//></div>`;
  }
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">${conv ? conv.title : 'Conversation'}</h1>
    <${Nav} here="" />
    ${conv ? html`<p class="meta">About ${chat.scopeLabel(scopes, conv.scope)}${conv.model ? ` · answered by ${conv.model}` : ''}${conv.favorited ? ' · ★ favourite' : ''}</p>` : null}
    <${Status} status=${note} />
    ${messages === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${messages && !messages.length && !live ? html`<p class="meta">No messages yet.</p>` : null}
    <ol class="stack" style="list-style:none;padding:0" aria-label="Messages" aria-live="polite">
      ${(messages || []).map((m) => html`<${ChatMessage} key=${m.id} m=${m} onAnswer=${answer} />`)}
      ${live ? html`<li class="card" aria-label="AI, writing"><p class="meta">AI (writing…)</p><p class="message" style="white-space:pre-wrap">${live}</p></li>` : null}
    </ol>
    <form class="card stack" aria-label="Write to the AI" onSubmit=${send} noValidate>
      <div class="field"><label for="ag-chat-msg">Your message</label>
        <textarea id="ag-chat-msg" rows="3" value=${text} aria-describedby="ag-chat-draft" onInput=${(e) => setText(e.currentTarget.value)} onBlur=${keepDraft}
          onKeyDown=${(e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); e.currentTarget.form.requestSubmit(); } }} />
        <p class="hint" id="ag-chat-draft" role="status">${draft.note || 'Ctrl+Enter sends.'}</p></div>
      <details><summary>This answer only: temperature and length</summary>
        <div class="stack">
          <${TextField} id="ag-chat-temp" label="Temperature (optional)" value=${turn.temperature} error=${turnErrors.temperature}
            onInput=${(v) => { setTurn((o) => ({ ...o, temperature: v })); setTurnErrors((o) => ({ ...o, temperature: '' })); }}
            hint="From 0 (steady) to 2 (inventive); empty leaves it to the model." />
          <${TextField} id="ag-chat-max" label="Longest answer in tokens (optional)" value=${turn.maxOutputTokens} error=${turnErrors.maxOutputTokens}
            onInput=${(v) => { setTurn((o) => ({ ...o, maxOutputTokens: v })); setTurnErrors((o) => ({ ...o, maxOutputTokens: '' })); }} />
        </div>
      </details>
      <div class="row"><button type="submit" class="primary">${running ? 'Send (queued after the answer)' : 'Send'}</button>
        ${running ? html`<button type="button" onClick=${stop}>Stop the answer</button>` : null}</div>
    </form>
    ${conv ? html`<details class="card"><summary>Conversation: rename, model, instruction, favourite, clear, delete</summary>
      <div class="stack">
        <form class="row" aria-label="Rename the conversation" onSubmit=${(ev) => { ev.preventDefault(); act(() => chat.renameConversation(id, title.trim()), 'Renamed.'); }}>
          <div class="field"><label for="ag-chat-rename">Title</label>
            <input id="ag-chat-rename" type="text" value=${title} onInput=${(e) => setTitle(e.currentTarget.value)} /></div>
          <button type="submit">Rename</button>
        </form>
        <form class="stack" aria-label="Model of the conversation" onSubmit=${(ev) => { ev.preventDefault(); act(() => chat.setProvider(id, run.connectionID, run.model), 'The model is switched.'); }}>
          <${ConnectionAndModel} prefix="ag-chat-run" values=${run} set=${setRunField} connections=${connections} />
          <div class="row"><button type="submit">Switch the model</button></div>
        </form>
        <form class="stack" aria-label="Instruction of the conversation" onSubmit=${saveInstruction}>
          <div class="field"><label for="ag-chat-instr">System instruction</label>
            <textarea id="ag-chat-instr" rows="3" aria-describedby="ag-chat-instr-hint" value=${instruction || ''} onInput=${(e) => setInstruction(e.currentTarget.value)} />
            <p class="hint" id="ag-chat-instr-hint">What the AI keeps in mind through this conversation, before your messages; empty uses the usual one.</p></div>
          <div class="row"><button type="submit">Save the instruction</button></div>
        </form>
        <div class="row">
          <button type="button" aria-pressed=${conv.favorited ? 'true' : 'false'} onClick=${() => act(() => chat.toggleFavorite(id), conv.favorited ? 'No longer a favourite.' : 'Marked as a favourite.')}>Favourite</button>
          <${ConfirmButton} confirmText="Clear every message? Press again" onConfirm=${() => act(() => chat.clearMessages(id), 'Cleared.')}>Clear<//>
          <${ConfirmButton} confirmText="Delete the conversation? Press again" onConfirm=${async () => { const r = await act(() => chat.deleteConversation(id), ''); if (r.ok) page.navigate(`${ROOT}/chat`); }}>Delete<//>
        </div>
      </div>
    </details>` : null}
  </div>`;
}
