// One channel: its history opened at the end, earlier pages read as the
// user scrolls up (the scroll position kept where it was), new messages
// and changes read on every push of the channel, the composer (Enter
// sends, Shift+Enter breaks the line) with replies, edits in place,
// deletes, reactions, who is typing, who has read how far, and a failed
// send kept with Retry and Discard. A refusal shows the server's sentence
// under the composer and keeps what was typed.
//
// Only the rows near the view are drawn (rows.js), and the server pages
// history 50 at a time, so a channel of 10,000 messages opens with its
// last page only and scrolls back at the cost of the rows in view.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Component } from 'preact';
import { h as createElement, html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { formatDateTime, formatDuration } from '../../shell/formats.js';
import { Cards, Sealed, loadMediaView } from './media-lazy.js';
import * as api from './client.js';
import * as auto from './automation-client.js';
import * as emo from './emoji-codes.js';
import { ComposerEmoji, EmojiText, ReactMenu } from './emoji-lazy.js';
import { anchorOf, anchoredTop, followsEnd, rowTops, rowWindow } from './rows.js';

const PAGE = 50;
/** The height a row is taken to have until it is drawn, and the rows drawn beyond each edge of the view. */
const ROW_ESTIMATE = 88;
const OVERSCAN = 10;
/** The emojis offered for a quick reaction. */
export const QUICK_REACTIONS = ['👍', '🎉', '❤️', '😂', '👀'];
const TYPING_SHOWN_MS = 6000;
const TYPING_SEND_EVERY_MS = 3000;

/** The channel's members by public key (names of senders, typists and readers). */
function useMembers(page, serverId) {
  const [members, setMembers] = useState(() => new Map());
  const load = async () => {
    const r = await api.listMembers(serverId);
    if (r.ok) setMembers(new Map(api.membersOf(r.data).map((m) => [m.pubkey, m])));
  };
  useEffect(() => {
    load();
    ['chat-member-joined', 'chat-member-left', 'chat-server-updated'].forEach((e) => page.subscribe(e, () => load()));
  }, [serverId]);
  return members;
}

/** The slash commands the server's switched-on scripts declare (none when the list is refused). */
function useCommands(serverId) {
  const [commands, setCommands] = useState([]);
  useEffect(() => {
    let live = true;
    auto.listCommands(serverId).then((r) => { if (live && r.ok && Array.isArray(r.data)) setCommands(r.data); });
    return () => { live = false; };
  }, [serverId]);
  return commands;
}

/** The server's custom emojis, read again when the server says it changed. */
function useEmojis(page, serverId) {
  const [list, setList] = useState([]);
  useEffect(() => {
    const load = () => emo.listServerEmojis(serverId).then((r) => { if (r.ok) setList(emo.emojisOf(r.data)); });
    load();
    page.subscribe('chat-server-updated', () => load());
  }, [serverId]);
  return list;
}

function useIdentity() {
  const [me, setMe] = useState(null);
  useEffect(() => { api.getIdentity().then((r) => setMe(r.ok && r.data ? r.data : {})); }, []);
  return me;
}

/**
 * The loaded history of a channel and the calls that change it. Only the
 * latest read of each kind counts, so a slow answer never puts back what a
 * newer one replaced.
 */
function useHistory(serverId, channelId) {
  const [state, setState] = useState({ list: [], hasMore: false, loaded: false, error: '' });
  const ref = useRef(state);
  ref.current = state;
  const busy = useRef({ older: false, newer: false, refresh: false, running: false });
  const apply = (fn) => setState((s) => { const next = fn(s); ref.current = next; return next; });

  const openAtEnd = async () => {
    const r = await api.listMessages(serverId, channelId, { limit: PAGE });
    if (!r.ok) { apply((s) => ({ ...s, loaded: true, error: api.refusalText(r) })); return; }
    apply(() => ({ list: api.mergeMessages([], r.data.messages || []), hasMore: !!r.data.hasMore, loaded: true, error: '' }));
  };
  const older = async () => {
    if (busy.current.older || !ref.current.hasMore) return false;
    busy.current.older = true;
    const { low } = api.positionRange(ref.current.list);
    const r = await api.listMessages(serverId, channelId, { before: low, limit: PAGE });
    busy.current.older = false;
    if (!r.ok) { apply((s) => ({ ...s, error: api.refusalText(r) })); return false; }
    apply((s) => ({ ...s, list: api.mergeMessages(s.list, r.data.messages || []), hasMore: !!r.data.hasMore, error: '' }));
    return true;
  };
  // Everything after position `from`, page after page.
  const readAfter = async (from) => {
    let after = from;
    const got = [];
    for (let i = 0; i < 100; i += 1) {
      const r = await api.listMessages(serverId, channelId, { after, limit: 200 });
      if (!r.ok) return null;
      const msgs = r.data.messages || [];
      got.push(...msgs);
      if (!r.data.hasMore || !msgs.length) break;
      after = api.positionRange(msgs).high;
    }
    return got;
  };
  // Reads run one at a time, in the order they were asked for, so a later
  // answer always lands last; asks that come while one runs are folded
  // into the next read (50 messages a second cost a read per answer, not
  // one per message). A refresh reads the loaded rows again up to the last
  // 400 positions (edits, deletes, a pending message's host number); older
  // changes show once the channel is opened again.
  const pump = async () => {
    const w = busy.current;
    if (w.running) return;
    w.running = true;
    try {
      while (w.newer || w.refresh) {
        const full = w.refresh;
        w.newer = false;
        w.refresh = false;
        const { low, high } = api.positionRange(ref.current.list);
        const got = await readAfter(full ? Math.max(low - 1, high - 400, 0) : high);
        if (got && got.length) apply((s) => ({ ...s, list: api.mergeMessages(s.list, got) }));
      }
    } finally {
      w.running = false;
    }
  };
  const newer = () => { busy.current.newer = true; return pump(); };
  const refresh = () => { busy.current.refresh = true; return pump(); };
  const put = (m) => apply((s) => ({ ...s, list: api.mergeMessages(s.list, [m]) }));
  const drop = (id) => apply((s) => ({ ...s, list: s.list.filter((m) => m.id !== id) }));
  return { ...state, openAtEnd, older, newer, refresh, put, drop };
}

/** `Inner` drawn again only when one of its props changed (by identity). */
function memo(Inner) {
  return class Memo extends Component {
    shouldComponentUpdate(next) {
      for (const k in next) if (next[k] !== this.props[k]) return true;
      for (const k in this.props) if (!(k in next)) return true;
      return false;
    }

    render(props) { return createElement(Inner, props); }
  };
}

const CARDS = { chart: 'ChartCard', whiteboard: 'WhiteboardCard' };

const MessageRow = memo(({ m, serverId, emojis, mine, name, members, reactions, target, readers, divider, mentioned, canModerate, actions, editing, ops }) => {
  const pos = api.position(m);
  const card = !m.deletedAt && CARDS[m.kind];
  const parts = api.mediaParts(m, serverId);
  const caption = parts.length ? String(api.bodyOf(m).text || '') : null;
  const failed = m.status === 'failed';
  const text = api.messageText(m);
  const targetName = target ? api.memberName(members, target.senderPubkey) : '';
  return html`<li class=${`chat-msg${mine ? ' mine' : ''}${mentioned ? ' mentioned' : ''}${failed ? ' failed' : ''}${m.deletedAt ? ' deleted' : ''}`} data-pos=${pos} data-id=${m.id}
    aria-label=${`${name}, ${formatDateTime(m.sentAt)}`}>
    ${divider ? html`<p class="chat-new-line" role="separator" aria-label="New messages">New messages</p>` : null}
    <div class="chat-msg-head">
      <strong class="chat-sender">${name}</strong>
      <time class="meta" datetime=${m.sentAt}>${formatDateTime(m.sentAt)}</time>
      ${m.editedAt && !m.deletedAt ? html`<span class="meta chat-edited">(edited)</span>` : null}
      ${m.status === 'pending' || m.status === 'sending' ? html`<span class="meta">Sending…</span>` : null}
      ${mentioned ? html`<span class="chat-badge mentions">mentions you</span>` : null}
    </div>
    ${target ? html`<p class="chat-quote meta">Replying to ${targetName}: ${api.messageText(target).slice(0, 120)}</p>` : null}
    ${editing ? html`<${EditBox} m=${m} onSave=${actions.saveEdit} onCancel=${actions.cancelEdit} />` : card ? null : caption === '' ? null : html`<p class="chat-text"><${EmojiText} text=${caption ?? text} sender=${m.senderPubkey} at=${m.id} emojis=${emojis} /></p>`}
    ${card ? html`<${Cards} name=${card} m=${m} serverId=${serverId} ops=${ops} fallback=${html`<p class="chat-text">${text}</p>`} />` : null}
    ${parts.length ? html`<div class="chat-media">${parts.map((x) => (x.key ? html`<${Sealed} part=${x} />` : x.kind === 'image'
      ? html`<${MediaImage} part=${x} />`
      : x.kind === 'video' ? html`<video src=${x.src} poster=${x.thumbSrc} controls preload="metadata" aria-label=${x.name}></video>`
        : html`<a href=${x.src} download=${x.name}>${x.name}</a>`))}</div>` : null}
    ${reactions && reactions.length ? html`<ul class="chat-reactions" aria-label="Reactions">
      ${reactions.map((r) => html`<li><button type="button" aria-pressed=${r.mine ? 'true' : 'false'}
        aria-label=${`${r.emoji} ${r.count}${r.mine ? ', yours: press to take it back' : ''}`}
        onClick=${() => actions.toggleReaction(pos, r)}><${EmojiText} text=${r.emoji} sender=${r.by} at=${`r${pos}`} emojis=${emojis} /> ${r.count}</button></li>`)}
    </ul>` : null}
    ${failed ? html`<p class="form-status fail" role="alert">This message was not sent.
      <button type="button" onClick=${() => actions.retry(m)}>Retry</button>
      <button type="button" onClick=${() => actions.discard(m)}>Discard</button></p>` : null}
    ${!m.deletedAt && !failed && !editing ? html`<div class="chat-msg-actions">
      <button type="button" onClick=${() => actions.reply(m)}>Reply</button>
      <${ReactMenu} serverId=${serverId} emojis=${emojis} quick=${QUICK_REACTIONS} onReact=${(code) => actions.react(pos, code)} />
      ${mine && m.kind === 'message' ? html`<button type="button" onClick=${() => actions.edit(m)}>Edit</button>` : null}
      ${mine || canModerate ? html`<${ConfirmButton} confirmText="Delete? Press again" onConfirm=${() => actions.remove(m)}>Delete<//>` : null}
    </div>` : null}
    ${readers && readers.length ? html`<p class="meta chat-seen">Seen by ${readers.join(', ')}</p>` : null}
  </li>`;
});

/**
 * A picture shown inline. A picture another member has just sent may not
 * have reached the server's host yet; its row then says so and offers to
 * load it again.
 */
function MediaImage({ part }) {
  const [tries, setTries] = useState(0);
  const [failed, setFailed] = useState(false);
  const src = tries ? `${part.src}${part.src.includes('?') ? '&' : '?'}try=${tries}` : part.src;
  if (failed) {
    return html`<p class="meta chat-media-missing">The picture ${part.name} could not be loaded.
      <button type="button" onClick=${() => { setFailed(false); setTries((n) => n + 1); }}>Load it again</button></p>`;
  }
  return html`<a href=${part.src} target="_blank" rel="noopener"><img src=${src} alt=${part.name} loading="lazy" onError=${() => setFailed(true)} /></a>`;
}

function EditBox({ m, onSave, onCancel }) {
  const [text, setText] = useState(api.messageText(m));
  const box = useRef(null);
  useEffect(() => { if (box.current) box.current.focus(); }, []);
  const key = (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); onCancel(); }
    if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); onSave(m, text); }
  };
  return html`<div class="chat-edit">
    <label class="sr-only" for=${`edit-${m.id}`}>Edit the message</label>
    <textarea id=${`edit-${m.id}`} ref=${box} rows="2" value=${text} onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${key} />
    <div class="row"><button type="button" class="primary" onClick=${() => onSave(m, text)}>Save</button>
      <button type="button" onClick=${onCancel}>Cancel</button></div>
  </div>`;
}

