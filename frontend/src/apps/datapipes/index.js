// The data pipes pages. The monitor lists the user's instances with their
// state (live through the socket) and makes new ones; an instance's page
// starts, stops and triggers it, switches auto-start, and shows its signals
// as they pass (live) and its stored log (paged, with marks). The editor
// lists the blueprints (create, rename, delete) and draws one as a graph:
// node types from a searchable palette dragged onto the canvas (or added
// with the keyboard), wires between ports of matching types (the engine's
// refusal shown for the others), each node's fields with inputs of their
// kind (code in the code field), save, a test run and a new instance. On
// a phone the graph is shown but not edited. A confirmation that a
// running pipe asks for opens wherever the user is in the app.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, Dialog, EmptyState } from '../../ui/components.js';
import { CodeField } from '../../ui/code.js';
import { LoadState, useLoad } from '../../ui/load.js';
import { failureText } from '../../shell/api.js';
import { formatTime, userFormats } from '../../shell/formats.js';
import { listConnections } from '../../shell/connections-client.js';
import * as api from './client.js';
import { PipeGraph } from './graph.js';
import { ensureStyle } from './style.js';

const HOME = '/views/datapipes';
const stamp = (t) => (api.isSet(t) ? formatTime(t, `${userFormats.date} HH:mm:ss`) : '–');

function Status({ status }) {
  if (!status || !status.text) return html`<p class="form-status" role="status" aria-live="polite"></p>`;
  return html`<p class=${`form-status ${status.fail ? 'fail' : 'ok'}`} role=${status.fail ? 'alert' : 'status'}>${status.text}</p>`;
}

function AppTabs({ here }) {
  const tab = (path, label) => html`<a href=${`${HOME}${path}`} data-route="" aria-current=${here === path ? 'page' : undefined}>${label}</a>`;
  return html`<nav class="pipe-tabs" aria-label="Data pipes">${tab('/monitor', 'Monitor')} ${tab('/editor', 'Editor')}</nav>`;
}

// ---- confirmations ----

/** The confirmations running pipes ask for, answered in a dialog on whichever page of the app is open. */
function Confirmations({ page }) {
  const [queue, setQueue] = useState([]);
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => page.subscribe(api.EVENTS.confirmation, (d) => {
    if (!d || !d.instanceId || !d.nodeId) return;
    setQueue((q) => (q.some((x) => x.instanceId === d.instanceId && x.nodeId === d.nodeId) ? q : [...q, d]));
  }), []);
  const current = queue[0];
  if (!current) return null;
  const answer = async (approve) => {
    setBusy(true);
    const r = await api.answerConfirmation(current.instanceId, current.nodeId, approve);
    setBusy(false);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    setStatus(null);
    page.toast(approve ? 'Approved.' : 'Rejected.', 'success');
    setQueue((q) => q.slice(1));
  };
  const dismiss = () => { setStatus(null); setQueue((q) => q.slice(1)); };
  return html`<${Dialog} title=${current.title || 'A pipe asks for a confirmation'} role="alertdialog" onClose=${dismiss}>
    <div class="stack">
      ${current.message ? html`<p class="confirm-message">${current.message}</p>` : null}
      <p class="meta">Instance ${current.instanceId}, node ${current.nodeId}${current.timeout ? ` · answer within ${current.timeout} s` : ''}</p>
      <${Status} status=${status} />
      <div class="row">
        <button type="button" class="primary" disabled=${busy} onClick=${() => answer(true)}>Approve</button>
        <button type="button" class="danger" disabled=${busy} onClick=${() => answer(false)}>Reject</button>
      </div>
    </div>
  <//>`;
}

function AppPage({ page, here, title, children }) {
  useEffect(() => { ensureStyle(); page.setTitle(title); }, [title]);
  return html`<div class="page datapipes">
    <h1 id="page-title" tabindex="-1">${title}</h1>
    <${AppTabs} here=${here} />
    ${children}
    <${Confirmations} page=${page} />
  </div>`;
}

// ---- the monitor ----

function useInstances(page) {
  const state = useLoad(async () => {
    const r = await api.listInstances();
    return r.ok ? { ...r, data: api.sortInstances(r.data) } : r;
  }, []);
  useEffect(() => {
    const again = () => state.reload();
    [api.EVENTS.instanceCreated, api.EVENTS.instanceState, api.EVENTS.instanceDeleted].forEach((e) => page.subscribe(e, again));
  }, []);
  return state;
}

function NewInstance({ blueprints, onMade }) {
  const [name, setName] = useState('');
  const [bp, setBp] = useState('');
  const [status, setStatus] = useState(null);
  const [errors, setErrors] = useState({});
  const submit = async (ev) => {
    ev.preventDefault();
    const e = {};
    if (!name.trim()) e.name = 'Give the instance a name.';
    if (!bp) e.bp = 'Choose the blueprint it runs.';
    setErrors(e);
    if (Object.keys(e).length) return;
    const r = await api.createInstance(name.trim(), Number(bp));
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    setStatus({ text: `Instance ${r.data.name} made. It runs the blueprint as it is now.` });
    setName('');
    onMade(r.data);
  };
  return html`<form class="card stack" aria-label="New instance" onSubmit=${submit} noValidate>
    <h2>New instance</h2>
    <div class="field">
      <label for="dp-inst-name">Name</label>
      <input id="dp-inst-name" type="text" autocomplete="off" value=${name} onInput=${(e) => setName(e.currentTarget.value)}
        aria-invalid=${errors.name ? 'true' : 'false'} aria-describedby=${errors.name ? 'dp-inst-name-error' : undefined} />
      ${errors.name ? html`<p class="field-error" id="dp-inst-name-error">${errors.name}</p>` : null}
    </div>
    <div class="field">
      <label for="dp-inst-bp">Blueprint</label>
      <select id="dp-inst-bp" value=${bp} onChange=${(e) => setBp(e.currentTarget.value)}
        aria-invalid=${errors.bp ? 'true' : 'false'} aria-describedby=${errors.bp ? 'dp-inst-bp-error' : undefined}>
        <option value="">Choose…</option>
        ${blueprints.map((b) => html`<option value=${String(b.id)}>${b.name}</option>`)}
      </select>
      ${errors.bp ? html`<p class="field-error" id="dp-inst-bp-error">${errors.bp}</p>` : null}
    </div>
    <${Status} status=${status} />
    <button type="submit" class="primary">Make instance</button>
  </form>`;
}

