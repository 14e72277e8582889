// A server's message search: the search language (words, "quoted
// phrases", from:, mentions:, has:, in:, before:, after:) is the server's;
// the page sends the query as typed, shows the answers newest or oldest
// first a page at a time, each with its channel, sender and time and a
// link into the channel, and a refused query in the server's words.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { EmptyState } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import { formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';

const PAGE = 25;

export function SearchTab({ server, channels }) {
  const [q, setQ] = useState('');
  const [sort, setSort] = useState('newest');
  const [state, setState] = useState({ asked: '', results: null, hasMore: false, error: '', busy: false });
  const [members, setMembers] = useState(() => new Map());
  useEffect(() => {
    api.listMembers(server.id).then((r) => { if (r.ok) setMembers(new Map(api.membersOf(r.data).map((m) => [m.pubkey, m]))); });
  }, [server.id]);
  const run = async (query, offset) => {
    setState((s) => ({ ...s, busy: true, error: '' }));
    const r = await api.searchMessages(server.id, { q: query, sort, limit: PAGE, offset });
    if (!r.ok) {
      // The server takes a few searches at once, then one a second or so.
      const error = r.status === 429 ? 'Too many searches at once: wait a few seconds and search again.' : api.refusalText(r);
      setState((s) => ({ ...s, busy: false, error }));
      return;
    }
    const got = (r.data && r.data.messages) || [];
    setState((s) => ({ asked: query, results: offset ? [...(s.results || []), ...got] : got, hasMore: !!(r.data && r.data.hasMore), error: '', busy: false }));
  };
  const submit = (ev) => {
    ev.preventDefault();
    if (!q.trim()) { setState((s) => ({ ...s, error: 'Type what to look for.' })); return; }
    run(q.trim(), 0);
  };
  const channelName = (id) => { const c = channels.find((x) => x.id === id); return c ? c.name : 'a channel'; };
  return html`<section class="chat-manage" aria-labelledby="chat-search-h">
    <h2 id="chat-search-h">Search messages</h2>
    <form class="stack" role="search" aria-label="Search messages" onSubmit=${submit} noValidate>
      <${Field} label="Search" type="search" value=${q} autocomplete="off" onInput=${(e) => setQ(e.currentTarget.value)}
        hint='Words and "quoted phrases", with from:handle, mentions:handle (or me), has:link, has:image, has:file, in:channel, before:2026-01-31 and after:2026-01-01.' />
      <${Field} tag="select" label="Order" value=${sort} onChange=${(e) => setSort(e.currentTarget.value)}>
        <option value="newest">Newest first</option><option value="oldest">Oldest first</option>
      <//>
      <button type="submit" class="primary" disabled=${state.busy}>Search</button>
    </form>
    ${state.error ? html`<p class="form-status fail" role="alert">${state.error}</p>` : null}
    ${state.results && !state.results.length ? html`<${EmptyState} title="Nothing found">No message of this server matches “${state.asked}”.<//>` : null}
    ${state.results && state.results.length ? html`<p class="meta" role="status">${state.results.length}${state.hasMore ? '+' : ''} message${state.results.length === 1 ? '' : 's'} found</p>` : null}
    <ol class="plain chat-results">
      ${(state.results || []).map((m) => html`<li class="card" aria-label=${`Found in #${channelName(m.channelId)}`}>
        <div class="row"><strong>${api.memberName(members, m.senderPubkey)}</strong>
          <span class="meta">in #${channelName(m.channelId)} · ${formatDateTime(m.sentAt)}</span></div>
        <p class="chat-text">${api.messageText(m)}</p>
        <a href=${`/views/chat/s/${encodeURIComponent(server.id)}/c/${encodeURIComponent(m.channelId)}`} data-route="">Open #${channelName(m.channelId)}</a>
      </li>`)}
    </ol>
    ${state.hasMore ? html`<button type="button" disabled=${state.busy} onClick=${() => run(state.asked, state.results.length)}>More results</button>` : null}
  </section>`;
}
