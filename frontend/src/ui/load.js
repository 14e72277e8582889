// The "load, say so while loading or when it failed, then show" step of a
// page. A loader is an async function that resolves to an Answer
// ({ ok, data, ... } as the route helpers give); useLoad runs it when the
// page opens and whenever its inputs change, and <LoadState> shows the
// waiting line or the failure.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { failureText } from '../shell/api.js';

/**
 * Runs `load` and reports each settled state to `onState`: { data, error }.
 * Only the answer of the latest run counts (a slow earlier answer never
 * overwrites a newer one), a failure keeps the data shown before it, a run
 * that resolves to undefined changes nothing (the loader chose to keep what
 * is shown), and nothing is reported after stop(). Starting a run reports
 * nothing: a page redrawn while it waits would put its controls back to the
 * shown data over what the user just chose.
 */
export function createLoader(load, onState) {
  let seq = 0;
  let stopped = false;
  let state = { data: null, error: '' };
  const report = (next) => { state = { ...state, ...next }; if (!stopped) onState(state); };
  return {
    async run(...args) {
      if (stopped) return;
      seq += 1;
      const mine = seq;
      let r;
      try {
        r = await load(...args);
      } catch (e) {
        r = { ok: false, data: (e && e.message) || String(e) };
      }
      if (stopped || mine !== seq) return;
      if (r === undefined) return;
      if (r && r.ok) report({ data: r.data === undefined ? null : r.data, error: '' });
      else report({ error: failureText(r) });
    },
    /** Replaces the shown data (after a save the page already knows the result). */
    set(data) { report({ data, error: '' }); },
    stop() { stopped = true; },
    get state() { return state; },
  };
}

/**
 * The state of `load` for a component: { data, error, reload, setData }. `deps` re-run it, like the inputs of useEffect; reload(...)
 * runs it again with its arguments.
 */
export function useLoad(load, deps = []) {
  const [state, setState] = useState({ data: null, error: '' });
  const loader = useRef(null);
  const latest = useRef(load);
  latest.current = load;
  if (loader.current === null) loader.current = createLoader((...a) => latest.current(...a), setState);
  useEffect(() => () => loader.current.stop(), []);
  useEffect(() => { loader.current.run(); }, deps);
  return {
    ...state,
    reload: (...args) => loader.current.run(...args),
    setData: (d) => loader.current.set(d),
  };
}

/**
 * The line a loading page shows: its failure (role=alert) or, before the
 * first data, "Loading…" (role=status); nothing once there is data.
 */
export function LoadState({ state, waiting = 'Loading…' }) {
  if (state.error) return html`<p class="form-status fail" role="alert">${state.error}</p>`;
  if (state.data === null || state.data === undefined) return html`<p class="meta" role="status">${waiting}</p>`;
  return null;
}