function InstanceRow({ inst, onAnswer }) {
  const [busy, setBusy] = useState(false);
  const act = async (call, done) => {
    setBusy(true);
    const r = await call(inst.id);
    setBusy(false);
    onAnswer(r, done);
  };
  return html`<li aria-label=${`Instance ${inst.name}`}>
    <div>
      <a href=${`${HOME}/instances/${inst.id}`} data-route="">${inst.name}</a>
      <span class="meta"> · ${inst.blueprint && inst.blueprint.name ? inst.blueprint.name : `blueprint ${inst.blueprintId}`}</span>
      <div class=${inst.isRunning ? 'state-running' : 'state-stopped'}>${api.stateText(inst)}${inst.autoStart ? ' · starts with the server' : ''}${inst.selfDestructOnStop ? ' · test run' : ''}</div>
    </div>
    <div class="actions">
      ${inst.isRunning
        ? html`<button type="button" disabled=${busy} onClick=${() => act(api.stopInstance, `${inst.name} stopped.`)}>Stop</button>`
        : html`<button type="button" class="primary" disabled=${busy} onClick=${() => act(api.startInstance, `${inst.name} started.`)}>Start</button>`}
    </div>
  </li>`;
}

function MonitorPage({ page }) {
  const instances = useInstances(page);
  const blueprints = useLoad(() => api.listBlueprints(), []);
  const [status, setStatus] = useState(null);
  const onAnswer = (r, done) => {
    if (r.ok) { setStatus({ text: done }); instances.reload(); } else setStatus({ fail: true, text: failureText(r) });
  };
  const list = instances.data || [];
  const bps = (blueprints.data && blueprints.data.list) || [];
  return html`<${AppPage} page=${page} here="/monitor" title="Data pipes">
    <section aria-labelledby="dp-instances" class="stack">
      <h2 id="dp-instances">Instances</h2>
      <${LoadState} state=${instances} />
      <${Status} status=${status} />
      ${instances.data && !list.length ? html`<${EmptyState} title="No instance yet">
        Draw a pipe in the <a href=${`${HOME}/editor`} data-route="">editor</a>, then make an instance of it here and start it.<//>` : null}
      ${list.length ? html`<ul class="pipe-list">${list.map((i) => html`<${InstanceRow} key=${i.id} inst=${i} onAnswer=${onAnswer} />`)}</ul>` : null}
    </section>
    ${bps.length ? html`<${NewInstance} blueprints=${bps} onMade=${() => instances.reload()} />` : null}
  <//>`;
}

// ---- an instance ----

function TriggerForm({ inst, node, onDone }) {
  const cfg = (node.data && node.data.config) || {};
  const inputs = Array.isArray(cfg.inputs) ? cfg.inputs.filter((i) => i && i.key) : [];
  const [values, setValues] = useState(() => Object.fromEntries(inputs.map((i) => [i.key, i.default ?? (i.type === 'toggle' ? false : '')])));
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    setBusy(true);
    const r = await api.trigger(inst.id, node.id, 'trigger', { values });
    setBusy(false);
    onDone(r, `${cfg.triggerLabel || 'Execute'}: sent.`);
  };
  const id = (k) => `dp-trig-${node.id}-${k}`;
  return html`<form class="card stack" aria-label=${cfg.title || `Trigger ${node.id}`} onSubmit=${submit}>
    <h3>${cfg.title || node.data.nodeLabel || node.id}</h3>
    ${inputs.map((i) => {
      const set = (v) => setValues((old) => ({ ...old, [i.key]: v }));
      if (i.type === 'toggle') {
        return html`<div class="field check"><input id=${id(i.key)} type="checkbox" checked=${!!values[i.key]} onChange=${(e) => set(e.currentTarget.checked)} />
          <label for=${id(i.key)}>${i.label || i.key}</label></div>`;
      }
      if (i.type === 'dropdown') {
        const options = String(i.options || '').split(',').map((s) => s.trim()).filter(Boolean);
        return html`<div class="field"><label for=${id(i.key)}>${i.label || i.key}</label>
          <select id=${id(i.key)} value=${String(values[i.key] ?? '')} onChange=${(e) => set(e.currentTarget.value)}>
            ${options.map((o) => html`<option value=${o}>${o}</option>`)}</select></div>`;
      }
      return html`<div class="field"><label for=${id(i.key)}>${i.label || i.key}</label>
        <input id=${id(i.key)} type="text" autocomplete="off" inputmode=${i.type === 'number' ? 'decimal' : undefined}
          value=${String(values[i.key] ?? '')} onInput=${(e) => set(e.currentTarget.value)} /></div>`;
    })}
    <button type="submit" class="primary" disabled=${busy || !inst.isRunning}>${cfg.triggerLabel || 'Execute'}</button>
    ${inst.isRunning ? null : html`<p class="hint">Start the instance to use its trigger.</p>`}
  </form>`;
}

