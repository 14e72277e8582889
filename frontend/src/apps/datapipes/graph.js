// The graph view of the editor, over Drawflow: nodes with their named,
// typed ports, wires drawn by dragging from an output to an input, panning
// and zooming. Drawflow keeps the positions and the wires; this module
// keeps what each node is (its blueprint ID, type, label and
// configuration) and refuses, as the engine would, a wire between ports
// whose types do not match.
//
//   <${PipeGraph} catalogue=${defs} blueprint=${bp} readOnly=${phone}
//     onChange=${() => ...} onSelect=${(nodeId) => ...} onRefuse=${(text) => ...}
//     onReady=${() => ...} control=${ref} />
// `control.current` then offers add(type, clientX, clientY), addAtCentre(type),
// graph(), setConfig(id, config), setLabel(id, label), remove(id), connect(...),
// disconnect(...), select(id).
import { useEffect, useRef } from 'preact/hooks';
import Drawflow from 'drawflow';
import { html, render } from '../../ui/html.js';
import { defaultConfig, newNodeId, nodeInputs, nodeOutputs, wireRefusal } from './client.js';

const MODULE = 'Home';

function NodeBody({ def, node, selected }) {
  return html`<div class=${selected ? 'pipe-node-body selected' : 'pipe-node-body'}>
    <span class="pipe-node-title">${node.label || (def ? def.displayName : node.nodeType)}</span>
    <span class="pipe-node-meta">${node.id}</span>
  </div>`;
}

