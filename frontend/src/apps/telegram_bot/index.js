// The Telegram bot's pages: the linked chats (a pairing code to send to
// the bot, the codes made so far, each paired chat with its label, its
// access policy for every member and, in groups, the overrides of single
// members, and unlinking), the audit log of what the chats asked (paged
// and filtered on the server), and the settings (the bot token, the bot's
// on/off switch and the AI connection and model of the agent mode).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { DataTable } from '../../ui/table.js';
import { useLoad, LoadState } from '../../ui/load.js';
import { useUid } from '../../ui/fields.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { listConnections } from '../../shell/connections-client.js';
import * as api from './client.js';

const HOME = '/views/telegram-bot';

function Title({ page, text }) {
  useEffect(() => { page.setTitle(text); }, [text]);
  return html`<h1 id="page-title" tabindex="-1">${text}</h1>`;
}

function BotNav({ here }) {
  const links = [['linked-chats', 'Linked Chats'], ['audit-log', 'Audit Log'], ['settings', 'Settings']];
  return html`<nav class="row" aria-label="Telegram bot">
    ${links.map(([path, label]) => html`<a href=${`${HOME}/${path}`} data-route="" aria-current=${here === path ? 'page' : undefined}>${label}</a>`)}
  </nav>`;
}

function Status({ status }) {
  return html`<p class=${status && status.text ? `form-status ${status.fail ? 'fail' : 'ok'}` : 'form-status'}
    role=${status && status.fail ? 'alert' : 'status'}>${status ? status.text : ''}</p>`;
}

function TextInput({ label, value, onValue, error, hint, type = 'text', ...attrs }) {
  const id = useUid('tg');
  const described = [hint ? `${id}-hint` : null, error ? `${id}-error` : null].filter(Boolean).join(' ') || undefined;
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input ...${attrs} id=${id} type=${type} value=${value} autocomplete="off" aria-invalid=${error ? 'true' : 'false'}
      aria-describedby=${described} onInput=${(e) => onValue(e.currentTarget.value)} />
    ${hint ? html`<p class="hint" id=${`${id}-hint`}>${hint}</p>` : null}
    ${error ? html`<p class="field-error" id=${`${id}-error`}>${error}</p>` : null}
  </div>`;
}

function Check({ label, checked, onChange, disabled }) {
  const id = useUid('tg');
  return html`<div class="field check">
    <input id=${id} type="checkbox" checked=${checked} disabled=${disabled} onChange=${(e) => onChange(e.currentTarget.checked)} />
    <label for=${id}>${label}</label>
  </div>`;
}

/** Whether the bot is set up and running; the pages say what to do first when it is not. */
function useStatus() {
  return useLoad(() => api.status(), []);
}

function BotState({ status }) {
  const s = status.data;
  if (!s) return html`<${LoadState} state=${status} />`;
  if (!s.configured) {
    return html`<${EmptyState} title="No bot token yet"
      action=${html`<a href=${`${HOME}/settings`} data-route="">Enter your bot's token</a>`}>Make a bot with @BotFather in Telegram, then give its token here; then pair a chat with a code.<//>`;
  }
  return html`<p class="meta">Bot ${s.botRunning ? 'running' : 'not running'}${s.enabled ? '' : ' (switched off)'} · ${s.bindings === 1 ? '1 linked chat' : `${s.bindings} linked chats`}</p>`;
}

// ---- linked chats ----