const LIVE_MAX = 200;

/** The signals of the instance as the socket pushes them, newest first. */
function LiveSignals({ page, instanceId }) {
  const [lines, setLines] = useState([]);
  const seq = useRef(0);
  useEffect(() => page.subscribe(api.EVENTS.trace, (d) => {
    if (!d || Number(d.instanceID) !== instanceId || !d.trace) return;
    seq.current += 1;
    const line = { n: seq.current, route: api.traceRoute(d.trace), data: api.traceDataText(d.trace.data), ts: d.trace.ts };
    setLines((old) => [line, ...old].slice(0, LIVE_MAX));
  }), [instanceId]);
  return html`<section class="card stack" aria-labelledby="dp-live">
    <h2 id="dp-live">Live log</h2>
    <p class="meta" id="dp-live-hint">Signals passing between the nodes while this page is open, newest first.${lines.length ? ` ${lines.length} so far.` : ''}</p>
    ${lines.length
      ? html`<ol class="pipe-live" aria-label="Signals" aria-describedby="dp-live-hint" aria-live="polite" tabindex="0">${lines.map((l) => html`<li key=${l.n}>
          <span class="meta">${stamp(l.ts)}</span> <strong>${l.route}</strong> ${l.data}</li>`)}</ol>`
      : html`<p class="meta">No signal yet.</p>`}
  </section>`;
}

function EventLog({ instanceId, reloadOn }) {
  const [pageNo, setPageNo] = useState(1);
  const log = useLoad(() => api.instanceLogs(instanceId, pageNo, 20), [instanceId, pageNo, reloadOn]);
  const [status, setStatus] = useState(null);
  const mark = async (rec) => {
    const r = await api.markLog(instanceId, rec.id, !rec.marked);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    setStatus(null);
    log.reload();
  };
  const d = log.data;
  return html`<section class="card stack" aria-labelledby="dp-log">
    <div class="row"><h2 id="dp-log">Event log</h2> <button type="button" onClick=${() => log.reload()}>Reload</button></div>
    <${LoadState} state=${log} />
    <${Status} status=${status} />
    ${d && !d.logs.length ? html`<p class="meta">Starts, stops and the nodes' own lines appear here.</p>` : null}
    ${d && d.logs.length ? html`<ul class="log-list">${d.logs.map((rec) => html`<li key=${rec.id} class=${rec.marked ? 'marked' : ''}>
        <span class="meta">${stamp(rec.timestamp)}</span> <span class="meta">${rec.eventType}</span>
        <span class="log-message">${rec.message}${rec.data && rec.data.error ? ` — ${rec.data.error}` : ''}</span>
        <button type="button" aria-pressed=${rec.marked ? 'true' : 'false'} aria-label=${`Mark: ${rec.message}`} onClick=${() => mark(rec)}>Mark</button>
        ${rec.marked ? html`<span class="meta">marked</span>` : null}
      </li>`)}</ul>` : null}
    ${d && d.totalPages > 1 ? html`<div class="row">
      <button type="button" disabled=${d.page <= 1} onClick=${() => setPageNo(d.page - 1)}>Newer</button>
      <span class="meta">Page ${d.page} of ${d.totalPages}</span>
      <button type="button" disabled=${d.page >= d.totalPages} onClick=${() => setPageNo(d.page + 1)}>Older</button></div>` : null}
  </section>`;
}

function InstancePage({ page, params, query }) {
  const id = Number(params.id);
  const instances = useInstances(page);
  const [status, setStatus] = useState(null);
  const startAsked = useRef(query && query.get('start') === '1');
  const [gone, setGone] = useState(false);
  const [tick, setTick] = useState(0);
  useEffect(() => page.subscribe(api.EVENTS.instanceDeleted, (d) => { if (d && d.id === id) setGone(true); }), [id]);
  useEffect(() => page.subscribe(api.EVENTS.instanceState, (d) => { if (d && d.id === id) setTick((t) => t + 1); }), [id]);
  const inst = (instances.data || []).find((i) => i.id === id);
  const title = inst ? inst.name : 'Instance';
  const act = async (call, done) => {
    const r = await call();
    if (r.ok) { setStatus({ text: done }); instances.reload(); setTick((t) => t + 1); } else setStatus({ fail: true, text: failureText(r) });
  };
  // A test run from the editor arrives here to be started (once, and not
  // again on a reload of the address).
  useEffect(() => {
    if (!inst || !startAsked.current) return;
    startAsked.current = false;
    history.replaceState(history.state, '', `${HOME}/instances/${id}`);
    if (!inst.isRunning) act(() => api.startInstance(id), 'Test run started.');
  }, [inst]);
  // The instance list carries each blueprint copy without its nodes; the
  // control forms are read from the blueprint the instance was made from.
  const [source, setSource] = useState(null);
  const bpId = inst ? inst.blueprintId : 0;
  useEffect(() => {
    if (!bpId) return;
    api.getBlueprint(bpId).then((r) => { if (r.ok) setSource(r.data); });
  }, [bpId]);
  if (instances.data && !inst) {
    return html`<${AppPage} page=${page} here="" title="Instance">
      <p class="warning" role="status">${gone ? 'This instance was deleted (a test run deletes itself when it stops).' : 'There is no such instance of yours.'}</p>
      <p><a href=${`${HOME}/monitor`} data-route="">Back to the instances</a></p>
    <//>`;
  }
  const copy = inst && inst.blueprint && Array.isArray(inst.blueprint.nodes) ? inst.blueprint : source;
  const controls = copy && Array.isArray(copy.nodes) ? copy.nodes.filter((n) => n.data && n.data.nodeType === 'control') : [];
  return html`<${AppPage} page=${page} here="" title=${title}>
    <${LoadState} state=${instances} />
    ${inst ? html`<section class="card stack" aria-label="State">
      <dl class="stats-grid">
        <div><dt>State</dt><dd class=${inst.isRunning ? 'state-running' : 'state-stopped'}>${api.stateText(inst)}</dd></div>
        <div><dt>Blueprint</dt><dd>${(inst.blueprint && inst.blueprint.name) || inst.blueprintId}</dd></div>
        <div><dt>Last start</dt><dd>${stamp(inst.started)}</dd></div>
        <div><dt>Last stop</dt><dd>${stamp(inst.stopped)}</dd></div>
      </dl>
      <div class="row">
        ${inst.isRunning
          ? html`<button type="button" onClick=${() => act(() => api.stopInstance(id), 'Stopped.')}>Stop</button>`
          : html`<button type="button" class="primary" onClick=${() => act(() => api.startInstance(id), 'Started.')}>Start</button>`}
        <${ConfirmButton} confirmText="Delete the instance and its log? Press again" onConfirm=${async () => {
          const r = await api.deleteInstance(id);
          if (r.ok) page.navigate(`${HOME}/monitor`); else setStatus({ fail: true, text: failureText(r) });
        }}>Delete<//>
      </div>
      <div class="field check">
        <input id="dp-autostart" type="checkbox" checked=${!!inst.autoStart}
          onChange=${(e) => act(() => api.setAutoStart(id, e.currentTarget.checked), e.currentTarget.checked ? 'It starts with the server from now on.' : 'It no longer starts with the server.')} />
        <label for="dp-autostart">Start with the server</label>
      </div>
      ${inst.selfDestructOnStop ? html`<p class="hint">A test run: it is deleted, with its log, when it stops.</p>` : null}
      <${Status} status=${status} />
    </section>` : null}
    ${inst && controls.length ? html`<section class="stack" aria-label="Triggers">${controls.map((n) => html`<${TriggerForm} key=${n.id} inst=${inst} node=${n}
      onDone=${(r, done) => setStatus(r.ok ? { text: done } : { fail: true, text: failureText(r) })} />`)}</section>` : null}
    ${inst ? html`<${LiveSignals} page=${page} instanceId=${id} />` : null}
    ${inst ? html`<${EventLog} instanceId=${id} reloadOn=${tick} />` : null}
  <//>`;
}

