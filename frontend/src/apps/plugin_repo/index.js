// The plugin repository's pages. For owners: repositories with their
// signing key, index addresses, review settings and developer keys; plugin
// entries with their releases (uploaded files, yank, delete) and their
// moderation; every developer key with its counts; the review of
// submissions. For developers: a page that holds a developer key for this
// tab only and signs each call of the developer API with it (upload with
// progress, publish, own plugins and submissions, author keys, e-mail).
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, Form, JobProgress } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import { formatBytes, formatDateTime } from '../../shell/formats.js';
import * as api from './client.js';

const when = (t) => (t && !String(t).startsWith('0001-') ? formatDateTime(t) : '–');
const short = (sha) => (sha ? `${sha.slice(0, 12)}…` : '–');

function AppLinks() {
  const links = [['repos', 'Repositories'], ['plugins', 'Plugins'], ['developers', 'Developers'], ['submissions', 'Submissions'], ['publish', 'Publish as a developer']];
  return html`<nav aria-label="Plugin repository" class="row">
    ${links.map(([p, label]) => html`<a href=${`/views/plugin_repo/${p}`} data-route="">${label}</a>`)}
  </nav>`;
}

/** A list read once and again on reload(); failures are kept as text. */
function useList(load, deps = []) {
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const reload = async () => {
    const r = await load();
    if (r.ok) { setList(Array.isArray(r.data) ? r.data : []); setError(''); } else { setList((old) => old || []); setError(failureText(r)); }
    return r;
  };
  useEffect(() => { reload(); }, deps);
  return { list, error, reload };
}

function Status({ status }) {
  if (!status || !status.text) return null;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

/** Runs an owner action and says how it went. */
function useAction(after) {
  const [status, setStatus] = useState(null);
  const run = async (call, done) => {
    const r = await call();
    setStatus(r.ok ? { text: done, fail: false } : { text: failureText(r), fail: true });
    if (after) await after();
    return r;
  };
  return [status, run, setStatus];
}

// ---------------------------------------------------------------- repositories

function RepoKey({ repo, onRotated }) {
  const [key, setKey] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    const r = await api.repoKey(repo.id);
    if (r.ok) { setKey(r.data); setError(''); } else setError(failureText(r));
  };
  useEffect(() => { load(); }, [repo.id, repo.indexSeq]);
  const rotate = async () => {
    const r = await api.rotateKey(repo.id);
    if (r.ok) { setKey(r.data && r.data.keyId ? r.data : key); await load(); onRotated(`The signing key of ${repo.name} is new; hosts that pinned the old one must trust the new one.`, false); } else onRotated(failureText(r), true);
  };
  return html`<div>
    <dl class="facts">
      <dt>Signing key</dt><dd>${key ? key.keyId : error || 'Loading…'}</dd>
      ${key ? html`<dt>Public key</dt><dd><code>${key.pubkey}</code></dd>` : null}
    </dl>
    <${ConfirmButton} confirmText=${`Rotate the key of ${repo.name}? Press again`} onConfirm=${rotate}>Rotate the signing key<//>
  </div>`;
}

