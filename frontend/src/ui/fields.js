// Small pieces of plain forms: a labelled field whose input the browser
// keeps (read with FormData when the form is sent, cleared by
// form.reset()), and the status line under a form.
import { useRef, useState } from 'preact/hooks';
import { html } from './html.js';

let seq = 0;
/** An element id with a readable prefix, the same for the life of the component. */
export function useUid(prefix) {
  const ref = useRef(null);
  if (ref.current === null) { seq += 1; ref.current = `${prefix}-${seq}`; }
  return ref.current;
}

/**
 * A labelled input with an optional hint: `tag` is 'input' (default),
 * 'textarea' or 'select'; every other prop goes to the control.
 */
export function Field({ label, hint, tag = 'input', id, children, inputRef, ...attrs }) {
  const own = useUid('f');
  const fid = id || own;
  const hintId = hint ? `${fid}-hint` : undefined;
  const Tag = tag;
  return html`<div class="field">
    <label for=${fid}>${label}</label>
    <${Tag} ...${attrs} id=${fid} aria-describedby=${hintId} ref=${inputRef}>${children}</${Tag}>
    ${hint ? html`<p class="hint" id=${hintId}>${hint}</p>` : null}
  </div>`;
}

/**
 * The state of a status line: [status, say], where say.ok(text),
 * say.fail(text) and say.clear() set it.
 */
export function useStatus() {
  const [status, setStatus] = useState({ kind: '', text: '' });
  const say = useRef(null);
  if (say.current === null) {
    say.current = {
      ok: (text) => setStatus({ kind: 'ok', text }),
      fail: (text) => setStatus({ kind: 'fail', text }),
      clear: () => setStatus({ kind: '', text: '' }),
    };
  }
  return [status, say.current];
}

/** A status line inside a form (role=status, polite). */
export function StatusLine({ status }) {
  return html`<p class=${status.kind ? `form-status ${status.kind}` : 'form-status'} role="status" aria-live="polite">${status.text}</p>`;
}
