// The pages of a server's "Hooks and bots" tab, for those who manage its bots: the hook
// scripts (written in the code editor, each reacting to one event or to
// all of them, or an interceptor that sees a message before it is sent),
// switched on and off, deleted and test-run with their output; the slash
// commands the scripts declare; the server's own bot (its name, picture
// and whether members may write to it); and the outside bots with their keys and
// webhooks (registered, the secrets shown once, removed).
import { useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, Upload } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { CodeField } from '../../ui/code.js';
import { LoadState, useLoad } from '../../ui/load.js';
import { formatDateTime } from '../../shell/formats.js';
import { refusalText } from './client.js';
import * as auto from './automation-client.js';

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

const STARTER = `// Runs for each message posted on the server. event.bodyText is its text.
if (event.bodyText === 'ping') {
  chat.sendSystemMessage(event.channelId, 'pong');
}
`;

const blank = () => ({ id: 0, name: '', description: '', category: auto.HOOK_CATEGORY, event: 'message.created', body: STARTER, enabled: false });

const kindLabel = (s) => (s.category === auto.INTERCEPT_CATEGORY ? 'Interceptor' : 'Hook script');
const eventLabel = (e) => (e === auto.ALL_EVENTS ? 'every event' : e);

function TestRun({ server, script }) {
  const [event, setEvent] = useState(script.event === auto.ALL_EVENTS ? auto.HOOK_EVENTS[0] : '');
  const [command, setCommand] = useState('');
  const [argsText, setArgsText] = useState('');
  const [out, setOut] = useState(null);
  const [busy, setBusy] = useState(false);
  async function run(e) {
    e.preventDefault();
    const t = auto.testBody(script.id, { event, command, argsText });
    if (t.error) { setOut({ ok: false, text: t.error }); return; }
    setBusy(true);
    setOut(null);
    const r = await auto.testHook(server.id, t.body);
    setBusy(false);
    setOut(auto.testOutcome(r));
  }
  const intercept = script.category === auto.INTERCEPT_CATEGORY;
  return html`<form class="chat-hook-test" onSubmit=${run} aria-label=${`Test run of ${script.name}`}>
    <h4>Test run</h4>
    <p class="hint">Runs the saved script once now with a sample event (event.test is true there); what it does is done for real.</p>
    <div class="row">
      ${script.event === auto.ALL_EVENTS ? html`<${Field} tag="select" label="Event to test" value=${event} onChange=${(e) => setEvent(e.currentTarget.value)}>
        ${auto.HOOK_EVENTS.map((ev) => html`<option value=${ev}>${ev}</option>`)}
      <//>` : null}
      ${intercept ? null : html`<${Field} label="Command to test (optional)" value=${command} autocomplete="off" onInput=${(e) => setCommand(e.currentTarget.value)} />
      <${Field} label="Command arguments" value=${argsText} autocomplete="off" onInput=${(e) => setArgsText(e.currentTarget.value)} />`}
    </div>
    <p><button type="submit" disabled=${busy}>${busy ? 'Running…' : 'Run test'}</button></p>
    ${out ? html`<div class=${`chat-hook-output ${out.ok ? 'ok' : 'fail'}`} role=${out.ok ? 'status' : 'alert'}>
      <p><strong>${out.ok ? 'Output' : 'Error'}</strong></p>
      <pre>${out.text}</pre>
    </div>` : null}
  </form>`;
}

function HookEditor({ server, initial, onSaved, onClose }) {
  const [form, setForm] = useState(initial);
  const [status, setStatus] = useState(null);
  const [saved, setSaved] = useState(initial.id ? initial : null);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value });
  async function save(e) {
    e.preventDefault();
    const b = auto.hookBody(form);
    if (b.error) { setStatus({ fail: true, text: b.error }); return; }
    const r = await auto.saveHook(server.id, b);
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    setForm({ ...form, id: r.data.id, event: r.data.event || b.event });
    setSaved(r.data);
    setStatus({ text: `${b.name} is saved${b.enabled ? ' and switched on' : ''}.` });
    onSaved();
  }
  const intercept = form.category === auto.INTERCEPT_CATEGORY;
  return html`<section class="card chat-hook-editor" aria-labelledby="chat-hook-editor-h">
    <h3 id="chat-hook-editor-h">${form.id ? `Edit ${initial.name || 'script'}` : 'New script'}</h3>
    <form onSubmit=${save}>
      <div class="row">
        <${Field} label="Name" value=${form.name} maxlength=${auto.LIMITS.name} aria-required="true" autocomplete="off" onInput=${set('name')} />
        <${Field} tag="select" label="Kind" value=${form.category} onChange=${set('category')}>
          <option value=${auto.HOOK_CATEGORY}>Hook script (reacts to an event)</option>
          <option value=${auto.INTERCEPT_CATEGORY}>Interceptor (sees a message before it is sent)</option>
        <//>
        ${intercept ? null : html`<${Field} tag="select" label="Event" value=${form.event} onChange=${set('event')}>
          <option value=${auto.ALL_EVENTS}>Every event (one handler function each)</option>
          ${auto.HOOK_EVENTS.map((ev) => html`<option value=${ev}>${ev}</option>`)}
        <//>`}
      </div>
      <${Field} label="Description" value=${form.description} maxlength=${auto.LIMITS.description} autocomplete="off" onInput=${set('description')} />
      ${!intercept && form.event === auto.ALL_EVENTS ? html`<p class="hint">Declare a function per event, such as ${auto.handlerName('member.joined')}(event) for member.joined.</p>` : null}
      <${CodeField} label="Script" value=${form.body} language="javascript" onChange=${(v) => setForm((f) => ({ ...f, body: v }))} />
      <label class="check"><input type="checkbox" checked=${form.enabled} onChange=${set('enabled')} /> Switched on</label>
      <div class="row">
        <button type="submit">Save script</button>
        <button type="button" onClick=${onClose}>Close the editor</button>
      </div>
      <${Status} status=${status} />
    </form>
    ${saved ? html`<${TestRun} key=${saved.id} server=${server} script=${{ ...saved, name: form.name }} />` : html`<p class="hint">Save the script to test it.</p>`}
  </section>`;
}

function HookCard({ server, s, onEdit, act }) {
  const toggle = () => act(s.enabled ? `${s.name} is switched off.` : `${s.name} is switched on.`,
    () => auto.saveHook(server.id, { id: s.id, category: s.category, name: s.name, description: s.description || '', event: s.event, body: s.body, enabled: !s.enabled }));
  return html`<li class="card chat-hook" aria-label=${s.name}>
    <div class="row">
      <strong>${s.name}</strong>
      <span class="wb-chip">${kindLabel(s)}</span>
      <span class="meta">${s.category === auto.INTERCEPT_CATEGORY ? 'before each message is sent' : `on ${eventLabel(s.event)}`}</span>
      <span class=${s.enabled ? 'meta ok' : 'meta'}>${s.enabled ? 'on' : 'off'}</span>
    </div>
    ${s.description ? html`<p>${s.description}</p>` : null}
    ${s.updatedAt ? html`<p class="meta">Changed ${formatDateTime(s.updatedAt)}</p>` : null}
    <div class="row">
      <button type="button" onClick=${() => onEdit(s)}>Edit and test</button>
      <button type="button" aria-pressed=${s.enabled ? 'true' : 'false'} onClick=${toggle}>${s.enabled ? 'Switch off' : 'Switch on'}</button>
      <${ConfirmButton} confirmText=${`Delete ${s.name}? Press again`} onConfirm=${() => act(`${s.name} is deleted.`, () => auto.deleteHook(server.id, s.id))}>Delete<//>
    </div>
  </li>`;
}

function useAct(after) {
  const [status, setStatus] = useState(null);
  const act = async (done, call) => {
    const r = await call();
    setStatus(r.ok ? { text: done } : { fail: true, text: refusalText(r) });
    if (r.ok && after) after();
    return r;
  };
  return { status, act };
}

function HooksSection({ server, onChanged }) {
  const [refused, setRefused] = useState(false);
  const state = useLoad(async () => { const r = await auto.listHooks(server.id); setRefused(auto.refusedRight(r)); return auto.worded(r); }, [server.id]);
  const [editing, setEditing] = useState(null);
  const reload = () => { state.reload(); onChanged(); };
  const { status, act } = useAct(reload);
  const list = Array.isArray(state.data) ? state.data : [];
  return html`<section aria-labelledby="chat-hooks-h">
    <h2 id="chat-hooks-h">Hook scripts</h2>
    <p class="hint">Scripts run on this server as its owner and act through the server's bot.</p>
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="No scripts yet">A script can greet new members, answer messages or add slash commands.<//>` : null}
    <ul class="plain chat-hook-list">${list.map((s) => html`<${HookCard} key=${s.id} server=${server} s=${s} act=${act} onEdit=${setEditing} />`)}</ul>
    <${Status} status=${status} />
    ${refused ? null : editing ? html`<${HookEditor} key=${editing.id || 'new'} server=${server} initial=${{ ...blank(), ...editing, description: editing.description || '' }}
        onSaved=${reload} onClose=${() => setEditing(null)} />`
      : html`<p><button type="button" onClick=${() => setEditing(blank())}>New script</button></p>`}
  </section>`;
}

function RunCommand({ server, channels, commands }) {
  const chats = channels.filter((c) => c.type === 'chat' || !c.type);
  const [channelId, setChannelId] = useState(chats.length ? chats[0].id : '');
  const [text, setText] = useState('/');
  const [status, setStatus] = useState(null);
  const input = useRef(null);
  const offered = auto.commandSuggestions(text, commands);
  async function run(e) {
    e.preventDefault();
    const cmd = auto.parseSlash(text);
    if (!cmd) { setStatus({ fail: true, text: 'Write a command as /name and its arguments.' }); return; }
    if (cmd.error) { setStatus({ fail: true, text: cmd.error }); return; }
    setStatus(null);
    const r = await auto.invokeCommand(server.id, channelId, cmd.name, cmd.args);
    setStatus(((o) => ({ fail: !o.ok, text: o.text }))(auto.invokeOutcome(r)));
  }
  const choose = (c) => { setText(auto.applyCommand(c)); if (input.current) input.current.focus(); };
  return html`<form class="chat-command-run" onSubmit=${run} aria-label="Run a command">
    <h3>Run a command</h3>
    <div class="row">
      <${Field} tag="select" label="In channel" value=${channelId} onChange=${(e) => setChannelId(e.currentTarget.value)}>
        ${chats.map((c) => html`<option value=${c.id}>#${c.name}</option>`)}
      <//>
      <${Field} label="Command" value=${text} autocomplete="off" spellcheck="false" inputRef=${input} onInput=${(e) => setText(e.currentTarget.value)} />
    </div>
    ${offered.length ? html`<ul class="plain row chat-command-offers" aria-label="Matching commands">${offered.map((c) => html`<li>
      <button type="button" onClick=${() => choose(c)}>/${c.name}${c.usage ? ` (${c.usage})` : ''}</button></li>`)}</ul>` : null}
    <p><button type="submit" disabled=${!channelId}>Run</button></p>
    <${Status} status=${status} />
  </form>`;
}

function CommandsSection({ server, channels, version }) {
  const state = useLoad(async () => auto.worded(await auto.listCommands(server.id)), [server.id, version]);
  const list = Array.isArray(state.data) ? state.data : [];
  return html`<section aria-labelledby="chat-commands-h">
    <h2 id="chat-commands-h">Slash commands</h2>
    <p class="hint">The commands the scripts that are switched on declare; members type them in a channel as /name.</p>
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="No commands">A script declares its commands in a top-level commands array, such as var commands = [{ name: 'roll' }], and answers them in onCommand(event).<//>` : null}
    <ul class="plain chat-command-list">${list.map((c) => html`<li class="card" aria-label=${`/${c.name}`}>
      <div class="row"><strong>/${c.name}</strong>${c.usage ? html`<code>${c.usage}</code>` : null}<span class="meta">from ${c.scriptName}</span></div>
      ${c.description ? html`<p>${c.description}</p>` : null}
      ${c.minRole || c.perm ? html`<p class="meta">${c.minRole ? `Role ${c.minRole} or above` : ''}${c.minRole && c.perm ? '; ' : ''}${c.perm ? `needs ${c.perm}` : ''}</p>` : null}
    </li>`)}</ul>
    ${list.length ? html`<${RunCommand} server=${server} channels=${channels} commands=${list} />` : null}
  </section>`;
}

const WRAP = 'display:block;overflow-wrap:anywhere';

function Secrets({ made, onDone }) {
  const secrets = auto.botSecrets(made);
  const [copied, setCopied] = useState('');
  const copy = async (label, value) => {
    try { await navigator.clipboard.writeText(value); setCopied(`${label} copied.`); } catch { setCopied(`${label} could not be copied here; select it and copy it.`); }
  };
  return html`<div class="card chat-bot-secrets" role="status">
    <h3>${made.handle} is registered</h3>
    <p><strong>Copy these now: they are shown this once.</strong> The bot signs in with its key and secret${made.webhookSecret ? ' and checks the webhook posts with the signing secret' : ''}.</p>
    <dl class="facts">${secrets.map(([label, value]) => html`<dt>${label}</dt><dd><code class="chat-secret" style=${WRAP}>${value}</code>
      <button type="button" onClick=${() => copy(label, value)}>Copy ${label}</button></dd>`)}</dl>
    ${copied ? html`<p class="form-status ok">${copied}</p>` : null}
    <p><button type="button" onClick=${onDone}>I have saved them</button></p>
  </div>`;
}

function NewBotForm({ server, onMade }) {
  const [form, setForm] = useState({ handle: '', identityPubkey: '', x25519Pubkey: '', webhookUrl: '' });
  const [status, setStatus] = useState(null);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.value });
  async function submit(e) {
    e.preventDefault();
    const b = auto.botBody(form);
    if (b.error) { setStatus({ fail: true, text: b.error }); return; }
    const r = await auto.registerBot(server.id, b.body);
    if (!r.ok) { setStatus({ fail: true, text: r.code === 1017 && r.data === null ? 'That key is already a member of this server.' : refusalText(r) }); return; }
    setStatus(null);
    setForm({ handle: '', identityPubkey: '', x25519Pubkey: '', webhookUrl: '' });
    onMade(r.data);
  }
  return html`<form class="chat-bot-form" onSubmit=${submit} aria-labelledby="chat-bot-new-h">
    <h3 id="chat-bot-new-h">Register an outside bot</h3>
    <p class="hint">The bot keeps its private keys; give its two public keys here.</p>
    <${Field} label="Handle" value=${form.handle} maxlength=${auto.LIMITS.handle} aria-required="true" autocomplete="off" onInput=${set('handle')} />
    <${Field} label="Identity key (ed25519_…)" value=${form.identityPubkey} aria-required="true" autocomplete="off" spellcheck="false" onInput=${set('identityPubkey')} />
    <${Field} label="Encryption key (x25519_…)" value=${form.x25519Pubkey} aria-required="true" autocomplete="off" spellcheck="false" onInput=${set('x25519Pubkey')} />
    <${Field} label="Webhook address (optional)" hint="The server posts each new message of the bot's channels here, signed." type="url" value=${form.webhookUrl} autocomplete="off" onInput=${set('webhookUrl')} />
    <p><button type="submit">Register bot</button></p>
    <${Status} status=${status} />
  </form>`;
}

function BotsSection({ page, server }) {
  const [refused, setRefused] = useState(false);
  const state = useLoad(async () => { const r = await auto.listBots(server.id); setRefused(auto.refusedRight(r)); return auto.worded(r); }, [server.id]);
  const [made, setMade] = useState(null);
  const { status, act } = useAct(() => state.reload());
  const list = Array.isArray(state.data) ? state.data : [];
  return html`<section aria-labelledby="chat-bots-h">
    <h2 id="chat-bots-h">Outside bots</h2>
    <${LoadState} state=${state} />
    ${state.data && !list.length ? html`<${EmptyState} title="No bots">Register a bot to let an outside program read and write in this server.<//>` : null}
    <ul class="plain chat-bot-list">${list.map((b) => html`<li class="card" aria-label=${b.handle}>
      <div class="row"><strong>${b.handle}</strong>${b.isSystem ? html`<span class="wb-chip">server's own bot</span>` : html`<span class="wb-chip">bot</span>`}</div>
      <dl class="facts">
        <dt>Key</dt><dd><code>${b.pubkey.slice(0, 20)}…</code></dd>
        ${b.joinedAt ? html`<dt>Added</dt><dd>${formatDateTime(b.joinedAt)}</dd>` : null}
        ${b.webhookUrl ? html`<dt>Webhook</dt><dd style=${WRAP}>${b.webhookUrl}</dd>` : null}
      </dl>
      ${b.isSystem ? null : html`<${ConfirmButton} confirmText=${`Remove ${b.handle}? Press again`}
        onConfirm=${() => act(`${b.handle} is removed; its key no longer opens this server.`, () => auto.removeBot(server.id, b.pubkey))}>Remove<//>`}
    </li>`)}</ul>
    <${Status} status=${status} />
    ${refused ? null : made ? html`<${Secrets} made=${made} onDone=${() => setMade(null)} />`
      : html`<${NewBotForm} server=${server} onMade=${(d) => { setMade(d); state.reload(); page.toast(`${d.handle} is registered.`, 'success'); }} />`}
  </section>`;
}

function BotProfileForm({ server, profile, onSaved }) {
  const [form, setForm] = useState({ displayName: profile.displayName || '', dmsEnabled: Boolean(profile.dmsEnabled) });
  const [status, setStatus] = useState(null);
  async function save(e) {
    e.preventDefault();
    const b = auto.botProfileBody(form);
    if (b.error) { setStatus({ fail: true, text: b.error }); return; }
    const r = await auto.setBotProfile(server.id, b.body);
    setStatus(r.ok ? { text: 'The bot\'s profile is saved.' } : { fail: true, text: refusalText(r) });
    if (r.ok) onSaved();
  }
  return html`<form onSubmit=${save} aria-label="The server's bot">
    <${Field} label="Display name" hint=${`Shown instead of @${profile.handle}.`} value=${form.displayName} maxlength="100" autocomplete="off" onInput=${(e) => setForm({ ...form, displayName: e.currentTarget.value })} />
    <label class="check"><input type="checkbox" checked=${form.dmsEnabled} onChange=${(e) => setForm({ ...form, dmsEnabled: e.currentTarget.checked })} /> Members may write to the bot directly</label>
    <p><button type="submit">Save the bot's profile</button></p>
    <${Status} status=${status} />
  </form>`;
}

function BotProfileSection({ server }) {
  const state = useLoad(async () => auto.worded(await auto.getBotProfile(server.id)), [server.id]);
  const [status, setStatus] = useState(null);
  const p = state.data;
  async function removePicture() {
    const r = await auto.removeBotAvatar(server.id);
    setStatus(r.ok ? { text: 'The picture is removed.' } : { fail: true, text: refusalText(r) });
    if (r.ok) state.reload();
  }
  return html`<section aria-labelledby="chat-bot-profile-h">
    <h2 id="chat-bot-profile-h">The server's bot</h2>
    <p class="hint">Scripts speak and act as this bot; members can mention it as @${p ? p.handle : '…'}.</p>
    <${LoadState} state=${state} />
    ${p ? html`<div class="card">
      <div class="row">
        ${p.avatarUrl ? html`<img class="chat-avatar" src=${p.avatarUrl} alt="" width="48" height="48" />` : null}
        <strong>${p.displayName || p.handle}</strong><span class="meta">@${p.handle}</span>
      </div>
      <${BotProfileForm} key=${`${p.displayName}|${p.dmsEnabled}`} server=${server} profile=${p} onSaved=${() => state.reload()} />
      <${Upload} url=${auto.botAvatarUrl(server.id)} label="Picture of the bot" accept="image/*" onDone=${() => state.reload()} />
      ${p.avatarUrl ? html`<p><button type="button" onClick=${removePicture}>Remove the picture</button></p>` : null}
      <${Status} status=${status} />
    </div>` : null}
  </section>`;
}

export function AutomationTab({ page, server, channels = [] }) {
  const [version, setVersion] = useState(0);
  return html`<div class="chat-manage chat-automation">
    <${HooksSection} server=${server} onChanged=${() => setVersion((v) => v + 1)} />
    <${CommandsSection} server=${server} channels=${channels} version=${version} />
    <${BotProfileSection} server=${server} />
    <${BotsSection} page=${page} server=${server} />
  </div>`;
}