// ---- the blueprints ----

function BlueprintsPage({ page }) {
  const list = useLoad(() => api.listBlueprints(), []);
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [status, setStatus] = useState(null);
  const [renaming, setRenaming] = useState(null);
  useEffect(() => {
    const again = () => list.reload();
    [api.EVENTS.blueprintCreated, api.EVENTS.blueprintDeleted, api.EVENTS.blueprintUpdated].forEach((e) => page.subscribe(e, again));
  }, []);
  const create = async (ev) => {
    ev.preventDefault();
    if (!name.trim()) { setError('Give the blueprint a name.'); return; }
    setError('');
    const r = await api.createBlueprint(name.trim());
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    const after = await api.listBlueprints();
    setName('');
    if (after.ok && after.data.lastOpened) { page.navigate(`${HOME}/editor/${after.data.lastOpened}`); return; }
    list.reload();
  };
  const remove = async (bp) => {
    const r = await api.deleteBlueprint(bp.id);
    setStatus(r.ok ? { text: `${bp.name} deleted. Its instances keep running their own copy.` } : { fail: true, text: failureText(r) });
    list.reload();
  };
  const entries = (list.data && list.data.list) || [];
  return html`<${AppPage} page=${page} here="/editor" title="Blueprints">
    <form class="card stack" aria-label="New blueprint" onSubmit=${create} noValidate>
      <div class="field">
        <label for="dp-bp-name">New blueprint</label>
        <input id="dp-bp-name" type="text" autocomplete="off" placeholder="Name" value=${name} onInput=${(e) => setName(e.currentTarget.value)}
          aria-invalid=${error ? 'true' : 'false'} aria-describedby=${error ? 'dp-bp-name-error' : undefined} />
        ${error ? html`<p class="field-error" id="dp-bp-name-error">${error}</p>` : null}
      </div>
      <button type="submit" class="primary">Create and open</button>
    </form>
    <${LoadState} state=${list} />
    <${Status} status=${status} />
    ${list.data && !entries.length ? html`<${EmptyState} title="No blueprint yet">Create one above, then drag nodes onto its canvas and wire them.<//>` : null}
    ${entries.length ? html`<ul class="pipe-list" aria-label="Blueprints">${entries.map((bp) => html`<li key=${bp.id}>
      <a href=${`${HOME}/editor/${bp.id}`} data-route="">${bp.name || `Blueprint ${bp.id}`}</a>
      ${list.data.lastOpened === bp.id ? html`<span class="meta">last opened</span>` : null}
      <div class="actions">
        <button type="button" onClick=${() => setRenaming(bp)}>Rename</button>
        <${ConfirmButton} confirmText=${`Delete ${bp.name}? Press again`} onConfirm=${() => remove(bp)}>Delete<//>
      </div></li>`)}</ul>` : null}
    ${renaming ? html`<${RenameDialog} bp=${renaming} onClose=${() => setRenaming(null)}
      onDone=${(id, newName) => { setRenaming(null); setStatus({ text: `Renamed to ${newName}.` }); list.reload(); }} />` : null}
  <//>`;
}

