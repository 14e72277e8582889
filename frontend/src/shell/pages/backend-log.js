// The administrators' backend log (/views/admin/log): the stored log lines
// paged, sorted and searched on the server, a CSV export of what the table
// shows, and new lines live while the page is open. Routes under
// /api/logging, which only allow-all roles reach.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { DataTable } from '../../ui/table.js';
import { EmptyState } from '../../ui/components.js';
import { post, failureText } from '../api.js';
import { formatDateTime } from '../formats.js';

export const LOG_COLUMNS = [
  { key: 'id', label: 'ID', sortable: true },
  { key: 'timestamp', label: 'Time', sortable: true, render: (r) => formatDateTime(r.timestamp) },
  { key: 'level', label: 'Level', sortable: true },
  { key: 'appId', label: 'App ID', sortable: true, sortField: 'app_id' },
  { key: 'message', label: 'Message', sortable: true },
];

// What the log's list route lets a user filter on.
export const LOG_FILTERS = [
  { key: 'level', label: 'Level', type: 'choice', operators: ['IN', 'NOT_IN', '=', '!='],
    options: ['FATAL', 'ERROR', 'WARN', 'INFO', 'DEBUG'].map((v) => ({ value: v })) },
  { key: 'message', label: 'Message', type: 'text', operators: ['LIKE', 'NOT_LIKE'] },
  { key: 'timestamp', label: 'Time', type: 'time', operators: ['>=', '<=', '>', '<'] },
  { key: 'app_id', label: 'App ID', type: 'text', operators: ['IN'] },
];

/** The search text as the route's list of terms: each word must occur. */
export function searchTerms(text) {
  return String(text || '').split(/\s+/).filter(Boolean);
}

export function BackendLogPage({ socket, user }) {
  const [fresh, setFresh] = useState([]);
  const [reload, setReload] = useState(0);
  const [status, setStatus] = useState({ text: '', fail: false });
  const last = useRef({ query: null, search: '' });

  useEffect(() => {
    const since = new Date().toISOString();
    post('/api/logging/stream/subscribe', { sinceTimestamp: since }).then((r) => {
      if (!r.ok) setStatus({ text: `New lines are not shown live: ${failureText(r)}`, fail: true });
    });
    const stop = socket.subscribe('backend-log-added', (rec) => {
      if (rec && typeof rec === 'object') setFresh((old) => [rec, ...old].slice(0, 200));
    });
    return () => {
      stop();
      post('/api/logging/stream/unsubscribe', {});
    };
  }, []);

  const exportCSV = async () => {
    const q = last.current.query || {};
    setStatus({ text: 'Preparing the CSV file…', fail: false });
    const r = await post('/api/logging/export/csv', {
      exportType: 'all', page: q.page || 1, pageSize: q.pageSize || 100,
      orderBy: q.orderBy || '', orderDir: q.orderDir || '', appIds: [], search: searchTerms(last.current.search),
    });
    if (!r.ok || !r.data || typeof r.data.downloadUrl !== 'string' || !r.data.downloadUrl.startsWith('/')) {
      setStatus({ text: failureText(r), fail: true });
      return;
    }
    setStatus({ text: `${r.data.filename || 'The file'} is ready.`, fail: false });
    const a = document.createElement('a');
    a.href = r.data.downloadUrl;
    a.download = r.data.filename || 'backend-log.csv';
    document.body.append(a);
    a.click();
    a.remove();
  };

  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Backend log</h1>
    <div class="row">
      <button type="button" onClick=${exportCSV}>Export CSV</button>
      ${fresh.length ? html`<button type="button" class="primary" onClick=${() => { setFresh([]); setReload((n) => n + 1); }}>
        Show ${fresh.length} new line${fresh.length === 1 ? '' : 's'}</button>` : null}
    </div>
    ${status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role="status">${status.text}</p>` : null}
    <${DataTable} columns=${LOG_COLUMNS} label="Log lines" pageSize=${100} searchBox=${true} filterFields=${LOG_FILTERS}
      prefsKey=${`${user && user.id}:core:backend-log`} reloadOn=${reload}
      onQuery=${(query, extra) => { last.current = { query, search: extra.search }; }}
      load=${(query, extra) => post('/api/logging/records', { query, search: searchTerms(extra.search) })}
      empty=${html`<${EmptyState} title="No log lines">Lines appear here once the server stores them (Settings → System, database logging).<//>`} />
  </div>`;
}
