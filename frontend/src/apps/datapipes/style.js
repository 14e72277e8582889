// The look of the pipe editor: the graph library's own layout rules (it
// ships a style sheet; these are the rules it needs, in the theme's
// colours) and the editor's panels. Put into the page once, with the
// first page of the app.
const CSS = `
.pipe-editor { display: grid; grid-template-columns: 12rem minmax(0, 1fr) 17rem; gap: 0.75rem; align-items: start; }
.pipe-editor.view-only { grid-template-columns: minmax(0, 1fr); }
.pipe-palette, .pipe-side { background: var(--surface); border: 1px solid var(--border); border-radius: 6px; padding: 0.75rem; max-height: 72vh; overflow: auto; }
.pipe-palette ul { list-style: none; margin: 0 0 0.75rem; padding: 0; display: flex; flex-direction: column; gap: 0.35rem; }
.pipe-palette h3 { font-size: 0.85rem; margin: 0.5rem 0 0.25rem; color: var(--muted); text-transform: uppercase; letter-spacing: 0.04em; }
.pipe-palette button.palette-item { width: 100%; text-align: left; cursor: grab; touch-action: none; }
.palette-item .meta { display: block; font-size: 0.78rem; }
.pipe-ghost { position: fixed; pointer-events: none; z-index: 50; padding: 0.4rem 0.7rem; border-radius: 6px; background: var(--accent-bg); color: var(--accent-fg); opacity: 0.9; }
.pipe-canvas { position: relative; height: 72vh; min-height: 22rem; background-color: var(--surface-2, var(--surface));
  background-image: radial-gradient(var(--border) 1px, transparent 1px); background-size: 22px 22px; border: 1px solid var(--border); border-radius: 6px; }
.view-only .pipe-canvas { height: 60vh; }
.parent-drawflow { display: flex; overflow: hidden; touch-action: none; outline: 0; }
.parent-drawflow:focus-visible { outline: 3px solid var(--focus); }
.drawflow { width: 100%; height: 100%; position: relative; user-select: none; }
.drawflow .parent-node { position: relative; }
.drawflow .drawflow-node { display: flex; align-items: center; position: absolute; min-width: 10rem; min-height: 3rem; padding: 0.5rem 0.75rem;
  background: var(--surface); color: var(--fg); border: 2px solid var(--border); border-radius: 8px; z-index: 2; cursor: move; }
.drawflow .drawflow-node.selected { border-color: var(--focus); }
.drawflow .drawflow-node .inputs, .drawflow .drawflow-node .outputs { width: 0; }
.drawflow .drawflow-node .drawflow_content_node { width: 100%; display: block; }
.drawflow .drawflow-node .input, .drawflow .drawflow-node .output { position: relative; width: 18px; height: 18px; border-radius: 50%;
  border: 2px solid var(--fg); background: var(--bg); cursor: crosshair; z-index: 1; margin: 6px 0; }
.drawflow .drawflow-node .input { left: -23px; }
.drawflow .drawflow-node .output { right: -5px; background: var(--accent); }
.drawflow .drawflow-node .input::after, .drawflow .drawflow-node .output::after { content: attr(data-port); position: absolute; top: -3px;
  font-size: 0.72rem; color: var(--muted); white-space: nowrap; pointer-events: none; }
.drawflow .drawflow-node .input::after { right: 20px; }
.drawflow .drawflow-node .output::after { left: 20px; }
.drawflow .drawflow-node .input[data-type="OHLCVRecord"], .drawflow .drawflow-node .output[data-type="OHLCVRecord"] { border-color: #2196F3; }
.drawflow .drawflow-node .input[data-type="string"], .drawflow .drawflow-node .output[data-type="string"] { border-color: #9C27B0; }
.drawflow .drawflow-node .input[data-type="StartSignal"], .drawflow .drawflow-node .output[data-type="StartSignal"] { border-color: #4CAF50; }
.pipe-node-body { display: flex; flex-direction: column; padding: 0 1.4rem; }
.pipe-node-title { font-weight: 600; }
.pipe-node-meta { font-size: 0.75rem; color: var(--muted); }
.drawflow svg { z-index: 0; position: absolute; overflow: visible !important; }
.drawflow .connection { position: absolute; pointer-events: none; }
.drawflow .connection .main-path { fill: none; stroke-width: 4px; stroke: var(--accent); pointer-events: all; }
.drawflow svg.connection:not([class*="node_in_"]) .main-path { pointer-events: none; }
.drawflow .connection .main-path:hover { stroke: var(--focus); cursor: pointer; }
.drawflow .connection .main-path.selected { stroke: var(--focus); }
.drawflow-delete { position: absolute; display: block; width: 28px; height: 28px; line-height: 24px; z-index: 4; border-radius: 50%;
  background: var(--danger-bg); color: #fff; border: 2px solid #fff; text-align: center; font-weight: 700; cursor: pointer; }
.drawflow > .drawflow-delete { margin-left: -14px; margin-top: 14px; }
.parent-node .drawflow-delete { right: -14px; top: -14px; }
.pipe-side .field { margin-bottom: 0.6rem; }
.pipe-side h2, .pipe-palette h2 { font-size: 1rem; margin: 0 0 0.5rem; }
.pipe-toolbar { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; margin-bottom: 0.75rem; }
.pipe-wires { list-style: none; padding: 0; margin: 0; display: flex; flex-direction: column; gap: 0.3rem; }
.pipe-wires li button { flex: none; white-space: nowrap; }
.pipe-tabs { display: flex; gap: 1rem; margin-bottom: 0.75rem; }
.pipe-wires li { display: flex; gap: 0.5rem; align-items: center; justify-content: space-between; font-size: 0.85rem; overflow-wrap: anywhere; }
.pipe-live { list-style: none; margin: 0; padding: 0; max-height: 24rem; overflow: auto; font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 0.82rem; }
.pipe-live li { padding: 0.3rem 0; border-bottom: 1px solid var(--border); overflow-wrap: anywhere; }
.pipe-list { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 0.5rem; }
.pipe-list li { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; justify-content: space-between; padding: 0.6rem 0.75rem;
  background: var(--surface); border: 1px solid var(--border); border-radius: 6px; }
.pipe-list .actions { display: flex; flex-wrap: wrap; gap: 0.4rem; }
.state-running { color: var(--ok); font-weight: 600; }
.state-stopped { color: var(--muted); }
.log-list { list-style: none; margin: 0; padding: 0; }
.log-list li { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: baseline; padding: 0.35rem 0; border-bottom: 1px solid var(--border); }
.log-list li.marked { background: var(--surface-2, var(--surface)); }
.log-list .log-message { flex: 1 1 14rem; overflow-wrap: anywhere; }
@media (max-width: 1100px) { .pipe-editor { grid-template-columns: 13rem minmax(0, 1fr); } .pipe-editor .pipe-side { grid-column: 1 / -1; max-height: none; } }
@media (max-width: 640px) { .pipe-editor, .pipe-editor.view-only { grid-template-columns: minmax(0, 1fr); } .pipe-palette, .pipe-side { max-height: none; } }
`;

export function ensureStyle() {
  if (document.querySelector('style[data-datapipes]')) return;
  const el = document.createElement('style');
  el.dataset.datapipes = '';
  el.textContent = CSS;
  document.head.append(el);
}