function DevKeys({ repo }) {
  const keys = useList(() => api.listRepoDevKeys(repo.id), [repo.id]);
  const [made, setMade] = useState(null);
  const [status, run] = useAction(keys.reload);
  return html`<section aria-label=${`Developer keys of ${repo.name}`}>
    <h3>Developer keys</h3>
    <${Form} label=${`New developer key for ${repo.name}`} submitLabel="Create the developer key"
      fields=${[{ name: 'name', label: 'Developer name' }, { name: 'email', label: 'Developer e-mail', autocomplete: 'email' }]}
      submit=${(v) => api.createDevKey(repo.id, { name: v.name, email: v.email, scopes: [api.devKeyScope(repo.slug)] })}
      onDone=${(k) => { setMade(k); keys.reload(); }} />
    ${made ? html`<div class="card" role="status" aria-label="The new developer key">
      <p>Give these to ${made.name}. The secret is shown only now.</p>
      <dl class="facts"><dt>Key</dt><dd><code>${made.key}</code></dd><dt>Secret</dt><dd><code>${made.secret}</code></dd></dl>
      <button type="button" onClick=${() => setMade(null)}>I have copied the secret</button>
    </div>` : null}
    <${Status} status=${status} />
    ${keys.error ? html`<p class="form-status fail" role="alert">${keys.error}</p>` : null}
    ${keys.list && !keys.list.length ? html`<p class="meta">No developer keys yet.</p>` : null}
    ${keys.list && keys.list.length ? html`<ul class="apps" aria-label=${`Keys of ${repo.name}`}>${keys.list.map((k) => html`<li class="card" key=${k.id} aria-label=${`Developer key of ${k.name}`}>
      <dl class="facts">
        <dt>Developer</dt><dd>${k.name} · ${k.email}</dd>
        <dt>Key</dt><dd><code>${short(k.key)}</code></dd>
        <dt>Created</dt><dd>${when(k.createdAt)}</dd>
        <dt>State</dt><dd>${k.revokedAt ? `revoked ${when(k.revokedAt)}${k.revokeReason ? ` · ${k.revokeReason}` : ''}` : 'active'}</dd>
      </dl>
      ${k.revokedAt ? null : html`<${ConfirmButton} confirmText=${`Revoke the key of ${k.name}? Press again`}
        onConfirm=${() => run(() => api.revokeDevKey(k.id, 'Revoked by the owner'), `The key of ${k.name} is revoked.`)}>Revoke<//>`}
    </li>`)}</ul>` : null}
  </section>`;
}

function RepoCard({ repo, reload, say }) {
  const addresses = api.repoAddresses(location.origin, repo.slug, repo.isPublic);
  return html`<li class="card" aria-label=${`Repository ${repo.name}`}>
    <h2>${repo.name}</h2>
    <dl class="facts">
      <dt>Slug</dt><dd>${repo.slug}</dd>
      <dt>Visibility</dt><dd>${repo.isPublic ? 'public' : 'private: other hosts read it with an external API key of this server that has the plugin_repo scope'}</dd>
      <dt>Review</dt><dd>${repo.requiresReview ? 'developer releases wait for review' : 'developer releases are published at once'}</dd>
      <dt>Index address</dt><dd><code>${addresses.index}</code>${repo.isPublic ? html` · <a href=${addresses.index} target="_blank" rel="noopener">Open the signed index of ${repo.name}</a>` : null}</dd>
      <dt>Index sequence</dt><dd>${repo.indexSeq || 0}</dd>
      ${repo.description ? html`<dt>Description</dt><dd>${repo.description}</dd>` : null}
    </dl>
    <${RepoKey} repo=${repo} onRotated=${(text, fail) => say({ text, fail })} />
    <details>
      <summary>Edit ${repo.name}</summary>
      <${Form} label=${`Edit ${repo.name}`} initial=${repo}
        fields=${[{ name: 'name', label: 'Name' }, { name: 'slug', label: 'Slug' }, { name: 'description', label: 'Description', type: 'textarea', rows: 2 },
          { name: 'isPublic', label: 'Public: served without credentials', type: 'checkbox' }]}
        submit=${(v) => api.updateRepo({ ...v, id: repo.id, requiresReview: repo.requiresReview })}
        onDone=${() => { say({ text: `${repo.name} is saved.`, fail: false }); reload(); }} />
    </details>
    <details>
      <summary>Review settings of ${repo.name}</summary>
      <${Form} label=${`Review settings of ${repo.name}`} initial=${repo}
        fields=${[{ name: 'requiresReview', label: 'Developer releases wait for review', type: 'checkbox' },
          { name: 'notificationEmail', label: 'Notification e-mail', autocomplete: 'email' }]}
        submit=${(v) => api.repoSettings(repo.id, v)}
        onDone=${() => { say({ text: `The review settings of ${repo.name} are saved.`, fail: false }); reload(); }} />
    </details>
    <details>
      <summary>Developer keys of ${repo.name}</summary>
      <${DevKeys} repo=${repo} />
    </details>
    <div class="row">
      <${ConfirmButton} confirmText=${`Delete ${repo.name}? Press again`} onConfirm=${async () => {
        const r = await api.deleteRepo(repo.id);
        say(r.ok ? { text: `${repo.name} is deleted.`, fail: false } : { text: failureText(r), fail: true });
        reload();
      }}>Delete ${repo.name}<//>
    </div>
  </li>`;
}

function ReposPage({ page }) {
  const repos = useList(() => api.listRepos({}));
  const [status, setStatus] = useState(null);
  const [typed, setTyped] = useState('');
  useEffect(() => { page.setTitle('Repositories'); }, []);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Repositories</h1>
    <${AppLinks} />
    <${Status} status=${status} />
    ${repos.error ? html`<p class="form-status fail" role="alert">${repos.error}</p>` : null}
    <section aria-labelledby="new-repo"><h2 id="new-repo">New repository</h2>
      <div onInput=${(e) => { if (e.target && e.target.name === 'name') setTyped(e.target.value); }}>
        <${Form} label="New repository" submitLabel="Create the repository"
          fields=${[{ name: 'name', label: 'Name' },
            { name: 'slug', label: 'Slug', hint: api.slugify(typed) ? `Its address; left empty it is "${api.slugify(typed)}".` : 'Its address; left empty it is made from the name.' },
            { name: 'description', label: 'Description', type: 'textarea', rows: 2 },
            { name: 'isPublic', label: 'Public: served without credentials', type: 'checkbox' },
            { name: 'requiresReview', label: 'Developer releases wait for review', type: 'checkbox' }]}
          submit=${(v) => api.createRepo(v)}
          onDone=${(r) => { setStatus({ text: `${r.name} is created with its own signing key.`, fail: false }); repos.reload(); }} />
      </div>
    </section>
    ${repos.list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${repos.list && !repos.list.length ? html`<${EmptyState} title="No repositories yet">Create one above; each signs its index with a key of its own.<//>` : null}
    ${repos.list && repos.list.length ? html`<ul class="apps" aria-label="Repositories">
      ${repos.list.map((r) => html`<${RepoCard} key=${r.id} repo=${r} reload=${repos.reload} say=${setStatus} />`)}
    </ul>` : null}
  </div>`;
}

// ---------------------------------------------------------------- plugins

/** An owner's upload with progress; calls onDone with { sha256, fileSize, exists }. */
function FileUpload({ label, upload, onDone }) {
  const [progress, setProgress] = useState(null);
  const [status, setStatus] = useState(null);
  const job = useRef(null);
  const start = async (ev) => {
    const file = ev.currentTarget.files && ev.currentTarget.files[0];
    if (!file) return;
    setStatus(null);
    setProgress(0);
    job.current = upload(file, setProgress);
    const r = await job.current.promise;
    job.current = null;
    setProgress(null);
    if (r.ok) {
      setStatus({ text: `${file.name}: ${r.data.exists ? 'already stored' : 'stored'}, ${formatBytes(r.data.fileSize)}, SHA-256 ${r.data.sha256}.`, fail: false });
      onDone(r.data);
    } else setStatus({ text: failureText(r), fail: true });
  };
  const fid = `upload-${label.replace(/\W+/g, '-')}`;
  return html`<div class="field upload">
    <label for=${fid}>${label}</label>
    <input id=${fid} type="file" accept=".wasm,application/wasm" onChange=${start} disabled=${progress !== null} />
    ${progress !== null ? html`<${JobProgress} label="Uploading" value=${progress} onCancel=${() => job.current && job.current.cancel()} />` : null}
    <${Status} status=${status} />
  </div>`;
}

const RELEASE_FIELDS = [
  { name: 'sha256', label: 'SHA-256 of the uploaded file' },
  { name: 'version', label: 'Version', hint: 'A semantic version such as 1.2.0.' },
  { name: 'channel', label: 'Channel', hint: 'Empty or "stable" for the release hosts take by default.' },
  { name: 'changelog', label: 'Changelog', type: 'textarea', rows: 2 },
  { name: 'ticket', label: 'Signed ticket', type: 'textarea', rows: 3 },
  { name: 'ticketSig', label: 'Ticket signature' },
];

function Releases({ entry }) {
  const releases = useList(() => api.listReleases(entry.id, {}), [entry.id]);
  const [status, run, setStatus] = useAction(releases.reload);
  const [sha, setSha] = useState('');
  return html`<section aria-label=${`Releases of ${entry.name}`}>
    ${releases.error ? html`<p class="form-status fail" role="alert">${releases.error}</p>` : null}
    <${Status} status=${status} />
    ${releases.list && !releases.list.length ? html`<p class="meta">No releases yet.</p>` : null}
    ${releases.list && releases.list.length ? html`<ul class="apps" aria-label=${`Release list of ${entry.name}`}>${releases.list.map((r) => html`<li class="card" key=${r.id} aria-label=${`Release ${r.version}`}>
      <dl class="facts">
        <dt>Version</dt><dd>${r.version}${r.channel ? ` · ${r.channel}` : ''}</dd>
        <dt>Status</dt><dd>${r.deletedAt ? 'deleted' : r.yanked ? 'yanked' : 'available'}</dd>
        <dt>File</dt><dd><code>${short(r.sha256)}</code> · ${formatBytes(r.fileSize)}</dd>
        <dt>Released</dt><dd>${when(r.releaseDate)}</dd>
        ${r.changelog ? html`<dt>Changelog</dt><dd>${r.changelog}</dd>` : null}
      </dl>
      <div class="row">
        <button type="button" onClick=${() => run(() => api.yankRelease(r.id, !r.yanked), r.yanked ? `${r.version} is available again.` : `${r.version} is yanked.`)}>${r.yanked ? `Unyank ${r.version}` : `Yank ${r.version}`}</button>
        <${ConfirmButton} confirmText=${`Delete ${r.version}? Press again`} onConfirm=${() => run(() => api.deleteRelease(r.id), `${r.version} is deleted.`)}>Delete ${r.version}<//>
      </div>
    </li>`)}</ul>` : null}
    <details>
      <summary>Add a release of ${entry.name}</summary>
      <${FileUpload} label=${`Plugin file for ${entry.name}`} upload=${api.uploadFile} onDone=${(f) => setSha(f.sha256)} />
      <${Form} key=${sha} label=${`New release of ${entry.name}`} submitLabel="Add the release" initial=${{ sha256: sha, channel: 'stable' }}
        fields=${RELEASE_FIELDS} submit=${(v) => api.createRelease({ ...v, pluginEntryId: entry.id })}
        onDone=${(r) => { setStatus({ text: `${r.version} is released.`, fail: false }); setSha(''); releases.reload(); }} />
    </details>
  </section>`;
}

function EntryCard({ entry, reload, say }) {
  const act = async (call, done) => {
    const r = await call();
    say(r.ok ? { text: done, fail: false } : { text: failureText(r), fail: true });
    reload();
  };
  const state = entry.deletedAt ? 'deleted' : entry.active ? 'active' : 'blocked';
  return html`<li class="card" aria-label=${`Plugin ${entry.name}`}>
    <h2>${entry.name}</h2>
    <dl class="facts">
      <dt>Plugin ID</dt><dd>${entry.pluginId}</dd>
      <dt>App</dt><dd>${entry.appId}</dd>
      <dt>Category</dt><dd>${entry.category || '–'}</dd>
      <dt>Version</dt><dd>${entry.version || '–'}</dd>
      <dt>State</dt><dd>${state}</dd>
      <dt>Repositories</dt><dd>${(entry.repos || []).map((r) => r.name).join(', ') || '–'}</dd>
      ${entry.author ? html`<dt>Author</dt><dd>${entry.author}</dd>` : null}
    </dl>
    <details>
      <summary>Edit ${entry.name}</summary>
      <${Form} label=${`Edit ${entry.name}`} initial=${{ ...entry, tags: (entry.tags || []).join(', ') }}
        fields=${[{ name: 'name', label: 'Name' }, { name: 'category', label: 'Category' }, { name: 'author', label: 'Author' },
          { name: 'tags', label: 'Tags', hint: 'Separated by commas.' }, { name: 'description', label: 'Description', type: 'textarea', rows: 2 }]}
        submit=${(v) => api.updatePlugin(entry, { name: v.name, category: v.category, author: v.author, tags: v.tags, description: v.description })}
        onDone=${() => { say({ text: `${entry.name} is saved.`, fail: false }); reload(); }} />
    </details>
    <details>
      <summary>Releases of ${entry.name}</summary>
      <${Releases} entry=${entry} />
    </details>
    <div class="row">
      ${entry.active
        ? html`<button type="button" onClick=${() => act(() => api.blockEntry(entry.id), `${entry.name} is blocked.`)}>Block ${entry.name}</button>`
        : html`<button type="button" onClick=${() => act(() => api.unblockEntry(entry.id), `${entry.name} is unblocked.`)}>Unblock ${entry.name}</button>`}
      ${entry.deletedAt ? null : html`<${ConfirmButton} confirmText=${`Purge ${entry.name} and its releases? Press again`}
        onConfirm=${() => act(() => api.purgeEntry(entry.id), `${entry.name} and its releases are marked for removal.`)}>Purge ${entry.name}<//>`}
      <${ConfirmButton} confirmText=${`Delete ${entry.name} now? Press again`} onConfirm=${() => act(() => api.deletePlugin(entry.id), `${entry.name} is deleted.`)}>Delete ${entry.name}<//>
    </div>
  </li>`;
}

function PluginsPage({ page }) {
  const entries = useList(() => api.listPlugins({}));
  const repos = useList(() => api.listRepos({}));
  const [status, setStatus] = useState(null);
  useEffect(() => { page.setTitle('Plugins'); }, []);
  const repoOptions = [{ value: '', label: 'No repository' }, ...(repos.list || []).map((r) => ({ value: String(r.id), label: r.name }))];
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Plugins</h1>
    <${AppLinks} />
    <${Status} status=${status} />
    ${entries.error ? html`<p class="form-status fail" role="alert">${entries.error}</p>` : null}
    <details>
      <summary>New plugin entry</summary>
      <${Form} key=${repoOptions.length} label="New plugin entry" submitLabel="Create the entry"
        initial=${{ repoId: repoOptions[1] ? repoOptions[1].value : '' }}
        fields=${[{ name: 'pluginId', label: 'Plugin ID' }, { name: 'appId', label: 'App ID', hint: 'The app the plugin serves.' },
          { name: 'name', label: 'Name' }, { name: 'category', label: 'Category' }, { name: 'author', label: 'Author' },
          { name: 'description', label: 'Description', type: 'textarea', rows: 2 },
          { name: 'repoId', label: 'Repository', type: 'select', options: repoOptions }]}
        submit=${(v) => api.createPlugin(v, v.repoId ? [v.repoId] : [])}
        onDone=${(e) => { setStatus({ text: `${e.name} is created.`, fail: false }); entries.reload(); }} />
    </details>
    ${entries.list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${entries.list && !entries.list.length ? html`<${EmptyState} title="No plugins yet">Developers publish into a repository with their key, or create an entry above.<//>` : null}
    ${entries.list && entries.list.length ? html`<ul class="apps" aria-label="Plugin entries">
      ${entries.list.map((e) => html`<${EntryCard} key=${e.id} entry=${e} reload=${entries.reload} say=${setStatus} />`)}
    </ul>` : null}
  </div>`;
}

// ---------------------------------------------------------------- developers

// What an owner does to the author signing key a developer registered:
// raise the minimum version hosts accept, or revoke it (final, so a
// revoked key offers neither).
function AuthorKey({ dev, run, done }) {
  const ak = api.authorKeyOf(dev);
  if (!ak || ak.revoked) return null;
  return html`<section class="stack" aria-label=${`Author key of ${dev.name}`}>
    <${Form} key=${`${ak.recordId}-${ak.minKeyVersion}`} label=${`Minimum key version of ${dev.name}`}
      submitLabel="Raise the minimum version" initial=${{ minKeyVersion: String(ak.minKeyVersion) }}
      fields=${[{ name: 'minKeyVersion', label: 'Minimum key version', decimal: true,
        hint: 'Hosts refuse tickets signed with an older version of this key. The minimum only goes up.' }]}
      submit=${(v) => api.raiseMinKeyVersion(ak.recordId, v.minKeyVersion)}
      onDone=${(_, v) => done(`Hosts now accept ${ak.keyId} from version ${api.wholeNumber(v.minKeyVersion)} on.`)} />
    <${ConfirmButton} confirmText=${`Revoke ${ak.keyId} for good? Press again`}
      onConfirm=${() => run(() => api.revokeAuthorKey(ak.recordId), `The author key ${ak.keyId} is revoked.`)}>Revoke the author key of ${dev.name}<//>
  </section>`;
}

function DevelopersPage({ page }) {
  const keys = useList(() => api.listAllDevKeys(0));
  const [status, run, setStatus] = useAction(keys.reload);
  useEffect(() => { page.setTitle('Developers'); }, []);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Developers</h1>
    <${AppLinks} />
    <${Status} status=${status} />
    ${keys.error ? html`<p class="form-status fail" role="alert">${keys.error}</p>` : null}
    ${keys.list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${keys.list && !keys.list.length ? html`<${EmptyState} title="No developer keys">A repository's card issues keys to the developers who publish into it.<//>` : null}
    ${keys.list && keys.list.length ? html`<ul class="plain" aria-label="Developer keys">${keys.list.map((k) => html`<li class="card" key=${k.id} aria-label=${`Developer ${k.name}`}>
      <h2>${k.name}</h2>
      <dl class="facts">
        <dt>E-mail</dt><dd>${k.email}</dd>
        <dt>Repository</dt><dd>${k.repoName || '(gone)'}${k.repoSlug ? ` · ${k.repoSlug}` : ''}</dd>
        <dt>Plugins</dt><dd>${k.pluginCount || 0}</dd>
        <dt>Pending submissions</dt><dd>${k.pendingCount || 0}</dd>
        <dt>Author key</dt><dd>${k.authorKeyId ? `${k.authorKeyId}${k.authorRevoked ? ' (revoked)' : ''}` : '–'}</dd>
        ${api.authorKeyOf(k) ? html`<dt>Key version</dt><dd>${k.authorKeyVersion}</dd>
          <dt>Minimum key version</dt><dd>${api.authorKeyOf(k).minKeyVersion}</dd>` : null}
        <dt>State</dt><dd>${k.revokedAt ? `revoked ${when(k.revokedAt)}` : 'active'}</dd>
      </dl>
      <${AuthorKey} dev=${k} run=${run} done=${(text) => { setStatus({ text, fail: false }); keys.reload(); }} />
      ${k.revokedAt ? null : html`<${ConfirmButton} confirmText=${`Revoke the key of ${k.name}? Press again`}
        onConfirm=${() => run(() => api.revokeDevKey(k.id, 'Revoked by the owner'), `The key of ${k.name} is revoked.`)}>Revoke the key of ${k.name}<//>`}
    </li>`)}</ul>` : null}
  </div>`;
}

// ---------------------------------------------------------------- submissions

function payloadOf(s) {
  if (s.payload && typeof s.payload === 'object') return s.payload;
  try { return JSON.parse(s.payload || '{}'); } catch { return {}; }
}

function SubmissionsPage({ page }) {
  const [filter, setFilter] = useState({ status: 'pending', kind: '' });
  const subs = useList(() => api.listSubmissions(filter), [filter.status, filter.kind]);
  const [status, run] = useAction(subs.reload);
  const [reasons, setReasons] = useState({});
  useEffect(() => { page.setTitle('Submissions'); }, []);
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Submissions</h1>
    <${AppLinks} />
    <div class="row">
      <div class="field"><label for="sub-status">Status</label>
        <select id="sub-status" value=${filter.status} onChange=${(e) => setFilter({ ...filter, status: e.currentTarget.value })}>
          ${[['', 'Any'], ['pending', 'Pending'], ['approved', 'Approved'], ['rejected', 'Rejected'], ['cancelled', 'Cancelled']].map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select></div>
      <div class="field"><label for="sub-kind">Kind</label>
        <select id="sub-kind" value=${filter.kind} onChange=${(e) => setFilter({ ...filter, kind: e.currentTarget.value })}>
          ${[['', 'Any'], ['publish', 'Publish'], ['release', 'Release']].map(([v, l]) => html`<option value=${v}>${l}</option>`)}
        </select></div>
    </div>
    <${Status} status=${status} />
    ${subs.error ? html`<p class="form-status fail" role="alert">${subs.error}</p>` : null}
    ${subs.list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${subs.list && !subs.list.length ? html`<${EmptyState} title="No submissions">Releases of developers wait here when their repository asks for review.<//>` : null}
    ${subs.list && subs.list.length ? html`<ul class="apps" aria-label="Submissions">${subs.list.map((s) => {
      const p = payloadOf(s);
      const label = `Submission ${s.id}`;
      return html`<li class="card" key=${s.id} aria-label=${label}>
        <h2>${label}: ${(p.meta && p.meta.name) || p.pluginId || s.kind} ${(p.meta && p.meta.version) || p.version || ''}</h2>
        <dl class="facts">
          <dt>Kind</dt><dd>${s.kind}</dd>
          <dt>Repository</dt><dd>${s.repoName || '(gone)'}</dd>
          <dt>Status</dt><dd>${s.status}${s.rejectionReason ? ` · ${s.rejectionReason}` : ''}</dd>
          <dt>Submitted</dt><dd>${when(s.submittedAt)}</dd>
          <dt>File</dt><dd><code>${short(s.sha256)}</code></dd>
          ${p.changelog ? html`<dt>Changelog</dt><dd>${p.changelog}</dd>` : null}
        </dl>
        ${s.status === 'pending' ? html`<div class="row">
          <button type="button" class="primary" onClick=${() => run(() => api.approveSubmission(s.id), `${label} is approved and published.`)}>Approve ${label}</button>
          <div class="field"><label for=${`reason-${s.id}`}>Reason for rejecting</label>
            <input id=${`reason-${s.id}`} value=${reasons[s.id] || ''} onInput=${(e) => setReasons({ ...reasons, [s.id]: e.currentTarget.value })} /></div>
          <button type="button" onClick=${() => run(() => api.rejectSubmission(s.id, reasons[s.id]), `${label} is rejected.`)}>Reject ${label}</button>
        </div>` : null}
      </li>`;
    })}</ul>` : null}
  </div>`;
}

// ---------------------------------------------------------------- developer console

function DevPlugins({ dev, say }) {
  const plugins = useList(() => dev.plugins());
  const act = async (call, done) => {
    const r = await call();
    say(r.ok ? { text: done, fail: false } : { text: failureText(r), fail: true });
    plugins.reload();
  };
  // Nothing is pushed to a developer: an owner's decision shows on asking again.
  return html`<section aria-labelledby="dev-plugins"><h2 id="dev-plugins">Plugins of this repository</h2>
    <button type="button" onClick=${plugins.reload}>Check the plugins again</button>
    ${plugins.error ? html`<p class="form-status fail" role="alert">${plugins.error}</p>` : null}
    ${plugins.list && !plugins.list.length ? html`<p class="meta">Nothing published yet: upload a plugin file and publish it above.</p>` : null}
    ${plugins.list && plugins.list.length ? html`<ul class="apps" aria-label="Published plugins">${plugins.list.map((e) => html`<li class="card" key=${e.id} aria-label=${`Published ${e.name}`}>
      <dl class="facts"><dt>Plugin</dt><dd>${e.name} · ${e.pluginId}</dd><dt>Version</dt><dd>${e.version || '–'}</dd><dt>State</dt><dd>${e.active ? 'active' : 'inactive'}</dd></dl>
      <div class="row">
        <button type="button" onClick=${() => act(() => dev.setActive(e.pluginId, !e.active), `${e.name} is ${e.active ? 'inactive' : 'active'}.`)}>${e.active ? `Deactivate ${e.name}` : `Activate ${e.name}`}</button>
        <${ConfirmButton} confirmText=${`Withdraw ${e.name}? Press again`} onConfirm=${() => act(() => dev.deletePlugin(e.pluginId), `${e.name} is withdrawn.`)}>Withdraw ${e.name}<//>
      </div>
      <details>
        <summary>Remove releases of ${e.name}</summary>
        <${Form} label=${`Remove one release of ${e.name}`} submitLabel="Remove the release" fields=${[{ name: 'version', label: 'Version' }]}
          submit=${(v) => dev.deleteRelease(e.pluginId, String(v.version || '').trim())}
          onDone=${(_, v) => act(async () => ({ ok: true }), `Release ${String(v.version).trim()} of ${e.name} is removed.`)} />
        <${Form} label=${`Remove older releases of ${e.name}`} submitLabel="Remove older releases" fields=${[{ name: 'olderThan', label: 'Older than version' }]}
          submit=${(v) => dev.prune(e.pluginId, String(v.olderThan || '').trim())}
          onDone=${(r) => act(async () => ({ ok: true }), `${(r && r.pruned) || 0} older release(s) of ${e.name} removed.`)} />
      </details>
    </li>`)}</ul>` : null}
  </section>`;
}

function DevSubmissions({ dev, say, seq }) {
  const subs = useList(() => dev.submissions({}), [seq]);
  const cancel = async (s) => {
    const r = await dev.cancelSubmission(s.id);
    say(r.ok ? { text: `Submission ${s.id} is withdrawn.`, fail: false } : { text: failureText(r), fail: true });
    subs.reload();
  };
  return html`<section aria-labelledby="dev-subs"><h2 id="dev-subs">Your submissions</h2>
    <button type="button" onClick=${subs.reload}>Check the submissions again</button>
    ${subs.error ? html`<p class="form-status fail" role="alert">${subs.error}</p>` : null}
    ${subs.list && !subs.list.length ? html`<p class="meta">None: your releases were published without review.</p>` : null}
    ${subs.list && subs.list.length ? html`<ul class="apps" aria-label="Your submissions">${subs.list.map((s) => html`<li class="card" key=${s.id} aria-label=${`Your submission ${s.id}`}>
      <dl class="facts"><dt>Submission</dt><dd>${s.id} · ${s.kind}</dd><dt>Status</dt><dd>${s.status}${s.rejectionReason ? ` · ${s.rejectionReason}` : ''}</dd><dt>Submitted</dt><dd>${when(s.submittedAt)}</dd></dl>
      ${s.status === 'pending' ? html`<button type="button" onClick=${() => cancel(s)}>Withdraw submission ${s.id}</button>` : null}
    </li>`)}</ul>` : null}
  </section>`;
}

function DevConsole({ dev, repo, onForget }) {
  const [status, setStatus] = useState(null);
  const [sha, setSha] = useState('');
  const [seq, setSeq] = useState(0);
  return html`<div>
    <p role="status">Signed requests for <strong>${repo.name}</strong> (${repo.slug})${repo.requiresReview ? '; its releases wait for review.' : '.'}</p>
    <button type="button" onClick=${onForget}>Forget the developer key</button>
    <${Status} status=${status} />
    <section aria-labelledby="dev-publish"><h2 id="dev-publish">Publish a release</h2>
      <${FileUpload} label="Plugin file" upload=${dev.upload} onDone=${(f) => setSha(f.sha256)} />
      <${Form} key=${sha} label="Publish a release" submitLabel="Publish" initial=${{ sha256: sha, channel: 'stable' }}
        fields=${RELEASE_FIELDS.filter((f) => f.name !== 'version')}
        submit=${(v) => dev.publish(v)}
        onDone=${(r) => {
          setStatus(r && r.review ? { text: `Submission ${r.submissionId} is waiting for the owner's review.`, fail: false } : { text: `Release ${r.version} is published.`, fail: false });
          setSeq((n) => n + 1);
        }} />
    </section>
    <section aria-labelledby="dev-author"><h2 id="dev-author">Author signing key</h2>
      <p class="meta">Hosts check each release's ticket against the author keys the index lists.</p>
      <${Form} label="Register an author key" submitLabel="Register the author key" initial=${{ keyVersion: '1' }}
        fields=${[{ name: 'keyId', label: 'Key ID' }, { name: 'pubkey', label: 'Public key (Base64)' }, { name: 'keyVersion', label: 'Key version', decimal: true }]}
        submit=${(v) => dev.registerAuthorKey(v)}
        onDone=${(_, v) => setStatus({ text: `Author key ${v.keyId} is registered.`, fail: false })} />
    </section>
    <${DevPlugins} key=${`p${seq}`} dev=${dev} say=${setStatus} />
    <${DevSubmissions} dev=${dev} say=${setStatus} seq=${seq} />
    <section aria-labelledby="dev-email"><h2 id="dev-email">Your e-mail</h2>
      <${Form} label="Change your e-mail" submitLabel="Save the e-mail" fields=${[{ name: 'email', label: 'E-mail', autocomplete: 'email' }]}
        submit=${(v) => dev.updateEmail(v.email)} onDone=${(_, v) => setStatus({ text: `Your e-mail is now ${v.email}.`, fail: false })} />
    </section>
  </div>`;
}

// The key of this tab: kept in memory only, never in storage.
let heldKey = null;

function PublishPage({ page }) {
  const [held, setHeld] = useState(heldKey);
  useEffect(() => { page.setTitle('Publish as a developer'); }, []);
  const use = async (v) => {
    const cred = { key: String(v.key || '').trim(), secret: String(v.secret || '').trim() };
    if (!cred.key || !cred.secret) return { ok: false, data: [...(cred.key ? [] : [{ field: 'key', tag: 'required' }]), ...(cred.secret ? [] : [{ field: 'secret', tag: 'required' }])] };
    const dev = api.devClient(cred);
    const r = await dev.whoami();
    if (r.ok) { heldKey = { dev, repo: r.data }; setHeld(heldKey); }
    return r;
  };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Publish as a developer</h1>
    <${AppLinks} />
    ${held ? html`<${DevConsole} dev=${held.dev} repo=${held.repo} onForget=${() => { heldKey = null; setHeld(null); }} />`
      : html`<div>
        <p>Enter the developer key the repository's owner gave you. It stays in this tab only and signs every request.</p>
        <${Form} label="Developer key" submitLabel="Use this key"
          fields=${[{ name: 'key', label: 'Developer key' }, { name: 'secret', label: 'Secret', type: 'password' }]}
          submit=${use} />
      </div>`}
  </div>`;
}

export default {
  pages: [
    { path: '', component: ReposPage },
    { path: 'repos', component: ReposPage },
    { path: 'plugins', component: PluginsPage },
    { path: 'developers', component: DevelopersPage },
    { path: 'submissions', component: SubmissionsPage },
    { path: 'publish', component: PublishPage },
    { path: '*', component: ReposPage },
  ],
};
