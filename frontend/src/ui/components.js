// Shared pieces for app pages: empty state, dialog, confirm button, form
// with field errors, upload with progress and cancel, job progress.
// Tables are in table.js, charts in charts.js, the code field in code.js.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { fieldErrors } from './field-errors.js';
import { crumb } from '../shell/api.js';

let seq = 0;
const useId = (prefix) => {
  const ref = useRef(null);
  if (ref.current === null) ref.current = `${prefix}-${(seq += 1)}`;
  return ref.current;
};

/** What an empty list says: what it holds and what to do first. */
export function EmptyState({ title, children, action }) {
  return html`<div class="empty-state" role="note">
    <h2>${title}</h2>
    ${children ? html`<p>${children}</p>` : null}
    ${action || null}
  </div>`;
}

const FOCUSABLE = 'input:not([disabled]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

/**
 * A modal dialog: Escape and the close button call onClose; the focus
 * moves into it when it opens, Tab and Shift+Tab keep it inside, and it
 * goes back where it was when the dialog closes.
 */
export function Dialog({ title, onClose, children, role = 'dialog' }) {
  const id = useId('dialog');
  const box = useRef(null);
  useEffect(() => {
    const before = document.activeElement;
    const first = box.current && box.current.querySelector(FOCUSABLE);
    if (first) first.focus();
    return () => { if (before && before.focus) before.focus(); };
  }, []);
  const onKey = (ev) => {
    if (ev.key === 'Escape' && onClose) { ev.preventDefault(); onClose(); return; }
    if (ev.key !== 'Tab' || !box.current) return;
    const all = [...box.current.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length);
    if (!all.length) { ev.preventDefault(); return; }
    const first = all[0];
    const last = all[all.length - 1];
    const inside = box.current.contains(document.activeElement);
    if (ev.shiftKey && (!inside || document.activeElement === first)) { ev.preventDefault(); last.focus(); } else if (!ev.shiftKey && (!inside || document.activeElement === last)) { ev.preventDefault(); first.focus(); }
  };
  return html`<div class="modal-backdrop" onKeyDown=${onKey}>
    <section class="dialog" role=${role} aria-modal="true" aria-labelledby=${`${id}-title`} ref=${box}>
      <div class="dialog-head">
        <h2 id=${`${id}-title`}>${title}</h2>
        ${onClose ? html`<button type="button" class="close" aria-label="Close" onClick=${onClose}>×</button>` : null}
      </div>
      ${children}
    </section>
  </div>`;
}

/**
 * A button for a destructive action: the first press asks ("Delete? Press
 * again"), a second press within five seconds runs onConfirm. Escape, or
 * the focus leaving the button, takes the question back.
 */
export function ConfirmButton({ children, confirmText, onConfirm, disabled }) {
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!armed) return undefined;
    const t = setTimeout(() => setArmed(false), 5000);
    return () => clearTimeout(t);
  }, [armed]);
  const press = async () => {
    if (!armed) { setArmed(true); return; }
    setArmed(false);
    setBusy(true);
    try { await onConfirm(); } finally { setBusy(false); }
  };
  return html`<button type="button" class=${armed ? 'danger armed' : 'danger'} disabled=${disabled || busy}
    aria-live="polite" onClick=${press} onBlur=${() => setArmed(false)}
    onKeyDown=${(ev) => { if (ev.key === 'Escape' && armed) { ev.preventDefault(); ev.stopPropagation(); setArmed(false); } }}>${armed ? confirmText || 'Press again to confirm' : children}</button>`;
}

/**
 * A form over named fields. `fields`: [{ name, label, type ('text',
 * 'password', 'textarea', 'select', 'checkbox'), hint, options, decimal }];
 * `submit(values)` resolves to an Answer. A refusal shows each field's
 * reason beside it and the rest above the button; what the user typed stays
 * and the button offers to try again.
 */
