// Sealing, opening and uploading files load with the first file a page
// shows or the first one attached, not with the chat bundle; so do the
// cards of chart and whiteboard posts and the dialogs that post them.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';

let mediaView = null;
export const loadMediaView = () => (mediaView ||= import('./media-view.js'));

/** One sealed file of a message, drawn once the media code has loaded. */
export function Sealed({ part }) {
  const [mod, setMod] = useState(null);
  useEffect(() => {
    let live = true;
    loadMediaView().then((m) => { if (live) setMod(m); }, () => {});
    return () => { live = false; };
  }, []);
  return mod ? html`<${mod.SealedMedia} part=${part} />` : html`<p class="meta">${part.name}</p>`;
}

let cards = null;
const loadCards = () => (cards ||= import('./cards.js'));

/** The cards code's component `name` with `props`, drawn once that code has loaded (`fallback` until then). */
export function Cards({ name, fallback = null, ...props }) {
  const [mod, setMod] = useState(null);
  useEffect(() => {
    let live = true;
    loadCards().then((m) => { if (live) setMod(m); }, () => {});
    return () => { live = false; };
  }, []);
  return mod ? html`<${mod[name]} ...${props} />` : fallback;
}