/** The channel's notification level, kept in the user's chat settings. */
function NotifyLevel({ server, channel }) {
  const [prefs, setPrefs] = useState(null);
  const [status, setStatus] = useState('');
  useEffect(() => { api.loadNotifyPrefs().then((r) => setPrefs(r)); }, []);
  if (prefs === null) return null;
  const id = `notify-${channel.id}`;
  const change = async (ev) => {
    const want = ev.currentTarget.value;
    // The stored object is read again first: another tab may have changed another channel's level.
    const fresh = await api.loadNotifyPrefs();
    const next = api.withLevel(fresh.ok ? fresh.levels : prefs.levels, server.id, channel.id, want);
    const r = await api.saveLevels(next);
    if (!r.ok) { setStatus(api.refusalText(r)); return; }
    setPrefs((p) => ({ ...p, levels: next }));
    setStatus('Saved.');
  };
  const desktop = async (ev) => {
    const on = ev.currentTarget.checked;
    const r = await api.saveDesktop(on);
    if (!r.ok) { setStatus(api.refusalText(r)); return; }
    setPrefs((p) => ({ ...p, desktop: on }));
    setStatus('Saved.');
  };
  return html`<div class="row chat-notify">
    <label for=${id}>Notify me of</label>
    <select id=${id} value=${api.levelOf(prefs.levels, server.id, channel.id)} onChange=${change}>
      ${api.LEVELS.map(([v, l]) => html`<option value=${v}>${l}</option>`)}
    </select>
    <label class="check"><input type="checkbox" checked=${prefs.desktop} onChange=${desktop} /> Desktop notifications</label>
    <span class="meta" role="status">${status}</span>
  </div>`;
}

