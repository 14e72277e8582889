// The data table over a structured list query: the server pages, sorts and
// filters (query.js builds the request), the user picks the columns (kept in
// this browser per user and table), rows are drawn virtually so a page of
// 10,000 stays smooth, and at phone width each row becomes a card.
//
//   <${DataTable} columns=${[{ key: 'time', label: 'Time', sortable: true,
//       render: (row) => formatDateTime(row.time) }]}
//     load=${(query) => api.listLogs(query)}    // Answer<{data, totalCount, page, pageSize, totalPages}>
//     prefsKey=${page.userKey('backend-log')} searchFields=${['message']}
//     empty=${html`<${EmptyState} title="No log lines yet">…<//>`} />
// `filterFields` (filters.js) lets the user build filter groups over those
// fields; they restrict the list beside the page's own `filter`.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { buildQuery, nextSort, pageCount } from './query.js';
import { visibleWindow } from './virtual.js';
import { bothGroups } from './filters.js';
import { FilterGroups } from './filter-groups.js';

const PHONE = '(max-width: 640px)';

function loadColumns(key, columns) {
  try {
    const kept = JSON.parse(localStorage.getItem(`terminal.columns.${key}`) || 'null');
    if (Array.isArray(kept)) {
      const known = columns.map((c) => c.key);
      const shown = kept.filter((k) => known.includes(k));
      if (shown.length) return shown;
    }
  } catch { /* nothing kept */ }
  return columns.filter((c) => !c.hidden).map((c) => c.key);
}

/** Whether the window is phone-wide, followed as it changes: tables then become cards. */
export function usePhone() {
  const query = typeof matchMedia === 'function' ? matchMedia(PHONE) : null;
  const [phone, setPhone] = useState(query ? query.matches : false);
  useEffect(() => {
    if (!query) return undefined;
    const on = () => setPhone(query.matches);
    query.addEventListener('change', on);
    return () => query.removeEventListener('change', on);
  }, []);
  return phone;
}

