// The chat servers: the list of the user's servers (hosted here or joined
// on another instance), creating one, joining one by its invite link; and a
// server's own page: its channel list by category with unread and mention
// counts (read again on every push that changes them), new channels and
// categories for those who manage channels, and beside it the open
// channel or one of the server's management tabs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import * as api from './client.js';
import { ChannelView } from './channel.js';
import { KbChannel } from './kb-lazy.js';
import { AuditTab, InvitesTab, MembersTab, RolesTab, SettingsTab } from './manage.js';
import { SearchTab } from './search.js';
import { AutomationTab, MANAGE_BOTS } from './automation.js';

const base = '/views/chat';
export const serverPath = (id) => `${base}/s/${encodeURIComponent(id)}`;
export const channelPath = (s, c) => `${serverPath(s)}/c/${encodeURIComponent(c)}`;

/**
 * The tabs of a server beside its channels: { id, label, shown(server),
 * component }. `shown` gets the server's summary (myPermissions, role).
 */
export const serverTabs = [
  { id: 'search', label: 'Search', shown: () => true, component: SearchTab },
  { id: 'members', label: 'Members', shown: () => true, component: MembersTab },
  { id: 'invites', label: 'Invites', shown: (s) => api.hasBit(s.myPermissions, api.PERM.manageInvites), component: InvitesTab },
  { id: 'roles', label: 'Roles', shown: (s) => api.hasBit(s.myPermissions, api.PERM.manageRoles), component: RolesTab },
  { id: 'audit', label: 'Audit log', shown: (s) => api.hasBit(s.myPermissions, api.PERM.viewAuditLog), component: AuditTab },
  { id: 'automation', label: 'Hooks and bots', shown: (s) => api.hasBit(s.myPermissions, MANAGE_BOTS), component: AutomationTab },
  { id: 'settings', label: 'Settings', shown: (s) => api.hasBit(s.myPermissions, api.PERM.manageServer), component: SettingsTab },
];

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

/**
 * The user's servers with each one's unread and mention counts (the sums
 * of its channels'), read again when one is made, joined, changed or left,
 * or a message reaches one (a burst of pushes folds into one read).
 */
function useServers(page) {
  const [servers, setServers] = useState(null);
  const [error, setError] = useState('');
  const counts = async (s) => {
    const r = await api.listChannels(s.id);
    return r.ok && Array.isArray(r.data) ? { ...s, ...api.channelCounts(r.data) } : s;
  };
  const read = async () => {
    const r = await api.listServers();
    if (!r.ok) { setServers((old) => old || []); setError(api.refusalText(r)); return r; }
    const list = Array.isArray(r.data) ? r.data : [];
    setServers(await Promise.all(list.map(counts)));
    setError('');
    return r;
  };
  const load = useRef(null);
  if (!load.current) load.current = api.coalesced(read);
  useEffect(() => {
    load.current();
    ['chat-server-created', 'chat-server-updated', 'chat-member-left', 'chat-member-joined', 'chat-message-received']
      .forEach((e) => page.subscribe(e, () => load.current()));
  }, []);
  return { servers, error, load: () => load.current() };
}

function CreateServerForm({ onMade }) {
  const [name, setName] = useState('');
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!name.trim()) { setStatus({ fail: true, text: 'Give the server a name.' }); return; }
    setBusy(true);
    const r = await api.createServer(name.trim());
    setBusy(false);
    if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); return; }
    setName('');
    setStatus({ text: `${r.data.name} is ready.` });
    onMade(r.data);
  };
  return html`<form class="stack" aria-label="New server" onSubmit=${submit} noValidate>
    <${Field} label="Server name" value=${name} autocomplete="off" maxlength="100" onInput=${(e) => setName(e.currentTarget.value)} />
    <${Status} status=${status} />
    <button type="submit" class="primary" disabled=${busy}>Create server</button>
  </form>`;
}

function JoinServerForm({ onJoined, initialLink = '' }) {
  const [link, setLink] = useState(initialLink);
  const [handle, setHandle] = useState('');
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!link.trim()) { setStatus({ fail: true, text: 'Paste the invite link you were sent.' }); return; }
    setBusy(true);
    setStatus({ text: 'Joining…' });
    const r = await api.joinServer(link.trim(), handle.trim());
    setBusy(false);
    if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); return; }
    setStatus({ text: `${r.data.alreadyMember ? 'You are already a member of' : 'You joined'} ${r.data.serverName}.${r.data.warning ? ` ${r.data.warning}` : ''}` });
    onJoined(r.data);
  };
  return html`<form class="stack" aria-label="Join a server" onSubmit=${submit} noValidate>
    <${Field} label="Invite link" value=${link} autocomplete="off" inputmode="url" onInput=${(e) => setLink(e.currentTarget.value)}
      hint="The link a member of the server sent you; the server may be on another instance." />
    <${Field} label="Your name there (optional)" value=${handle} autocomplete="off" maxlength="32" onInput=${(e) => setHandle(e.currentTarget.value)} />
    <${Status} status=${status} />
    <button type="submit" disabled=${busy}>Join server</button>
  </form>`;
}

