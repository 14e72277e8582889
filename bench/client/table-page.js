// A page holding one DataTable of 10,000 rows from an in-memory "server",
// for the scroll benchmark.
import { html, render } from '../../frontend/src/ui/html.js';
import { DataTable } from '../../frontend/src/ui/table.js';

const rows = Array.from({ length: 10000 }, (_, i) => ({
  id: i + 1, time: `2026-12-${String((i % 28) + 1).padStart(2, '0')}T10:00:00Z`, level: ['INFO', 'WARN', 'ERROR'][i % 3],
  source: `worker-${i % 17}`, message: `line ${i + 1} of the backend log with some text to fill the column`, price: `${(i * 7919) % 100000}.${String(i % 100).padStart(2, '0')}`,
}));
const columns = ['id', 'time', 'level', 'source', 'message', 'price'].map((key) => ({ key, label: key, sortable: true }));
const load = async (q) => ({ ok: true, data: { data: rows.slice(0, q.pageSize), totalCount: rows.length, page: 1, pageSize: q.pageSize, totalPages: 1 } });

render(html`<main><h1>Table</h1><${DataTable} columns=${columns} load=${load} pageSize=${10000} height=${600} label="Log" /></main>`,
  document.getElementById('app'));
