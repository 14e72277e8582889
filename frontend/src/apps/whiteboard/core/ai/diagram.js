// createDiagram: nodes, edges and groups without coordinates become a laid
// out, framed and connected block of board content, placed clear of what
// is there and linted.
import { TRANSPARENT_NOTE_MESSAGE, showValue } from "./aes-common.js";
import { Problems } from "./aes-errors.js";
import { readFields } from "./aes-fields.js";
import { aesToRecords, readPlacement } from "./aes-create.js";
import { newLabelFont } from "./aes-style.js";
import { OutlineContext } from "./outline.js";
import { lintContext } from "./lint.js";
import { getElementBounds } from "../geometry/bounds.js";
import { round2 } from "../geometry/math.js";
import { EditSet } from "../model/edit-set.js";
import { isPlainObject } from "../model/schema.js";
import { PlacementError, placeBlock } from "../layout/placement.js";
import { KINDS, layoutGraph } from "../layout/index.js";
import { DIRECTIONS } from "../layout/layered.js";
import { sizeShapeForLabel } from "../text/label-layout.js";

export const MAX_NODES = 150;
export const MAX_EDGES = 300;
const NODE_FIELDS = ["ref", "label", "shape", "style"];
const EDGE_FIELDS = ["from", "to", "label", "style", "arrowType"];
const GROUP_FIELDS = ["name", "nodes"];
const HINTS = { id: "ref", type: "shape", text: "label", name: "label", source: "from", target: "to", label: "name", members: "nodes", children: "nodes" };
const SHAPES = ["rectangle", "diamond", "ellipse", "note"];
const CHOICES = { kind: KINDS, direction: DIRECTIONS, spacing: ["compact", "normal", "airy"] };
const DEFAULTS = { kind: "flowchart", direction: "TB", spacing: "normal" };

function checkKeys(obj, fields, path, problems) {
  for (const key of Object.keys(obj)) {
    if (fields.includes(key)) continue;
    const hint = HINTS[key] && fields.includes(HINTS[key]) ? ` — use ${HINTS[key]}` : "";
    problems.add(null, `${path}.${key}`, `unknown field${hint}. Fields: ${fields.join(", ")}.`);
  }
}

// Runs the shared readers on some fields, reporting under a path.
function readAt(input, type, fields, path, problems) {
  const sub = new Problems();
  const picked = {};
  for (const f of fields) if (input[f] !== undefined) picked[f] = input[f];
  const plan = readFields(picked, type, fields, sub, null);
  for (const p of sub.problems) problems.add(null, `${path}.${p.field}`, p.message);
  for (const w of sub.warnings) problems.warnings.push(`${path}.${w}`);
  return { plan, bad: sub.problems.length > 0 };
}

function unknownNode(value, refs) {
  let m = `unknown node ${showValue(value)}.`;
  if (refs.length <= 20) m += ` Node refs: ${refs.join(", ")}.`;
  return m;
}

