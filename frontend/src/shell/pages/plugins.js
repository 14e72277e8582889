// The administrators' plugin page (/views/admin/plugins): the plugins each
// hosting app has installed (with their logs and a remove button), the
// administrator's repositories with the state of their pinned signing key,
// the plugins those repositories offer with a choice of release, installed
// in two steps (the server downloads and checks the signed release, then
// the administrator confirms what it would change), and the call
// statistics. "plugin-installed", "plugin-updated" and
// "plugin-uninstalled" reload the lists.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { DataTable } from '../../ui/table.js';
import { CodeField } from '../../ui/code.js';
import { failureText, get, post } from '../api.js';
import { JobCard, applyJobEvent } from './bgjobs.js';
import { formatDateTime } from '../formats.js';
import { addRepo, appPlugins, listRepos, pluginStats, previewRepo, removeRepo, repoPlugins } from '../plugins-client.js';
import { jsonObject, newerOffered, presetText, readPreset, defaultRelease, errorRate, installRequest, preparedSummary, releaseChoices, releaseLabel, trustState } from './plugin-logic.js';

// The data sources' plugin manager has its routes under /api/datasrc;
// every other host is an app whose routes answer the plugin specs.
const DATASRC = { id: 'datasrc', name: 'Data sources', apiPrefix: 'datasrc' };

/** The apps that host plugins: data sources, then every enabled app whose plugin routes answer. */
async function pluginHosts(apps) {
  const candidates = [DATASRC, ...(apps || []).filter((a) => a && a.enabled === true && a.apiPrefix && a.apiPrefix !== 'datasrc')];
  const answers = await Promise.all(candidates.map((a) => appPlugins(a.apiPrefix).specs()));
  return candidates.filter((_, i) => answers[i].ok && Array.isArray(answers[i].data) && answers[i].data.length);
}

const fail = (text) => html`<p class="form-status fail" role="alert">${text}</p>`;

