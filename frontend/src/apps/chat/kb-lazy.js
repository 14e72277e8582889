// A knowledge-base channel's page, loaded with the first one opened: the
// articles, their files and sources are not carried by the chat bundle.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';

let loading = null;

export function KbChannel(props) {
  const [Page, setPage] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let gone = false;
    loading = loading || import('./kb-articles.js');
    loading.then((m) => { if (!gone) setPage(() => m.KbChannel); }, (err) => {
      loading = null;
      if (!gone) setError(`The knowledge base could not be loaded (${err.message}); reload to try again.`);
    });
    return () => { gone = true; };
  }, []);
  if (error) return html`<p class="form-status fail" role="alert">${error}</p>`;
  if (!Page) return html`<p class="meta" role="status">Loading articles…</p>`;
  return html`<${Page} ...${props} />`;
}