function readDiagram(input, env, problems) {
  if (!isPlainObject(input)) {
    problems.add(null, null, 'The diagram must be an object like {"nodes": [{"ref": "a", "label": "A"}], "edges": []}.');
    problems.throwIfAny();
  }
  const { nodes, edges = [], groups = [] } = input;
  if (!Array.isArray(nodes) || nodes.length === 0) {
    problems.add(null, "nodes", 'must be a non-empty array like [{"ref": "a", "label": "Signal"}].');
    problems.throwIfAny();
  }
  if (nodes.length > MAX_NODES) {
    problems.add(null, "nodes", `A diagram can have at most ${MAX_NODES} nodes, got ${nodes.length} — split it into several diagrams.`);
    problems.throwIfAny();
  }
  const out = { nodes: [], edges: [], groups: [] };
  const refIndex = new Map();
  nodes.forEach((n, i) => {
    const path = `nodes[${i}]`;
    if (!isPlainObject(n)) return problems.add(null, path, `must be an object with ${NODE_FIELDS.join(", ")}.`);
    checkKeys(n, NODE_FIELDS, path, problems);
    const node = { index: i, shape: "rectangle" };
    if (typeof n.ref !== "string" || n.ref === "" || n.ref.length > 100) {
      problems.add(null, `${path}.ref`, 'must be a non-empty string of at most 100 characters, like "api" — edges and groups use it.');
    } else if (refIndex.has(n.ref)) problems.add(null, `${path}.ref`, `'${n.ref}' is already the ref of nodes[${refIndex.get(n.ref)}] — refs must be unique.`);
    else {
      refIndex.set(n.ref, i);
      node.ref = n.ref;
    }
    if (n.shape !== undefined) {
      if (SHAPES.includes(n.shape)) node.shape = n.shape;
      else problems.add(null, `${path}.shape`, `unknown shape ${showValue(n.shape)} — use rectangle, diamond, ellipse or note.`);
    }
    if (n.label === undefined) problems.add(null, `${path}.label`, "is missing — every node shows a label (keep it short, at most 6 words).");
    const { plan } = readAt(n, node.shape, ["label", "style"], path, problems);
    node.label = plan.label ?? "";
    node.style = plan.style ?? {};
    node.rawStyle = n.style;
    if (node.shape === "note" && node.style.fill === "transparent") problems.add(null, `${path}.style.fill`, TRANSPARENT_NOTE_MESSAGE);
    out.nodes.push(node);
    return undefined;
  });
  const refs = [...refIndex.keys()];
  if (!Array.isArray(edges)) problems.add(null, "edges", 'must be an array like [{"from": "a", "to": "b"}].');
  else if (edges.length > MAX_EDGES) problems.add(null, "edges", `A diagram can have at most ${MAX_EDGES} edges, got ${edges.length} — split it into several diagrams.`);
  else {
    edges.forEach((e, i) => {
      const path = `edges[${i}]`;
      if (!isPlainObject(e)) return problems.add(null, path, `must be an object with ${EDGE_FIELDS.join(", ")}.`);
      checkKeys(e, EDGE_FIELDS, path, problems);
      let drop = false;
      for (const end of ["from", "to"]) {
        if (!refIndex.has(e[end])) {
          problems.add(null, `${path}.${end}`, unknownNode(e[end], refs));
          drop = true;
        }
      }
      if (!drop && e.from === e.to) {
        problems.add(null, `${path}.to`, `from and to are the same node '${e.from}' — the diagram draws no self-loops; remove the edge.`);
        drop = true;
      }
      const { plan } = readAt(e, "arrow", ["label", "style", "arrowType"], path, problems);
      if (!drop) out.edges.push({ from: e.from, to: e.to, label: plan.label, rawStyle: e.style, arrowType: plan.arrowType });
      return undefined;
    });
  }
  if (!Array.isArray(groups)) problems.add(null, "groups", 'must be an array like [{"name": "Ingest", "nodes": ["a", "b"]}].');
  else {
    groups.forEach((g, i) => {
      const path = `groups[${i}]`;
      if (!isPlainObject(g)) return problems.add(null, path, `must be an object with ${GROUP_FIELDS.join(", ")}.`);
      checkKeys(g, GROUP_FIELDS, path, problems);
      let bad = false;
      if (typeof g.name !== "string") {
        problems.add(null, `${path}.name`, "must be a string — the frame shows it.");
        bad = true;
      } else if (readAt({ label: g.name }, "frame", ["label"], path, new Problems()).bad) {
        bad = readAt({ label: g.name }, "frame", ["label"], `${path}.name`, problems).bad;
      }
      if (!Array.isArray(g.nodes) || g.nodes.length === 0) {
        problems.add(null, `${path}.nodes`, "must be a non-empty array of node refs.");
        bad = true;
      } else {
        for (const r of g.nodes) {
          if (!refIndex.has(r)) {
            problems.add(null, `${path}.nodes`, unknownNode(r, refs));
            bad = true;
          }
        }
      }
      if (!bad) out.groups.push({ index: i, name: g.name, members: [...new Set(g.nodes)] });
      return undefined;
    });
  }
  for (const key of ["kind", "direction", "spacing"]) {
    out[key] = DEFAULTS[key];
    if (input[key] === undefined) continue;
    if (CHOICES[key].includes(input[key])) out[key] = input[key];
    else problems.warn(null, key, `unknown ${key} ${showValue(input[key])} — use ${CHOICES[key].join(", ")}.`);
  }
  const placement = readPlacement(input.placement, env, problems);
  if (placement?.mode === "absolute") {
    problems.add(null, "placement.mode", "the layout places the nodes — use auto, near, inside-frame or viewport to place the diagram.");
  }
  if (placement?.mode === "inside-frame" && Array.isArray(groups) && groups.length > 0) {
    problems.add(null, "groups", "groups become frames, and frames don't nest — leave out groups or use another placement mode.");
  }
  problems.throwIfAny();
  out.placement = placement;
  return out;
}

