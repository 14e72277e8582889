// A direct-message call wherever the user is. The shell follows the chat
// call pushes ("chat-call-event") on its one socket from sign-in on; until
// the chat pages are loaded it keeps what an incoming call needs (the
// invite and the ICE list) and rings with a bar of its own. Answer or
// Decline loads the chat bundle, which takes the calls over: it gets the
// kept frames first and every frame after, and tells the bar how the call
// stands, so the bar also shows a call under way while the user is on
// another app's page. On a page that shows the chat's own call bar the
// shell's bar steps aside.
import { html, render, signal } from '../ui/html.js';

export const QUIET = Object.freeze({ ring: null, frames: [] });

/**
 * What the shell keeps after frame `f` while no chat page follows calls:
 * the latest ICE list, and the first call that rings with its invite.
 * The caller hanging up, or the call being taken elsewhere, ends the ring.
 */
export function ringStep(s, f) {
  if (!f || typeof f !== 'object' || typeof f.type !== 'string') return s;
  const ice = s.frames.filter((x) => x.type === 'dm_call_ice');
  if (f.type === 'dm_call_ice') return { ...s, frames: [...s.frames.filter((x) => x.type !== 'dm_call_ice'), f] };
  if (f.type === 'dm_call_invite') {
    if (s.ring || typeof f.callId !== 'string' || !f.callId) return s;
    const ring = { callId: f.callId, handle: String(f.senderHandle || ''), pubkey: String(f.senderPubkey || '') };
    return { ring, frames: [...ice, f] };
  }
  if (s.ring && f.callId === s.ring.callId && ['dm_call_end', 'dm_call_decline', 'dm_call_accept'].includes(f.type)) {
    return { ring: null, frames: ice };
  }
  return s;
}

/** What the bar shows: the call's phase, its words and the page that holds it. */
export const IDLE_BAR = Object.freeze({ phase: 'idle', text: '', path: '' });
export const callBar = signal(IDLE_BAR);
// How many call bars of the chat pages are on screen now.
export const pageBars = signal(0);

/** Whether the shell's bar is shown for `bar` with `shownOnPage` bars of the page. */
export const barVisible = (bar, shownOnPage) =>
  shownOnPage === 0 && ['ringing-in', 'ringing-out', 'connecting', 'connected'].includes(bar.phase);

let kept = QUIET;
let handler = null;

function receive(f) {
  if (handler) { handler(f); return; }
  kept = ringStep(kept, f);
  callBar.value = kept.ring
    ? { phase: 'ringing-in', text: `${kept.ring.handle || 'Someone'} is calling you`, path: '' }
    : IDLE_BAR;
}

/** Follows the call pushes of the shell's socket. */
export function followCalls(socket) { socket.on('chat-call-event', receive); }

/**
 * The chat pages take the calls over: `fn` gets the frames kept so far,
 * then every frame. The bar then shows what reportCall says.
 */
export function takeCalls(fn) {
  handler = fn;
  const pending = kept.frames;
  kept = QUIET;
  pending.forEach((f) => { try { fn(f); } catch (e) { console.error(e); } });
}

/** The chat pages' word on the call: { phase, text, path }. */
export function reportCall(bar) { callBar.value = { ...IDLE_BAR, ...bar }; }

/** Counts a chat call bar on screen while it is; returns the function that stops counting it. */
export function pageBarShown() {
  pageBars.value += 1;
  let done = false;
  return () => { if (!done) { done = true; pageBars.value -= 1; } };
}

/** Forgets a ring at sign-out (a chat module that took the calls keeps them). */
export function forgetRing() {
  kept = QUIET;
  if (!handler) callBar.value = IDLE_BAR;
}

const busy = signal(false);
const problem = signal('');

function RingBar({ calls, go }) {
  const bar = callBar.value;
  if (!barVisible(bar, pageBars.value)) return null;
  // Answer, Decline and Hang up are the chat pages' own; their bundle comes on first use.
  const act = async (what) => {
    busy.value = true;
    problem.value = '';
    try {
      const c = await calls();
      const to = c ? await c[what]() : '';
      if (!c) problem.value = 'Calls are not available to you here.';
      else if (what === 'answer' && to) go(to);
    } catch (err) {
      problem.value = 'The call could not be opened. Check the connection and try again.';
    } finally {
      busy.value = false;
    }
  };
  return html`<section class="card shell-call" aria-label="Call bar" data-phase=${bar.phase}>
    <p role="status" aria-live="polite">${bar.text}</p>
    ${problem.value ? html`<p class="form-status fail" role="alert">${problem.value}</p>` : null}
    <div class="row">
      ${bar.phase === 'ringing-in' ? html`
        <button type="button" class="primary" disabled=${busy.value} onClick=${() => act('answer')}>Answer</button>
        <button type="button" disabled=${busy.value} onClick=${() => act('decline')}>Decline</button>` : html`
        ${bar.path ? html`<a href=${bar.path} data-route="">Open the call</a>` : null}
        <button type="button" disabled=${busy.value} onClick=${() => act('hangup')}>Hang up</button>`}
    </div>
  </section>`;
}

/**
 * Mounts the bar into `el`. `calls()` resolves to the chat pages' call
 * actions ({ answer, decline, hangup }; answer resolves to the address of
 * the call's page) or null; `go(path)` opens an address.
 */
export function startRingBar(el, { calls, go }) {
  render(html`<${RingBar} calls=${calls} go=${go} />`, el);
}
