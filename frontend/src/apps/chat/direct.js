// Direct messages and friends: the user's handle, finding people by their
// handle, friend requests with Accept and Deny, friends (message, remove,
// block), DM requests, blocks and contact invites on one page; and a
// conversation with one person (send, edit, delete, read markers both
// ways, search), read again on every push that changes it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { formatDateTime } from '../../shell/formats.js';
import { coalesced, listMembers, listServers, mediaParts, membersOf, refusalText } from './client.js';
import { Sealed, loadMediaView } from './media-lazy.js';
import * as dm from './direct-client.js';
import { CallBar, CallButton } from './calls.js';

const base = '/views/chat';
export const directPath = `${base}/dm`;
export const conversationPath = (id) => `${directPath}/${encodeURIComponent(id)}`;

// The pushes after which the people and conversation lists are read again.
const PEOPLE_EVENTS = ['chat-friend-request', 'chat-friend-request-result', 'chat-dm-request', 'chat-dm-request-result', 'chat-dm-received'];

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

const list = (r) => (r.ok && Array.isArray(r.data) ? r.data : []);

/** Everything the people page shows, read at once and again on each push. */
function usePeople(page) {
  const [state, setState] = useState(null);
  const read = async () => {
    const id = await dm.getIdentity();
    const identity = id.ok ? id.data : null;
    if (!identity || !identity.publicKey) {
      // Without an identity there is nobody to be friends with yet.
      setState({ identity, dms: [], dmRequests: [], friends: [], requests: { incoming: [], outgoing: [] }, blocks: [], invites: [], error: id.ok ? '' : refusalText(id) });
      return;
    }
    const [dms, reqs, friends, freqs, blocks, invites] = await Promise.all([
      dm.listDMs(), dm.listDMRequests(), dm.listFriends(), dm.listFriendRequests(), dm.listBlocks(), dm.listContactInvites(),
    ]);
    const failed = [dms, reqs, friends, freqs, blocks, invites].find((r) => !r.ok);
    setState({
      identity,
      dms: list(dms), dmRequests: list(reqs), friends: list(friends),
      requests: freqs.ok && freqs.data ? { incoming: freqs.data.incoming || [], outgoing: freqs.data.outgoing || [] } : { incoming: [], outgoing: [] },
      blocks: list(blocks), invites: list(invites),
      error: failed ? refusalText(failed) : '',
    });
  };
  const load = useRef(null);
  if (!load.current) load.current = coalesced(read);
  useEffect(() => {
    load.current();
    PEOPLE_EVENTS.forEach((e) => page.subscribe(e, () => load.current()));
  }, []);
  return { state, load: () => load.current() };
}

function HandleForm({ identity, onSaved }) {
  const has = !!(identity && identity.publicKey);
  const [handle, setHandleText] = useState((identity && identity.handle) || '');
  const [status, setStatus] = useState(null);
  const submit = async (ev) => {
    ev.preventDefault();
    const h = handle.trim();
    if (!h) { setStatus({ fail: true, text: 'Choose a handle others can find you by.' }); return; }
    const r = has ? await dm.setHandle(h) : await dm.createIdentity(h);
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    setStatus({ text: `Others find you as ${h}.` });
    onSaved();
  };
  return html`<form class="stack" aria-label="Your handle" onSubmit=${submit} noValidate>
    <${Field} label="Handle" value=${handle} autocomplete="off" maxlength="32" onInput=${(e) => setHandleText(e.currentTarget.value)}
      hint=${has ? 'People on your servers find you by it.' : 'You have no chat identity yet: choosing a handle makes one.'} />
    <${Status} status=${status} />
    <button type="submit">${has ? 'Save handle' : 'Make my identity'}</button>
  </form>`;
}