function boxOf(members, positions, sizes, pad, top) {
  let b = [Infinity, Infinity, -Infinity, -Infinity];
  for (const ref of members) {
    const p = positions[ref];
    const s = sizes.get(ref);
    b = [Math.min(b[0], p.x), Math.min(b[1], p.y), Math.max(b[2], p.x + s.width), Math.max(b[3], p.y + s.height)];
  }
  return { x: b[0] - pad, y: b[1] - top, width: b[2] - b[0] + 2 * pad, height: b[3] - b[1] + top + pad };
}

export function createDiagram(input, ctx, env) {
  const problems = new Problems();
  const d = readDiagram(input, env, problems);
  const cur = env.currentStyle;
  const sizes = new Map();
  const layoutNodes = d.nodes.map((n, i) => {
    const size = n.shape === "note" ? { width: 250, height: 250 } : sizeShapeForLabel(n.shape, n.label, newLabelFont(n.style, false, cur));
    sizes.set(n.ref, size);
    return { id: `n${i}`, ...size };
  });
  const idOf = new Map(d.nodes.map((n, i) => [n.ref, `n${i}`]));
  const laid = layoutGraph(layoutNodes, d.edges.map((e) => ({ from: idOf.get(e.from), to: idOf.get(e.to) })), d.kind, d.direction, d.spacing);
  const positions = {};
  for (const n of d.nodes) positions[n.ref] = laid.positions[idOf.get(n.ref)];

  const nested = (g) => d.groups.some((o) => o !== g && g.members.every((m) => o.members.includes(m)) &&
    (o.members.length > g.members.length || (o.members.length === g.members.length && o.index < g.index)));
  const tops = d.groups.filter((g) => !nested(g));
  const frameOfNode = new Map();
  const belongs = new Map(tops.map((g) => [g, []]));
  for (const g of tops) for (const m of g.members) if (!frameOfNode.has(m)) {
    frameOfNode.set(m, g);
    belongs.get(g).push(m);
  }
  const nodeRefs = new Set(d.nodes.map((n) => n.ref));
  const taken = new Set(nodeRefs);
  const uniqueRef = (base) => {
    let ref = base;
    for (let k = 2; taken.has(ref); k++) ref = `${base}-${k}`;
    taken.add(ref);
    return ref;
  };
  const elements = [];
  const groupOut = [];
  const frameRef = new Map();
  for (const g of tops) {
    if (belongs.get(g).length === 0) continue;
    const ref = uniqueRef(`#frame${g.index}`);
    frameRef.set(g, ref);
    elements.push({ ref, type: "frame", label: g.name, ...boxOf(belongs.get(g), positions, sizes, 40, 40) });
    groupOut.push({ g, ref, kind: "frame" });
  }
  const anchorId = d.placement.mode === "inside-frame" ? d.placement.anchor.id : undefined;
  const nodeFrame = (ref) => (frameOfNode.has(ref) ? frameRef.get(frameOfNode.get(ref)) : anchorId);
  for (const g of d.groups.filter(nested)) {
    const ref = uniqueRef(`#group${g.index}`);
    const box = boxOf(g.members, positions, sizes, 20, 44);
    const frame = nodeFrame(g.members[0]);
    const extra = frame ? { frame } : {};
    elements.push({ ref, type: "rectangle", ...box, style: { strokeStyle: "dashed", fill: "transparent" }, ...extra });
    elements.push({ type: "text", label: g.name, x: box.x + 6, y: box.y + 6, style: { fontSize: "s" }, ...extra });
    groupOut.push({ g, ref, kind: "rectangle" });
  }
  for (const n of d.nodes) {
    const el = { ref: n.ref, type: n.shape, label: n.label, ...positions[n.ref], ...sizes.get(n.ref) };
    if (n.rawStyle !== undefined) el.style = n.rawStyle;
    const frame = nodeFrame(n.ref);
    if (frame) el.frame = frame;
    elements.push(el);
  }
  for (const e of d.edges) {
    const el = { type: "arrow", from: e.from, to: e.to };
    if (e.label !== undefined) el.label = e.label;
    if (e.rawStyle !== undefined) el.style = e.rawStyle;
    if (e.arrowType !== undefined) el.arrowType = e.arrowType;
    const f = nodeFrame(e.from);
    if (f && f === nodeFrame(e.to)) el.frame = f;
    elements.push(el);
  }
  // Place the block of everything with a width.
  const boxes = elements.filter((el) => el.width !== undefined).map((el) => [el.x, el.y, el.x + el.width, el.y + el.height]);
  const block = boxes.reduce((a, b) => [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[2], b[2]), Math.max(a[3], b[3])]);
  const edits = new EditSet(env.live);
  const obstaclesOf = (list) => list.filter((r) => !(r.type === "text" && r.containerId)).map(getElementBounds);
  const p = { mode: d.placement.mode, side: d.placement.side, gap: d.placement.gap, viewport: d.placement.viewport };
  if (p.mode === "inside-frame") {
    p.frame = edits.get(anchorId);
    p.anchorId = anchorId;
    p.obstacles = obstaclesOf(env.live.filter((r) => r.frameId === anchorId));
  } else {
    p.obstacles = obstaclesOf(env.live);
    if (d.placement.anchor) {
      p.anchorId = d.placement.anchor.id;
      p.anchorBox = getElementBounds(d.placement.anchor);
    }
  }
  let off;
  try {
    off = placeBlock(block, p);
  } catch (e) {
    if (!(e instanceof PlacementError)) throw e;
    problems.add(null, "placement", `${e.message} — try another placement mode or side.`);
    problems.throwIfAny();
  }
  for (const el of elements) {
    if (el.x === undefined) continue;
    el.x = round2(el.x + off.dx);
    el.y = round2(el.y + off.dy);
  }
  const made = aesToRecords(elements, { ...ctx, placement: { mode: "absolute" }, maxElements: elements.length }, env);
  const records = [...made.records];
  if (off.frameSize && (off.frameSize.width !== p.frame.width || off.frameSize.height !== p.frame.height)) {
    Object.assign(edits.edit(anchorId), off.frameSize);
    const fresh = edits.changedRecords(env);
    for (const f of fresh) {
      const at = records.findIndex((r) => r.id === f.id);
      if (at >= 0) records[at] = { ...records[at], width: f.width, height: f.height };
      else records.push(f);
    }
  }
  const refMap = {};
  for (const n of d.nodes) refMap[n.ref] = made.refMap[n.ref];
  const byId = new Map(env.live.map((r) => [r.id, r]));
  for (const r of records) byId.set(r.id, r);
  const lint = lintContext(new OutlineContext([...byId.values()]), { elementIds: made.ids });
  return {
    records, refMap, groups: groupOut.map((x) => ({ name: x.g.name, id: made.refMap[x.ref], kind: x.kind })),
    ids: made.ids, bounds: made.bounds, warnings: [...problems.warnings, ...made.warnings], lint: { issues: lint },
  };
}