/**
 * Renaming: the server keeps a blueprint's name as it was made, so the
 * new name is a new blueprint holding the same graph, and the old one
 * goes. Instances keep the copy they run.
 */
function RenameDialog({ bp, onClose, onDone }) {
  const [name, setName] = useState(bp.name);
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    const next = name.trim();
    if (!next) { setStatus({ fail: true, text: 'Give the blueprint a name.' }); return; }
    setBusy(true);
    const old = await api.getBlueprint(bp.id);
    const made = old.ok ? await api.createBlueprint(next) : old;
    const list = made.ok ? await api.listBlueprints() : made;
    const id = list.ok ? list.data.lastOpened : 0;
    const fresh = list.ok ? list.data.list.find((x) => x.id === id && x.name === next) : null;
    if (!fresh) { setBusy(false); setStatus({ fail: true, text: list.ok ? 'The renamed copy could not be found; nothing was deleted.' : failureText(list) }); return; }
    const saved = await api.saveBlueprint({ ...old.data, id, name: next });
    if (!saved.ok) { setBusy(false); setStatus({ fail: true, text: failureText(saved) }); return; }
    const gone = await api.deleteBlueprint(bp.id);
    setBusy(false);
    if (!gone.ok) { setStatus({ fail: true, text: failureText(gone) }); return; }
    onDone(id, next);
  };
  return html`<${Dialog} title=${`Rename ${bp.name}`} onClose=${onClose}>
    <form class="stack" onSubmit=${submit} noValidate>
      <div class="field"><label for="dp-rename">Name</label>
        <input id="dp-rename" type="text" autocomplete="off" value=${name} onInput=${(e) => setName(e.currentTarget.value)} /></div>
      <p class="hint">Instances made from it keep the copy they run.</p>
      <${Status} status=${status} />
      <button type="submit" class="primary" disabled=${busy}>Rename</button>
    </form>
  <//>`;
}

// ---- the editor ----

function Palette({ catalogue, onAdd, onDrop }) {
  const [query, setQuery] = useState('');
  const [ghost, setGhost] = useState(null);
  const drag = useRef(null);
  const shown = api.searchNodes(catalogue, query);
  const down = (ev, def) => {
    if (ev.button !== 0) return;
    delete ev.currentTarget.dataset.dragged;
    drag.current = { def, x: ev.clientX, y: ev.clientY, moved: false };
    ev.currentTarget.setPointerCapture(ev.pointerId);
  };
  const move = (ev) => {
    const d = drag.current;
    if (!d) return;
    if (!d.moved && Math.hypot(ev.clientX - d.x, ev.clientY - d.y) < 6) return;
    d.moved = true;
    setGhost({ label: d.def.displayName, x: ev.clientX + 8, y: ev.clientY + 8 });
  };
  const up = (ev) => {
    const d = drag.current;
    drag.current = null;
    setGhost(null);
    if (d && d.moved) {
      onDrop(d.def.type, ev.clientX, ev.clientY);
      // The click that follows a drag is not an "add".
      ev.currentTarget.dataset.dragged = '1';
    }
  };
  const click = (ev, def) => {
    if (ev.currentTarget.dataset.dragged) { delete ev.currentTarget.dataset.dragged; return; }
    onAdd(def.type);
  };
  return html`<aside class="pipe-palette" aria-labelledby="dp-palette">
    <h2 id="dp-palette">Nodes</h2>
    <div class="field">
      <label for="dp-palette-search">Search nodes</label>
      <input id="dp-palette-search" type="search" autocomplete="off" value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} />
    </div>
    <p class="hint" id="dp-palette-hint">Drag a node onto the canvas, or press it to add it in the middle.</p>
    ${shown.length ? null : html`<p class="meta" role="status">No node type matches.</p>`}
    ${api.byCategory(shown).map(([cat, defs]) => html`<h3>${cat}</h3><ul>${defs.map((d) => html`<li key=${d.type}>
      <button type="button" class="palette-item" title=${d.description} aria-describedby="dp-palette-hint"
        onPointerDown=${(e) => down(e, d)} onPointerMove=${move} onPointerUp=${up} onPointerCancel=${() => { drag.current = null; setGhost(null); }}
        onClick=${(e) => click(e, d)}>${d.displayName}<span class="meta">${d.type}</span></button></li>`)}</ul>`)}
    ${ghost ? html`<div class="pipe-ghost" style=${`left:${ghost.x}px;top:${ghost.y}px`} aria-hidden="true">${ghost.label}</div>` : null}
  </aside>`;
}