/** Finds people by their exact handle and offers what fits where the user stands with each. */
function LookupForm({ people, onChanged, onOpen }) {
  const [q, setQ] = useState('');
  const [found, setFound] = useState(null);
  const [status, setStatus] = useState(null);
  const search = async (ev) => {
    ev.preventDefault();
    if (!q.trim()) { setStatus({ fail: true, text: 'Type the handle of the person you look for.' }); return; }
    const r = await dm.lookupHandle(q.trim());
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    setFound(list(r));
    setStatus(list(r).length ? null : { text: `Nobody goes by ${q.trim()} on your servers.` });
  };
  const ask = async (p) => {
    const r = await dm.requestFriend(p.pubkey);
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    setStatus({ text: dm.friendOutcomeText(typeof r.data === 'object' ? r.data : { result: r.data }, dm.personName(p)) });
    onChanged();
  };
  const me = people.identity ? people.identity.publicKey : '';
  return html`<div class="stack">
    <form class="row" role="search" aria-label="Find people" onSubmit=${search} noValidate>
      <${Field} label="Handle to look up" value=${q} autocomplete="off" maxlength="32" onInput=${(e) => setQ(e.currentTarget.value)} />
      <button type="submit">Look up</button>
    </form>
    <${Status} status=${status} />
    ${found && found.length ? html`<ul class="chat-people" aria-label="People found">
      ${found.map((p) => {
        const rel = dm.relationOf(p.pubkey, { me, ...people });
        return html`<li class="card chat-person">
          <strong>${dm.personName(p)}</strong> <span class="meta">@${p.handle}</span>
          ${rel === 'none' ? html`<button type="button" onClick=${() => ask(p)}>Add friend</button>
            <button type="button" aria-label=${`Message ${dm.personName(p)}`} onClick=${() => onOpen(p.pubkey)}>Message</button>` : null}
          ${rel === 'friend' ? html`<span class="meta"> · your friend</span> <button type="button" onClick=${() => onOpen(p.pubkey)}>Message</button>` : null}
          ${rel === 'outgoing' ? html`<span class="meta"> · request sent</span>` : null}
          ${rel === 'incoming' ? html`<span class="meta"> · asked to be your friend</span>` : null}
          ${rel === 'blocked' ? html`<span class="meta"> · blocked</span>` : null}
          ${rel === 'self' ? html`<span class="meta"> · you</span>` : null}
        </li>`;
      })}
    </ul>` : null}
  </div>`;
}

function FriendRequests({ requests, onChanged, setStatus }) {
  const answer = async (r, accept) => {
    const out = await dm.respondFriendRequest(r.requestId, accept);
    if (!out.ok) { setStatus({ fail: true, text: refusalText(out) }); return; }
    setStatus({ text: accept ? `You and ${dm.personName(r)} are friends now.` : `You turned down ${dm.personName(r)}.` });
    onChanged();
  };
  if (!requests.incoming.length && !requests.outgoing.length) return html`<p class="meta">No friend requests.</p>`;
  return html`<ul class="chat-people" aria-label="Friend requests">
    ${requests.incoming.map((r) => html`<li class="card chat-request">
      <strong>${dm.personName(r)}</strong> <span class="meta">wants to be your friend</span>
      <div class="row">
        <button type="button" class="primary" aria-label=${`Accept ${dm.personName(r)}`} onClick=${() => answer(r, true)}>Accept</button>
        <button type="button" aria-label=${`Deny ${dm.personName(r)}`} onClick=${() => answer(r, false)}>Deny</button>
      </div>
    </li>`)}
    ${requests.outgoing.map((r) => html`<li class="card chat-request"><strong>${dm.personName(r)}</strong> <span class="meta">has not answered yet</span></li>`)}
  </ul>`;
}

function FriendList({ friends, onChanged, onOpen, setStatus }) {
  if (!friends.length) return html`<${EmptyState} title="No friends yet">Look up someone by their handle and ask them, or send a contact invite.<//>`;
  const remove = async (f) => {
    const r = await dm.removeFriend(f.pubkey);
    setStatus(r.ok ? { text: `${dm.personName(f)} is no longer your friend.` } : { fail: true, text: refusalText(r) });
    onChanged();
  };
  const blockOne = async (f) => {
    const r = await dm.block(f.pubkey);
    setStatus(r.ok ? { text: `You blocked ${dm.personName(f)}.` } : { fail: true, text: refusalText(r) });
    onChanged();
  };
  return html`<ul class="chat-people" aria-label="Friends">
    ${friends.map((f) => html`<li class="card chat-friend">
      <strong>${dm.personName(f)}</strong> <span class="meta">@${f.handle}${f.online ? ' · online' : ''}</span>
      <div class="row">
        <button type="button" class="primary" aria-label=${`Message ${dm.personName(f)}`} onClick=${() => onOpen(f.pubkey)}>Message</button>
        <${ConfirmButton} confirmText=${`Remove ${dm.personName(f)}? Press again`} onConfirm=${() => remove(f)}>Remove<//>
        <${ConfirmButton} confirmText=${`Block ${dm.personName(f)}? Press again`} onConfirm=${() => blockOne(f)}>Block<//>
      </div>
    </li>`)}
  </ul>`;
}

