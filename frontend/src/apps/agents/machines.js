// The SSH machines page: the user's machines with their connection, the
// host key the server trusts for each (shown for the user to compare and
// confirm before it is pinned), the result of a check (login, write test,
// developer tools) and how commands run there (the helper's deployment);
// administrators add, change, check and delete machines.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import { ConfirmButton, EmptyState, JobProgress } from '../../ui/components.js';
import { failureText } from '../../shell/api.js';
import * as mc from './machines-client.js';
import { Nav, ROOT, Status, TextField } from './widgets.js';

/** A refusal of the machine routes; a 403 is the administrators' guard. */
const refusal = (r) => (r.status === 403 ? 'Only an administrator adds, changes or checks machines.' : failureText(r));

const EMPTY = { name: '', host: '', port: '', user: '', key: '' };

function MachineForm({ machine, onSaved, onClose }) {
  const editing = !!machine;
  const [v, setV] = useState(editing ? { name: machine.Name, host: machine.Host, port: String(machine.Port || ''), user: machine.User, key: '' } : EMPTY);
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const set = (name) => (value) => { setV((o) => ({ ...o, [name]: value })); setErrors((o) => ({ ...o, [name]: '' })); };
  const submit = async (ev) => {
    ev.preventDefault();
    const { body, errors: errs } = mc.machineBody(v, { forUpdate: editing });
    if (errs) { setErrors(errs); return; }
    setBusy(true);
    const r = editing ? await mc.updateMachine(machine.ID, body) : await mc.createMachine(body);
    setBusy(false);
    if (!r.ok) {
      const text = refusal(r);
      const field = r.status === 403 ? '' : mc.fieldOfFailure(text);
      if (field) setErrors({ [field]: text }); else setGeneral(text);
      return;
    }
    // The key is not kept in the page once the server has it.
    setV(editing ? { ...v, key: '' } : EMPTY); setGeneral('');
    onSaved(r.data);
  };
  const p = editing ? `mach-${machine.ID}` : 'mach-new';
  return html`<form class=${editing ? 'stack' : 'card stack'} aria-label=${editing ? `Change ${machine.Name}` : 'New machine'} onSubmit=${submit} noValidate>
    ${editing ? null : html`<h2>New machine</h2>`}
    <${TextField} id=${`${p}-name`} label="Name" value=${v.name} onInput=${set('name')} error=${errors.name} />
    <${TextField} id=${`${p}-host`} label="Host" value=${v.host} onInput=${set('host')} error=${errors.host} hint="Its name or address as the server reaches it." />
    <${TextField} id=${`${p}-port`} label="Port (optional)" value=${v.port} onInput=${set('port')} error=${errors.port} hint="22 when left empty." />
    <${TextField} id=${`${p}-user`} label="Login" value=${v.user} onInput=${set('user')} error=${errors.user} />
    <div class="field">
      <label for=${`${p}-key`}>${editing ? 'New private key (optional)' : 'Private key'}</label>
      <textarea id=${`${p}-key`} rows="4" spellcheck="false" autocomplete="off" value=${v.key}
        aria-invalid=${errors.key ? 'true' : 'false'} aria-describedby=${`${p}-key-hint${errors.key ? ` ${p}-key-error` : ''}`}
        onInput=${(e) => set('key')(e.currentTarget.value)} />
      <p class="hint" id=${`${p}-key-hint`}>${editing ? 'Left empty, the stored key stays. ' : ''}The key is kept sealed on the server and never shown again.</p>
      ${errors.key ? html`<p class="field-error" id=${`${p}-key-error`}>${errors.key}</p>` : null}
    </div>
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <div class="row">
      <button type="submit" class="primary" disabled=${busy}>${editing ? 'Save machine' : 'Add machine'}</button>
      ${onClose ? html`<button type="button" onClick=${onClose}>Close</button>` : null}
    </div>
  </form>`;
}