function ConfigFields({ node, def, connections, readOnly, onConfig, onLabel }) {
  const fields = api.CONFIG_FIELDS[node.nodeType] || [];
  const [texts, setTexts] = useState(() => Object.fromEntries(fields.map((f) => [f.key, f.kind === 'bool' ? !!api.configValue(node.config, f.key) : api.fieldText(f, node.config)])));
  const [errors, setErrors] = useState({});
  const touched = useRef(new Set());
  const set = (key, v) => {
    const next = { ...texts, [key]: v };
    touched.current.add(key);
    setTexts(next);
    const r = api.readConfig(node.nodeType, next, node.config, connections);
    // Only the fields the user has been at say what is wrong with them.
    setErrors(Object.fromEntries(Object.entries(r.errors).filter(([k]) => touched.current.has(k))));
    onConfig(r.config);
  };
  const id = (k) => `dp-cfg-${node.id}-${k.replace(/\W/g, '-')}`;
  return html`<div class="stack">
    <div class="field">
      <label for=${id('label')}>Label</label>
      <input id=${id('label')} type="text" autocomplete="off" value=${node.label} disabled=${readOnly} placeholder=${def ? def.displayName : ''}
        onInput=${(e) => onLabel(e.currentTarget.value)} />
    </div>
    ${fields.length ? null : html`<p class="meta">This node has nothing to set.</p>`}
    ${fields.map((f) => {
      const fid = id(f.key);
      const err = errors[f.key];
      const described = [f.hint ? `${fid}-hint` : null, err ? `${fid}-error` : null].filter(Boolean).join(' ') || undefined;
      const common = { id: fid, disabled: readOnly, 'aria-invalid': err ? 'true' : 'false', 'aria-describedby': described };
      let input;
      if (f.kind === 'bool') {
        input = html`<input ...${common} type="checkbox" checked=${!!texts[f.key]} onChange=${(e) => set(f.key, e.currentTarget.checked)} />`;
      } else if (f.kind === 'select' || f.kind === 'connection') {
        const options = f.kind === 'connection' ? connections.map((c) => [String(c.id), `${c.label} (${c.service})`]) : f.options;
        input = html`<select ...${common} value=${texts[f.key]} onChange=${(e) => set(f.key, e.currentTarget.value)}>
          <option value="">${f.kind === 'connection' && !connections.length ? 'No exchange connection yet' : 'Choose…'}</option>
          ${options.map(([v, l]) => html`<option value=${v}>${l}</option>`)}</select>`;
      } else if (f.kind === 'code') {
        return html`<div key=${f.key}>
          <${CodeField} label=${f.label} value=${texts[f.key]} language=${f.language} readOnly=${readOnly} minHeight=${100} onChange=${(v) => set(f.key, v)} />
          ${f.hint ? html`<p class="hint" id=${`${fid}-hint`}>${f.hint}</p>` : null}
          ${err ? html`<p class="field-error" role="alert">${err}</p>` : null}
        </div>`;
      } else {
        input = html`<input ...${common} type="text" autocomplete="off" inputmode=${f.kind === 'int' || f.kind === 'decimal' ? 'decimal' : undefined}
          value=${texts[f.key]} onInput=${(e) => set(f.key, e.currentTarget.value)} />`;
      }
      return html`<div key=${f.key} class=${f.kind === 'bool' ? 'field check' : 'field'}>
        ${f.kind === 'bool' ? input : null}
        <label for=${fid}>${f.label}${f.required ? ' (required)' : ''}</label>
        ${f.kind === 'bool' ? null : input}
        ${f.hint ? html`<p class="hint" id=${`${fid}-hint`}>${f.hint}</p>` : null}
        ${err ? html`<p class="field-error" id=${`${fid}-error`}>${err}</p>` : null}
      </div>`;
    })}
  </div>`;
}

// A list of a large pipe's nodes or ports gets its options when it is
// about to be used (focused or pressed); until then it holds the chosen one.
const MANY_OPTIONS = 30;
function LazySelect({ id, value, onChange, options }) {
  const [full, setFull] = useState(false);
  const shown = full || options.length <= MANY_OPTIONS ? options : options.filter((o) => o.value === value);
  const open = () => { if (!full) setFull(true); };
  return html`<select id=${id} value=${value} onFocus=${open} onMouseDown=${open} onChange=${onChange}>
    <option value="">Choose…</option>
    ${shown.map((o) => html`<option key=${o.value} value=${o.value}>${o.label}</option>`)}</select>`;
}

// A long list of wires starts folded: the page stays quick with a large
// pipe, and the graph itself shows them.
const MANY_WIRES = 12;
function Folded({ folded, summary, children }) {
  const [open, setOpen] = useState(false);
  if (!folded) return children;
  // Its list is made when it is opened.
  return html`<details class="pipe-wire-list" open=${open} onToggle=${(e) => setOpen(e.currentTarget.open)}><summary>${summary}</summary>${open ? children : null}</details>`;
}