function Conversations({ dms }) {
  if (!dms.length) return html`<p class="meta">No conversations yet. Message a friend to start one.</p>`;
  return html`<ul class="chat-dms" aria-label="Conversations">
    ${dms.map((d) => html`<li>
      <a href=${conversationPath(d.id)} data-route="">${dm.personName(d)}</a>
      ${d.unread ? html` <span class="chat-badge unread" aria-label=${`${d.unread} unread`}>${d.unread}</span>` : null}
      ${d.lastMessageAt ? html` <time class="meta" datetime=${d.lastMessageAt}>${formatDateTime(d.lastMessageAt)}</time>` : null}
    </li>`)}
  </ul>`;
}

function DMRequests({ requests, onChanged, setStatus }) {
  if (!requests.length) return null;
  const answer = async (r, accept) => {
    const out = await dm.respondDMRequest(r.id, accept);
    setStatus(out.ok ? { text: accept ? `${dm.personName(r)} may message you now.` : `You turned down ${dm.personName(r)}'s message request.` } : { fail: true, text: refusalText(out) });
    onChanged();
  };
  return html`<section class="card" aria-labelledby="dm-requests"><h2 id="dm-requests">Message requests</h2>
    <ul class="chat-people">
      ${requests.map((r) => html`<li class="chat-request"><strong>${dm.personName(r)}</strong> <span class="meta">wants to message you</span>
        <div class="row">
          <button type="button" class="primary" aria-label=${`Accept messages from ${dm.personName(r)}`} onClick=${() => answer(r, true)}>Accept</button>
          <button type="button" aria-label=${`Deny messages from ${dm.personName(r)}`} onClick=${() => answer(r, false)}>Deny</button>
        </div></li>`)}
    </ul></section>`;
}

function Blocks({ blocks, onChanged, setStatus }) {
  if (!blocks.length) return html`<p class="meta">You have blocked nobody.</p>`;
  const lift = async (b) => {
    const r = await dm.unblock(b.pubkey);
    setStatus(r.ok ? { text: `You unblocked ${dm.personName(b)}.` } : { fail: true, text: refusalText(r) });
    onChanged();
  };
  return html`<ul class="chat-people" aria-label="Blocked">
    ${blocks.map((b) => html`<li class="chat-block"><strong>${dm.personName(b)}</strong>
      <button type="button" aria-label=${`Unblock ${dm.personName(b)}`} onClick=${() => lift(b)}>Unblock</button></li>`)}
  </ul>`;
}

