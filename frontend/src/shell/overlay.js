// What the shell shows above every page: toasts, the AI tools' requests for
// confirmation, the server's desktop notifications, the end of background
// jobs and of agent runs, and the command palette.
// Mounted once beside the page, so a confirmation reaches the user wherever
// they are.
import { html, render, signal } from '../ui/html.js';
import { get, post, failureText } from './api.js';
import { paletteEntries, filterPalette } from './palette.js';

// ---- toasts ----

const toasts = signal([]);
let toastSeq = 0;

/** A short notice at the corner for eight seconds; level '', 'error' or 'success'. */
export function toast(text, level = '') {
  const id = (toastSeq += 1);
  toasts.value = [...toasts.value, { id, text: String(text), level }];
  setTimeout(() => { toasts.value = toasts.value.filter((t) => t.id !== id); }, 8000);
}

function Toasts() {
  return html`<div id="toasts" class="toasts" role="status" aria-live="polite">
    ${toasts.value.map((t) => html`<p key=${t.id} class=${`toast ${t.level}`}>${t.text}</p>`)}
  </div>`;
}

// ---- AI tool confirmations ----

/** The open requests, oldest first; the first is shown. */
export const confirmations = signal([]);

/** Adds a request of the "aichat-tool-confirm" push; a repeated ID is shown once. */
export function askConfirmation(data) {
  if (!data || typeof data.confirmID !== 'string' || !data.confirmID) return;
  if (confirmations.value.some((c) => c.confirmID === data.confirmID)) return;
  const fields = Array.isArray(data.fields) ? data.fields.filter((f) => f && typeof f === 'object') : [];
  confirmations.value = [...confirmations.value, { confirmID: data.confirmID, title: String(data.title || 'An AI tool asks to act for you'), fields, error: '', busy: false }];
}

function update(id, change) {
  confirmations.value = confirmations.value.map((c) => (c.confirmID === id ? { ...c, ...change } : c));
}

/** Sends the user's answer to `c`; the request stays open with the reason when the server refuses. */
export async function answer(c, allow) {
  update(c.confirmID, { busy: true, error: '' });
  const r = await post('/api/datasrc/aichat/tools/confirm', { confirmID: c.confirmID, allow });
  if (!r.ok) {
    update(c.confirmID, { busy: false, error: failureText(r) });
    return;
  }
  confirmations.value = confirmations.value.filter((x) => x.confirmID !== c.confirmID);
  toast(allow ? `Allowed: ${c.title}` : `Denied: ${c.title}`, allow ? 'success' : '');
}

function Confirmation({ c }) {
  const titleId = `confirm-${c.confirmID}-title`;
  return html`<div class="modal-backdrop">
    <section class="dialog" role="alertdialog" aria-modal="true" aria-labelledby=${titleId}>
      <h2 id=${titleId}>${c.title}</h2>
      <p class="hint">An AI tool wants to do this on your behalf. Nothing happens unless you allow it.</p>
      <dl class="confirm-fields">
        ${c.fields.map((f) => html`<dt>${String(f.label ?? '')}</dt>
          <dd>${f.code ? html`<pre><code>${String(f.value ?? '')}</code></pre>` : String(f.value ?? '')}</dd>`)}
      </dl>
      ${c.error ? html`<p class="field-error" role="alert">${c.error}</p>` : null}
      <div class="row">
        <button type="button" class="primary" disabled=${c.busy} onClick=${() => answer(c, true)}>Allow</button>
        <button type="button" disabled=${c.busy} onClick=${() => answer(c, false)}>Deny</button>
      </div>
    </section>
  </div>`;
}

// ---- desktop notifications ----

const ASKED = 'terminal.notifications.asked';
let allowNotifications = () => false;

/**
 * Asks the browser once (per browser) for notification permission, at the
 * user's first click after sign-in, since browsers ignore a request that
 * no gesture started.
 */
