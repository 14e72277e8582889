// The download links page: the links the user's tasks made for files they
// produced (through their download-link tool), each with its size, how
// often it was fetched of how often it may be, when it ends, and its
// revoke.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import { formatBytes, formatDateTime } from '../../shell/formats.js';
import { appClient } from '../../shell/client.js';
import { Nav, ROOT, Status } from './widgets.js';

const api = appClient('agents');
const listLinks = () => api.get('/shares');
const revokeLink = (id) => api.post(`/shares/revoke/${encodeURIComponent(String(id))}`, {});

/** A link's state on its own line: revoked, ended, used up or open, with its counts. */
export function linkState(l, now = Date.now()) {
  const used = `${l.downloadCount} download${l.downloadCount === 1 ? '' : 's'}${l.maxDownloads > 0 ? ` of ${l.maxDownloads}` : ''}`;
  if (l.revokedAt) return { open: false, text: `Revoked ${formatDateTime(l.revokedAt)} · ${used}` };
  if (l.expiresAt && Date.parse(l.expiresAt) <= now) return { open: false, text: `Ended ${formatDateTime(l.expiresAt)} · ${used}` };
  if (l.maxDownloads > 0 && l.downloadCount >= l.maxDownloads) return { open: false, text: `Used up · ${used}` };
  return { open: true, text: `Open until ${formatDateTime(l.expiresAt)} · ${used}` };
}

export default function DownloadsPage({ page }) {
  const [list, setList] = useState(null);
  const [status, setStatus] = useState(null);
  const load = async () => {
    const r = await listLinks();
    if (r.ok) setList(Array.isArray(r.data) ? r.data : []); else { setList((o) => o || []); setStatus({ text: failureText(r), fail: true }); }
  };
  useEffect(() => { page.setTitle('Download links'); load(); }, []);
  const revoke = async (l) => {
    const r = await revokeLink(l.id);
    if (!r.ok) { setStatus({ text: r.status === 404 ? 'The link was revoked already.' : failureText(r), fail: true }); await load(); return; }
    await load();
    setStatus({ text: `The link to ${l.filename} no longer works.`, fail: false });
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Download links</h1>
    <${Nav} here=${`${ROOT}/downloads`} />
    <p class="meta">Links your tasks made to hand you files; anyone holding a link can fetch its file until it ends.</p>
    <${Status} status=${status} />
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : list.length ? html`<ul class="plain" aria-label="Download links">${list.map((l) => {
      const st = linkState(l);
      return html`<li class="card stack" key=${l.id} aria-label=${`Link to ${l.filename}`}>
        <h2>${l.filename}</h2>
        <p class="meta">${formatBytes(l.size)} · ${l.contentType || 'file'} · made ${formatDateTime(l.createdAt)} by <a href=${`${ROOT}/tasks/${encodeURIComponent(l.sessionID)}`} data-route="">its task</a></p>
        <p aria-label="State">${st.text}</p>
        ${st.open ? html`<div class="row"><${ConfirmButton} confirmText="Revoke the link? Press again" onConfirm=${() => revoke(l)}>Revoke<//></div>` : null}
      </li>`;
    })}</ul>` : html`<${EmptyState} title="No download link yet">When a task hands you a file, its link is listed here.<//>`}
  </div>`;
}