function ContactInvites({ invites, onChanged }) {
  const [uses, setUses] = useState('1');
  const [link, setLink] = useState('');
  const [status, setStatus] = useState(null);
  const make = async (ev) => {
    ev.preventDefault();
    if (!/^\d+$/.test(uses.trim())) { setStatus({ fail: true, text: 'Uses is a whole number (0 for no limit).' }); return; }
    const r = await dm.createContactInvite({ maxUses: Number(uses.trim()) });
    setStatus(r.ok ? { text: 'The invite is ready: send its link to the person.' } : { fail: true, text: refusalText(r) });
    onChanged();
  };
  const redeem = async (ev) => {
    ev.preventDefault();
    if (!link.trim()) { setStatus({ fail: true, text: 'Paste the contact link you were sent.' }); return; }
    const r = await dm.redeemContactInvite(link.trim(), location.origin);
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    setLink('');
    setStatus({ text: `${(r.data && (r.data.inviterDisplayName || r.data.inviterHandle)) || 'The inviter'} asked to be your friend: answer below.` });
    onChanged();
  };
  const revoke = async (inv) => {
    const r = await dm.revokeContactInvite(inv.id);
    setStatus(r.ok ? { text: 'The invite no longer works.' } : { fail: true, text: refusalText(r) });
    onChanged();
  };
  return html`<div class="stack">
    <form class="row" aria-label="New contact invite" onSubmit=${make} noValidate>
      <${Field} label="Uses (0 for no limit)" value=${uses} inputmode="numeric" autocomplete="off" onInput=${(e) => setUses(e.currentTarget.value)} />
      <button type="submit">Create contact invite</button>
    </form>
    <form class="row" aria-label="Use a contact link" onSubmit=${redeem} noValidate>
      <${Field} label="Contact link" value=${link} inputmode="url" autocomplete="off" onInput=${(e) => setLink(e.currentTarget.value)} />
      <button type="submit">Use link</button>
    </form>
    <${Status} status=${status} />
    ${invites.length ? html`<ul class="chat-people" aria-label="Your contact invites">
      ${invites.map((inv) => html`<li class="chat-contact-invite">
        <code>${dm.contactLink(location.origin, inv.code)}</code> <span class="meta">${dm.contactInviteState(inv)}</span>
        ${dm.contactInviteLive(inv) ? html`<${ConfirmButton} confirmText="Revoke? Press again" onConfirm=${() => revoke(inv)}>Revoke<//>` : null}
      </li>`)}
    </ul>` : null}
  </div>`;
}

/**
 * Who may message the user and ask to be friends: the account-wide
 * defaults, and each server's own choice that overrides them.
 */
function Privacy({ identity, onChanged }) {
  const [servers, setServers] = useState(null);
  const [status, setStatus] = useState(null);
  const me = identity.publicKey;
  useEffect(() => {
    (async () => {
      const r = await listServers();
      const list = r.ok && Array.isArray(r.data) ? r.data : [];
      // Each server's member row of the user holds its overrides.
      setServers(await Promise.all(list.map(async (s) => {
        const m = await listMembers(s.id, { q: identity.handle, limit: 50 });
        const mine = membersOf(m.ok ? m.data : null).find((x) => x.pubkey === me) || {};
        return { id: s.id, name: s.name, dm: dm.overrideChoice(mine.dmOverride), fr: dm.overrideChoice(mine.friendReqOverride) };
      })));
    })();
  }, [me]);
  const say = (r, text) => setStatus(r.ok ? { text } : { fail: true, text: refusalText(r) });
  const toggle = async (which, on) => {
    const r = which === 'dm' ? await dm.setDMsEnabled(on) : await dm.setFriendRequestsEnabled(on);
    say(r, 'Saved.');
    onChanged();
  };
  const choose = async (s, which, choice) => {
    const v = dm.overrideOf(choice);
    const r = which === 'dm' ? await dm.setServerDMs(s.id, v) : await dm.setServerFriendRequests(s.id, v);
    say(r, `Saved for ${s.name}.`);
    if (r.ok) setServers((list) => list.map((x) => (x.id === s.id ? { ...x, [which]: choice } : x)));
  };
  const label = { default: 'As my default', on: 'Allowed', off: 'Not allowed' };
  return html`<div class="stack">
    <label class="check"><input type="checkbox" checked=${identity.dmsEnabled} onChange=${(e) => toggle('dm', e.currentTarget.checked)} />
      People on my servers may message me</label>
    <label class="check"><input type="checkbox" checked=${identity.friendReqEnabled} onChange=${(e) => toggle('fr', e.currentTarget.checked)} />
      People on my servers may ask to be my friend</label>
    ${servers && servers.length ? html`<ul class="chat-people" aria-label="Per server">
      ${servers.map((s) => html`<li class="chat-privacy-server"><strong>${s.name}</strong>
        <div class="row">
          <${Field} tag="select" label=${`Messages from ${s.name}`} value=${s.dm} onChange=${(e) => choose(s, 'dm', e.currentTarget.value)}>
            ${['default', 'on', 'off'].map((c) => html`<option value=${c}>${label[c]}</option>`)}<//>
          <${Field} tag="select" label=${`Friend requests from ${s.name}`} value=${s.fr} onChange=${(e) => choose(s, 'fr', e.currentTarget.value)}>
            ${['default', 'on', 'off'].map((c) => html`<option value=${c}>${label[c]}</option>`)}<//>
        </div></li>`)}
    </ul>` : null}
    <${Status} status=${status} />
  </div>`;
}

function PeoplePage({ page }) {
  const { state, load } = usePeople(page);
  const [status, setStatus] = useState(null);
  useEffect(() => { page.setTitle('Direct messages'); }, []);
  const open = async (pubkey) => {
    const r = await dm.openDM(pubkey);
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    page.navigate(conversationPath(r.data.id));
  };
  if (!state) {
    return html`<div class="page"><h1 id="page-title" tabindex="-1">Direct messages</h1><p class="meta" role="status">Loading…</p></div>`;
  }
  const hasIdentity = !!(state.identity && state.identity.publicKey);
  return html`<div class="page chat-direct">
    <h1 id="page-title" tabindex="-1">Direct messages</h1>
    <p><a href=${base} data-route="">Your servers</a> · <a href=${`${base}/voice`} data-route="">Voice channels</a> · <a href=${`${base}/broadcast`} data-route="">Streaming</a></p>
    <${CallBar} page=${page} />
    ${state.error ? html`<p class="form-status fail" role="alert">${state.error}</p>` : null}
    <${Status} status=${status} />
    <section class="card" aria-labelledby="dm-handle"><h2 id="dm-handle">Your handle</h2>
      <${HandleForm} identity=${state.identity} onSaved=${load} /></section>
    ${hasIdentity ? html`
      <${DMRequests} requests=${state.dmRequests} onChanged=${load} setStatus=${setStatus} />
      <section class="card" aria-labelledby="dm-convs"><h2 id="dm-convs">Conversations</h2><${Conversations} dms=${state.dms} /></section>
      <section class="card" aria-labelledby="dm-find"><h2 id="dm-find">Find people</h2>
        <${LookupForm} people=${state} onChanged=${load} onOpen=${open} /></section>
      <section class="card" aria-labelledby="dm-freqs"><h2 id="dm-freqs">Friend requests</h2>
        <${FriendRequests} requests=${state.requests} onChanged=${load} setStatus=${setStatus} /></section>
      <section class="card" aria-labelledby="dm-friends"><h2 id="dm-friends">Friends</h2>
        <${FriendList} friends=${state.friends} onChanged=${load} onOpen=${open} setStatus=${setStatus} /></section>
      <section class="card" aria-labelledby="dm-contacts"><h2 id="dm-contacts">Contact invites</h2>
        <p class="meta">A contact invite makes you friends with someone you share no server with.</p>
        <${ContactInvites} invites=${state.invites} onChanged=${load} /></section>
      <section class="card" aria-labelledby="dm-privacy"><h2 id="dm-privacy">Privacy</h2>
        <${Privacy} identity=${state.identity} onChanged=${load} /></section>
      <section class="card" aria-labelledby="dm-blocks"><h2 id="dm-blocks">Blocked</h2>
        <${Blocks} blocks=${state.blocks} onChanged=${load} setStatus=${setStatus} /></section>` : null}
  </div>`;
}

// How many of the newest messages a conversation reads at once.
const PAGE = 50;

/**
 * One conversation's messages, newest page read again on each push (an
 * edit or delete of a message in it shows), earlier pages on request.
 */
function useConversation(page, id) {
  const [h, setH] = useState({ list: [], loaded: false, hasMore: false, error: '' });
  const [peerPos, setPeerPos] = useState(0);
  const state = useRef(h);
  state.current = h;
  const read = async () => {
    const limit = Math.min(200, Math.max(PAGE, state.current.list.length));
    const [r, seen] = await Promise.all([dm.listDMMessages(id, { limit }), dm.peerReadState(id)]);
    if (seen.ok && seen.data) setPeerPos(Number(seen.data.pos) || 0);
    if (!r.ok) { setH((s) => ({ ...s, loaded: true, error: refusalText(r) })); return; }
    const fresh = dm.messagesOf(r.data);
    setH((s) => ({ list: dm.refreshDMs(s.list, fresh, !!r.data.hasMore), loaded: true, hasMore: s.loaded && s.list.length > fresh.length ? s.hasMore : !!r.data.hasMore, error: '' }));
  };
  const load = useRef(null);
  if (!load.current) load.current = coalesced(read);
  useEffect(() => {
    load.current();
    page.subscribe('chat-dm-received', () => load.current());
    page.subscribe('chat-dm-read', () => load.current());
  }, [id]);
  const older = async () => {
    const low = state.current.list.length ? Number(state.current.list[0].seq) : 0;
    const r = await dm.listDMMessages(id, { before: low || undefined, limit: PAGE });
    if (!r.ok) { setH((s) => ({ ...s, error: refusalText(r) })); return; }
    setH((s) => ({ ...s, list: dm.mergeDMs(s.list, dm.messagesOf(r.data)), hasMore: !!r.data.hasMore }));
  };
  return { h, setH, peerPos, load: () => load.current(), older };
}

function DMRow({ m, dmId, mine, name, seen, editing, actions }) {
  const failed = m.status === 'failed';
  const parts = mediaParts(m, '', dmId);
  return html`<li class=${`chat-msg${mine ? ' mine' : ''}${failed ? ' failed' : ''}`} data-seq=${m.seq} aria-label=${`${name}, ${formatDateTime(m.sentAt)}`}>
    <div class="chat-msg-head">
      <strong class="chat-sender">${name}</strong>
      <time class="meta" datetime=${m.sentAt}>${formatDateTime(m.sentAt)}</time>
      ${m.editedAt ? html`<span class="meta chat-edited">(edited)</span>` : null}
      ${mine && (m.status === 'pending' || m.status === 'sending') ? html`<span class="meta">Waiting for ${name === 'You' ? 'the other side' : name}…</span>` : null}
      ${mine && seen ? html`<span class="meta chat-seen">Seen</span>` : null}
    </div>
    ${editing ? html`<${EditBox} m=${m} onSave=${actions.saveEdit} onCancel=${actions.cancelEdit} />` : html`<p class="chat-text">${dm.dmText(m)}</p>`}
    ${parts.length ? html`<div class="chat-media">${parts.map((x) => (x.key ? html`<${Sealed} part=${x} />` : html`<a href=${x.src} download=${x.name}>${x.name}</a>`))}</div>` : null}
    ${failed ? html`<p class="form-status fail" role="alert">This message was not sent.
      <button type="button" onClick=${() => actions.retry(m)}>Retry</button>
      <button type="button" onClick=${() => actions.discard(m)}>Discard</button></p>` : null}
    ${mine && !failed && !editing ? html`<div class="chat-msg-actions">
      ${m.kind === 'message' ? html`<button type="button" onClick=${() => actions.edit(m)}>Edit</button>` : null}
      <${ConfirmButton} confirmText="Delete? Press again" onConfirm=${() => actions.remove(m)}>Delete<//>
    </div>` : null}
  </li>`;
}

function EditBox({ m, onSave, onCancel }) {
  const [text, setText] = useState(dm.dmText(m));
  const box = useRef(null);
  useEffect(() => { if (box.current) box.current.focus(); }, []);
  const key = (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); onCancel(); }
    if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); onSave(m, text); }
  };
  return html`<div class="chat-edit">
    <label class="sr-only" for=${`dm-edit-${m.id}`}>Edit the message</label>
    <textarea id=${`dm-edit-${m.id}`} ref=${box} rows="2" value=${text} onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${key} />
    <div class="row"><button type="button" class="primary" onClick=${() => onSave(m, text)}>Save</button>
      <button type="button" onClick=${onCancel}>Cancel</button></div>
  </div>`;
}

/** Searches the conversation with the search language; hits listed apart from the log. */
function DMSearch({ id, nameOf }) {
  const [q, setQ] = useState('');
  const [hits, setHits] = useState(null);
  const [status, setStatus] = useState(null);
  const run = async (ev) => {
    ev.preventDefault();
    if (!q.trim()) { setHits(null); setStatus(null); return; }
    const r = await dm.listDMMessages(id, { q: q.trim(), limit: 50 });
    if (!r.ok) { setStatus({ fail: true, text: refusalText(r) }); return; }
    const found = dm.messagesOf(r.data);
    setHits(found);
    setStatus({ text: found.length ? `${found.length}${r.data.hasMore ? '+' : ''} found.` : 'Nothing found.' });
  };
  return html`<details class="chat-dm-search"><summary>Search this conversation</summary>
    <form class="row" role="search" aria-label="Search this conversation" onSubmit=${run} noValidate>
      <${Field} label="Search" value=${q} autocomplete="off" onInput=${(e) => setQ(e.currentTarget.value)} />
      <button type="submit">Search</button>
    </form>
    <${Status} status=${status} />
    ${hits && hits.length ? html`<ul class="chat-hits" aria-label="Search results">
      ${hits.map((m) => html`<li><strong>${nameOf(m)}</strong> <time class="meta" datetime=${m.sentAt}>${formatDateTime(m.sentAt)}</time> ${dm.dmText(m)}</li>`)}
    </ul>` : null}
  </details>`;
}

function ConversationPage({ page, params }) {
  const id = params.dmId;
  const [conv, setConv] = useState(undefined);
  const [me, setMe] = useState('');
  const { h, setH, peerPos, load, older } = useConversation(page, id);
  const [text, setText] = useState('');
  const [refusal, setRefusal] = useState('');
  const [editing, setEditing] = useState(0);
  const logRef = useRef(null);
  const readTo = useRef(0);
  useEffect(() => {
    (async () => {
      const [list, ident] = await Promise.all([dm.listDMs(), dm.getIdentity()]);
      if (ident.ok && ident.data) setMe(ident.data.publicKey || '');
      setConv(list.ok ? (list.data || []).find((d) => d.id === id) || null : null);
    })();
  }, [id]);
  const peer = conv ? dm.personName(conv) : 'Conversation';
  useEffect(() => { page.setTitle(conv ? `${peer} · Direct messages` : 'Direct messages'); }, [peer]);
  // Reading the page moves the marker up to the peer's newest message.
  useEffect(() => {
    const top = dm.lastPeerSeq(h.list, me);
    if (me && top > readTo.current) { readTo.current = top; dm.markDMRead(id, top); }
  }, [h.list, me]);
  // New messages keep the log at its end.
  useEffect(() => { const el = logRef.current; if (el) el.scrollTop = el.scrollHeight; }, [h.list.length]);
  if (conv === null) {
    return html`<div class="page"><h1 id="page-title" tabindex="-1">Direct messages</h1>
      <${EmptyState} title="Not one of your conversations">This conversation is not there (any more).<//>
      <p><a href=${directPath} data-route="">Back to your messages</a></p></div>`;
  }
  const nameOf = (m) => (m.senderPubkey === me ? 'You' : peer);
  const send = async () => {
    const t = text.trim();
    if (!t) return;
    const r = await dm.sendDM(id, t);
    if (!r.ok) { setRefusal(refusalText(r)); return; }
    setRefusal('');
    setText('');
    setH((s) => ({ ...s, list: dm.mergeDMs(s.list, [r.data]) }));
    load();
  };
  // A file: sealed and uploaded with its progress and a cancel, then sent
  // with what the composer holds as its caption.
  const [upload, setUpload] = useState(null);
  const fileInput = useRef(null);
  const attach = async (ev) => {
    const file = ev.currentTarget.files && ev.currentTarget.files[0];
    ev.currentTarget.value = '';
    if (!file) return;
    setRefusal('');
    let mv;
    try { mv = await loadMediaView(); } catch { setRefusal('The page could not load what sends files; reload it and try again.'); return; }
    const { job, done } = mv.sendFile({ dmId: id }, file, (p) => setUpload((u) => (u ? { ...u, progress: p } : u)));
    setUpload({ name: file.name, progress: 0, cancel: job.cancel });
    const up = await done;
    setUpload(null);
    const a = up.answer || {};
    if (!up.ok) { setRefusal(a.cancelled ? 'The upload was cancelled.' : typeof a.data === 'string' && a.data ? a.data : refusalText(a)); return; }
    const r = await dm.sendDMMedia(id, mv.mediaBody([up.item], text));
    if (!r.ok) { setRefusal(refusalText(r)); return; }
    setText('');
    setH((s) => ({ ...s, list: dm.mergeDMs(s.list, [r.data]) }));
    load();
  };
  const after = (r) => { setRefusal(r.ok ? '' : refusalText(r)); load(); };
  // Deleting the conversation drops its messages on this side only.
  const removeConversation = async () => {
    const r = await dm.deleteConversation(id);
    if (!r.ok) { setRefusal(refusalText(r)); return; }
    page.navigate(directPath);
  };
  const actions = {
    edit: (m) => setEditing(m.id),
    cancelEdit: () => setEditing(0),
    saveEdit: async (m, t) => {
      if (!t.trim()) return;
      const r = await dm.editDM(id, m.seq, t.trim());
      if (r.ok) setEditing(0);
      after(r);
    },
    remove: async (m) => after(await dm.deleteDM(id, m.seq)),
    retry: async (m) => after(await dm.retryDM(id, m.seq)),
    discard: async (m) => after(await dm.discardDM(id, m.seq)),
  };
  const onKey = (ev) => { if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); send(); } };
  return html`<div class="page chat-page chat-conversation">
    <p><a href=${directPath} data-route="">All direct messages</a></p>
    <h1 id="page-title" tabindex="-1" class="chat-title">${peer}</h1>
    <${CallBar} page=${page} />
    ${conv ? html`<div class="row"><${CallButton} dmId=${id} peerPubkey=${conv.peerPubkey} peerName=${peer} />
      <${ConfirmButton} confirmText=${`Delete the conversation with ${peer} here? Press again`} onConfirm=${removeConversation}>Delete conversation<//></div>` : null}
    <${DMSearch} id=${id} nameOf=${nameOf} />
    <div class="chat-log" ref=${logRef} tabindex="0" role="region" aria-label=${`Messages with ${peer}`}>
      ${h.hasMore ? html`<p class="chat-more"><button type="button" onClick=${older}>Load earlier messages</button></p>` : null}
      ${!h.loaded ? html`<p class="meta" role="status">Loading messages…</p>` : null}
      ${h.error ? html`<p class="form-status fail" role="alert">${h.error}</p>` : null}
      ${h.loaded && !h.list.length && !h.error ? html`<${EmptyState} title="No messages yet">Say hello to ${peer}.<//>` : null}
      <ol class="chat-messages">
        ${h.list.map((m) => html`<${DMRow} key=${m.id} m=${m} dmId=${id} mine=${m.senderPubkey === me} name=${nameOf(m)}
          seen=${dm.seenByPeer(m, peerPos)} editing=${editing === m.id} actions=${actions} />`)}
      </ol>
    </div>
    <form class="chat-composer" aria-label="Send a message" onSubmit=${(e) => { e.preventDefault(); send(); }}>
      <label class="sr-only" for=${`dm-composer-${id}`}>Message ${peer}</label>
      <textarea id=${`dm-composer-${id}`} rows="2" value=${text} onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${onKey}
        aria-describedby=${refusal ? `dm-refusal-${id}` : undefined} />
      <div class="row chat-composer-actions">
        <button type="button" onClick=${() => fileInput.current && fileInput.current.click()} disabled=${upload !== null}>Attach a file</button>
        <input type="file" hidden ref=${fileInput} onChange=${attach} aria-label="File to attach" />
        <button type="submit" class="primary">Send</button>
      </div>
      ${upload ? html`<${JobProgress} label=${`Uploading ${upload.name}`} value=${upload.progress} onCancel=${upload.cancel} />` : null}
      ${refusal ? html`<p class="form-status fail chat-refusal" id=${`dm-refusal-${id}`} role="alert">${refusal}</p>` : null}
    </form>
  </div>`;
}

export const pages = [
  { path: 'dm', component: PeoplePage },
  { path: 'dm/:dmId', component: ConversationPage },
];