function askPermissionOnce() {
  if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
  try { if (localStorage.getItem(ASKED)) return; } catch { return; }
  const ask = () => {
    document.removeEventListener('click', ask, true);
    try { localStorage.setItem(ASKED, 'yes'); } catch { /* private mode */ }
    Notification.requestPermission().catch(() => {});
  };
  document.addEventListener('click', ask, true);
}

/**
 * A notice of the server's ("show-desktop-notification" pushes, the end of
 * a job): a toast at `level`, and a system notification where allowed.
 */
export function notify(data, level = '') {
  if (!data || typeof data !== 'object') return;
  const message = String(data.message || '');
  const title = String(data.title || '');
  toast(title ? `${title}: ${message}` : message, level);
  if (!allowNotifications() || typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  try {
    // With no title, the message becomes the title.
    new Notification(title || message, title ? { body: message } : {});
  } catch { /* some browsers only notify from a service worker */ }
}

// ---- the end of background jobs ----

const ENDED = { completed: 'success', failed: 'error', cancelled: '' };

/**
 * Follows the background-job pushes ("bgjob-created", "bgjob-updated",
 * "bgjob-removed"); `seen` maps a job ID to the last status pushed for it.
 * Returns what to announce when a job reaches its end ({ title, message,
 * level }), once per end, or null.
 */
export function jobEnd(seen, event, job) {
  if (!job || typeof job.id !== 'string' || !job.id) return null;
  if (event === 'bgjob-removed') {
    seen.delete(job.id);
    return null;
  }
  const before = seen.get(job.id);
  const status = typeof job.status === 'string' ? job.status : '';
  seen.set(job.id, status);
  if (!Object.hasOwn(ENDED, status) || Object.hasOwn(ENDED, before) || job.archived) return null;
  const title = String(job.title || 'Background job');
  return { title, message: String(job.description || `The job is ${status}.`), level: ENDED[status] };
}

function followJobs(socket) {
  const seen = new Map();
  for (const event of ['bgjob-created', 'bgjob-updated', 'bgjob-removed']) {
    socket.subscribe(event, (job) => {
      const end = jobEnd(seen, event, job);
      if (end) notify(end, end.level);
    });
  }
}

// ---- agent runs ----

const RUN_END = { done: 'success', error: 'error', interrupted: '' };

/**
 * What to announce of an agent task's push: a run that ended
 * ("agents-run-completed" {sessionID, status, reason}) or a tool call
 * waiting for the user ("agents-confirm-requested" {sessionID, title});
 * null for anything else. `helper` says the ended task is a helper another
 * task handed work to: its end is not announced, since its parent's run
 * goes on and ends with a push of its own.
 */
export function agentRunNotice(event, data, helper = false) {
  if (!data || typeof data.sessionID !== 'string' || !data.sessionID) return null;
  if (event === 'agents-confirm-requested') {
    return { title: 'An AI tool waits for your answer', message: String(data.title || 'A tool asks to act for you'), level: '' };
  }
  if (event !== 'agents-run-completed' || helper) return null;
  const status = String(data.status || '');
  const why = data.reason && data.reason !== 'completed' ? ` (${data.reason})` : '';
  const said = { done: 'finished', error: 'failed', interrupted: 'was stopped' }[status] || `ended: ${status || 'unknown'}`;
  return { title: 'Agent task', message: `The run ${said}${why}.`, level: Object.hasOwn(RUN_END, status) ? RUN_END[status] : '' };
}

/** Whether the task `id` is a helper of another task, as the task list says. */
async function isHelperTask(id) {
  const r = await get('/api/agents/sessions');
  if (!r.ok || !Array.isArray(r.data)) return false;
  const task = r.data.find((t) => t && t.ID === id);
  return !!(task && task.ParentSessionID);
}

function followAgentRuns(socket) {
  // Notices go out in the order of their pushes: the lookup of an ended
  // task is done before the next push is announced.
  let queue = Promise.resolve();
  for (const event of ['agents-run-completed', 'agents-confirm-requested']) {
    socket.subscribe(event, (data) => {
      queue = queue.then(async () => {
        const helper = event === 'agents-run-completed' && !!agentRunNotice(event, data) && await isHelperTask(data.sessionID);
        const notice = agentRunNotice(event, data, helper);
        if (notice) notify(notice, notice.level);
      }).catch(() => {});
    });
  }
}

// ---- the command palette ----

const palette = signal(null); // null: closed; else { query, active }
let paletteApps = () => [];
let paletteGo = () => {};

function openPalette() {
  palette.value = { query: '', active: 0 };
}

function choose(entry) {
  palette.value = null;
  if (entry) paletteGo(entry);
}

function Palette() {
  const p = palette.value;
  if (!p) return null;
  const hits = filterPalette(paletteEntries(paletteApps()), p.query);
  const active = Math.min(p.active, Math.max(0, hits.length - 1));
  const onKey = (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); palette.value = null; }
    if (ev.key === 'ArrowDown') { ev.preventDefault(); palette.value = { ...p, active: Math.min(active + 1, hits.length - 1) }; }
    if (ev.key === 'ArrowUp') { ev.preventDefault(); palette.value = { ...p, active: Math.max(active - 1, 0) }; }
    if (ev.key === 'Enter') { ev.preventDefault(); choose(hits[active]); }
  };
  return html`<div class="modal-backdrop" onClick=${(ev) => { if (ev.target === ev.currentTarget) palette.value = null; }}>
    <section class="dialog palette" role="dialog" aria-modal="true" aria-label="Command palette">
      <input type="text" aria-label="Go to" placeholder="Go to a page or command…" autocomplete="off"
        role="combobox" aria-expanded="true" aria-controls="palette-list"
        aria-activedescendant=${hits.length ? `palette-${active}` : undefined}
        value=${p.query} ref=${(el) => el && !el.dataset.focused && (el.dataset.focused = '1', el.focus())}
        onInput=${(ev) => { palette.value = { query: ev.currentTarget.value, active: 0 }; }} onKeyDown=${onKey} />
      <ul id="palette-list" role="listbox" aria-label="Matches">
        ${hits.map((e, i) => html`<li id=${`palette-${i}`} role="option" aria-selected=${i === active ? 'true' : 'false'}
          onClick=${() => choose(e)}>${e.label}${e.app ? html` <span class="meta">${e.app}</span>` : null}</li>`)}
        ${hits.length ? null : html`<li class="meta" role="option" aria-disabled="true" aria-selected="false">Nothing matches.</li>`}
      </ul>
    </section>
  </div>`;
}

// ---- the overlay ----

function Overlay() {
  const first = confirmations.value[0];
  return html`<${Toasts} />${first ? html`<${Confirmation} c=${first} />` : null}<${Palette} />`;
}

/**
 * Mounts the overlay into `el`. `socket` is the browser socket; `apps()`
 * the user's app list; `go(entry)` opens a palette entry; `notificationsOn()`
 * the user's "browser.notifications.allow".
 */
export function startOverlay(el, { socket, apps, go, notificationsOn, signedIn }) {
  paletteApps = apps;
  paletteGo = go;
  allowNotifications = notificationsOn;
  socket.subscribe('aichat-tool-confirm', askConfirmation);
  socket.subscribe('show-desktop-notification', (data) => notify(data));
  followJobs(socket);
  followAgentRuns(socket);
  document.addEventListener('keydown', (ev) => {
    if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && ev.key.toLowerCase() === 'k' && signedIn()) {
      ev.preventDefault();
      if (palette.value) palette.value = null;
      else openPalette();
    }
  });
  render(html`<${Overlay} />`, el);
  return { askPermissionOnce };
}

/** Forgets what belonged to the signed-out user. */
export function clearOverlay() {
  confirmations.value = [];
  palette.value = null;
}
