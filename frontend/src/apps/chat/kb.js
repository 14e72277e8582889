// The folders of a knowledge-base channel, shown above its articles: in the
// server's order, each renamed, moved up or down and deleted by those who
// manage channels; a new one made by anyone who may write in the channel.
// What the server refuses (a name taken, the folder limit) is said in its
// words. The list read is also handed to `onFolders`, for the articles
// filed in them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton } from '../../ui/components.js';
import { Field } from '../../ui/fields.js';
import * as api from './client.js';

function FolderRow({ f, index, count, manage, run, move }) {
  const [name, setName] = useState(f.name);
  useEffect(() => setName(f.name), [f.name]);
  const id = `kb-folder-${f.id}`;
  return html`<li class="row chat-kb-folder" aria-label=${`Folder ${f.name}`}>
    ${manage ? html`
      <label class="sr-only" for=${id}>Name of the folder ${f.name}</label>
      <input id=${id} type="text" value=${name} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} />
      <button type="button" disabled=${!name.trim() || name.trim() === f.name}
        onClick=${() => run(`${f.name} is now ${name.trim()}.`, (s) => api.renameKbFolder(s, f.id, name.trim()))}>Rename</button>
      <button type="button" disabled=${index === 0} aria-label=${`Move ${f.name} up`} onClick=${() => move(index, -1)}>Up</button>
      <button type="button" disabled=${index === count - 1} aria-label=${`Move ${f.name} down`} onClick=${() => move(index, 1)}>Down</button>
      <${ConfirmButton} confirmText=${`Delete the folder ${f.name}? Press again`}
        onConfirm=${() => run(`The folder ${f.name} is deleted.`, (s) => api.deleteKbFolder(s, f.id))}>Delete<//>` : html`<span>📁 ${f.name}</span>`}
  </li>`;
}

export function KbFolders({ page, server, channel, onFolders }) {
  const [folders, setFolders] = useState(null);
  const [status, setStatus] = useState(null);
  const [name, setName] = useState('');
  // Reads can cross (a change of ours and the update it pushes); only the
  // newest one started is shown, so an older answer cannot undo a move.
  const reads = useRef({ n: 0, last: null });
  const read = () => {
    const n = ++reads.current.n;
    const p = api.listKbFolders(server.id).then((r) => {
      if (n !== reads.current.n) return;
      if (!r.ok) { setStatus({ fail: true, text: api.refusalText(r) }); setFolders([]); return; }
      const list = api.foldersOf(r.data, channel.id);
      setFolders(list);
      if (onFolders) onFolders(list);
    });
    reads.current.last = p;
    return p;
  };
  // Waits for the newest read, including one started while waiting.
  const settled = async () => {
    let p;
    do { p = reads.current.last; await p; } while (p !== reads.current.last);
  };
  useEffect(() => {
    read();
    // Folders made or changed elsewhere come with the server's structure.
    page.subscribe('chat-server-updated', () => read());
    page.subscribe('chat-channel-updated', (d) => { if (!d || !d.serverId || d.serverId === server.id) read(); });
  }, [server.id, channel.id]);
  const run = async (done, call) => {
    const r = await call(server.id);
    // The list is read again before the outcome is said, so what is said
    // matches what is shown.
    read();
    await settled();
    setStatus(r.ok ? { text: done } : { fail: true, text: api.refusalText(r) });
    return r;
  };
  const move = (index, step) => {
    const ids = api.movedIds(folders, index, step);
    if (ids) run(`${folders[index].name} moved ${step < 0 ? 'up' : 'down'}.`, (s) => api.reorderKbFolders(s, channel.id, ids));
  };
  const create = async (ev) => {
    ev.preventDefault();
    if (!name.trim()) { setStatus({ fail: true, text: 'Give the folder a name.' }); return; }
    const r = await run(`The folder ${name.trim()} is ready.`, (s) => api.createKbFolder(s, channel.id, name.trim()));
    if (r.ok) setName('');
  };
  const manage = api.hasBit(server.myPermissions, api.PERM.manageChannels);
  const canWrite = api.hasBit(channel.perms, 2);
  return html`<section class="chat-kb-folders" aria-labelledby=${`kb-h-${channel.id}`}>
    <h2 id=${`kb-h-${channel.id}`}>Folders</h2>
    ${folders === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${folders && !folders.length ? html`<p class="meta">No folders yet.${canWrite ? ' Make one to sort the articles.' : ''}</p>` : null}
    ${folders && folders.length ? html`<ul class="plain">${folders.map((f, i) => html`<${FolderRow} key=${f.id} f=${f} index=${i} count=${folders.length}
      manage=${manage} run=${run} move=${move} />`)}</ul>` : null}
    ${canWrite ? html`<form class="row" aria-label="New folder" onSubmit=${create} noValidate>
      <${Field} label="Folder name" value=${name} maxlength="100" autocomplete="off" onInput=${(e) => setName(e.currentTarget.value)} />
      <button type="submit">Make folder</button>
    </form>` : null}
    ${status && status.text ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
  </section>`;
}