function ProbeResult({ machine, result, onTrusted }) {
  const view = mc.probeView(result);
  const [status, setStatus] = useState(null);
  const trust = async () => {
    const r = await mc.updateMachine(machine.ID, { hostKeyFingerprint: view.fingerprint });
    if (!r.ok) { setStatus({ text: refusal(r), fail: true }); return; }
    onTrusted(r.data);
  };
  return html`<div class="stack" role="group" aria-label=${`Check of ${machine.Name}`}>
    <p class=${view.tone === 'ok' ? 'form-status ok' : view.tone === 'fail' ? 'form-status fail' : 'warning'}>${view.text}</p>
    ${view.fingerprint && view.tone !== 'ok' ? html`<p>Host key shown: <code>${view.fingerprint}</code></p>` : null}
    ${view.tone === 'confirm' ? html`<div class="row"><button type="button" class="primary" onClick=${trust}>Trust this host key</button></div>` : null}
    ${view.tone === 'danger' && view.fingerprint ? html`<div class="row"><${ConfirmButton} confirmText="Trust the new key? Press again" onConfirm=${trust}>Trust the new host key<//></div>` : null}
    ${view.facts.length ? html`<dl class="facts">${view.facts.map(([k, val]) => html`<dt>${k}</dt><dd>${val}</dd>`)}</dl>` : null}
    <${Status} status=${status} />
  </div>`;
}

function MachineCard({ machine, onChanged, onDeleted }) {
  const [conn, setConn] = useState(null);
  const [probe, setProbe] = useState(null);
  const [testing, setTesting] = useState(false);
  const [status, setStatus] = useState(null);
  const [dialing, setDialing] = useState(false);
  const loadConn = async (refresh = false) => {
    const r = await mc.machineStatus(machine.ID, refresh);
    if (r.ok) { setConn(r.data); setDialing(!!r.data.dialing); }
  };
  useEffect(() => { loadConn(); }, [machine.ID]);
  // While the server dials, its state is read again each second.
  useEffect(() => {
    if (!dialing) return undefined;
    const t = setTimeout(() => loadConn(), 1000);
    return () => clearTimeout(t);
  }, [dialing, conn]);
  const test = async () => {
    setTesting(true); setStatus(null);
    const r = await mc.testMachine(machine.ID);
    setTesting(false);
    if (!r.ok) { setStatus({ text: refusal(r), fail: true }); return; }
    setProbe(r.data);
    onChanged();
  };
  const change = async (body, done) => {
    const r = await mc.updateMachine(machine.ID, body);
    if (!r.ok) { setStatus({ text: refusal(r), fail: true }); return; }
    setStatus({ text: done, fail: false });
    onChanged();
  };
  const dropHelper = async () => {
    const r = await mc.removeHelper(machine.ID);
    if (!r.ok) { setStatus({ text: refusal(r), fail: true }); return; }
    setStatus({ text: 'The helper was removed from the machine.', fail: false });
    onChanged();
  };
  const remove = async () => {
    const r = await mc.deleteMachine(machine.ID);
    if (!r.ok) { setStatus({ text: refusal(r), fail: true }); return; }
    onDeleted(machine);
  };
  const trusted = () => { setProbe(null); setStatus({ text: 'Host key trusted: test the machine again to check the login.', fail: false }); onChanged(); };
  const where = `${machine.User ? `${machine.User}@` : ''}${machine.Host}${machine.Port && machine.Port !== 22 ? `:${machine.Port}` : ''}`;
  return html`<li class="card stack" aria-label=${`Machine ${machine.Name}`}>
    <h2>${machine.Name}</h2>
    <p class="meta">${where}</p>
    <p>${machine.HostKeyFingerprint
      ? html`Trusted host key: <code>${machine.HostKeyFingerprint}</code>`
      : html`<span class="warning">No host key trusted yet: test the machine to see its key.</span>`}</p>
    <p aria-label="Connection">${mc.connectionText(conn)} <button type="button" onClick=${() => loadConn(true)}>Connect</button></p>
    <p aria-label="Helper">${mc.helperText(machine)}</p>
    <div class="row">
      <button type="button" class="primary" disabled=${testing} onClick=${test}>Test the machine</button>
      ${machine.HelperEnabled === false
        ? html`<button type="button" onClick=${() => change({ helperEnabled: true }, 'The helper is used again.')}>Use the helper</button>`
        : html`<button type="button" onClick=${() => change({ helperEnabled: false }, 'The helper is switched off.')}>Switch the helper off</button>`}
      ${machine.HelperMode === 'helper' ? html`<${ConfirmButton} confirmText="Remove the helper? Press again" onConfirm=${dropHelper}>Remove the helper<//>` : null}
    </div>
    ${testing ? html`<${JobProgress} label=${`Checking ${machine.Name}`} />` : null}
    ${probe ? html`<${ProbeResult} machine=${machine} result=${probe} onTrusted=${trusted} />` : null}
    <${Status} status=${status} />
    <details><summary>Change</summary><${MachineForm} machine=${machine} onSaved=${() => { setStatus({ text: 'Saved.', fail: false }); onChanged(); }} /></details>
    <div class="row"><${ConfirmButton} confirmText="Delete the machine? Press again" onConfirm=${remove}>Delete machine<//></div>
  </li>`;
}

export default function MachinesPage({ page }) {
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const [adding, setAdding] = useState(false);
  const [status, setStatus] = useState(null);
  const load = async () => {
    const r = await mc.listMachines();
    if (r.ok) { setList(Array.isArray(r.data) ? r.data : []); setError(''); } else { setList((o) => o || []); setError(refusal(r)); }
  };
  useEffect(() => { page.setTitle('Agent machines'); load(); }, []);
  const saved = async (m) => { setAdding(false); await load(); setStatus({ text: `Machine ${m.Name} added: test it to see and trust its host key.`, fail: false }); };
  const deleted = async (m) => { await load(); setStatus({ text: `Machine ${m.Name} deleted.`, fail: false }); };
  return html`<div class="page">
    <h1 id="page-title" tabindex="-1">Agent machines</h1>
    <${Nav} here=${`${ROOT}/machines`} />
    <p class="meta">Computers the tasks reach over SSH: a workspace on a machine runs its commands and edits its files there.</p>
    ${error ? html`<p class="form-status fail" role="alert">${error}</p>` : null}
    <${Status} status=${status} />
    ${list === null ? html`<p class="meta" role="status">Loading…</p>` : null}
    ${adding ? html`<${MachineForm} onSaved=${saved} onClose=${() => setAdding(false)} />` : html`<div class="row"><button type="button" class="primary" onClick=${() => setAdding(true)}>New machine</button></div>`}
    ${list && !list.length && !adding ? html`<${EmptyState} title="No machine yet">Add a machine with its host, login and private key; then test it and trust its host key.<//>` : null}
    ${list && list.length ? html`<ul class="plain" aria-label="Machines">${list.map((m) => html`<${MachineCard} key=${m.ID} machine=${m} onChanged=${load} onDeleted=${deleted} />`)}</ul>` : null}
  </div>`;
}