function PluginLogs({ host, plugin, onClose }) {
  const api = appPlugins(host.apiPrefix);
  const [reload, setReload] = useState(0);
  const [note, setNote] = useState('');
  const toggle = async (row) => {
    const r = await api.mark(plugin.pluginId, row.id, !row.marked);
    if (!r.ok) { setNote(failureText(r)); return; }
    setReload((n) => n + 1);
  };
  const columns = [
    { key: 'timestamp', label: 'Time', sortable: true, render: (r) => formatDateTime(r.timestamp) },
    { key: 'eventType', label: 'Event', sortable: true },
    { key: 'message', label: 'Message', sortable: true },
    { key: 'data', label: 'Data', hidden: true, render: (r) => (r.data ? JSON.stringify(r.data) : '') },
    { key: 'marked', label: 'Marked', render: (r) => html`<button type="button" aria-pressed=${r.marked ? 'true' : 'false'}
      class="small" onClick=${() => toggle(r)}>${r.marked ? 'Unmark' : 'Mark'}<span class="sr-only"> record ${r.id}</span></button>` },
  ];
  const titleId = `logs-${host.id}-${plugin.pluginId}`;
  return html`<section class="card stack" aria-labelledby=${titleId}>
    <div class="row"><h3 id=${titleId}>Log of ${plugin.name || plugin.pluginId}</h3>
      <button type="button" onClick=${onClose}>Close the log</button></div>
    ${note ? fail(note) : null}
    <${DataTable} columns=${columns} label=${`Log records of ${plugin.pluginId}`} reloadOn=${reload}
      searchFields=${["message"]} height=${360} cardExtra=${16}
      load=${(query) => api.logs(plugin.pluginId, { ...query, orderBy: query.orderBy || 'timestamp', orderDir: query.orderDir || 'desc' })}
      empty=${html`<${EmptyState} title="No log records">The plugin has written nothing to its log lately.<//>`} />
  </section>`;
}

function InstalledPlugins({ host, plugins, repoNames, onChanged, onNote }) {
  const [logs, setLogs] = useState(null);
  const api = appPlugins(host.apiPrefix);
  const remove = async (p) => {
    const r = await api.remove(p.pluginId);
    if (!r.ok) { onNote(failureText(r), true); return; }
    if (logs && logs.pluginId === p.pluginId) setLogs(null);
    onNote(`${p.name || p.pluginId} is removed.`);
    onChanged();
  };
  const columns = [
    { key: 'name', label: 'Plugin', render: (p) => html`<strong>${p.name || p.pluginId}</strong> <span class="meta">${p.pluginId}</span>` },
    { key: 'version', label: 'Version' },
    { key: 'category', label: 'Category' },
    { key: 'source', label: 'Source', render: (p) => (p.installSource === 'registry'
      ? html`<span title=${p.sourceRepoUrl || ''}>${repoNames[p.sourceRepoUrl] || 'A repository'}</span>` : 'Local file') },
    { key: 'state', label: 'State', render: (p) => (p.blocked ? `Blocked${p.blockedReason ? `: ${p.blockedReason}` : ''}` : p.enabled ? 'Enabled' : 'Disabled') },
    { key: 'actions', label: 'Actions', render: (p) => html`<div class="row">
      <button type="button" onClick=${() => setLogs(p)}>Log of ${p.pluginId}</button>
      <${ConfirmButton} confirmText=${`Remove ${p.pluginId}? Press again`} onConfirm=${() => remove(p)}>Remove ${p.pluginId}<//>
    </div>` },
  ];
  return html`<div class="stack">
    <${DataTable} columns=${columns} label=${`Plugins of ${host.name}`} rowKey=${(p) => p.pluginId} height=${320}
      rowHeight=${52} cardExtra=${56}
      reloadOn=${plugins} load=${() => ({ ok: true, data: { data: plugins, totalCount: plugins.length } })}
      empty=${html`<${EmptyState} title="No plugins installed">Install one from a repository below.<//>`} />
    ${logs ? html`<${PluginLogs} key=${logs.pluginId} host=${host} plugin=${logs} onClose=${() => setLogs(null)} />` : null}
  </div>`;
}

function Repositories({ repos, onChanged, onNote }) {
  const [url, setUrl] = useState('');
  const [preview, setPreview] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [states, setStates] = useState({});
  const urls = Object.keys(repos);
  useEffect(() => {
    let gone = false;
    setStates({});
    urls.forEach(async (u) => {
      const r = await previewRepo(u);
      if (!gone) setStates((s) => ({ ...s, [u]: r.ok ? trustState(r.data) : trustState(null, failureText(r)) }));
    });
    return () => { gone = true; };
  }, [urls.join('\n')]);
  const look = async (ev) => {
    ev.preventDefault();
    setError('');
    setPreview(null);
    if (!url.trim()) { setError('Enter the address of the repository index.'); return; }
    setBusy(true);
    const r = await previewRepo(url.trim());
    setBusy(false);
    if (!r.ok) { setError(failureText(r)); return; }
    setPreview(r.data);
  };
  const trust = async () => {
    setBusy(true);
    const r = await addRepo(url.trim());
    setBusy(false);
    if (!r.ok) { setError(failureText(r)); setPreview(null); return; }
    onNote(`${(r.data && r.data.label) || url} is added; its signing key is pinned.`);
    setUrl('');
    setPreview(null);
    onChanged();
  };
  const remove = async (u) => {
    const r = await removeRepo(u);
    if (!r.ok) { onNote(failureText(r), true); return; }
    onNote(`${repos[u] || u} is removed.`);
    onChanged();
  };
  return html`<div class="stack">
    ${urls.length ? html`<ul class="stack plain">${urls.map((u) => {
      const st = states[u] || trustState(null);
      return html`<li class="card" aria-label=${`Repository ${repos[u] || u}`}>
        <strong>${repos[u] || 'Unnamed repository'}</strong>
        <p class="meta">${u}</p>
        <p class=${`trust trust-${st.state}`}>${st.text}</p>
        <${ConfirmButton} confirmText=${`Remove ${repos[u] || u}? Press again`} onConfirm=${() => remove(u)}>Remove ${repos[u] || u}<//>
      </li>`;
    })}</ul>` : html`<${EmptyState} title="No repositories">Add the address of a signed repository index to install plugins from it.<//>`}
    <form class="stack card" aria-label="Add a repository" onSubmit=${look} noValidate>
      <div class="field">
        <label for="repo-url">Repository index address</label>
        <input id="repo-url" type="url" autocomplete="off" value=${url} aria-invalid=${error ? 'true' : 'false'}
          aria-describedby=${error ? 'repo-url-error' : 'repo-url-hint'}
          onInput=${(e) => { setUrl(e.currentTarget.value); setPreview(null); setError(''); }} />
        <p class="hint" id="repo-url-hint">Only add repositories you trust: their signing key is pinned when you add them, and every later index must be signed with it.</p>
        ${error ? html`<p class="field-error" id="repo-url-error">${error}</p>` : null}
      </div>
      ${preview ? html`<div class="stack">
        <p role="status"><strong>${preview.repoName}</strong> · signing key ${preview.keyId || 'none'}</p>
        ${preview.pubkey ? html`<p class="meta">Key fingerprint ${preview.pubkey}</p>` : html`<p class="form-status fail">This repository offers no signing key.</p>`}
        <div class="row">
          <button type="button" class="primary" disabled=${busy} onClick=${trust}>Trust this key and add ${preview.repoName}</button>
          <button type="button" onClick=${() => setPreview(null)}>Cancel</button>
        </div>
      </div>` : html`<button type="submit" class="primary" disabled=${busy}>${error ? 'Try again' : 'Check the repository'}</button>`}
    </form>
  </div>`;
}

function AvailablePlugin({ host, item, installed, onInstalled }) {
  const choices = releaseChoices(item);
  const first = defaultRelease(item);
  const [version, setVersion] = useState(first ? first.version : '');
  const [step, setStep] = useState(null);
  const release = choices.find((r) => r.version === version);
  const api = appPlugins(host.apiPrefix);
  const name = (item.meta && (item.meta.name || item.meta.pluginId)) || '';
  const start = async () => {
    setStep({ busy: 'Downloading and checking the release' });
    const r = await api.installFromRepo(installRequest(item, release));
    if (!r.ok) { setStep({ error: failureText(r) }); return; }
    setStep({ prepared: r.data });
  };
  const confirm = async () => {
    const prepared = step.prepared;
    setStep({ busy: 'Installing' });
    const r = await api.confirm(prepared.newPlugin);
    if (!r.ok) { setStep({ error: failureText(r), prepared }); return; }
    setStep(null);
    onInstalled(`${name} ${prepared.newPlugin.version} is installed.`);
  };
  const sid = `rel-${host.id}-${item.repoUrl}-${item.meta && item.meta.pluginId}`.replace(/[^A-Za-z0-9_-]/g, '_');
  return html`<li class="card stack" aria-label=${`${name} from ${item.repoName || item.repoUrl}`}>
    <div><strong>${name}</strong> <span class="meta">${item.meta && item.meta.pluginId} · ${item.repoName || item.repoUrl}</span></div>
    ${item.meta && item.meta.description ? html`<p>${item.meta.description}</p>` : null}
    ${installed ? html`<p class="meta">Installed: version ${installed.version}${newerOffered(item, installed) ? html` · <strong>version ${item.latest.version} is offered</strong>` : ''}</p>` : null}
    ${choices.length ? html`<div class="field">
      <label for=${sid}>Release of ${name}</label>
      <select id=${sid} value=${version} onChange=${(e) => { setVersion(e.currentTarget.value); setStep(null); }}>
        ${choices.map((r) => html`<option value=${r.version}>${releaseLabel(r, item.latest && item.latest.version)}</option>`)}
      </select>
      ${release && release.changelog ? html`<p class="hint">${release.changelog}</p>` : null}
    </div>` : html`<p class="meta">No release to install.</p>`}
    ${step && step.busy ? html`<${JobProgress} label=${step.busy} value=${null} />` : null}
    ${step && step.error ? fail(step.error) : null}
    ${step && step.prepared ? html`<div class="stack">
      <p role="status">Checked: ${preparedSummary(step.prepared)}</p>
      <div class="row">
        <button type="button" class="primary" onClick=${confirm}>Confirm the install of ${name} ${step.prepared.newPlugin.version}</button>
        <button type="button" onClick=${() => setStep(null)}>Cancel</button>
      </div>
    </div>` : null}
    ${release && !(step && (step.busy || step.prepared)) ? html`<button type="button" onClick=${start}>
      ${installed ? (installed.version === release.version ? `Reinstall ${name} ${release.version}` : `Update ${name} to ${release.version}`) : `Install ${name} ${release.version}`}</button>` : null}
  </li>`;
}

function Available({ host, installed, repos, onInstalled }) {
  const [state, setState] = useState(null);
  useEffect(() => {
    let gone = false;
    setState(null);
    repoPlugins(host.id).then((r) => { if (!gone) setState(r.ok ? r.data : { failure: failureText(r) }); });
    return () => { gone = true; };
  }, [host.id, Object.keys(repos).join('\n')]);
  if (!state) return html`<p class="meta" role="status">Reading the repositories…</p>`;
  if (state.failure) return fail(state.failure);
  const items = Array.isArray(state.items) ? state.items : [];
  const errors = Array.isArray(state.errors) ? state.errors : [];
  return html`<div class="stack">
    ${errors.map((e) => html`<p class="form-status fail" role="alert">${e.repoName || e.repoUrl}: ${e.error}</p>`)}
    ${items.length ? html`<ul class="stack plain">${items.map((it) => html`<${AvailablePlugin} key=${`${it.repoUrl} ${it.meta && it.meta.pluginId}`}
      host=${host} item=${it} installed=${installed.find((p) => p.pluginId === (it.meta && it.meta.pluginId))} onInstalled=${onInstalled} />`)}</ul>`
      : html`<p class="meta">Your repositories offer no plugin for ${host.name}.</p>`}
  </div>`;
}

function TestRun({ host }) {
  const api = appPlugins(host.apiPrefix);
  const [path, setPath] = useState('');
  const [meta, setMeta] = useState(null);
  const [command, setCommand] = useState('');
  const [config, setConfig] = useState('{}');
  const [params, setParams] = useState('{}');
  const [errors, setErrors] = useState({});
  const [out, setOut] = useState(null);
  const [preset, setPreset] = useState('');
  const [presetNote, setPresetNote] = useState(null);
  // Editors take a new text when `round` changes (a loaded preset).
  const [round, setRound] = useState(0);
  const id = `testrun-${host.id}`;
  const presetName = () => {
    if (preset.trim()) return preset.trim();
    setErrors((e) => ({ ...e, preset: 'Name the saved command.' }));
    return '';
  };
  const savePreset = async () => {
    const key = presetName();
    if (!key) return;
    const r = await api.savePreset(key, presetText({ command, config, params }));
    setPresetNote(r.ok ? { fail: false, text: `${key} is saved.` } : { fail: true, text: failureText(r) });
  };
  const loadPreset = async () => {
    const key = presetName();
    if (!key) return;
    const r = await api.getPreset(key);
    const p = r.ok && r.data ? readPreset(r.data.value) : null;
    if (!p) { setPresetNote({ fail: true, text: r.ok ? `${key} is no saved command.` : (failureText(r) || `${key} is not saved.`) }); return; }
    setCommand(p.command); setConfig(p.config); setParams(p.params); setRound((n) => n + 1);
    setPresetNote({ fail: false, text: `${key} is loaded.` });
  };
  const removePreset = async () => {
    const key = presetName();
    if (!key) return;
    const r = await api.removePreset(key);
    setPresetNote(!r.ok ? { fail: true, text: failureText(r) } : { fail: false, text: r.data && r.data.removed ? `${key} is deleted.` : `${key} was not saved.` });
  };
  const read = async (ev) => {
    ev.preventDefault();
    setMeta(null); setOut(null);
    if (!path.trim()) { setErrors({ path: 'Enter the path of a plugin file on the server.' }); return; }
    const r = await api.testRunMeta(path.trim());
    if (!r.ok) { setErrors({ path: (typeof r.data === 'string' && r.data) || 'The server could not read this file as a plugin.' }); return; }
    setErrors({});
    setMeta(r.data);
  };
  const run = async () => {
    const c = jsonObject(config, 'The configuration');
    const p = jsonObject(params, 'The parameters');
    const e = {};
    if (!command.trim()) e.command = 'Name the command to send.';
    if (c.error) e.config = c.error;
    if (p.error) e.params = p.error;
    setErrors(e);
    if (Object.keys(e).length) return;
    setOut({ busy: true });
    const r = await api.testRun(path.trim(), c.value, command.trim(), p.value);
    if (!r.ok) { setOut({ failure: failureText(r) }); return; }
    setOut(r.data || {});
  };
  const err = (k) => (errors[k] ? html`<p class="field-error" id=${`${id}-${k}-error`}>${errors[k]}</p>` : null);
  const aria = (k) => ({ 'aria-invalid': errors[k] ? 'true' : 'false', 'aria-describedby': errors[k] ? `${id}-${k}-error` : undefined });
  const m = meta && meta.meta;
  return html`<div class="stack">
    <p class="hint">Try a plugin file before installing it: the run uses the app's real host functions but installs and caches nothing.</p>
    <form class="stack" aria-label=${`Test run for ${host.name}`} onSubmit=${read} noValidate>
      <div class="field">
        <label for=${`${id}-path`}>Plugin file on the server</label>
        <input id=${`${id}-path`} type="text" autocomplete="off" placeholder="/incoming/plugin.wasm" value=${path} ...${aria('path')}
          onInput=${(e) => { setPath(e.currentTarget.value); setMeta(null); }} />
        ${err('path')}
      </div>
      <button type="submit">Read the plugin file</button>
    </form>
    ${m ? html`<div class="stack">
      <p role="status"><strong>${m.name || m.pluginId}</strong> ${m.version} · ${m.category} · exports ${(meta.functions || []).slice().sort().join(', ')}</p>
      <div class="field">
        <label for=${`${id}-command`}>Command</label>
        <input id=${`${id}-command`} type="text" autocomplete="off" value=${command} ...${aria('command')} onInput=${(e) => setCommand(e.currentTarget.value)} />
        ${err('command')}
      </div>
      <${CodeField} key=${`c${round}`} label="Configuration (JSON)" language="json" value=${config} onChange=${setConfig} minHeight=${60} />
      ${err('config')}
      <${CodeField} key=${`p${round}`} label="Parameters (JSON)" language="json" value=${params} onChange=${setParams} minHeight=${60} />
      ${err('params')}
      <button type="button" class="primary" onClick=${run}>Run the command</button>
      <div class="field">
        <label for=${`${id}-preset`}>Saved command</label>
        <input id=${`${id}-preset`} type="text" autocomplete="off" value=${preset} ...${aria('preset')}
          onInput=${(e) => { setPreset(e.currentTarget.value); setErrors((x) => ({ ...x, preset: '' })); }} />
        ${err('preset')}
      </div>
      <div class="row">
        <button type="button" onClick=${savePreset}>Save the command</button>
        <button type="button" onClick=${loadPreset}>Load the command</button>
        <${ConfirmButton} confirmText="Delete the saved command? Press again" onConfirm=${removePreset}>Delete the saved command<//>
      </div>
      ${presetNote ? html`<p class=${`form-status ${presetNote.fail ? 'fail' : 'ok'}`} role=${presetNote.fail ? 'alert' : 'status'}>${presetNote.text}</p>` : null}
    </div>` : null}
    ${out && out.busy ? html`<${JobProgress} label="Running" value=${null} />` : null}
    ${out && out.failure ? fail(out.failure) : null}
    ${out && out.resp ? html`<section class="card stack" aria-label="Test run answer">
      <h3>${out.resp.result ? 'The plugin answered' : 'The plugin reported a failure'}</h3>
      <pre class="script-output" role="status">${JSON.stringify(out.resp, null, 2)}</pre>
      ${out.httpLog ? html`<details><summary>HTTP traffic</summary><pre class="script-output">${out.httpLog}</pre></details>` : null}
    </section>` : null}
  </div>`;
}

// The update check offers each newer release of a repository plugin as a
// background-job card "plugin-update:<plugin ID>" with its buttons.
const isUpdateCard = (j) => j && typeof j.id === 'string' && j.id.startsWith('plugin-update:');

function Updates({ socket }) {
  const [cards, setCards] = useState(null);
  const [status, setStatus] = useState(null);
  useEffect(() => {
    get('/api/bgjobs/list').then((r) => setCards(r.ok && Array.isArray(r.data) ? r.data.filter(isUpdateCard) : []));
    if (!socket || !socket.subscribe) return undefined;
    const stops = ['bgjob-created', 'bgjob-updated', 'bgjob-removed'].map((ev) => socket.subscribe(ev, (job) => {
      if (isUpdateCard(job)) setCards((old) => applyJobEvent(old || [], ev, job));
    }));
    return () => stops.forEach((s) => s());
  }, [socket]);
  const act = async (job, a) => {
    const r = await post('/api/bgjobs/action', { id: job.id, action: a.action, data: a.data || '' });
    setStatus(r.ok ? { fail: false, text: `${a.label || a.action}: done.` } : { fail: true, text: failureText(r) });
  };
  const remove = async (job) => {
    const r = await post('/api/bgjobs/remove', { id: job.id });
    if (r.ok) setCards((old) => (old || []).filter((j) => j.id !== job.id));
    else setStatus({ fail: true, text: failureText(r) });
  };
  if (!cards) return html`<p class="meta" role="status">Loading…</p>`;
  return html`<div class="stack">
    ${status ? html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>` : null}
    ${cards.length ? html`<ul class="apps plain" aria-label="Offered updates">${cards.map((j) => html`<${JobCard} key=${j.id} job=${j} onAction=${act} onRemove=${remove} />`)}</ul>`
      : html`<p class="meta">No update is offered. Plugins installed from a repository are checked for newer releases on a schedule.</p>`}
  </div>`;
}

function Statistics({ reloadOn }) {
  const [stats, setStats] = useState(null);
  useEffect(() => { pluginStats().then((r) => setStats(r.ok ? r.data : { failure: failureText(r) })); }, [reloadOn]);
  if (!stats) return html`<p class="meta" role="status">Loading…</p>`;
  if (stats.failure) return fail(stats.failure);
  const s = stats.summary || {};
  const c = stats.cache || {};
  const rows = Array.isArray(stats.plugins) ? stats.plugins : [];
  const columns = [
    { key: 'name', label: 'Plugin', render: (p) => `${p.name || p.pluginId} ${p.version || ''}` },
    { key: 'category', label: 'Category' },
    { key: 'calls', label: 'Calls' },
    { key: 'errors', label: 'Errors' },
    { key: 'rate', label: 'Error rate', render: (p) => errorRate(p.calls, p.errors) },
    { key: 'lastUsedMs', label: 'Last used', render: (p) => (p.lastUsedMs ? formatDateTime(new Date(p.lastUsedMs).toISOString()) : 'Never') },
  ];
  return html`<div class="stack">
    <dl class="stats-grid">
      <div><dt>Calls</dt><dd>${s.callsTotal ?? 0}</dd></div>
      <div><dt>Failed calls</dt><dd>${s.callsErrors ?? 0}</dd></div>
      <div><dt>Instances made</dt><dd>${s.instantiations ?? 0}</dd></div>
      <div><dt>Refused by the rate limit</dt><dd>${s.rateLimitDenied ?? 0}</dd></div>
      <div><dt>Stream connections</dt><dd>${s.wsConnections ?? 0}</dd></div>
      <div><dt>Compiled modules</dt><dd>${c.compiledEntries ?? 0} of ${c.maxCompiled ?? 0}</dd></div>
      <div><dt>Cache hits / misses / evictions</dt><dd>${c.hits ?? 0} / ${c.misses ?? 0} / ${c.evictions ?? 0}</dd></div>
    </dl>
    <${DataTable} columns=${columns} label="Plugin statistics" rowKey=${(p) => p.pluginId} height=${320} reloadOn=${rows}
      load=${() => ({ ok: true, data: { data: rows, totalCount: rows.length } })}
      empty=${html`<p class="meta">No plugin is installed.</p>`} />
  </div>`;
}

export function PluginsPage({ socket, apps }) {
  const [state, setState] = useState(null);
  const [note, setNote] = useState({ text: '', fail: false });
  const [round, setRound] = useState(0);
  // The app whose repository plugins are shown is kept in the address (?app=).
  const [hostId, setHostIdState] = useState(() => new URLSearchParams(location.search).get('app') || '');
  const setHostId = (id) => {
    setHostIdState(id);
    const q = new URLSearchParams(location.search);
    q.set('app', id);
    history.replaceState(null, '', `${location.pathname}?${q}`);
  };
  const reload = async () => {
    const [hosts, repos] = await Promise.all([pluginHosts(apps), listRepos()]);
    const lists = await Promise.all(hosts.map((h) => appPlugins(h.apiPrefix).list()));
    if (!repos.ok) { setState({ error: repos.status === 403 ? 'Only administrators manage plugins.' : failureText(repos) }); return; }
    const installed = {};
    hosts.forEach((h, i) => { installed[h.id] = lists[i].ok && Array.isArray(lists[i].data) ? lists[i].data : []; });
    setState({ hosts, installed, repos: repos.data && typeof repos.data === 'object' ? repos.data : {} });
    setRound((n) => n + 1);
  };
  useEffect(() => { reload(); }, []);
  useEffect(() => {
    if (!socket || !socket.subscribe) return undefined;
    const offs = ['plugin-installed', 'plugin-updated', 'plugin-uninstalled'].map((e) => socket.subscribe(e, () => reload()));
    return () => offs.forEach((off) => off && off());
  }, [socket]);
  const say = (text, failed = false) => setNote({ text, fail: failed });
  const head = html`<h1 id="page-title" tabindex="-1">Plugins</h1>`;
  if (!state) return html`<div class="page">${head}<p class="meta" role="status">Loading…</p></div>`;
  if (state.error) return html`<div class="page">${head}${fail(state.error)}</div>`;
  const host = state.hosts.find((h) => h.id === hostId) || state.hosts[0];
  return html`<div class="page stack plugins-page">
    ${head}
    <p class="hint">Plugins run inside the apps that host them. Install them from signed repositories; each release is checked against the repository's pinned key and its author's signature before you confirm it.</p>
    ${note.text ? html`<p class=${`form-status ${note.fail ? 'fail' : 'ok'}`} role=${note.fail ? 'alert' : 'status'}>${note.text}</p>` : null}
    <section class="stack" aria-labelledby="plugins-installed">
      <h2 id="plugins-installed">Installed plugins</h2>
      ${state.hosts.length ? state.hosts.map((h) => html`<section class="stack" aria-labelledby=${`host-${h.id}`}>
        <h3 id=${`host-${h.id}`}>${h.name || h.id}</h3>
        <${InstalledPlugins} host=${h} plugins=${state.installed[h.id]} repoNames=${state.repos} onChanged=${reload} onNote=${say} />
      </section>`) : html`<${EmptyState} title="No app hosts plugins">Enable an app that takes plugins first.<//>`}
    </section>
    <section class="stack" aria-labelledby="plugins-repos">
      <h2 id="plugins-repos">Repositories</h2>
      <${Repositories} repos=${state.repos} onChanged=${reload} onNote=${say} />
    </section>
    ${host ? html`<section class="stack" aria-labelledby="plugins-available">
      <h2 id="plugins-available">Install from a repository</h2>
      ${state.hosts.length > 1 ? html`<div class="field">
        <label for="plugins-host">Plugins for</label>
        <select id="plugins-host" value=${host.id} onChange=${(e) => setHostId(e.currentTarget.value)}>
          ${state.hosts.map((h) => html`<option value=${h.id}>${h.name || h.id}</option>`)}
        </select>
      </div>` : null}
      <${Available} key=${host.id} host=${host} installed=${state.installed[host.id]} repos=${state.repos}
        onInstalled=${(t) => { say(t); reload(); }} />
    </section>` : null}
    <section class="stack" aria-labelledby="plugins-updates">
      <h2 id="plugins-updates">Updates</h2>
      <${Updates} socket=${socket} />
    </section>
    ${host ? html`<section class="stack" aria-labelledby="plugins-testrun">
      <h2 id="plugins-testrun">Test run</h2>
      <${TestRun} key=${host.id} host=${host} />
    </section>` : null}
    <section class="stack" aria-labelledby="plugins-stats">
      <h2 id="plugins-stats">Statistics</h2>
      <${Statistics} reloadOn=${round} />
    </section>
  </div>`;
}