/** The codes made; read again when a chat pairs (`reloadOn` counts the pushes). */
function PairCodes({ say, reloadOn }) {
  const codes = useLoad(() => api.listPairCodes(), [reloadOn]);
  const [label, setLabel] = useState('');
  const [fresh, setFresh] = useState(null);
  // Drawn again every half minute, so that what is left of each code stays true.
  const [, setTick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setTick((n) => n + 1), 30000);
    return () => clearInterval(t);
  }, []);
  const now = Date.now();
  const make = async (ev) => {
    ev.preventDefault();
    const r = await api.createPairCode(label.trim());
    if (!r.ok) { say.fail(failureText(r)); return; }
    setFresh(r.data);
    setLabel('');
    codes.reload();
  };
  const revoke = async (c) => {
    const r = await api.revokePairCode(c.id);
    if (r.ok) { say.ok(`Code ${c.code} revoked.`); if (fresh && fresh.id === c.id) setFresh(null); codes.reload(); } else say.fail(failureText(r));
  };
  const clear = async () => {
    const r = await api.clearExpiredPairCodes();
    if (r.ok) { say.ok('Expired codes removed.'); codes.reload(); } else say.fail(failureText(r));
  };
  const list = Array.isArray(codes.data) ? codes.data : [];
  // The code just made, as the server now has it: shown until it is used or runs out.
  const shown = fresh ? list.find((c) => c.id === fresh.id) || fresh : null;
  const open = shown && api.codeState(shown, now).state === 'open';
  return html`<section class="card" aria-labelledby="tg-pair">
    <h2 id="tg-pair">Pair a chat</h2>
    <form class="row" aria-label="New pairing code" onSubmit=${make}>
      <${TextInput} label="Label of the chat" value=${label} onValue=${setLabel} hint="Optional: shown for the chat once it is paired." />
      <button type="submit" class="primary">Make a pairing code</button>
    </form>
    ${open ? html`<div class="card" role="status" aria-label="Pairing code">
      <p>Send this to your bot in the chat to pair, within ${api.codeState(shown, now).minutes} minutes:</p>
      <p><code class="key-value">${api.pairCommand(shown.code)}</code></p>
    </div>` : null}
    <${LoadState} state=${codes} />
    ${list.length ? html`<h3>Codes made</h3><ul class="plain" aria-label="Pairing codes">
      ${list.map((c) => html`<li class="row"><code>${c.code}</code>
        <span class="meta">${c.label ? `${c.label} · ` : ''}${api.codeText(c, now)}</span>
        ${api.codeState(c, now).state === 'open' ? html`<${ConfirmButton} confirmText=${`Revoke ${c.code}?`} onConfirm=${() => revoke(c)}>Revoke<//>` : null}
      </li>`)}
    </ul>
    <button type="button" onClick=${clear}>Remove expired codes</button>` : null}
  </section>`;
}

/** The policy form of one binding, or of one member's override. */
function PolicyFields({ form, setForm, commands, tools, inherit }) {
  const toggle = (list, id, on) => (on ? [...list, id] : list.filter((x) => x !== id));
  return html`
    <fieldset><legend>Commands</legend>
      ${inherit ? html`<${Check} label="As the chat allows" checked=${form.inheritCommands} onChange=${(on) => setForm((f) => ({ ...f, inheritCommands: on }))} />` : null}
      ${inherit && form.inheritCommands ? null : html`
        <${Check} label="Every command" checked=${form.all} onChange=${(on) => setForm((f) => ({ ...f, all: on }))} />
        ${commands.map((c) => html`<${Check} label=${`${c.label} (/${c.id})`} checked=${form.all || form.commands.includes(c.id)} disabled=${form.all}
          onChange=${(on) => setForm((f) => ({ ...f, commands: toggle(f.commands, c.id, on) }))} />`)}`}
    </fieldset>
    <fieldset><legend>AI tools in agent mode</legend>
      ${inherit ? html`<${Check} label="As the chat allows" checked=${form.inheritTools} onChange=${(on) => setForm((f) => ({ ...f, inheritTools: on }))} />` : null}
      ${inherit && form.inheritTools ? null : html`
        ${tools.length ? null : html`<p class="meta">No AI tool is offered to Telegram chats yet.</p>`}
        ${tools.map((t) => html`<${Check} label=${t.name} checked=${form.tools.includes(t.name)}
          onChange=${(on) => setForm((f) => ({ ...f, tools: toggle(f.tools, t.name, on) }))} />`)}
        <p class="hint">With no tool chosen the chat's messages do not reach the AI assistant.</p>`}
    </fieldset>`;
}

function DefaultPolicy({ binding, commands, tools, say }) {
  const [form, setForm] = useState(() => api.policyForm(binding.defaultPolicy));
  const [busy, setBusy] = useState(false);
  const save = async (ev) => {
    ev.preventDefault();
    setBusy(true);
    const r = await api.setDefaultPolicy(binding.id, api.policyBody(form, commands));
    setBusy(false);
    if (r.ok) say.ok(`Policy of ${api.bindingName(binding)} saved.`); else say.fail(failureText(r));
  };
  return html`<form class="stack" aria-label=${`Policy of ${api.bindingName(binding)}`} onSubmit=${save}>
    <${PolicyFields} form=${form} setForm=${setForm} commands=${commands} tools=${tools} />
    <div><button type="submit" class="primary" disabled=${busy}>Save policy</button></div>
  </form>`;
}

function MemberOverrides({ binding, commands, tools, say }) {
  const rows = useLoad(() => api.listUserPolicies(binding.id), [binding.id]);
  const blank = { telegramUserId: '', displayName: '', inheritCommands: true, inheritTools: true, all: false, commands: [], tools: [] };
  const [form, setForm] = useState(blank);
  const [errors, setErrors] = useState({});
  const save = async (ev) => {
    ev.preventDefault();
    const built = api.userPolicyBody(form, commands);
    if (built.errors) { setErrors(built.errors); return; }
    const r = await api.saveUserPolicy(binding.id, built.body);
    if (r.ok) { say.ok(`Override for ${built.body.displayName || built.body.telegramUserId} saved.`); setForm(blank); setErrors({}); rows.reload(); } else say.fail(failureText(r));
  };
  const remove = async (p) => {
    const r = await api.deleteUserPolicy(binding.id, p.telegramUserId);
    if (r.ok) { say.ok('Override removed.'); rows.reload(); } else say.fail(failureText(r));
  };
  const list = Array.isArray(rows.data) ? rows.data : [];
  return html`<details><summary>Members with their own rights</summary>
    <${LoadState} state=${rows} />
    ${list.length ? html`<ul class="plain" aria-label=${`Overrides of ${api.bindingName(binding)}`}>
      ${list.map((p) => html`<li>
        <strong>${p.displayName || `User ${p.telegramUserId}`}</strong>
        <span class="meta"> · commands: ${api.commandsText(p.allowedCommands, commands)} · tools: ${api.toolsText(p.allowedAgentTools)}</span>
        <${ConfirmButton} confirmText="Remove this override?" onConfirm=${() => remove(p)}>Remove<//>
      </li>`)}
    </ul>` : rows.data ? html`<p class="meta">Every member has the chat's rights.</p>` : null}
    <form class="stack" aria-label=${`New override in ${api.bindingName(binding)}`} onSubmit=${save} noValidate>
      <${TextInput} label="Telegram user ID" inputmode="numeric" value=${form.telegramUserId} error=${errors.telegramUserId}
        onValue=${(v) => { setForm((f) => ({ ...f, telegramUserId: v })); setErrors({}); }} />
      <${TextInput} label="Name" value=${form.displayName} error=${errors.displayName} onValue=${(v) => setForm((f) => ({ ...f, displayName: v }))} />
      <${PolicyFields} form=${form} setForm=${setForm} commands=${commands} tools=${tools} inherit=${true} />
      <div><button type="submit">Save override</button></div>
    </form>
  </details>`;
}

function BindingCard({ binding, commands, tools, say }) {
  const [label, setLabel] = useState(binding.label || '');
  const name = api.bindingName(binding);
  const rename = async (ev) => {
    ev.preventDefault();
    const r = await api.renameBinding(binding.id, label.trim() || binding.chatTitle || String(binding.chatId));
    if (r.ok) say.ok(`Chat renamed to ${api.bindingName(r.data || { ...binding, label })}.`); else say.fail(failureText(r));
  };
  const unlink = async () => {
    const r = await api.unlinkBinding(binding.id);
    if (r.ok) say.ok(`${name} unlinked.`); else say.fail(failureText(r));
  };
  return html`<li class="card" aria-label=${name}>
    <h3>${name}</h3>
    <p class="meta">${binding.chatType} chat ${binding.chatId} · paired by ${api.pairedBy(binding)} on ${formatDateTime(binding.createdAt)} · last message ${formatDateTime(binding.lastSeenAt)}</p>
    <p class="meta">Commands: ${api.commandsText(binding.defaultPolicy ? binding.defaultPolicy.allowedCommands : [], commands)} · AI tools: ${api.toolsText(binding.defaultPolicy ? binding.defaultPolicy.allowedAgentTools : [])}</p>
    <form class="row" aria-label=${`Label of ${name}`} onSubmit=${rename}>
      <${TextInput} label="Label" value=${label} onValue=${setLabel} />
      <button type="submit">Rename</button>
    </form>
    <details><summary>What every member may do</summary>
      <${DefaultPolicy} binding=${binding} commands=${commands} tools=${tools} say=${say} />
    </details>
    ${binding.chatType === 'private' ? null : html`<${MemberOverrides} binding=${binding} commands=${commands} tools=${tools} say=${say} />`}
    <div class="row"><${ConfirmButton} confirmText=${`Unlink ${name}?`} onConfirm=${unlink}>Unlink<//></div>
  </li>`;
}

function LinkedChatsPage({ page }) {
  const status = useStatus();
  const bindings = useLoad(() => api.listBindings(), []);
  const commands = useLoad(() => api.listCommands(), []);
  const tools = useLoad(() => api.scopeTools(), []);
  const [msg, setMsg] = useState(null);
  const [pushes, setPushes] = useState(0);
  const say = { ok: (text) => setMsg({ text }), fail: (text) => setMsg({ text, fail: true }) };
  useEffect(() => {
    page.subscribe(api.BINDINGS_UPDATED, () => { bindings.reload(); status.reload(); setPushes((n) => n + 1); });
  }, []);
  const list = Array.isArray(bindings.data) ? bindings.data : [];
  const offered = Array.isArray(commands.data) ? commands.data : [];
  const toolList = tools.data && Array.isArray(tools.data.available) ? tools.data.available : [];
  return html`<div class="page">
    <${Title} page=${page} text="Linked Chats" />
    <${BotNav} here="linked-chats" />
    <${BotState} status=${status} />
    <${Status} status=${msg} />
    ${status.data && status.data.configured ? html`<${PairCodes} say=${say} reloadOn=${pushes} />` : null}
    <section aria-labelledby="tg-chats">
      <h2 id="tg-chats">Paired chats</h2>
      <${LoadState} state=${bindings} />
      ${bindings.data && !list.length ? html`<${EmptyState} title="No chat paired yet">Make a pairing code and send it to your bot from the chat.<//>` : null}
      ${list.length ? html`<ul class="plain" aria-label="Paired chats">
        ${list.map((b) => html`<${BindingCard} key=${b.id} binding=${b} commands=${offered} tools=${toolList} say=${say} />`)}
      </ul>` : null}
    </section>
  </div>`;
}

// ---- the audit log ----

const AUDIT_FILTERS = [
  { key: 'command', label: 'Command', type: 'text', operators: ['=', 'LIKE'] },
  { key: 'outcome', label: 'Outcome', type: 'choice', operators: ['=', 'IN'], options: api.OUTCOMES.map((o) => ({ value: o, label: o })) },
  { key: 'telegramUsername', label: 'User name', type: 'text', operators: ['=', 'LIKE'] },
  { key: 'chatId', label: 'Chat ID', type: 'text', operators: ['='] },
  { key: 'message', label: 'Message', type: 'text', operators: ['LIKE'] },
  { key: 'createdAt', label: 'Time', type: 'time', operators: ['>=', '<='] },
];

function AuditLogPage({ page }) {
  const columns = [
    { key: 'createdAt', label: 'Time', sortable: true, render: (e) => formatDateTime(e.createdAt) },
    { key: 'telegramUsername', label: 'User', sortable: true, render: (e) => (e.telegramUsername ? `@${e.telegramUsername}` : String(e.telegramUserId || '')) },
    { key: 'chatId', label: 'Chat', render: (e) => String(e.chatId) },
    { key: 'command', label: 'Command', sortable: true, render: (e) => (e.command ? `/${e.command}${e.args ? ` ${e.args}` : ''}` : '–') },
    { key: 'mode', label: 'Mode', render: (e) => e.mode || '–' },
    { key: 'outcome', label: 'Outcome', sortable: true, render: (e) => e.outcome },
    { key: 'message', label: 'Message', render: (e) => e.message },
  ];
  return html`<div class="page">
    <${Title} page=${page} text="Audit Log" />
    <${BotNav} here="audit-log" />
    <p>What the paired chats asked the bot, and what it answered or refused.</p>
    <${DataTable} columns=${columns} load=${(q) => api.auditPage(q)} prefsKey=${page.userKey('audit')} label="Audit log"
      searchFields=${['message']} searchBox=${true} filterFields=${AUDIT_FILTERS}
      empty=${html`<${EmptyState} title="Nothing logged yet">Once a paired chat sends the bot a command, it shows here.<//>`} />
  </div>`;
}

// ---- settings ----

function TokenCard({ status }) {
  const [token, setToken] = useState('');
  const [error, setError] = useState('');
  const [msg, setMsg] = useState(null);
  const s = status.data || {};
  const save = async (ev) => {
    ev.preventDefault();
    if (!/^\d+:[A-Za-z0-9_-]{20,}$/.test(token.trim())) { setError('A bot token looks like 123456789:AA… as @BotFather gives it.'); return; }
    const r = await api.saveToken(token);
    if (r.ok) { setToken(''); setError(''); setMsg({ text: 'Token saved; the bot starts with it.' }); status.reload(); } else setMsg({ text: failureText(r), fail: true });
  };
  const clear = async () => {
    const r = await api.saveToken('');
    if (r.ok) { setMsg({ text: 'Token removed; the bot is stopped.' }); status.reload(); } else setMsg({ text: failureText(r), fail: true });
  };
  const onOff = async (on) => {
    const r = on ? await api.enable() : await api.disable();
    if (r.ok) { setMsg({ text: on ? 'Bot switched on.' : 'Bot switched off.' }); status.reload(); } else setMsg({ text: failureText(r), fail: true });
  };
  return html`<section class="card" aria-labelledby="tg-token">
    <h2 id="tg-token">Bot</h2>
    <${LoadState} state=${status} />
    ${status.data ? html`<p class="meta">${s.configured ? `A token is set · bot ${s.botRunning ? 'running' : 'not running'}` : 'No token set'}</p>` : null}
    <form class="stack" aria-label="Bot token" onSubmit=${save} noValidate>
      <${TextInput} label="Bot token" type="password" value=${token} onValue=${(v) => { setToken(v); setError(''); }} error=${error}
        hint="The token @BotFather gave you. It is stored encrypted and never shown again." />
      <div class="row">
        <button type="submit" class="primary">Save token</button>
        ${s.configured ? html`<${ConfirmButton} confirmText="Remove the token and stop the bot?" onConfirm=${clear}>Remove token<//>` : null}
      </div>
    </form>
    ${status.data ? html`<${Check} label="Bot on" checked=${!!s.enabled} onChange=${onOff} />` : null}
    <${Status} status=${msg} />
  </section>`;
}

function AgentCard() {
  const scopes = useLoad(() => api.listScopes(), []);
  const [connections, setConnections] = useState(null);
  const [form, setForm] = useState(null);
  const [errors, setErrors] = useState({});
  const [msg, setMsg] = useState(null);
  const stored = Array.isArray(scopes.data) ? scopes.data.find((x) => x.scope === api.SCOPE) || null : null;
  useEffect(() => {
    listConnections(['ai']).then((r) => setConnections(r.ok && Array.isArray(r.data) ? r.data : []));
  }, []);
  useEffect(() => {
    if (scopes.data && !form) setForm({ connectionId: stored && stored.connectionID ? String(stored.connectionID) : '', model: stored ? stored.model || '' : '' });
  }, [scopes.data]);
  const save = async (ev) => {
    ev.preventDefault();
    const built = api.scopeBody(stored, form, connections || []);
    if (built.errors) { setErrors(built.errors); return; }
    const r = await api.saveScope(built.body);
    if (r.ok) { setErrors({}); setMsg({ text: 'The agent mode uses this AI from the next conversation on.' }); scopes.reload(); } else setMsg({ text: failureText(r), fail: true });
  };
  const id = useUid('tg-ai');
  return html`<section class="card" aria-labelledby="tg-agent">
    <h2 id="tg-agent">Agent mode</h2>
    <p>In agent mode a chat's plain messages go to the AI assistant (/newchat starts a conversation, /endchat ends it). A chat's policy chooses the tools it may use.</p>
    <${LoadState} state=${scopes} />
    ${connections && !connections.length ? html`<${EmptyState} title="No AI connection yet"
      action=${html`<a href="/views/connections" data-route="">Add an AI connection</a>`}>The agent mode talks through one of your AI connections.<//>` : null}
    ${form && connections && connections.length ? html`<form class="stack" aria-label="Agent mode" onSubmit=${save} noValidate>
      <div class="field"><label for=${`${id}-conn`}>AI connection</label>
        <select id=${`${id}-conn`} value=${form.connectionId} aria-invalid=${errors.connectionId ? 'true' : 'false'}
          aria-describedby=${errors.connectionId ? `${id}-conn-error` : undefined}
          onChange=${(e) => { const v = e.currentTarget.value; setForm((f) => ({ ...f, connectionId: v })); }}>
          <option value="">Choose a connection</option>
          ${connections.map((c) => html`<option value=${String(c.id)}>${c.label}</option>`)}
        </select>
        ${errors.connectionId ? html`<p class="field-error" id=${`${id}-conn-error`}>${errors.connectionId}</p>` : null}
      </div>
      <${TextInput} label="Model" value=${form.model} onValue=${(v) => setForm((f) => ({ ...f, model: v }))} error=${errors.model} />
      <div><button type="submit" class="primary">Save AI choice</button></div>
    </form>` : null}
    <${Status} status=${msg} />
  </section>`;
}

function SettingsPage({ page }) {
  const status = useStatus();
  return html`<div class="page">
    <${Title} page=${page} text="Telegram Bot Settings" />
    <${BotNav} here="settings" />
    <div class="grid">
      <${TokenCard} status=${status} />
      <${AgentCard} />
    </div>
  </div>`;
}

export default {
  pages: [
    { path: '', component: LinkedChatsPage },
    { path: 'linked-chats', component: LinkedChatsPage },
    { path: 'audit-log', component: AuditLogPage },
    { path: 'settings', component: SettingsPage },
  ],
};
