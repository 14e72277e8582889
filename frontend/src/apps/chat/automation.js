// A server's "Hooks and bots" tab, loaded with its first opening: only
// those who manage a server's bots see it, so the chat bundle does not
// carry its pages (automation-tab.js) or the code editor for everyone.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';

/** The permission bit of managing a server's bots and scripts. */
export const MANAGE_BOTS = 1048576;

let loading = null;

export function AutomationTab(props) {
  const [Tab, setTab] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let gone = false;
    loading = loading || import('./automation-tab.js');
    loading.then((m) => { if (!gone) setTab(() => m.AutomationTab); }, (err) => {
      loading = null;
      if (!gone) setError(`The page could not be loaded (${err.message}); reload to try again.`);
    });
    return () => { gone = true; };
  }, []);
  if (error) return html`<p class="form-status fail" role="alert">${error}</p>`;
  if (!Tab) return html`<p class="form-status" role="status">Loading…</p>`;
  return html`<${Tab} ...${props} />`;
}
