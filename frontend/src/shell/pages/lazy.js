// A page of the shell that is loaded with its first visit, so that pages
// few users open stay out of the shell's own bundle.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';

export function LazyPage({ load, title, props }) {
  const [Page, setPage] = useState(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let gone = false;
    load().then((C) => { if (!gone) setPage(() => C); }, () => { if (!gone) setFailed(true); });
    return () => { gone = true; };
  }, []);
  if (Page) return html`<${Page} ...${props} />`;
  return html`<div class="page"><h1 id="page-title" tabindex="-1">${title}</h1>
    ${failed ? html`<p class="form-status fail" role="alert">This page could not be loaded. Reload to try again.</p>`
      : html`<p class="meta" role="status">Loading…</p>`}</div>`;
}