/** A count badge for unread messages or mentions. */
function Badge({ n, kind }) {
  if (!n) return null;
  const label = kind === 'mentions' ? `${n} mention${n === 1 ? '' : 's'}` : `${n} unread`;
  return html`<span class=${`chat-badge ${kind}`} aria-label=${label} title=${label}>${kind === 'mentions' ? `@${n}` : n}</span>`;
}

function ServerList({ servers, current }) {
  return html`<ul class="chat-servers" aria-label="Your servers">
    ${servers.map((s) => html`<li>
      <a href=${serverPath(s.id)} data-route="" aria-current=${s.id === current ? 'page' : undefined}>
        ${s.picture ? html`<img class="chat-server-pic" src=${api.serverPictureUrl(s)} alt="" width="24" height="24"
          onError=${(e) => { e.currentTarget.hidden = true; }} />` : null}
        <span class="chat-server-name">${s.name}</span>
        ${s.isHost ? null : html`<span class="meta"> · joined</span>`}
        <${Badge} n=${s.mentions} kind="mentions" /><${Badge} n=${s.unread} kind="unread" />
      </a>
    </li>`)}
  </ul>`;
}

/** The user's handle in chat: what mentions and searches name them by on every server. */
function HandleForm() {
  const [me, setMe] = useState(null);
  const [handle, setHandleText] = useState('');
  const [status, setStatus] = useState(null);
  useEffect(() => {
    api.getIdentity().then((r) => {
      const d = r.ok && r.data ? r.data : {};
      setMe(d);
      setHandleText(d.handle || '');
    });
  }, []);
  const submit = async (ev) => {
    ev.preventDefault();
    const want = handle.trim();
    if (!want) { setStatus({ fail: true, text: 'Choose a handle.' }); return; }
    const r = me && me.publicKey ? await api.setHandle(want) : await api.createIdentity(want);
    if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); return; }
    setMe((old) => ({ ...(old || {}), ...(r.data && typeof r.data === 'object' ? r.data : {}), handle: want }));
    setStatus({ text: `Your handle is @${want}.` });
  };
  if (me === null) return null;
  return html`<form class="stack" aria-label="Your handle" onSubmit=${submit} noValidate>
    <${Field} label="Handle" value=${handle} maxlength="32" autocomplete="off" onInput=${(e) => setHandleText(e.currentTarget.value)}
      hint="Others mention you as @handle and find your messages with from:handle." />
    <${Status} status=${status} />
    <button type="submit">Save handle</button>
  </form>`;
}