export function Form({ fields, initial = {}, submit, submitLabel = 'Save', onDone, label }) {
  const id = useId('form');
  const [values, setValues] = useState(() => ({ ...initial }));
  const [errors, setErrors] = useState({});
  const [general, setGeneral] = useState('');
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const set = (name, v) => {
    setValues((old) => ({ ...old, [name]: v }));
    if (errors[name]) setErrors((old) => ({ ...old, [name]: '' }));
  };
  const onSubmit = async (ev) => {
    ev.preventDefault();
    setBusy(true);
    setGeneral('');
    const r = await submit(values);
    setBusy(false);
    if (r && r.ok) {
      setErrors({});
      setFailed(false);
      if (onDone) onDone(r.data, values);
      return;
    }
    const e = fieldErrors(r, fields.map((f) => f.name));
    setErrors(e.errors);
    setGeneral(e.general);
    setFailed(true);
  };
  return html`<form class="stack" aria-label=${label} onSubmit=${onSubmit} noValidate>
    ${fields.map((f) => {
      const fid = `${id}-${f.name}`;
      const err = errors[f.name];
      const described = [f.hint ? `${fid}-hint` : null, err ? `${fid}-error` : null].filter(Boolean).join(' ') || undefined;
      const common = { id: fid, name: f.name, 'aria-describedby': described, 'aria-invalid': err ? 'true' : 'false' };
      let input;
      if (f.type === 'textarea') {
        input = html`<textarea ...${common} rows=${f.rows || 4} value=${values[f.name] ?? ''} onInput=${(e) => set(f.name, e.currentTarget.value)} />`;
      } else if (f.type === 'select') {
        input = html`<select ...${common} value=${values[f.name] ?? ''} onChange=${(e) => set(f.name, e.currentTarget.value)}>
          ${(f.options || []).map((o) => html`<option value=${o.value}>${o.label ?? o.value}</option>`)}
        </select>`;
      } else if (f.type === 'checkbox') {
        input = html`<input ...${common} type="checkbox" checked=${!!values[f.name]} onChange=${(e) => set(f.name, e.currentTarget.checked)} />`;
      } else {
        // Decimals and every other value are typed as text (inputmode
        // brings the phone's number pad), never as a number input.
        input = html`<input ...${common} type=${f.type === 'password' ? 'password' : 'text'}
          inputmode=${f.decimal ? 'decimal' : undefined} autocomplete=${f.autocomplete || 'off'}
          value=${values[f.name] ?? ''} onInput=${(e) => set(f.name, e.currentTarget.value)} />`;
      }
      return html`<div class=${f.type === 'checkbox' ? 'field check' : 'field'}>
        ${f.type === 'checkbox' ? input : null}
        <label for=${fid}>${f.label}</label>
        ${f.type === 'checkbox' ? null : input}
        ${f.hint ? html`<p class="hint" id=${`${fid}-hint`}>${f.hint}</p>` : null}
        ${err ? html`<p class="field-error" id=${`${fid}-error`}>${err}</p>` : null}
      </div>`;
    })}
    ${general ? html`<p class="form-status fail" role="alert">${general}</p>` : null}
    <button type="submit" class="primary" disabled=${busy}>${failed ? 'Try again' : submitLabel}</button>
  </form>`;
}

/**
 * Sends `form` (FormData) to `url` with upload progress. Returns
 * { promise, cancel }; the promise resolves to an Answer, status 0 and
 * data "Upload cancelled." after cancel().
 */
export function uploadWithProgress(url, form, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = (async () => {
    const token = await crumb();
    return new Promise((resolve) => {
      xhr.open('POST', url);
      xhr.setRequestHeader('X-CSRF-Token', token || '');
      xhr.upload.onprogress = (ev) => { if (ev.lengthComputable && onProgress) onProgress(ev.loaded / ev.total); };
      xhr.onload = () => {
        let body = null;
        try { body = JSON.parse(xhr.responseText); } catch { body = null; }
        resolve({ ok: xhr.status < 300 && !!body && body.result === true, data: body ? body.data : null, code: body && body.code, status: xhr.status });
      };
      xhr.onerror = () => resolve({ ok: false, data: 'The server cannot be reached.', code: 0, status: 0 });
      xhr.onabort = () => resolve({ ok: false, data: 'Upload cancelled.', code: 0, status: 0 });
      xhr.send(form);
    });
  })();
  return { promise, cancel: () => xhr.abort() };
}

/** A file upload with its progress bar and a cancel button. */
export function Upload({ url, field = 'file', label = 'Upload a file', accept, extra, onDone }) {
  const id = useId('upload');
  const [progress, setProgress] = useState(null);
  const [message, setMessage] = useState('');
  const job = useRef(null);
  const start = async (ev) => {
    const file = ev.currentTarget.files && ev.currentTarget.files[0];
    if (!file) return;
    const form = new FormData();
    form.append(field, file);
    for (const [k, v] of Object.entries(extra || {})) form.append(k, v);
    setMessage('');
    setProgress(0);
    job.current = uploadWithProgress(url, form, setProgress);
    const r = await job.current.promise;
    job.current = null;
    setProgress(null);
    setMessage(r.ok ? `${file.name} uploaded.` : r.data || 'The upload failed.');
    if (r.ok && onDone) onDone(r.data);
  };
  return html`<div class="field upload">
    <label for=${id}>${label}</label>
    <input id=${id} type="file" accept=${accept} onChange=${start} disabled=${progress !== null} />
    ${progress !== null ? html`<${JobProgress} label="Uploading" value=${progress} onCancel=${() => job.current && job.current.cancel()} />` : null}
    ${message ? html`<p class="form-status" role="status">${message}</p>` : null}
  </div>`;
}

/** Progress of long work: a bar (value 0..1, or null while unknown), its label and an optional cancel. */
export function JobProgress({ label, value, detail, onCancel }) {
  const pct = typeof value === 'number' ? Math.round(Math.max(0, Math.min(1, value)) * 100) : null;
  return html`<div class="job-progress">
    <progress max="100" value=${pct ?? undefined} aria-label=${label}>${pct === null ? '' : `${pct}%`}</progress>
    <span class="meta">${label}${pct === null ? '…' : ` ${pct}%`}${detail ? ` · ${detail}` : ''}</span>
    ${onCancel ? html`<button type="button" onClick=${onCancel}>Cancel</button>` : null}
  </div>`;
}