export function DataTable({
  columns, load, prefsKey, label = 'Rows', pageSize = 50, searchFields = [], filter, empty,
  rowHeight = 36, cardExtra = 0, height = 480, rowKey = (row, i) => row.id ?? i, reloadOn = 0, searchBox = false, onQuery, filterFields,
}) {
  const phone = usePhone();
  const [shown, setShown] = useState(() => (prefsKey ? loadColumns(prefsKey, columns) : columns.map((c) => c.key)));
  const [state, setState] = useState({ page: 1, sort: null, search: '', userFilter: null });
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const [scrollTop, setScrollTop] = useState(0);
  const scroller = useRef(null);
  // What is typed asks the server once the typing pauses (a quarter second).
  const [typed, setTyped] = useState('');
  const pause = useRef(null);
  const typeSearch = (v) => {
    setTyped(v);
    clearTimeout(pause.current);
    pause.current = setTimeout(() => setState((s) => ({ ...s, page: 1, search: v })), 250);
  };
  useEffect(() => () => clearTimeout(pause.current), []);
  const asked = useRef(0);

  useEffect(() => {
    const n = (asked.current += 1);
    const query = buildQuery({ page: state.page, pageSize, sort: state.sort, filter: bothGroups(filter, state.userFilter), search: state.search, searchFields });
    // Routes with a search of their own get the typed text beside the query.
    const extra = { search: state.search.trim() };
    if (onQuery) onQuery(query, extra);
    Promise.resolve(load(query, extra)).then((r) => {
      if (n !== asked.current) return; // a later request won
      if (r && r.ok) { setResult(r.data); setError(''); } else { setError((r && typeof r.data === 'string' && r.data) || 'The list could not be loaded.'); }
    });
  }, [state, filter, pageSize, reloadOn]);

  const visible = columns.filter((c) => shown.includes(c.key));
  const rows = result && Array.isArray(result.data) ? result.data : [];
  const pages = pageCount(result);
  const toggleColumn = (key) => {
    const next = shown.includes(key) ? shown.filter((k) => k !== key) : columns.map((c) => c.key).filter((k) => k === key || shown.includes(k));
    if (!next.length) return;
    setShown(next);
    if (prefsKey) try { localStorage.setItem(`terminal.columns.${prefsKey}`, JSON.stringify(next)); } catch { /* private mode */ }
  };
  const sortBy = (key) => setState((s) => ({ ...s, page: 1, sort: nextSort(s.sort, key) }));
  const goPage = (p) => {
    setState((s) => ({ ...s, page: Math.min(Math.max(1, p), pages) }));
    if (scroller.current) scroller.current.scrollTop = 0;
    setScrollTop(0);
  };
  // A card is a line per column; cells of buttons ask for `cardExtra` more.
  const lineHeight = phone ? visible.length * 22 + 20 + cardExtra : rowHeight;
  const win = visibleWindow({ scrollTop, height, rowHeight: lineHeight, count: rows.length });
  const cell = (c, row) => (c.render ? c.render(row) : String(row[c.key] ?? ''));
  const sortState = (c) => (state.sort && state.sort.field === (c.sortField || c.key) ? (state.sort.dir === 'asc' ? 'ascending' : 'descending') : 'none');

  return html`<div class="data-table">
    ${filterFields && filterFields.length ? html`<${FilterGroups} fields=${filterFields} label=${label}
      onApply=${(group) => setState((s) => ({ ...s, page: 1, userFilter: group }))} />` : null}
    <div class="table-tools">
      ${searchFields.length || searchBox ? html`<input type="search" aria-label=${`Search ${label.toLowerCase()}`} placeholder="Search"
        value=${typed} onInput=${(e) => typeSearch(e.currentTarget.value)} />` : null}
      ${phone && columns.some((c) => c.sortable) ? html`<select aria-label="Sort by"
        value=${state.sort ? `${state.sort.field}:${state.sort.dir}` : ''}
        onChange=${(e) => { const [field, dir] = e.currentTarget.value.split(':'); setState((s) => ({ ...s, page: 1, sort: field ? { field, dir } : null })); }}>
        <option value="">Unsorted</option>
        ${columns.filter((c) => c.sortable).map((c) => html`<option value=${`${c.sortField || c.key}:asc`}>${c.label} ↑</option><option value=${`${c.sortField || c.key}:desc`}>${c.label} ↓</option>`)}
      </select>` : null}
      <details class="columns">
        <summary>Columns</summary>
        ${columns.map((c) => html`<label class="check"><input type="checkbox" checked=${shown.includes(c.key)}
          onChange=${() => toggleColumn(c.key)} /> ${c.label}</label>`)}
      </details>
      <span class="meta" role="status">${result ? `${result.totalCount ?? rows.length} in all` : error ? '' : 'Loading…'}</span>
    </div>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    ${result && !rows.length && !error ? empty || html`<p class="meta">Nothing here yet.</p>` : null}
    ${rows.length ? html`<div class="table-scroll" ref=${scroller} style=${`max-height:${height}px`} tabindex="0"
        role="region" aria-label=${label} onScroll=${(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <table class=${phone ? 'cards' : ''} aria-rowcount=${rows.length + 1}>
        <thead><tr>${visible.map((c) => html`<th scope="col" aria-sort=${c.sortable ? sortState(c) : undefined}>
          ${c.sortable ? html`<button type="button" class="sort" onClick=${() => sortBy(c.sortField || c.key)}>${c.label}</button>` : c.label}</th>`)}</tr></thead>
        <tbody>
          ${win.padTop ? html`<tr class="spacer" aria-hidden="true" style=${`height:${win.padTop}px`}></tr>` : null}
          ${rows.slice(win.start, win.end).map((row, i) => html`<tr key=${rowKey(row, win.start + i)} aria-rowindex=${win.start + i + 2}
              style=${`height:${lineHeight}px`}>
            ${visible.map((c) => html`<td data-label=${c.label}>${cell(c, row)}</td>`)}</tr>`)}
          ${win.padBottom ? html`<tr class="spacer" aria-hidden="true" style=${`height:${win.padBottom}px`}></tr>` : null}
        </tbody>
      </table>
    </div>` : null}
    ${pages > 1 ? html`<nav class="pager" aria-label=${`${label} pages`}>
      <button type="button" disabled=${state.page <= 1} onClick=${() => goPage(state.page - 1)}>Previous</button>
      <span>Page ${state.page} of ${pages}</span>
      <button type="button" disabled=${state.page >= pages} onClick=${() => goPage(state.page + 1)}>Next</button>
    </nav>` : null}
  </div>`;
}