function HomePage({ page, query }) {
  const { servers, error, load } = useServers(page);
  useEffect(() => { page.setTitle('Chat'); }, []);
  return html`<div class="page chat-home">
    <h1 id="page-title" tabindex="-1">Chat</h1>
    <p><a href=${`${base}/dm`} data-route="">Direct messages and friends</a> · <a href=${`${base}/emojis`} data-route="">My emojis</a></p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${servers === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${servers && !servers.length ? html`<${EmptyState} title="No servers yet">Create a server for your desk, or join one with an invite link someone sent you.<//>` : null}
    ${servers && servers.length ? html`<section class="card" aria-labelledby="chat-yours"><h2 id="chat-yours">Your servers</h2><${ServerList} servers=${servers} /></section>` : null}
    <div class="grid">
      <section class="card" aria-labelledby="chat-new"><h2 id="chat-new">Create a server</h2>
        <${CreateServerForm} onMade=${(s) => { load(); page.navigate(serverPath(s.id)); }} /></section>
      <section class="card" aria-labelledby="chat-join"><h2 id="chat-join">Join a server</h2>
        <${JoinServerForm} initialLink=${(query && query.get('invite')) || ''} onJoined=${(j) => { load(); page.navigate(serverPath(j.serverId)); }} /></section>
      <section class="card" aria-labelledby="chat-me"><h2 id="chat-me">Your handle</h2><${HandleForm} /></section>
    </div>
  </div>`;
}

/** A server's channels and categories, read again on every push that changes them or their counts. */
function useChannels(page, serverId) {
  const [state, setState] = useState({ channels: null, categories: [], error: '' });
  const read = async () => {
    const [ch, cat] = await Promise.all([api.listChannels(serverId), api.listCategories(serverId)]);
    if (!ch.ok) { setState((s) => ({ ...s, channels: s.channels || [], error: api.refusalText(ch) })); return; }
    setState({ channels: ch.data || [], categories: cat.ok ? cat.data || [] : [], error: '' });
  };
  const load = useRef(null);
  if (!load.current) load.current = api.coalesced(read);
  useEffect(() => {
    load.current();
    const mineOnly = (fn) => (d) => { if (!d || !d.serverId || d.serverId === serverId) fn(d); };
    ['chat-channel-created', 'chat-channel-updated', 'chat-message-received'].forEach((e) => page.subscribe(e, mineOnly(() => load.current())));
  }, [serverId]);
  return { ...state, load: () => load.current() };
}

function NewChannelForm({ serverId, categories, onMade }) {
  const [name, setName] = useState('');
  const [type, setType] = useState('chat');
  const [categoryId, setCategoryId] = useState('');
  const [status, setStatus] = useState(null);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!name.trim()) { setStatus({ fail: true, text: 'Give the channel a name.' }); return; }
    const r = await api.createChannel(serverId, { name: name.trim(), type, categoryId });
    if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); return; }
    setName('');
    setStatus({ text: `#${r.data.name} is ready.` });
    onMade(r.data);
  };
  return html`<form class="stack" aria-label="New channel" onSubmit=${submit} noValidate>
    <${Field} label="Channel name" value=${name} autocomplete="off" maxlength="100" onInput=${(e) => setName(e.currentTarget.value)} />
    <${Field} tag="select" label="Kind" value=${type} onChange=${(e) => setType(e.currentTarget.value)}>
      <option value="chat">Text</option><option value="kb">Knowledge base</option><option value="voice">Voice</option>
    <//>
    <${Field} tag="select" label="Category" value=${categoryId} onChange=${(e) => setCategoryId(e.currentTarget.value)}>
      <option value="">None</option>
      ${categories.map((c) => html`<option value=${c.id}>${c.name}</option>`)}
    <//>
    <${Status} status=${status} />
    <button type="submit">Create channel</button>
  </form>`;
}

function NewCategoryForm({ serverId, onMade }) {
  const [name, setName] = useState('');
  const [status, setStatus] = useState(null);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!name.trim()) { setStatus({ fail: true, text: 'Give the category a name.' }); return; }
    const r = await api.createCategory(serverId, name.trim());
    if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); return; }
    setName('');
    setStatus({ text: `${r.data.name} is ready.` });
    onMade(r.data);
  };
  return html`<form class="stack" aria-label="New category" onSubmit=${submit} noValidate>
    <${Field} label="Category name" value=${name} autocomplete="off" maxlength="100" onInput=${(e) => setName(e.currentTarget.value)} />
    <${Status} status=${status} />
    <button type="submit">Create category</button>
  </form>`;
}

