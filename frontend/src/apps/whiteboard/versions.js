// The board's versions beside the editor: save the board under a name,
// list what was kept (named, automatic and safety versions), restore one
// through the server, which writes the restored elements through the edit
// path so every open editor receives them.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog } from '../../ui/components.js';
import { LoadState, useLoad } from '../../ui/load.js';
import { failureText } from '../../shell/api.js';
import { formatDateTime } from '../../shell/formats.js';
import { boardPath, copyVersion, deleteVersion, getVersion, imageData, listVersions, renameVersion, restoreVersion, saveVersion } from './client.js';
import { boardSvg } from './svg.js';

// A version's drawing as a picture: the SVG the export makes, shown as an
// image (so nothing of it runs or reaches the page's markup).
function VersionPreview({ version, onClose }) {
  const [state, setState] = useState({ url: '', error: '', count: 0 });
  useEffect(() => {
    let url = '';
    let gone = false;
    getVersion(version.id).then(async (r) => {
      if (!r.ok) { setState({ url: '', error: failureText(r), count: 0 }); return; }
      const records = (r.data.records || []).filter((x) => x && !x.isDeleted);
      const images = await imageData(records);
      if (gone) return;
      url = URL.createObjectURL(new Blob([boardSvg(records, { background: r.data.background || '#ffffff', images })], { type: 'image/svg+xml' }));
      setState({ url, error: '', count: records.length });
    });
    return () => { gone = true; if (url) URL.revokeObjectURL(url); };
  }, [version.id]);
  return html`<${Dialog} title=${`Version “${version.label || 'Version'}”`} onClose=${onClose}>
    ${state.error ? html`<p role="alert" class="form-status fail">${state.error}</p>`
      : state.url ? html`<img class="wb-preview" src=${state.url} alt=${`The board as this version keeps it: ${state.count} elements`} />`
      : html`<p class="meta" role="status">Loading the version…</p>`}
  </${Dialog}>`;
}

// A named version's new name; the server's refusal stays in the dialog.
function RenameVersion({ version, onDone, onClose }) {
  const [name, setName] = useState(version.label || '');
  const [error, setError] = useState('');
  const submit = async (e) => {
    e.preventDefault();
    const r = await renameVersion(version.id, name);
    if (!r.ok) { setError(failureText(r)); return; }
    onDone(r.data);
  };
  return html`<${Dialog} title="Rename version" onClose=${onClose}>
    <form onSubmit=${submit}>
      <label>Version name <input value=${name} maxlength="80" onInput=${(e) => setName(e.currentTarget.value)}
        aria-invalid=${error ? 'true' : 'false'} aria-describedby="wb-rename-version-error" /></label>
      <p id="wb-rename-version-error" class=${error ? 'form-status fail' : 'meta'} role=${error ? 'alert' : undefined}>${error}</p>
      <div class="actions"><button type="submit" class="primary">Rename</button> <button type="button" onClick=${onClose}>Cancel</button></div>
    </form>
  </${Dialog}>`;
}

export function VersionsPanel({ boardId, page, onRestored }) {
  const list = useLoad(() => listVersions(boardId), [boardId]);
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [preview, setPreview] = useState(null);
  const [renaming, setRenaming] = useState(null);
  useEffect(() => page.subscribe('whiteboard-checkpoints-updated', (d) => { if (d && d.boardId === boardId) list.reload(); }), [boardId]);
  const save = async (e) => {
    e.preventDefault();
    const r = await saveVersion(boardId, name);
    if (!r.ok) { setError(failureText(r)); return; }
    setError('');
    setName('');
    page.toast(`Version “${r.data.label}” saved.`, 'success');
    list.reload();
  };
  const restore = async (v) => {
    const r = await restoreVersion(v.id);
    if (!r.ok) { page.toast(failureText(r), 'error'); return; }
    page.toast(`Restored “${v.label}”.`, 'success');
    onRestored();
    list.reload();
  };
  const copy = async (v) => {
    const r = await copyVersion(v.id);
    if (!r.ok) { page.toast(failureText(r), 'error'); return; }
    page.toast(`“${r.data.name}” was made from this version.`, 'success');
    page.navigate(boardPath(r.data.id));
  };
  const remove = async (v) => {
    const r = await deleteVersion(v.id);
    if (!r.ok) page.toast(failureText(r), 'error');
    list.reload();
  };
  const versions = Array.isArray(list.data) ? list.data : [];
  return html`<section class="wb-versions" aria-labelledby="wb-versions-title">
    <h2 id="wb-versions-title">Versions</h2>
    <form onSubmit=${save} class="wb-version-form">
      <label>Version name <input value=${name} onInput=${(e) => setName(e.currentTarget.value)} maxlength="80" aria-invalid=${error ? 'true' : 'false'} aria-describedby="wb-version-error" /></label>
      <button type="submit">Save version</button>
      <p id="wb-version-error" class=${error ? 'form-status fail' : 'meta'} role=${error ? 'alert' : undefined}>${error}</p>
    </form>
    <${LoadState} state=${list} />
    ${list.data && !versions.length ? html`<p class="meta">No versions yet. Save one before a big change, to come back to it.</p>` : null}
    ${versions.length ? html`<ul class="wb-version-list" aria-label="Versions of the board">
      ${versions.map((v) => html`<li key=${v.id}>
        <strong>${v.label || 'Version'}</strong>
        <span class="meta"> ${formatDateTime(v.createdAt)} · ${v.elementCount} element${v.elementCount === 1 ? '' : 's'}</span>
        <div class="actions">
          <button type="button" onClick=${() => setPreview(v)}>Preview</button>
          ${v.named ? html`<button type="button" onClick=${() => setRenaming(v)} aria-label=${`Rename version ${v.label || 'Version'}`}>Rename</button>` : null}
          <${ConfirmButton} confirmText="Restore this version?" onConfirm=${() => restore(v)}>Restore</${ConfirmButton}>
          <button type="button" onClick=${() => copy(v)}>Copy to a new board</button>
          <${ConfirmButton} confirmText="Delete this version?" onConfirm=${() => remove(v)}>Delete</${ConfirmButton}>
        </div>
      </li>`)}
    </ul>` : null}
    ${renaming ? html`<${RenameVersion} version=${renaming} onClose=${() => setRenaming(null)}
      onDone=${(v) => { setRenaming(null); page.toast(`The version is now called “${v.label}”.`, 'success'); list.reload(); }} />` : null}
    ${preview ? html`<${VersionPreview} version=${preview} onClose=${() => setPreview(null)} />` : null}
  </section>`;
}