function WirePanel({ graph, catalogue, readOnly, control, onRefuse }) {
  const defOf = (t) => catalogue.find((d) => d.type === t);
  const outs = graph.nodes.flatMap((n) => api.nodeOutputs(defOf(n.nodeType), n.config).map((p) => ({ value: `${n.id}\n${p.name}`, label: `${n.label || n.id} · ${p.name} (${p.dataTypes[0]})` })));
  const ins = graph.nodes.flatMap((n) => api.nodeInputs(defOf(n.nodeType), n.config).map((p) => ({ value: `${n.id}\n${p.name}`, label: `${n.label || n.id} · ${p.name} (${p.dataTypes[0]})` })));
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const connect = (ev) => {
    ev.preventDefault();
    const [a, ap] = from.split('\n');
    const [b, bp] = to.split('\n');
    const why = control.current ? control.current.connect(a, ap, b, bp) : '';
    onRefuse(why);
  };
  return html`<section class="stack" aria-labelledby="dp-wires">
    <h2 id="dp-wires">Wires</h2>
    ${graph.wires.length ? html`<${Folded} folded=${graph.wires.length > MANY_WIRES} summary=${`All ${graph.wires.length} wires`}>
      <ul class="pipe-wires">${graph.wires.map((w) => html`<li key=${`${w.from}.${w.fromPort}>${w.to}.${w.toPort}`}>
      <span>${w.from}.${w.fromPort} → ${w.to}.${w.toPort}</span>
      ${readOnly ? null : html`<button type="button" aria-label=${`Remove the wire ${w.from}.${w.fromPort} to ${w.to}.${w.toPort}`} onClick=${() => control.current && control.current.disconnect(w)}>Remove</button>`}
    </li>`)}</ul><//>` : html`<p class="meta">No wire yet: drag from an output (right) to an input (left).</p>`}
    ${readOnly || !outs.length || !ins.length ? null : html`<form class="stack" aria-label="Connect two ports" onSubmit=${connect}>
      <div class="field"><label for="dp-wire-from">From output</label>
        <${LazySelect} id="dp-wire-from" value=${from} onChange=${(e) => setFrom(e.currentTarget.value)} options=${outs} /></div>
      <div class="field"><label for="dp-wire-to">To input</label>
        <${LazySelect} id="dp-wire-to" value=${to} onChange=${(e) => setTo(e.currentTarget.value)} options=${ins} /></div>
      <button type="submit">Connect</button>
    </form>`}
  </section>`;
}

function EditorPage({ page, params }) {
  const id = Number(params.id);
  // Phone or desk is decided when the editor opens: a graph rebuilt halfway
  // through an edit would lose what was not saved.
  const [phone] = useState(() => typeof matchMedia === 'function' && matchMedia('(max-width: 640px)').matches);
  const [catalogue, setCatalogue] = useState(null);
  const [bp, setBp] = useState(null);
  const [error, setError] = useState('');
  const [graph, setGraph] = useState({ nodes: [], wires: [] });
  // A large pipe is drawn over several frames: nothing is saved from a half-drawn graph.
  const [drawn, setDrawn] = useState(false);
  const [selected, setSelected] = useState(null);
  const [dirty, setDirty] = useState(false);
  const [refusal, setRefusal] = useState('');
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const [connections, setConnections] = useState([]);
  const control = useRef(null);
  useEffect(() => {
    Promise.all([api.listNodes(), api.getBlueprint(id)]).then(([n, b]) => {
      if (!n.ok) { setError(failureText(n)); return; }
      if (!b.ok) { setError(failureText(b)); return; }
      setCatalogue(n.data || []);
      setDrawn(false);
      setBp(b.data);
    });
    listConnections(['cex']).then((r) => { if (r.ok && Array.isArray(r.data)) setConnections(r.data); });
  }, [id]);
  const refresh = () => { if (control.current) setGraph(control.current.graph()); };
  // Leaving with unsaved changes asks first: a reload or a closed tab, and
  // a link to another page of the client.
  useEffect(() => {
    if (!dirty) return undefined;
    const warn = (e) => { e.preventDefault(); e.returnValue = ''; };
    const leave = (e) => {
      const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
      if (!a || a.target === '_blank') return;
      if (!window.confirm('This pipe has changes that are not saved. Leave without saving them?')) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    addEventListener('beforeunload', warn);
    document.addEventListener('click', leave, true);
    return () => { removeEventListener('beforeunload', warn); document.removeEventListener('click', leave, true); };
  }, [dirty]);
  const onChange = () => { setDirty(true); setStatus(null); refresh(); };
  const onRefuse = (text) => { setRefusal(text); };
  const current = () => {
    const g = control.current ? control.current.graph() : graph;
    return api.buildBlueprint({ id, name: bp.name, canvas: g.canvas, nodes: g.nodes, wires: g.wires, catalogue });
  };
  const save = async () => {
    setBusy(true);
    const r = await api.saveBlueprint(current());
    if (!r.ok) { setBusy(false); setStatus({ fail: true, text: `Not saved: ${failureText(r)}` }); return false; }
    const again = await api.getBlueprint(id);
    setBusy(false);
    setDirty(false);
    const valid = again.ok && again.data.isFullyValid;
    setStatus({ text: valid ? 'Saved.' : 'Saved, but a node\u2019s settings are incomplete or wrong: the pipe will not start until they are fixed.' });
    return true;
  };
  const testRun = async () => {
    if (!(await save())) return;
    const made = await api.runBlueprint(id);
    if (!made.ok) { setStatus({ fail: true, text: failureText(made) }); return; }
    // The instance's page starts it once it listens, so that the first
    // signals are shown too.
    page.navigate(`${HOME}/instances/${made.data.id}?start=1`);
  };
  const [instName, setInstName] = useState('');
  const makeInstance = async (ev) => {
    ev.preventDefault();
    if (!instName.trim()) { setStatus({ fail: true, text: 'Give the instance a name.' }); return; }
    if (dirty && !(await save())) return;
    const r = await api.createInstance(instName.trim(), id);
    if (!r.ok) { setStatus({ fail: true, text: failureText(r) }); return; }
    page.navigate(`${HOME}/instances/${r.data.id}`);
  };
  const title = bp ? bp.name || `Blueprint ${id}` : 'Blueprint';
  if (error) {
    return html`<${AppPage} page=${page} here="/editor" title="Blueprint"><p class="form-status fail" role="alert">${error}</p><//>`;
  }
  if (!bp || !catalogue) return html`<${AppPage} page=${page} here="/editor" title=${title}><p class="meta" role="status">Loading…</p><//>`;
  const readOnly = phone;
  const problem = drawn ? api.pipeProblem(current(), catalogue) : '';
  const node = selected && control.current ? control.current.node(selected) : null;
  const def = node ? catalogue.find((d) => d.type === node.nodeType) : null;
  // The graph's own keys (Delete removes what is selected) stay out of the side panel's fields.
  const keepKeys = (e) => { if (e.key === 'Delete' || e.key === 'Backspace') e.stopPropagation(); };
  return html`<${AppPage} page=${page} here="/editor" title=${title}>
    ${readOnly ? html`<p class="warning" role="note">On a phone the editor only shows the pipe. Edit it on a larger screen.</p>` : html`<div class="pipe-toolbar">
      <button type="button" class="primary" disabled=${busy || !drawn} onClick=${save}>Save</button>
      <button type="button" disabled=${busy || !drawn} onClick=${testRun}>Test run</button>
      <button type="button" aria-label="Zoom in" onClick=${() => control.current && control.current.zoomIn()}>+</button>
      <button type="button" aria-label="Zoom out" onClick=${() => control.current && control.current.zoomOut()}>−</button>
      <button type="button" onClick=${() => control.current && control.current.zoomReset()}>Actual size</button>
      <span class="meta">${dirty ? 'Unsaved changes' : 'No unsaved change'}</span>
    </div>`}
    <${Status} status=${status} />
    ${refusal ? html`<p class="form-status fail" role="alert">${refusal}</p>` : null}
    ${drawn ? null : html`<p class="meta" role="status">Drawing the pipe…</p>`}
    ${problem ? html`<p class="warning" role="status">Before it can start: ${problem}</p>` : null}
    <div class=${readOnly ? 'pipe-editor view-only' : 'pipe-editor'}>
      ${readOnly ? null : html`<${Palette} catalogue=${catalogue}
        onAdd=${(type) => { setRefusal(''); const nid = control.current && control.current.addAtCentre(type); if (nid) control.current.select(nid); }}
        onDrop=${(type, x, y) => { setRefusal(''); const nid = control.current && control.current.add(type, x, y); if (nid) control.current.select(nid); }} />`}
      <${PipeGraph} catalogue=${catalogue} blueprint=${bp} readOnly=${readOnly} control=${control}
        onChange=${onChange} onReady=${() => { setDrawn(true); refresh(); }} onSelect=${(nid) => { setSelected(nid); if (nid) setRefusal(''); }} onRefuse=${onRefuse} />
      <aside class="pipe-side stack" aria-label="Node and wires" onKeyDown=${keepKeys}>
        <section class="stack" aria-labelledby="dp-node">
          <h2 id="dp-node">${node ? `${node.label || (def ? def.displayName : node.nodeType)} (${node.id})` : 'Nodes'}</h2>
          ${node ? html`<p class="meta">${def ? def.description : ''}</p>` : html`<p class="meta">${graph.nodes.length ? 'Choose a node to set it up.' : 'The canvas is empty: add a node from the list.'}</p>`}
          ${graph.nodes.length ? html`<div class="field"><label for="dp-node-pick">Node</label>
            <${LazySelect} id="dp-node-pick" value=${selected || ''} onChange=${(e) => control.current && control.current.select(e.currentTarget.value || null)}
              options=${graph.nodes.map((n) => ({ value: n.id, label: n.label || n.id }))} /></div>` : null}
          ${node ? html`<${ConfigFields} key=${node.id} node=${node} def=${def} connections=${connections} readOnly=${readOnly}
            onConfig=${(cfg) => control.current.setConfig(node.id, cfg)} onLabel=${(t) => control.current.setLabel(node.id, t)} />` : null}
          ${node && !readOnly ? html`<button type="button" class="danger" onClick=${() => control.current.remove(node.id)}>Remove this node</button>` : null}
        </section>
        <${WirePanel} graph=${graph} catalogue=${catalogue} readOnly=${readOnly} control=${control} onRefuse=${onRefuse} />
        ${readOnly ? null : html`<form class="stack" aria-label="New instance of this blueprint" onSubmit=${makeInstance}>
          <h2>New instance</h2>
          <div class="field"><label for="dp-ed-inst">Instance name</label>
            <input id="dp-ed-inst" type="text" autocomplete="off" value=${instName} onInput=${(e) => setInstName(e.currentTarget.value)} /></div>
          <button type="submit" disabled=${!drawn}>Make instance</button>
        </form>`}
      </aside>
    </div>
  <//>`;
}

function PluginsPage({ page }) {
  return html`<${AppPage} page=${page} here="/plugins" title="Pipe plugins">
    <p>Plugin nodes run a pipe plugin the server has installed; put one in a pipe with the Plugin Node of the editor's palette and its plugin ID.</p>
    <p class="meta">Installing and writing pipe plugins from these pages comes in a later version of the client.</p>
  <//>`;
}

export default {
  pages: [
    { path: '', component: MonitorPage },
    { path: 'monitor', component: MonitorPage },
    { path: 'editor', component: BlueprintsPage },
    { path: 'editor/:id', component: EditorPage },
    { path: 'instances/:id', component: InstancePage },
    { path: 'plugins', component: PluginsPage },
    { path: '*', component: MonitorPage },
  ],
};