/** The channel's page under the server's header. */
export function ChannelView({ page, server, channel, onRead }) {
  const h = useHistory(server.id, channel.id);
  const members = useMembers(page, server.id);
  const commands = useCommands(server.id);
  const emojis = useEmojis(page, server.id);
  const me = useIdentity();
  const myKey = (me && me.publicKey) || '';
  const [draft, setDraft] = useState('');
  const [replying, setReplying] = useState(null);
  const [editing, setEditing] = useState(0);
  const [refusal, setRefusal] = useState('');
  const [ran, setRan] = useState('');
  const [typing, setTyping] = useState({});
  const [reads, setReads] = useState({});
  const [myRead, setMyRead] = useState(null);
  const [readsLoaded, setReadsLoaded] = useState(false);
  const log = useRef(null);
  const atEnd = useRef(true);
  const lastTop = useRef(0);
  const anchor = useRef(null);
  const rows = useRef(null);
  const heights = useRef(new Map());
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 600 });
  const lastTypingSent = useRef(0);
  const composer = useRef(null);

  const canSend = api.hasBit(channel.perms, 2) && channel.type !== 'voice';
  const canModerate = api.hasBit(channel.perms, api.PERM.manageMessages);

  useEffect(() => {
    h.openAtEnd();
    api.readState(server.id).then((r) => {
      if (!r.ok || !Array.isArray(r.data)) { setMyRead(0); return; }
      const next = {};
      for (const x of r.data) if (x.channelId === channel.id) next[x.pubkey] = { pos: x.pos, handle: x.handle };
      setReads((live) => ({ ...next, ...live }));
      setReadsLoaded(true);
    });
    const ours = (d) => d && d.serverId === server.id && d.channelId === channel.id;
    page.subscribe('chat-message-received', (d) => {
      if (!ours(d)) return;
      if (d.kind === 'message' || d.kind === 'reaction' || d.kind === 'media') h.newer();
      else h.refresh();
    });
    // Pushes missed while the socket was down are read on its return.
    page.subscribe('_state', (st) => { if (st === 'open') h.refresh(); });
    page.subscribe('chat-typing', (d) => {
      if (!ours(d)) return;
      setTyping((t) => ({ ...t, [d.memberPubkey]: { handle: d.handle, until: Date.now() + TYPING_SHOWN_MS } }));
    });
    page.subscribe('chat-read-update', (d) => {
      if (!ours(d)) return;
      setReads((r) => ({ ...r, [d.memberPubkey]: { pos: d.pos, handle: d.handle } }));
    });
  }, []);

  // My own read marker as it stood when the channel opened: the "new" line.
  useEffect(() => {
    if (myRead === null && myKey && readsLoaded && h.loaded) setMyRead(reads[myKey] ? reads[myKey].pos : 0);
  }, [myKey, reads, readsLoaded, h.loaded]);

  // Typing names fade on their own once no new signal comes.
  useEffect(() => {
    const live = Object.values(typing).filter((t) => t.until > Date.now());
    if (!live.length) return undefined;
    const next = Math.min(...live.map((t) => t.until)) - Date.now();
    const t = setTimeout(() => setTyping((all) => Object.fromEntries(Object.entries(all).filter(([, v]) => v.until > Date.now()))), Math.max(50, next));
    return () => clearTimeout(t);
  }, [typing]);

  const { high } = api.positionRange(h.list);
  // Read up to the end while the end is in view; marks asked for while
  // one is under way fold into one more.
  const ack = useRef(null);
  const latest = useRef({});
  latest.current = { myKey, me, onRead };
  if (!ack.current) {
    ack.current = api.coalesced(async () => {
      const r = await api.markRead(server.id, channel.id);
      const { myKey: key, me: who, onRead: told } = latest.current;
      if (r.ok && key) { setReads((x) => ({ ...x, [key]: { pos: r.data.pos, handle: who && who.handle } })); if (told) told(); }
    });
  }
  useEffect(() => {
    if (!h.loaded || !high || !atEnd.current || document.visibilityState === 'hidden') return;
    if (reads[myKey] && reads[myKey].pos >= high) return;
    ack.current();
  }, [high, h.loaded, myKey]);

  const byPos = useMemo(() => new Map(h.list.map((m) => [api.position(m), m])), [h.list]);
  const reactions = useMemo(() => emo.withReactors(api.reactionsByTarget(h.list, myKey), h.list), [h.list, myKey]);
  const shown = useMemo(() => h.list.filter(api.isShown), [h.list]);
  // The changes of posted charts and boards, which their cards lay over them.
  const opRows = useMemo(() => h.list.filter((m) => m.kind === 'chart-op' || m.kind === 'whiteboard-op'), [h.list]);

  // Only the rows near the view are drawn: heights are measured once a
  // row is drawn, an estimate stands for the others, and the scroll
  // position follows the end while the user is there, else the row being
  // read (rows coming in above, or an estimate replaced by a measured
  // height, leave it where it was).
  const shownIds = useMemo(() => shown.map((m) => m.id), [shown]);
  const layout = useMemo(() => rowTops(shownIds, heights.current, ROW_ESTIMATE), [shownIds, measured]);
  const total = layout.tops[shownIds.length];
  const win = rowWindow(layout.tops, atEnd.current ? total - view.height : view.top, view.height, OVERSCAN);
  useLayoutEffect(() => {
    const el = log.current;
    const ol = rows.current;
    if (!el || !ol) return;
    let changed = false;
    for (const li of ol.children) {
      if (!li.dataset.id) continue;
      const id = Number(li.dataset.id);
      const px = li.offsetHeight;
      if (heights.current.get(id) !== px) { heights.current.set(id, px); changed = true; }
    }
    if (changed) { setMeasured((n) => n + 1); return; }
    if (atEnd.current) {
      if (el.scrollTop !== el.scrollHeight - el.clientHeight) el.scrollTop = el.scrollHeight;
    } else {
      const t = anchoredTop(anchor.current, layout);
      if (t !== null && Math.abs(el.scrollTop - (t + ol.offsetTop)) > 1) el.scrollTop = t + ol.offsetTop;
    }
  });
  // A row that changes height without a redraw (a menu opened in it) is
  // measured again; so is the log when its own box changes (the composer
  // below it growing as its buttons arrive, a phone turned), which keeps a
  // log that was at its end at its end.
  useEffect(() => {
    if (!rows.current || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(() => {
      const el = log.current;
      if (el) setView((v) => (v.height === el.clientHeight ? v : { ...v, height: el.clientHeight }));
      setMeasured((n) => n + 1);
    });
    ro.observe(rows.current);
    if (log.current) {
      ro.observe(log.current);
      setView({ top: 0, height: log.current.clientHeight || 600 });
    }
    return () => ro.disconnect();
  }, []);

  const loadOlder = () => h.older();
  const onScroll = () => {
    const el = log.current;
    const ol = rows.current;
    if (!el || !ol) return;
    atEnd.current = followsEnd({ following: atEnd.current, lastTop: lastTop.current, top: el.scrollTop, scrollHeight: el.scrollHeight, clientHeight: el.clientHeight });
    lastTop.current = el.scrollTop;
    const top = el.scrollTop - ol.offsetTop;
    anchor.current = atEnd.current ? null : anchorOf(shownIds, layout.tops, top);
    if (top !== view.top || el.clientHeight !== view.height) setView({ top, height: el.clientHeight });
    if (el.scrollTop < 300 && h.hasMore) loadOlder();
    if (atEnd.current && reads[myKey] && reads[myKey].pos < high) ack.current();
  };
  // Each reader is named once, under the last message it has read.
  const readersAt = useMemo(() => {
    const out = new Map();
    const positions = shown.map(api.position);
    for (const [pk, r] of Object.entries(reads)) {
      if (pk === myKey) continue;
      let at = null;
      for (const p of positions) if (p <= r.pos) at = p;
      if (at === null) continue;
      if (!out.has(at)) out.set(at, []);
      out.get(at).push(api.memberName(members, pk) || r.handle);
    }
    return out;
  }, [shown, reads, members, myKey]);

  // The "new messages" line: above the first message of someone else
  // after my read marker as it stood when the channel opened.
  const dividerId = useMemo(() => {
    if (myRead === null || !(myRead > 0)) return 0;
    const first = shown.find((m) => api.position(m) > myRead && m.senderPubkey !== myKey);
    return first ? first.id : 0;
  }, [shown, myRead, myKey]);

  const say = (r) => { setRefusal(r.ok ? '' : api.refusalText(r)); return r; };
  const actions = useMemo(() => ({
    reply: (m) => { setReplying(m); if (composer.current) composer.current.focus(); },
    edit: (m) => setEditing(m.id),
    cancelEdit: () => setEditing(0),
    saveEdit: async (m, text) => {
      if (!text.trim()) return;
      const body = { ...api.bodyOf(m), text };
      const r = say(await api.editMessage(server.id, channel.id, api.position(m), body));
      if (r.ok) { setEditing(0); h.refresh(); }
    },
    remove: async (m) => { if (say(await api.deleteMessage(server.id, channel.id, api.position(m))).ok) h.refresh(); },
    react: async (pos, emoji) => {
      const r = say(await api.sendMessage(server.id, channel.id, 'reaction', { targetSeq: pos, emoji }));
      if (r.ok) h.put(r.data);
    },
    toggleReaction: async (pos, r) => {
      if (r.mine) { if (say(await api.deleteMessage(server.id, channel.id, r.mine)).ok) h.refresh(); return; }
      const a = say(await api.sendMessage(server.id, channel.id, 'reaction', { targetSeq: pos, emoji: r.emoji }));
      if (a.ok) h.put(a.data);
    },
    retry: async (m) => { if (say(await api.retryMessage(server.id, channel.id, api.position(m))).ok) h.refresh(); },
    discard: async (m) => { if (say(await api.discardMessage(server.id, channel.id, api.position(m))).ok) h.drop(m.id); },
  }), [server.id, channel.id]);

  // The caret of a text the page put into the composer, once it is drawn;
  // not when the user typed on in the meantime, which would send the rest
  // of their typing back to the middle.
  const placeCaret = (text, caret) => requestAnimationFrame(() => {
    const el = composer.current;
    if (!el || el.value !== text) return;
    el.focus();
    el.setSelectionRange(caret, caret);
  });

  // Mentions: "@" and the start of a handle offer the members it may name;
  // arrows move, Enter or Tab take one, Escape closes the list.
  const [chosen, setChosen] = useState([]);
  const [suggest, setSuggest] = useState(null); // { start, caret, list, at }
  const memberList = useMemo(() => [...members.values()], [members]);
  const lookFor = (text, caret) => {
    const q = api.mentionQuery(text, caret);
    const list = q ? api.mentionCandidates(memberList, q.query, myKey) : [];
    setSuggest(list.length ? { start: q.start, caret, list, at: 0 } : null);
  };
  const take = (m) => {
    const { text, caret } = api.applyMention(draft, suggest.start, suggest.caret, m.handle);
    setDraft(text);
    setChosen((c) => [...c, { pubkey: m.pubkey, handle: m.handle }]);
    setSuggest(null);
    placeCaret(text, caret);
  };

  // Commands: while the text is "/" and the start of a name, the server's
  // commands whose name starts with it; Escape closes the list until the
  // text changes.
  const [cmdAt, setCmdAt] = useState(0);
  const [cmdClosed, setCmdClosed] = useState('');
  const offered = suggest || cmdClosed === draft ? [] : auto.commandSuggestions(draft, commands);
  const at = offered.length ? Math.min(cmdAt, offered.length - 1) : 0;
  const pick = (c) => {
    const text = auto.applyCommand(c);
    setDraft(text);
    setCmdAt(0);
    placeCaret(text, text.length);
  };
  const runCommand = async (cmd) => {
    setRan('');
    if (cmd.error) { setRefusal(cmd.error); return; }
    const outcome = auto.invokeOutcome(await auto.invokeCommand(server.id, channel.id, cmd.name, cmd.args));
    if (!outcome.ok) { setRefusal(outcome.text); return; }
    setRefusal('');
    setRan(outcome.text);
    setDraft('');
    setReplying(null);
    atEnd.current = true;
  };

  // A file: sealed and uploaded (in pieces when it is large) with its
  // progress shown and a cancel, then the message naming it is sent with
  // what the composer holds as its caption.
  const [upload, setUpload] = useState(null); // { name, progress, cancel }
  const fileInput = useRef(null);
  const attach = async (ev) => {
    const file = ev.currentTarget.files && ev.currentTarget.files[0];
    ev.currentTarget.value = '';
    if (!file) return;
    setRefusal('');
    setRan('');
    let mv;
    try { mv = await loadMediaView(); } catch { setRefusal('The page could not load what sends files; reload it and try again.'); return; }
    const { job, done } = mv.sendFile({ serverId: server.id, channelId: channel.id }, file, (p) => setUpload((u) => (u ? { ...u, progress: p } : u)));
    setUpload({ name: file.name, progress: 0, cancel: job.cancel });
    const up = await done;
    setUpload(null);
    if (!up.ok) {
      const a = up.answer;
      setRefusal(a.cancelled ? 'The upload was cancelled.' : typeof a.data === 'string' && a.data ? a.data : api.refusalText(a));
      return;
    }
    const body = mv.mediaBody([up.item], draft);
    if (replying) body.replyTo = api.position(replying);
    const r = say(await api.sendMessage(server.id, channel.id, 'media', body));
    if (!r.ok) return;
    setDraft('');
    setReplying(null);
    atEnd.current = true;
    h.put(r.data);
  };
  const canAttach = api.hasBit(channel.perms, api.PERM.attachFiles);
  // "Post a chart" and "Post a whiteboard": dialogs of the cards code.
  const [posting, setPosting] = useState('');
  const posted = (m) => { setPosting(''); setRefusal(''); atEnd.current = true; h.put(m); };

  const send = async () => {
    const text = draft.trim();
    if (!text) return;
    const cmd = auto.parseSlash(text);
    if (cmd) { await runCommand(cmd); return; }
    const body = replying ? { text, replyTo: api.position(replying) } : { text };
    const named = api.mentionedKeys(text, chosen);
    if (named.length) body.mentions = named;
    const r = say(await api.sendMessage(server.id, channel.id, 'message', body));
    if (!r.ok) return;
    setDraft('');
    setChosen([]);
    setReplying(null);
    atEnd.current = true;
    h.put(r.data);
  };
  const onKey = (ev) => {
    if (suggest) {
      const n = suggest.list.length;
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        setSuggest({ ...suggest, at: (suggest.at + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n });
        return;
      }
      if ((ev.key === 'Enter' && !ev.shiftKey) || ev.key === 'Tab') { ev.preventDefault(); take(suggest.list[suggest.at]); return; }
      if (ev.key === 'Escape') { ev.preventDefault(); setSuggest(null); return; }
    }
    if (offered.length) {
      const n = offered.length;
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        setCmdAt((at + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n);
        return;
      }
      if ((ev.key === 'Enter' && !ev.shiftKey) || ev.key === 'Tab') { ev.preventDefault(); pick(offered[at]); return; }
      if (ev.key === 'Escape') { ev.preventDefault(); setCmdClosed(draft); return; }
    }
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) { ev.preventDefault(); send(); }
    if (ev.key === 'Escape' && replying) { ev.preventDefault(); setReplying(null); }
  };
  const onInput = (ev) => {
    const el = ev.currentTarget;
    setDraft(el.value);
    lookFor(el.value, el.selectionStart);
    if (refusal) setRefusal('');
    if (ran) setRan('');
    setCmdAt(0);
    const now = Date.now();
    if (now - lastTypingSent.current > TYPING_SEND_EVERY_MS) { lastTypingSent.current = now; api.sendTyping(server.id, channel.id); }
  };

  // A picked emoji goes where the caret was, and the caret after it.
  const insertEmoji = (code) => {
    const el = composer.current;
    const at = el ? el.selectionStart : draft.length;
    const text = `${draft.slice(0, at)}${code}${draft.slice(at)}`;
    setDraft(text);
    placeCaret(text, at + code.length);
  };

  const myMember = members.get(myKey);
  const slow = myMember && myMember.slowModeSeconds > 0 ? myMember.slowModeSeconds : 0;
  const typingNames = Object.entries(typing).filter(([pk, t]) => pk !== myKey && t.until > Date.now()).map(([pk, t]) => api.memberName(members, pk) || t.handle);
  return html`<div class="chat-channel">
    <${NotifyLevel} server=${server} channel=${channel} />
    <div class="chat-log" ref=${log} onScroll=${onScroll} tabindex="0" role="region" aria-label=${`Messages of #${channel.name}`} data-loaded=${shown.length}>
      ${h.hasMore ? html`<p class="chat-more"><button type="button" onClick=${loadOlder}>Load earlier messages</button></p>` : null}
      ${h.loaded && !h.hasMore && h.list.length ? html`<p class="meta chat-start">This is the start of #${channel.name}.</p>` : null}
      ${!h.loaded ? html`<p class="meta" role="status">Loading messages…</p>` : null}
      ${h.error ? html`<p class="form-status fail" role="alert">${h.error}</p>` : null}
      ${h.loaded && !shown.length && !h.error ? html`<${EmptyState} title="No messages yet">${canSend ? 'Write the first message below.' : 'Nothing has been said here yet.'}<//>` : null}
      <ol class="chat-messages" ref=${rows}>
        <li class="chat-spacer" aria-hidden="true" style=${`height:${layout.tops[win.start]}px`}></li>
        ${shown.slice(win.start, win.end).map((m) => {
          const pos = api.position(m);
          const rt = api.replyTo(m);
          const mine = m.senderPubkey === myKey;
          return html`<${MessageRow} key=${m.id} m=${m} serverId=${server.id} emojis=${emojis} mine=${mine} name=${api.memberName(members, m.senderPubkey)} members=${members}
              reactions=${reactions.get(pos)} target=${rt ? byPos.get(rt) : null} readers=${readersAt.get(pos)} divider=${m.id === dividerId} mentioned=${!mine && api.mentions(m, myKey)}
              canModerate=${canModerate} actions=${actions} editing=${editing === m.id} ops=${CARDS[m.kind] ? opRows : undefined} />`;
        })}
        <li class="chat-spacer" aria-hidden="true" style=${`height:${total - layout.tops[win.end]}px`}></li>
      </ol>
    </div>
    <p class="meta chat-typing" role="status" aria-live="polite">${api.typingText(typingNames)}</p>
    ${posting ? html`<${Cards} name=${posting} where=${{ serverId: server.id, channelId: channel.id }} onPosted=${posted} onClose=${() => setPosting('')} />` : null}
    ${canSend ? html`<form class="chat-composer" aria-label="Send a message" onSubmit=${(e) => { e.preventDefault(); send(); }}>
      ${replying ? html`<p class="chat-replying meta">Replying to ${api.memberName(members, replying.senderPubkey)}: ${api.messageText(replying).slice(0, 80)}
        <button type="button" onClick=${() => setReplying(null)}>Cancel reply</button></p>` : null}
      <label class="sr-only" for=${`composer-${channel.id}`}>Message #${channel.name}</label>
      <textarea id=${`composer-${channel.id}`} ref=${composer} rows="2" value=${draft} placeholder=${`Message #${channel.name}`}
        onInput=${onInput} onKeyDown=${onKey} aria-describedby=${refusal ? `refusal-${channel.id}` : undefined}
        aria-controls=${suggest ? `mentions-${channel.id}` : offered.length ? `commands-${channel.id}` : undefined}
        aria-activedescendant=${suggest ? `mention-${channel.id}-${suggest.at}` : offered.length ? `command-${channel.id}-${at}` : undefined} />
      ${offered.length ? html`<ul class="chat-suggest" role="listbox" id=${`commands-${channel.id}`} aria-label="Commands">
        ${offered.map((c, i) => html`<li role="option" id=${`command-${channel.id}-${i}`} aria-selected=${i === at ? 'true' : 'false'}
          onMouseDown=${(e) => { e.preventDefault(); pick(c); }}>/${c.name}${c.usage || c.description ? html` <span class="meta">${c.usage || ''}${c.usage && c.description ? ' · ' : ''}${c.description || ''}</span>` : null}</li>`)}
      </ul>` : null}
      ${suggest ? html`<ul class="chat-suggest" role="listbox" id=${`mentions-${channel.id}`} aria-label="Members to mention">
        ${suggest.list.map((m, i) => html`<li role="option" id=${`mention-${channel.id}-${i}`} aria-selected=${i === suggest.at ? 'true' : 'false'}
          onMouseDown=${(e) => { e.preventDefault(); take(m); }}>@${m.handle}${m.displayName ? html` <span class="meta">${m.displayName}</span>` : null}</li>`)}
      </ul>` : null}
      <div class="row chat-composer-actions">
        ${canAttach ? html`<button type="button" onClick=${() => fileInput.current && fileInput.current.click()} disabled=${upload !== null}>Attach a file</button>
          <input type="file" hidden ref=${fileInput} onChange=${attach} aria-label="File to attach" />
          <button type="button" onClick=${() => setPosting('PostChart')}>Post a chart</button>
          <button type="button" onClick=${() => setPosting('PostWhiteboard')}>Post a whiteboard</button>` : null}
        <${ComposerEmoji} serverId=${server.id} emojis=${emojis} onInsert=${insertEmoji} />
        <button type="submit" class="primary">Send</button>
      </div>
      ${upload ? html`<${JobProgress} label=${`Uploading ${upload.name}`} value=${upload.progress} onCancel=${upload.cancel} />` : null}
      ${ran ? html`<p class="form-status ok chat-ran" role="status">${ran}</p>` : null}
      ${refusal ? html`<p class="form-status fail chat-refusal" id=${`refusal-${channel.id}`} role="alert">${refusal}</p>` : null}
      ${slow ? html`<p class="meta chat-refusal">Slow mode is on for you: one message every ${formatDuration(slow)}.</p>` : null}
    </form>` : html`<p class="meta">You may read this channel but not write in it.</p>`}
  </div>`;
}
