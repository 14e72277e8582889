// What the chat bundle carries of emojis: a message's ":name:" codes drawn
// as the pictures they name (the sender's own emojis first, then the
// server's), and the places that open the emoji pages, which load with the
// first one opened (emoji-pages.js): "My emojis", a server's emojis in its
// settings, and the picker of the React menu and of the composer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../../ui/html.js';
import * as emo from './emoji-codes.js';

let chunk = null;
let loaded = null;
const loadPages = () => (chunk ||= import('./emoji-pages.js').then((m) => { loaded = m; return m; }, (err) => { chunk = null; throw err; }));

/** The emoji pages' module once loaded: [module or null, the sentence of a failed load]. */
function usePages() {
  const [mod, setMod] = useState(loaded);
  const [error, setError] = useState('');
  useEffect(() => {
    if (mod) return undefined;
    let live = true;
    loadPages().then((m) => { if (live) setMod(m); }, (err) => { if (live) setError(`The emojis could not be loaded (${err.message}); reload to try again.`); });
    return () => { live = false; };
  }, []);
  return [mod, error];
}

function lazy(name) {
  return function LazyEmojiPage(props) {
    const [mod, error] = usePages();
    if (error) return html`<p class="form-status fail" role="alert">${error}</p>`;
    if (!mod) return html`<p class="meta" role="status">Loading…</p>`;
    const C = mod[name];
    return html`<${C} ...${props} />`;
  };
}

export const MyEmojisPage = lazy('MyEmojisPage');
export const ServerEmojis = lazy('ServerEmojis');
const Picker = lazy('EmojiPicker');

export const pages = [{ path: 'emojis', component: MyEmojisPage }];

/** Notes a pick among the user's frequently used emojis (once the pages' code is there). */
const note = (code) => loadPages().then((m) => m.noteRecent(code)).catch(() => {});

/**
 * A message's React menu: the quick reactions at once and, while it is
 * open, the picker with every other emoji the user may react with.
 */
export function ReactMenu({ serverId, emojis, quick, onReact }) {
  const menu = useRef(null);
  const [open, setOpen] = useState(false);
  const react = (code) => { if (menu.current) menu.current.open = false; setOpen(false); onReact(code); };
  return html`<details class="chat-react" ref=${menu} onToggle=${(ev) => setOpen(ev.currentTarget.open)}><summary>React</summary>
    <div role="group" aria-label="Choose a reaction">
      ${quick.map((e) => html`<button type="button" aria-label=${`React with ${e}`} onClick=${() => { react(e); note(e); }}>${e}</button>`)}
    </div>
    ${open ? html`<${Picker} serverId=${serverId} emojis=${emojis} shown=${quick} verb="React with" onPick=${react} />` : null}
  </details>`;
}

/** The composer's emoji button: its picker puts the chosen code where the caret is. */
export function ComposerEmoji({ serverId, emojis, onInsert }) {
  const [open, setOpen] = useState(false);
  const button = useRef(null);
  const insert = (code) => { setOpen(false); onInsert(code); };
  // Escape closes the picker and gives the focus back to its button.
  const key = (ev) => {
    if (ev.key !== 'Escape' || !open) return;
    ev.preventDefault();
    ev.stopPropagation();
    setOpen(false);
    if (button.current) button.current.focus();
  };
  return html`<span class="chat-composer-emoji" onKeyDown=${key}>
    <button type="button" ref=${button} aria-expanded=${open ? 'true' : 'false'} onClick=${() => setOpen(!open)}>Emoji</button>
    ${open ? html`<div class="chat-composer-picker" role="dialog" aria-label="Choose an emoji to insert">
      <${Picker} serverId=${serverId} emojis=${emojis} shown=${[]} verb="Insert" onPick=${insert} />
    </div>` : null}
  </span>`;
}

// The personal emojis of each sender, as this instance knows them. A
// message naming a code the list lacks reads the list again, once per
// message: the sender may have added the emoji since it was read.
const owners = new Map();

async function ownerEmojis(pubkey, at, names) {
  let o = owners.get(pubkey);
  if (!o) { o = { list: null, asked: new Set(), reading: null }; owners.set(pubkey, o); }
  if (o.reading) await o.reading;
  const missing = o.list === null ? names : names.filter((n) => !o.list.some((e) => e.name === n));
  const fresh = missing.filter((n) => !o.asked.has(`${at}|${n}`));
  if (o.list !== null && !fresh.length) return;
  fresh.forEach((n) => o.asked.add(`${at}|${n}`));
  o.reading ||= emo.listOwnerEmojis(pubkey).then((r) => {
    if (r.ok) o.list = emo.emojisOf(r.data);
    else if (o.list === null) o.list = [];
  }).finally(() => { o.reading = null; });
  await o.reading;
}

/**
 * A message's text, or a reaction, with its emoji codes drawn: the
 * sender's own emoji of that name, else the server's; else the code as
 * typed.
 */
export function EmojiText({ text, sender, at, emojis }) {
  const parts = emo.emojiParts(text);
  const names = parts.filter((p) => p.code).map((p) => p.name);
  const [, redraw] = useState(0);
  useEffect(() => {
    if (!names.length || !sender) return undefined;
    let live = true;
    ownerEmojis(sender, at, names).then(() => { if (live) redraw((n) => n + 1); }, () => {});
    return () => { live = false; };
  }, [text, sender]);
  if (!names.length) return text;
  const own = (owners.get(sender) || {}).list || [];
  return parts.map((p) => {
    if (!p.code) return p.text;
    const e = emo.customEmoji(p.code, own) || emo.customEmoji(p.code, emojis);
    return e ? html`<img class="chat-emoji" src=${e.url} alt=${p.code} title=${p.code} width="20" height="20" />` : p.code;
  });
}