export function PipeGraph({ catalogue, blueprint, readOnly, onChange, onSelect, onRefuse, onReady, control }) {
  const box = useRef(null);
  const cb = useRef({});
  cb.current = { onChange, onSelect, onRefuse, onReady };
  useEffect(() => {
    const el = box.current;
    const editor = new Drawflow(el);
    editor.reroute = false;
    editor.curvature = 0.4;
    editor.zoom_min = 0.3;
    editor.start();
    // Nothing is moved or wired until the stored graph is all drawn.
    editor.editor_mode = readOnly ? 'view' : 'fixed';
    const defOf = (type) => catalogue.find((d) => d.type === type);
    // Drawflow ID → { id, nodeType, label, config }
    const nodes = new Map();
    let selected = null;
    let loading = true;
    const dfOf = (nodeId) => { for (const [df, n] of nodes) if (n.id === nodeId) return df; return null; };
    const element = (df) => el.querySelector(`#node-${df}`);
    const draw = (df) => {
      const n = nodes.get(df);
      const at = element(df);
      if (!n || !at) return;
      render(html`<${NodeBody} def=${defOf(n.nodeType)} node=${n} selected=${selected === df} />`, at.querySelector('.drawflow_content_node'));
    };
    const label = (df) => {
      const n = nodes.get(df);
      const at = element(df);
      if (!n || !at) return;
      const def = defOf(n.nodeType);
      at.dataset.nodeId = n.id;
      at.setAttribute('aria-label', `${n.label || (def ? def.displayName : n.nodeType)} (${n.id})`);
      const mark = (side, ports) => ports.forEach((p, i) => {
        const port = at.querySelector(`.${side}s .${side}_${i + 1}`);
        if (!port) return;
        const type = (p.dataTypes && p.dataTypes[0]) || '*';
        port.dataset.port = p.name;
        port.dataset.type = type;
        port.title = `${p.name} (${type})`;
      });
      mark('input', nodeInputs(def, n.config));
      mark('output', nodeOutputs(def, n.config));
    };
    const place = (node, x, y) => {
      const def = defOf(node.nodeType);
      const df = editor.addNode(node.nodeType, nodeInputs(def, node.config).length, nodeOutputs(def, node.config).length, x, y, `pipe-node cat-${String(def ? def.category : '').replace(/\W+/g, '-').toLowerCase()}`, {}, '');
      nodes.set(String(df), node);
      label(String(df));
      draw(String(df));
      return String(df);
    };
    const portName = (df, side, cls) => {
      const n = nodes.get(String(df));
      const def = n && defOf(n.nodeType);
      const ports = side === 'inputs' ? nodeInputs(def, n && n.config) : nodeOutputs(def, n && n.config);
      const p = ports[Number(String(cls).split('_')[1]) - 1];
      return p ? p.name : null;
    };
    // Stored wires between ports the editor does not draw (a plugin's, an
    // AI node's JSON members): kept as they are while both nodes stay.
    const undrawn = [];
    const wires = () => {
      const live = new Set([...nodes.values()].map((n) => n.id));
      const out = undrawn.filter((w) => live.has(w.from) && live.has(w.to));
      const data = editor.drawflow.drawflow[MODULE].data;
      for (const [df, d] of Object.entries(data)) {
        for (const [cls, o] of Object.entries(d.outputs || {})) {
          for (const c of o.connections) {
            const from = nodes.get(df);
            const to = nodes.get(String(c.node));
            const fromPort = portName(df, 'outputs', cls);
            const toPort = portName(c.node, 'inputs', c.output);
            if (from && to && fromPort && toPort) out.push({ from: from.id, fromPort, to: to.id, toPort });
          }
        }
      }
      return out;
    };
    const classOf = (df, side, name) => {
      const n = nodes.get(String(df));
      const def = n && defOf(n.nodeType);
      const ports = side === 'inputs' ? nodeInputs(def, n.config) : nodeOutputs(def, n.config);
      const i = ports.findIndex((p) => p.name === name);
      return i < 0 ? null : `${side === 'inputs' ? 'input' : 'output'}_${i + 1}`;
    };
    const changed = () => { if (!loading && cb.current.onChange) cb.current.onChange(); };
    const refuse = (text) => { if (cb.current.onRefuse) cb.current.onRefuse(text); };

    editor.on('connectionCreated', ({ output_id: o, input_id: i, output_class: oc, input_class: ic }) => {
      if (loading) return;
      const from = nodes.get(String(o));
      const to = nodes.get(String(i));
      const why = from && to ? wireRefusal(defOf(from.nodeType), portName(o, 'outputs', oc), defOf(to.nodeType), portName(i, 'inputs', ic)) : '';
      if (why) {
        editor.removeSingleConnection(o, i, oc, ic);
        refuse(why);
        return;
      }
      changed();
    });
    editor.on('connectionRemoved', changed);
    editor.on('nodeMoved', changed);
    editor.on('nodeRemoved', (df) => {
      nodes.delete(String(df));
      if (selected === String(df)) { selected = null; if (cb.current.onSelect) cb.current.onSelect(null); }
      changed();
    });
    editor.on('nodeSelected', (df) => {
      const before = selected;
      selected = String(df);
      if (before) draw(before);
      draw(selected);
      if (cb.current.onSelect) cb.current.onSelect(nodes.get(selected) ? nodes.get(selected).id : null);
    });
    editor.on('nodeUnselected', () => {
      const before = selected;
      selected = null;
      if (before) draw(before);
      if (cb.current.onSelect) cb.current.onSelect(null);
    });

    // The stored graph is drawn a slice at a time, so that a large pipe
    // opens without holding up the page's frames: the nodes at their places,
    // then the wires between ports the editor knows, then each wire's path.
    const canvas = blueprint && blueprint.canvas;
    if (canvas && canvas.scale > 0) {
      editor.zoom = canvas.scale;
      editor.canvas_x = (canvas.position && canvas.position.x) || 0;
      editor.canvas_y = (canvas.position && canvas.position.y) || 0;
      editor.precanvas.style.transform = `translate(${editor.canvas_x}px, ${editor.canvas_y}px) scale(${editor.zoom})`;
    }
    // Each item of the work is small; one that returns YIELD ends its slice,
    // so that the frame after it lays out and paints only what it showed.
    const YIELD = 'yield';
    const work = [];
    // The nodes go in out of the layout, and are shown a few at a time.
    const hidden = [];
    for (const n of (blueprint && blueprint.nodes) || []) {
      const type = n.data && n.data.nodeType;
      if (!defOf(type)) continue;
      work.push(() => {
        const df = place({ id: n.id, nodeType: type, label: (n.data && n.data.nodeLabel) || '', config: (n.data && n.data.config) || {} },
          (n.position && n.position.x) || 0, (n.position && n.position.y) || 0);
        const at = element(df);
        if (at) { at.style.display = 'none'; hidden.push(at); }
      });
    }
    const SHOWN_PER_FRAME = 40;
    work.push(() => {
      for (let k = 0; k < hidden.length; k += SHOWN_PER_FRAME) {
        work.splice(k / SHOWN_PER_FRAME, 0, () => {
          for (const at of hidden.slice(k, k + SHOWN_PER_FRAME)) at.style.display = '';
          return YIELD;
        });
      }
    });
    // Drawflow's addConnection measures both nodes for every wire it adds,
    // which lays the page out again each time; the stored wires go into its
    // model and the canvas as it would put them, and each path is measured
    // once all are there, by the node it leaves.
    const outOf = new Set();
    work.push(() => {
      const data = editor.drawflow.drawflow[MODULE].data;
      for (const c of (blueprint && blueprint.connections) || []) {
        const o = dfOf(c.sourceNodeId);
        const i = dfOf(c.targetNodeId);
        const oc = o && classOf(o, 'outputs', c.sourcePortName);
        const ic = i && classOf(i, 'inputs', c.targetPortName);
        if (!oc || !ic) {
          undrawn.push({ from: c.sourceNodeId, fromPort: c.sourcePortName, to: c.targetNodeId, toPort: c.targetPortName });
          continue;
        }
        const out = data[o].outputs[oc].connections;
        if (out.some((x) => x.node === i && x.output === ic)) continue;
        out.push({ node: i, output: ic });
        data[i].inputs[ic].connections.push({ node: o, input: oc });
        const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
        const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
        path.classList.add('main-path');
        path.setAttributeNS(null, 'd', '');
        svg.classList.add('connection', `node_in_node-${i}`, `node_out_node-${o}`, oc, ic);
        svg.appendChild(path);
        editor.precanvas.appendChild(svg);
        outOf.add(o);
      }
      for (const o of outOf) work.push(() => editor.updateConnectionNodes(`node-${o}`));
      return YIELD;
    });
    const SLICE_MS = 12;
    let gone = false;
    const ready = () => {
      loading = false;
      editor.editor_mode = readOnly ? 'view' : 'edit';
      control.current = controls;
      if (cb.current.onReady) cb.current.onReady();
    };
    const slice = () => {
      if (gone) return;
      const until = performance.now() + SLICE_MS;
      while (work.length && performance.now() < until) if (work.shift()() === YIELD) break;
      if (!work.length) { ready(); return; }
      // A hidden page draws no frames: its slices go on without them.
      if (document.hidden) setTimeout(slice, 0);
      else requestAnimationFrame(slice);
    };

    const toCanvas = (clientX, clientY) => {
      const r = editor.precanvas.getBoundingClientRect();
      return { x: (clientX - r.x) / editor.zoom, y: (clientY - r.y) / editor.zoom };
    };
    const taken = () => new Set([...nodes.values()].map((n) => n.id));
    const add = (type, x, y) => {
      const node = { id: newNodeId(type, taken()), nodeType: type, label: '', config: defaultConfig(type) };
      place(node, x, y);
      changed();
      return node.id;
    };
    const controls = {
      /** Adds a node of `type` where the pointer let go of it; null when that is outside the view. */
      add(type, clientX, clientY) {
        const r = el.getBoundingClientRect();
        if (clientX < r.left || clientX > r.right || clientY < r.top || clientY > r.bottom) return null;
        const p = toCanvas(clientX, clientY);
        return add(type, p.x - 80, p.y - 20);
      },
      addAtCentre(type) {
        const r = el.getBoundingClientRect();
        const p = toCanvas(r.left + r.width / 2, r.top + r.height / 2);
        // Each new node a little below the last, so none hides another.
        return add(type, p.x - 80 + (nodes.size % 5) * 24, p.y - 40 + (nodes.size % 5) * 24);
      },
      graph() {
        const data = editor.drawflow.drawflow[MODULE].data;
        const list = [];
        for (const [df, n] of nodes) {
          const d = data[df];
          list.push({ ...n, x: d ? d.pos_x : 0, y: d ? d.pos_y : 0 });
        }
        return { nodes: list, wires: wires(), canvas: { scale: editor.zoom, position: { x: editor.canvas_x, y: editor.canvas_y } } };
      },
      node: (id) => { const df = dfOf(id); return df ? nodes.get(df) : null; },
      setConfig(id, config) {
        const df = dfOf(id);
        if (!df) return;
        const n = nodes.get(df);
        const def = defOf(n.nodeType);
        const names = (c) => [nodeInputs(def, c).map((p) => p.name), nodeOutputs(def, c).map((p) => p.name)];
        const [inBefore, outBefore] = names(n.config);
        const [inAfter, outAfter] = names(config);
        // A compose node's inputs follow its fields, a control node's
        // outputs its form inputs: the ports are made again, with the wires
        // of the ports that stay.
        if (inBefore.join('\n') !== inAfter.join('\n') || outBefore.join('\n') !== outAfter.join('\n')) {
          const keep = wires().filter((w) => (w.to === id && inAfter.includes(w.toPort)) || (w.from === id && outAfter.includes(w.fromPort)));
          const d = editor.drawflow.drawflow[MODULE].data[df];
          loading = true;
          for (let k = Object.keys(d.inputs).length; k > 0; k -= 1) editor.removeNodeInput(df, `input_${k}`);
          for (let k = Object.keys(d.outputs).length; k > 0; k -= 1) editor.removeNodeOutput(df, `output_${k}`);
          n.config = config;
          inAfter.forEach(() => editor.addNodeInput(df));
          outAfter.forEach(() => editor.addNodeOutput(df));
          for (const w of keep) {
            const o = dfOf(w.from);
            const i = dfOf(w.to);
            const oc = o && classOf(o, 'outputs', w.fromPort);
            const ic = i && classOf(i, 'inputs', w.toPort);
            if (oc && ic) editor.addConnection(o, i, oc, ic);
          }
          loading = false;
        }
        n.config = config;
        label(df);
        draw(df);
        changed();
      },
      setLabel(id, text) {
        const df = dfOf(id);
        if (!df) return;
        nodes.get(df).label = text;
        label(df);
        draw(df);
        changed();
      },
      remove(id) { const df = dfOf(id); if (df) editor.removeNodeId(`node-${df}`); },
      /** A wire made without the mouse; returns the engine's refusal or ''. */
      connect(from, fromPort, to, toPort) {
        const o = dfOf(from);
        const i = dfOf(to);
        if (!o || !i) return 'Choose two nodes.';
        const why = wireRefusal(defOf(nodes.get(o).nodeType), fromPort, defOf(nodes.get(i).nodeType), toPort);
        if (why) return why;
        const oc = classOf(o, 'outputs', fromPort);
        const ic = classOf(i, 'inputs', toPort);
        if (!oc || !ic) return 'Choose an output and an input.';
        if (wires().some((w) => w.from === from && w.fromPort === fromPort && w.to === to && w.toPort === toPort)) return 'These two ports are joined already.';
        editor.addConnection(o, i, oc, ic);
        return '';
      },
      disconnect(w) {
        const o = dfOf(w.from);
        const i = dfOf(w.to);
        if (o && i) editor.removeSingleConnection(o, i, classOf(o, 'outputs', w.fromPort), classOf(i, 'inputs', w.toPort));
      },
      select(id) {
        const df = dfOf(id);
        const before = selected;
        selected = df;
        if (before) draw(before);
        if (df) draw(df);
        if (cb.current.onSelect) cb.current.onSelect(df ? id : null);
      },
      zoomIn: () => editor.zoom_in(),
      zoomOut: () => editor.zoom_out(),
      zoomReset: () => editor.zoom_reset(),
    };
    slice();
    return () => {
      gone = true;
      for (const df of nodes.keys()) {
        const at = element(df);
        if (at) render(null, at.querySelector('.drawflow_content_node'));
      }
      control.current = null;
      editor.clear();
      el.replaceChildren();
    };
  }, [blueprint, catalogue, readOnly]);
  return html`<div class="pipe-canvas" ref=${box} role="region" aria-label="Pipe graph"></div>`;
}