function ChannelList({ server, channels, categories, current, tab, onChanged, onLeave }) {
  const groups = api.groupChannels(channels, categories);
  const manages = api.hasBit(server.myPermissions, api.PERM.manageChannels);
  const [adding, setAdding] = useState(false);
  return html`<nav class="chat-channels" aria-label=${`Channels of ${server.name}`}>
    ${groups.map((g) => html`<div class="chat-channel-group">
      ${g.category ? html`<h3>${g.category.name}</h3>` : null}
      <ul>
        ${g.channels.map((c) => html`<li>
          <a href=${channelPath(server.id, c.id)} data-route="" aria-current=${c.id === current ? 'page' : undefined}
            class=${c.unread ? 'unread' : ''}>
            <span aria-hidden="true">${c.type === 'voice' ? '🔊' : c.type === 'kb' ? '📚' : '#'}</span> ${c.name}
            <${Badge} n=${c.mentions} kind="mentions" /><${Badge} n=${c.unread} kind="unread" />
          </a>
        </li>`)}
      </ul>
    </div>`)}
    <ul class="chat-tabs">
      ${serverTabs.filter((t) => t.shown(server)).map((t) => html`<li>
        <a href=${`${serverPath(server.id)}/${t.id}`} data-route="" aria-current=${tab === t.id ? 'page' : undefined}>${t.label}</a></li>`)}
    </ul>
    ${server.role !== 'owner' ? html`<p><${ConfirmButton} confirmText="Leave? Press again" onConfirm=${onLeave}>Leave server<//></p>` : null}
    ${manages ? html`<details class="chat-add" open=${adding} onToggle=${(e) => setAdding(e.currentTarget.open)}>
      <summary>Add a channel or category</summary>
      <${NewChannelForm} serverId=${server.id} categories=${categories} onMade=${onChanged} />
      <${NewCategoryForm} serverId=${server.id} onMade=${onChanged} />
    </details>` : null}
  </nav>`;
}

function ServerPage({ page, params }) {
  const serverId = params.serverId;
  const { servers, error: serversError } = useServers(page);
  const { channels, categories, error, load } = useChannels(page, serverId);
  const [removed, setRemoved] = useState('');
  // On a phone the list starts folded, leaving the screen to the channel.
  const [wide] = useState(() => typeof matchMedia === 'undefined' || !matchMedia('(max-width: 700px)').matches);
  const server = servers ? servers.find((s) => s.id === serverId) : null;
  const tab = serverTabs.find((t) => t.id === params.tab);
  const channelId = params.channelId || (!tab && channels && channels.length ? (channels.find((c) => c.id === (server && server.welcomeChannelId)) || channels.find((c) => c.type === 'chat') || channels[0]).id : '');
  const channel = channels ? channels.find((c) => c.id === channelId) : null;
  useEffect(() => {
    page.subscribe('chat-server-updated', (d) => {
      if (d && d.serverId === serverId && d.removed) setRemoved(d.reason ? `You were removed from this server (${d.reason}).` : 'You were removed from this server.');
    });
  }, [serverId]);
  useEffect(() => {
    page.setTitle(server ? (channel ? `#${channel.name} · ${server.name}` : server.name) : 'Chat server');
  }, [server && server.name, channel && channel.name]);
  // The channel list sums the server's counts: the server list's own are
  // those of the other servers.
  const counted = servers ? servers.map((s) => (s.id === serverId && channels ? { ...s, ...api.channelCounts(channels, channelId) } : s)) : [];
  if (removed) {
    return html`<div class="page">
      <h1 id="page-title" tabindex="-1">${server ? server.name : 'Chat server'}</h1>
      <p class="warning" role="alert">${removed}</p>
      <p><a href=${base} data-route="">Back to your servers</a></p>
    </div>`;
  }
  if (servers && !server) {
    return html`<div class="page">
      <h1 id="page-title" tabindex="-1">Chat server</h1>
      ${serversError ? html`<p class="form-status fail" role="alert">${serversError}</p>` : html`<${EmptyState} title="Not one of your servers">You are not a member of this server (any more).<//>`}
      <p><a href=${base} data-route="">Back to your servers</a></p>
    </div>`;
  }
  const Tab = tab ? tab.component : null;
  const [leaveError, setLeaveError] = useState('');
  async function leave() {
    const r = await api.leaveServer(serverId);
    if (!r.ok) { setLeaveError(api.refusalText(r)); return; }
    page.toast(`You left ${server ? server.name : 'the server'}.`, 'success');
    page.navigate(base);
  }
  return html`<div class="page chat-page">
    <div class="chat-layout">
      <aside class="chat-side">
        <details class="chat-side-fold" open=${wide}>
          <summary>Servers and channels</summary>
          <p><a href=${base} data-route="">All servers</a></p>
          <${ServerList} servers=${counted} current=${serverId} />
          ${server && channels ? html`<${ChannelList} server=${server} channels=${channels} categories=${categories}
            current=${tab ? '' : channelId} tab=${tab && tab.id} onChanged=${load} onLeave=${leave} />` : null}
        </details>
      </aside>
      <section class="chat-main" aria-labelledby="page-title">
        <h1 id="page-title" tabindex="-1" class="chat-title">${server ? server.name : 'Chat server'}${channel && !tab ? html` <span class="meta">#${channel.name}</span>` : tab ? html` <span class="meta">${tab.label}</span>` : null}</h1>
        ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
        ${leaveError ? html`<p class="form-status fail" role="alert">${leaveError}</p>` : null}
        ${!server || channels === null ? html`<p class="meta" role="status">Loading…</p>` : null}
        ${server && Tab ? html`<${Tab} page=${page} server=${server} channels=${channels || []} categories=${categories} />` : null}
        ${server && !Tab && channels && !channels.length ? html`<${EmptyState} title="No channels yet">${api.hasBit(server.myPermissions, api.PERM.manageChannels) ? 'Add a channel from the list beside.' : 'The server has no channel you may see yet.'}<//>` : null}
        ${server && !Tab && channel && channel.type === 'kb' ? html`<${KbChannel} key=${channel.id} page=${page} server=${server} channel=${channel} onRead=${load} />` : null}
        ${server && !Tab && channel && channel.type !== 'kb' ? html`<${ChannelView} key=${channel.id} page=${page} server=${server} channel=${channel} onRead=${load} />` : null}
      </section>
    </div>
  </div>`;
}

export function NotFoundPage() {
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Page not found</h1>
    <p>Chat has no page at this address. <a href=${base} data-route="">Open your servers.</a></p>
  </div>`;
}

export const pages = [
  { path: '', component: HomePage },
  { path: 's/:serverId', component: ServerPage },
  { path: 's/:serverId/c/:channelId', component: ServerPage },
  { path: 's/:serverId/:tab', component: ServerPage },
];
