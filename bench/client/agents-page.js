// A page holding one task's conversation as the task page draws it: the
// events page folded into entries and drawn, then live pushes applied one
// by one, for the agents benchmark.
//   window.bench.load(events) -> resolves once the entries are drawn
//   window.bench.push(event, data) -> applies one push; resolves after the render
import { useLayoutEffect, useState } from 'preact/hooks';
import { html, render } from '../../frontend/src/ui/html.js';
import { applyPush, foldEvents } from '../../frontend/src/apps/agents/client.js';
import { Item } from '../../frontend/src/apps/agents/transcript.js';

let setShown = null;
let committed = null;

function Page() {
  const [items, setItems] = useState([]);
  setShown = setItems;
  useLayoutEffect(() => { if (committed) { committed(); committed = null; } });
  const answer = () => {};
  return html`<main><h1>Task</h1>
    <ol class="stack" style="list-style:none;padding:0" aria-label="Conversation">
      ${items.map((it, i) => html`<${Item} key=${i} item=${it} onAnswer=${answer} onRewind=${answer} running=${true} />`)}
    </ol></main>`;
}

render(html`<${Page} />`, document.getElementById('app'));

let shown = [];
const rendered = (update) => new Promise((resolve) => {
  const t0 = performance.now();
  const next = update(shown);
  // A push that changes nothing draws nothing.
  if (next === shown) { resolve(0); return; }
  shown = next;
  committed = () => resolve(performance.now() - t0);
  setShown(next);
});

window.bench = {
  load: (events) => rendered(() => foldEvents([], events)),
  push: (event, data) => rendered((items) => applyPush(items, event, data)),
};
