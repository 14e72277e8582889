// The data pipes routes (under /api/datapipes) and the pure parts of the
// editor and the monitor: the wiring rule of the engine with its refusal
// texts, the checks a pipe must pass before it can start, the fields each
// node type's configuration has, and a blueprint built from the editor's
// graph.
import { appClient } from '../../shell/client.js';

const api = appClient('datapipes');

/**
 * @typedef {{ name: string, dataTypes: string[] }} PortSpec
 * @typedef {{ type: string, displayName: string, icon: string, category: string, description: string,
 *   inputs: PortSpec[]|null, outputs: PortSpec[]|null, persistent: boolean }} NodeDef
 * @typedef {{ id: string, type: string, position: { x: number, y: number },
 *   data: { nodeType: string, nodeLabel: string, inputs: PortSpec[], outputs: PortSpec[], config: object } }} PBNode
 * @typedef {{ id: string, sourceNodeId: string, sourcePortId: number, sourcePortName: string,
 *   targetNodeId: string, targetPortId: number, targetPortName: string }} PBConnection
 * @typedef {{ id: number, name: string, canvas: { scale: number, position: { x: number, y: number } },
 *   nodes: PBNode[]|null, connections: PBConnection[]|null, isFullyValid: boolean }} Blueprint
 * @typedef {{ id: number, name: string, blueprintId: number, blueprint: Blueprint, isRunning: boolean,
 *   started: string, stopped: string, created: string, autoStart: boolean, selfDestructOnStop: boolean }} Instance
 * @typedef {{ id: number, instanceId: number, eventType: string, timestamp: string, message: string,
 *   data?: object, marked: boolean }} LogRecord
 */

/** @returns {Promise<import('../../shell/client.js').Answer<NodeDef[]>>} */
export const listNodes = () => api.get('/nodes');
export const listTypes = () => api.get('/types');
/** @returns {Promise<import('../../shell/client.js').Answer<{ lastOpened: number, list: { id: number, name: string }[] }>>} */
export const listBlueprints = () => api.get('/blueprint/list');
/** @returns {Promise<import('../../shell/client.js').Answer<Blueprint>>} */
export const getBlueprint = (id) => api.get(`/blueprint/get/${encodeURIComponent(String(id))}`);
/** Creates an empty blueprint; the list's "lastOpened" then names it. */
export const createBlueprint = (name) => api.post('/blueprint/create', { name });
export const saveBlueprint = (bp) => api.post('/blueprint/save', bp);
export const deleteBlueprint = (id) => api.post('/blueprint/delete', { id });
/** A self-deleting test instance of the blueprint (not started yet). */
export const runBlueprint = (id) => api.post('/blueprint/run', { id });

/** @returns {Promise<import('../../shell/client.js').Answer<Instance[]>>} */
export const listInstances = () => api.get('/instance/list?pageSize=100');
export const createInstance = (name, blueprintId) => api.post('/instance/create', { name, blueprintId });
export const startInstance = (id) => api.post('/instance/start', { id });
export const stopInstance = (id) => api.post('/instance/stop', { id });
export const deleteInstance = (id) => api.post('/instance/delete', { id });
export const setAutoStart = (id, on) => api.post('/instance/autoStart', { id, newState: !!on });
/** @returns {Promise<import('../../shell/client.js').Answer<{ logs: LogRecord[], totalCount: number, page: number, totalPages: number }>>} */
export const instanceLogs = (instanceId, page = 1, pageSize = 20) => api.post('/instance/logs', { instanceId, page, pageSize });
export const markLog = (instanceId, recId, mark) => api.post('/instance/logs/mark', { instanceId, recId, mark: !!mark });
/** Fires a control node (port "trigger", with the form's values) or any other port of a node. */
export const trigger = (instanceId, nodeId, portName = 'trigger', data = {}) =>
  api.post('/instance/trigger', { instanceId, nodeId, portName, data });
/** The answer to a confirmation a notification node waits for. */
export const answerConfirmation = (instanceId, nodeId, approve) =>
  trigger(instanceId, nodeId, approve ? 'confirmed' : 'rejected', {});

export const EVENTS = {
  instanceCreated: 'pipe-instance-created',
  instanceState: 'pipe-instance-state-changed',
  instanceDeleted: 'pipe-instance-deleted',
  trace: 'pipe-signal-trace',
  confirmation: 'pipe-confirmation-request',
  blueprintCreated: 'blueprint-created',
  blueprintUpdated: 'blueprint-updated',
  blueprintDeleted: 'blueprint-deleted',
};

// ---- wiring ----

/** Whether an output of type `from` may feed an input of type `to`: "*" takes and gives anything. */
export const compatible = (from, to) => from === '*' || to === '*' || from === to;

/** The engine's own refusal of a wire between two types. */
export const mismatchText = (from, to) => `Connection type mismatch: ${from} cannot connect to ${to}.`;

/** The first data type of the first port of `side` ('inputs' or 'outputs') named `name`; null when none. */
export function portType(def, side, name) {
  const ports = def && Array.isArray(def[side]) ? def[side] : [];
  const p = ports.find((x) => x && x.name === name && Array.isArray(x.dataTypes) && x.dataTypes.length);
  return p ? p.dataTypes[0] : null;
}

/**
 * The refusal of a wire from port `fromPort` of a node of type `fromDef` to
 * port `toPort` of one of type `toDef`, or '' when the engine takes it.
 * Ports the catalogue does not declare are not judged (the engine checks
 * them when the pipe starts).
 */
export function wireRefusal(fromDef, fromPort, toDef, toPort) {
  const from = portType(fromDef, 'outputs', fromPort);
  const to = portType(toDef, 'inputs', toPort);
  if (from === null || to === null || compatible(from, to)) return '';
  return mismatchText(from, to);
}

/**
 * What keeps a pipe from starting, in the engine's order and words: no
 * node, a node type the catalogue lacks, no node without incoming wires,
 * a wire between types that do not match. '' when it may start.
 */
export function pipeProblem(bp, catalogue) {
  const nodes = (bp && bp.nodes) || [];
  const wires = (bp && bp.connections) || [];
  if (!nodes.length) return 'A Data Pipe needs at least one node.';
  const defs = new Map();
  for (const n of nodes) {
    const type = n.data && n.data.nodeType;
    const def = catalogue.find((d) => d.type === type);
    if (!def) return `Unknown node type: ${type}`;
    defs.set(n.id, def);
  }
  const targets = new Set(wires.map((c) => c.targetNodeId));
  if (!nodes.some((n) => !targets.has(n.id))) return 'A Data Pipe needs at least one source node \u2014 a node with no incoming connections.';
  for (const c of wires) {
    if (!defs.has(c.sourceNodeId) || !defs.has(c.targetNodeId)) continue;
    const why = wireRefusal(defs.get(c.sourceNodeId), c.sourcePortName, defs.get(c.targetNodeId), c.targetPortName);
    if (why) return why;
  }
  return '';
}

// ---- the palette ----

/** The node types whose name, type ID, category or description holds every word of `text`, in catalogue order. */
export function searchNodes(catalogue, text) {
  const words = String(text || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return catalogue;
  return catalogue.filter((d) => {
    const hay = [d.displayName, d.type, d.category, d.description].join(' ').toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

/** The catalogue grouped by category, in the order the server lists it: [[category, defs]]. */
export function byCategory(catalogue) {
  const out = new Map();
  for (const d of catalogue) {
    if (!out.has(d.category)) out.set(d.category, []);
    out.get(d.category).push(d);
  }
  return [...out.entries()];
}

/** A node ID not yet used in `taken` (a Set): the type ID and the next free number. */
export function newNodeId(type, taken) {
  for (let i = 1; ; i += 1) {
    const id = `${type}_${i}`;
    if (!taken.has(id)) return id;
  }
}

// ---- node configuration ----

/*
 * The fields of each node type's configuration, as the editor shows them.
 * kind: 'text', 'int' (whole number, sent as a number), 'decimal' (sent as
 * the text typed), 'bool', 'select' (options), 'code' (the code field;
 * `language`, and `json` when the value is JSON), 'connection' (one of the
 * user's exchange connections), 'timeframe' ({value, unit} written as 1m,
 * 4h, 1D), 'symbol' (stored under market.symbol), 'fieldset' (a list of
 * names written comma-separated, stored as {name: true}).
 */
const INTERVAL_UNITS = ['seconds', 'minutes', 'hours'];
export const CONFIG_FIELDS = {
  ohlcvProvider: [
    { key: 'connectionId', label: 'Connection', kind: 'connection', required: true },
    { key: 'market.symbol', label: 'Symbol', kind: 'symbol', required: true, hint: 'As the exchange writes it, for example BTCUSDT' },
    { key: 'timeframe', label: 'Timeframe', kind: 'timeframe', required: true, hint: 'A count and a unit: 1m, 15m, 4h, 1D, 1W' },
    { key: 'historicEnabled', label: 'Fetch history first', kind: 'bool' },
    { key: 'recordsBack', label: 'Candles back', kind: 'int', min: 0 },
  ],
  ohlcvFilter: [{ key: 'filter', label: 'Candles', kind: 'select', required: true, options: [['isGreen', 'Green (close at or above open)'], ['isRed', 'Red (close below open)']] }],
  csvWriter: [
    { key: 'filename', label: 'File name', kind: 'text', hint: 'Inside the instance\u2019s own folder; empty: output.csv' },
    { key: 'includeHeaders', label: 'Write a header row', kind: 'bool' },
    { key: 'selectedFields', label: 'Columns', kind: 'fieldset', hint: 'Comma-separated; empty: every field of the first row' },
  ],
  notification: [
    { key: 'mode', label: 'Mode', kind: 'select', required: true, options: [['notify', 'Notify'], ['confirm', 'Ask for a confirmation']] },
    { key: 'serviceId', label: 'Notification service ID', kind: 'int', min: 0 },
    { key: 'serviceType', label: 'Service type', kind: 'text' },
    { key: 'rcpt', label: 'Recipient', kind: 'text' },
    { key: 'title', label: 'Title', kind: 'text' },
    { key: 'message', label: 'Message', kind: 'code', language: 'markdown' },
    { key: 'timeout', label: 'Timeout (seconds)', kind: 'int', min: 0, hint: 'Empty or 0: 300' },
  ],
  pluginNode: [
    { key: 'pluginId', label: 'Plugin ID', kind: 'text', required: true },
    { key: 'values', label: 'Plugin settings (JSON object)', kind: 'code', language: 'json', json: 'object' },
  ],
  rollingWindow: [{ key: 'capacity', label: 'Values kept', kind: 'int', min: 0, hint: 'Empty or 0: 50' }],
  control: [
    { key: 'title', label: 'Form title', kind: 'text' },
    { key: 'triggerLabel', label: 'Button label', kind: 'text', hint: 'Empty: Execute' },
    { key: 'inputs', label: 'Form inputs (JSON list of {key, label, type, default})', kind: 'code', language: 'json', json: 'array' },
  ],
  order: [
    { key: 'connectionId', label: 'Connection', kind: 'connection', required: true },
    { key: 'market.symbol', label: 'Symbol', kind: 'symbol' },
  ],
  ai: [
    { key: 'provider', label: 'Provider', kind: 'text', required: true },
    { key: 'model', label: 'Model', kind: 'text', required: true },
    { key: 'prompt', label: 'Prompt', kind: 'code', language: 'markdown', required: true },
    { key: 'systemPrompt', label: 'System prompt', kind: 'code', language: 'markdown' },
    { key: 'temperature', label: 'Temperature', kind: 'decimal', hint: 'Empty or 0: 0.7' },
    { key: 'triggerMode', label: 'Calls', kind: 'select', options: [['every', 'On every value'], ['debounced', 'At most one per window']] },
    { key: 'debounceSecs', label: 'Window (seconds)', kind: 'int', min: 0 },
    { key: 'outputJson', label: 'The answer is JSON', kind: 'bool' },
  ],
  condition: [
    { key: 'field', label: 'Field', kind: 'text', required: true, hint: 'A path such as close or a.b' },
    { key: 'operator', label: 'Operator', kind: 'select', required: true, options: [['gt', '>'], ['gte', '\u2265'], ['lt', '<'], ['lte', '\u2264'], ['eq', 'equals'], ['neq', 'differs from'], ['contains', 'contains']] },
    { key: 'value', label: 'Value', kind: 'text', required: true },
  ],
  position: [
    { key: 'connectionId', label: 'Connection', kind: 'connection', required: true },
    { key: 'interval', label: 'Poll every (seconds)', kind: 'int', min: 0 },
  ],
  cron: [
    { key: 'interval', label: 'Every', kind: 'int', min: 0, hint: 'Empty or 0: 60' },
    { key: 'unit', label: 'Unit', kind: 'select', options: INTERVAL_UNITS.map((u) => [u, u]) },
  ],
  webhookIn: [{ key: 'secret', label: 'Secret', kind: 'text' }],
  webhookOut: [
    { key: 'url', label: 'URL', kind: 'text', required: true },
    { key: 'method', label: 'Method', kind: 'select', options: ['POST', 'PUT', 'PATCH'].map((m) => [m, m]) },
  ],
  indicator: [
    { key: 'indicator', label: 'Indicator', kind: 'select', required: true, options: [['sma', 'SMA'], ['ema', 'EMA'], ['rsi', 'RSI']] },
    { key: 'period', label: 'Period', kind: 'int', min: 1, required: true },
    { key: 'source', label: 'Price', kind: 'select', options: ['close', 'open', 'high', 'low'].map((s) => [s, s]) },
  ],
  compose: [
    { key: 'outputType', label: 'Output type', kind: 'text', required: true, hint: 'For example OrderCommand' },
    { key: 'fields', label: 'Fields (JSON list of {key, label}); each key is an input', kind: 'code', language: 'json', json: 'array' },
  ],
};

/** What a new node of the type starts with, so that it is valid where a choice has an obvious first answer. */
export function defaultConfig(type) {
  switch (type) {
    case 'ohlcvFilter': return { filter: 'isGreen' };
    case 'notification': return { mode: 'notify' };
    case 'cron': return { mode: 'interval', interval: 60, unit: 'seconds' };
    case 'indicator': return { indicator: 'sma', period: 14, source: 'close' };
    case 'condition': return { operator: 'gt' };
    case 'csvWriter': return { filename: 'output.csv', includeHeaders: true };
    case 'webhookOut': return { method: 'POST' };
    case 'compose': return { fields: [] };
    case 'control': return { inputs: [] };
    default: return {};
  }
}

const UNIT_LETTERS = ['m', 'h', 'D', 'W', 'M', 'Y'];

/** "15m" → {value: 15, unit: "m"}; null when it is no timeframe. */
export function parseTimeframe(text) {
  const m = /^\s*(\d+)\s*([mhDWMY])\s*$/.exec(String(text || ''));
  if (!m || !UNIT_LETTERS.includes(m[2]) || Number(m[1]) <= 0) return null;
  return { value: Number(m[1]), unit: m[2] };
}

/** {value: 15, unit: "m"} → "15m"; '' for none. */
export const timeframeText = (tf) => (tf && tf.value && tf.unit ? `${tf.value}${tf.unit}` : '');

/** The value at a dotted key of a configuration. */
export function configValue(config, key) {
  let v = config;
  for (const part of key.split('.')) {
    if (!v || typeof v !== 'object') return undefined;
    v = v[part];
  }
  return v;
}

/** The text a field's input shows for the stored configuration. */
export function fieldText(field, config) {
  const v = configValue(config || {}, field.key);
  if (v === undefined || v === null) return field.kind === 'code' && field.json ? (field.json === 'array' ? '[]' : '{}') : '';
  switch (field.kind) {
    case 'timeframe': return typeof v === 'object' ? timeframeText(v) : String(v);
    case 'fieldset': return typeof v === 'object' ? Object.keys(v).filter((k) => v[k]).join(', ') : String(v);
    case 'code': return field.json ? JSON.stringify(v, null, 2) : String(v);
    case 'bool': return v ? 'true' : '';
    default: return String(v);
  }
}

/**
 * Reads the texts typed into a node's fields (`texts`: key → text, booleans
 * for 'bool') into its configuration, over `base` (keys the editor does not
 * show stay). Returns { config, errors } where errors maps a field key to
 * the reason it was refused; a refused field keeps its old value.
 */
export function readConfig(type, texts, base = {}, connections = []) {
  const config = JSON.parse(JSON.stringify(base || {}));
  const errors = {};
  const set = (key, v) => {
    const parts = key.split('.');
    let at = config;
    for (const p of parts.slice(0, -1)) {
      if (!at[p] || typeof at[p] !== 'object' || Array.isArray(at[p])) at[p] = {};
      at = at[p];
    }
    if (v === undefined) delete at[parts[parts.length - 1]];
    else at[parts[parts.length - 1]] = v;
  };
  for (const f of CONFIG_FIELDS[type] || []) {
    if (!(f.key in texts)) continue;
    const raw = texts[f.key];
    if (f.kind === 'bool') { set(f.key, !!raw); continue; }
    const text = String(raw ?? '').trim();
    if (!text) {
      if (f.required) errors[f.key] = `${f.label} is required.`;
      set(f.key, undefined);
      continue;
    }
    switch (f.kind) {
      case 'int':
      case 'connection': {
        if (!/^\d+$/.test(text) || (f.min !== undefined && Number(text) < f.min)) {
          errors[f.key] = f.min ? `${f.label} must be a whole number of at least ${f.min}.` : `${f.label} must be a whole number.`;
          break;
        }
        set(f.key, Number(text));
        if (f.kind === 'connection') {
          const c = connections.find((x) => String(x.id) === text);
          if (c) set('service', c.service);
        }
        break;
      }
      case 'decimal':
        if (!/^-?\d+(\.\d+)?$/.test(text)) errors[f.key] = `${f.label} must be a number such as 0.7.`;
        else set(f.key, text);
        break;
      case 'timeframe': {
        const tf = parseTimeframe(text);
        if (!tf) errors[f.key] = `${f.label} must be a count and a unit, such as 1m or 4h.`;
        else set(f.key, tf);
        break;
      }
      case 'fieldset': {
        const names = text.split(',').map((s) => s.trim()).filter(Boolean);
        set(f.key, Object.fromEntries(names.map((n) => [n, true])));
        break;
      }
      case 'code':
        if (f.json) {
          let v;
          try { v = JSON.parse(text); } catch { errors[f.key] = `${f.label} is not valid JSON.`; break; }
          const isArray = Array.isArray(v);
          if ((f.json === 'array') !== isArray || v === null || typeof v !== 'object') {
            errors[f.key] = f.json === 'array' ? `${f.label} must be a JSON list.` : `${f.label} must be a JSON object.`;
            break;
          }
          set(f.key, v);
        } else {
          set(f.key, text);
        }
        break;
      case 'select':
        if (f.options && !f.options.some(([v]) => v === text)) errors[f.key] = `${f.label}: choose one of the offered values.`;
        else set(f.key, text);
        break;
      default:
        set(f.key, text);
    }
  }
  return { config, errors };
}

/** The names of the inputs a compose node takes: the keys of its fields. */
export function composeInputs(config) {
  const fields = config && Array.isArray(config.fields) ? config.fields : [];
  return fields.map((f) => f && String(f.key || '')).filter(Boolean);
}

/** The input ports a node of `def` shows: the catalogue's, or, for compose, one per field. */
export function nodeInputs(def, config) {
  if (def && def.type === 'compose') return composeInputs(config).map((name) => ({ name, dataTypes: ['*'] }));
  return (def && def.inputs) || [];
}
/** The output ports a node of `def` shows: the catalogue's, and for a control node one per form input. */
export function nodeOutputs(def, config) {
  const declared = (def && def.outputs) || [];
  if (!def || def.type !== 'control') return declared;
  const keys = (config && Array.isArray(config.inputs) ? config.inputs : []).map((i) => i && String(i.key || '')).filter(Boolean);
  return [...declared, ...keys.filter((k) => !declared.some((p) => p.name === k)).map((name) => ({ name, dataTypes: ['*'] }))];
}

// ---- the blueprint of the graph ----

/**
 * The blueprint to save from the editor's graph: `nodes` [{id, nodeType,
 * label, x, y, config}], `wires` [{from, fromPort, to, toPort}] by node ID
 * and port name; port numbers are the ports' positions, counted from 1.
 */
export function buildBlueprint({ id, name, canvas, nodes, wires, catalogue }) {
  const defOf = (type) => catalogue.find((d) => d.type === type);
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const ports = (n, side) => (side === 'inputs' ? nodeInputs(defOf(n.nodeType), n.config) : nodeOutputs(defOf(n.nodeType), n.config));
  const portNo = (n, side, portName) => ports(n, side).findIndex((p) => p.name === portName) + 1;
  return {
    id,
    name,
    canvas: canvas || { scale: 1, position: { x: 0, y: 0 } },
    nodes: nodes.map((n) => ({
      id: n.id,
      type: 'pipeNode',
      position: { x: Math.round(n.x), y: Math.round(n.y) },
      data: {
        nodeType: n.nodeType,
        nodeLabel: n.label || '',
        inputs: ports(n, 'inputs').map((p) => ({ name: p.name, dataTypes: p.dataTypes })),
        outputs: ports(n, 'outputs').map((p) => ({ name: p.name, dataTypes: p.dataTypes })),
        config: n.config || {},
      },
    })),
    connections: wires.filter((w) => byId.has(w.from) && byId.has(w.to)).map((w) => ({
      id: `${w.from}.${w.fromPort}>${w.to}.${w.toPort}`,
      sourceNodeId: w.from,
      sourcePortId: portNo(byId.get(w.from), 'outputs', w.fromPort),
      sourcePortName: w.fromPort,
      targetNodeId: w.to,
      targetPortId: portNo(byId.get(w.to), 'inputs', w.toPort),
      targetPortName: w.toPort,
    })),
    isFullyValid: false,
  };
}

// ---- the monitor ----

/** A signal trace as one line: "green.matching → csv.input". */
export const traceRoute = (t) => `${t.sourceNodeID}.${t.sourcePort} \u2192 ${t.destNodeID}.${t.destPort}`;

/** The payload of a trace as short text: an envelope's data with its metadata after it. */
export function traceDataText(data, max = 300) {
  let v = data;
  let meta = '';
  if (v && typeof v === 'object' && !Array.isArray(v) && 'Data' in v && 'Metadata' in v) {
    const m = v.Metadata || {};
    meta = Object.keys(m).sort().map((k) => `${k}=${typeof m[k] === 'string' ? m[k] : JSON.stringify(m[k])}`).join(' ');
    v = v.Data;
  }
  let text = typeof v === 'string' ? v : JSON.stringify(v);
  if (text === undefined) text = '';
  if (meta) text = `${text} (${meta})`;
  return text.length > max ? `${text.slice(0, max - 1)}\u2026` : text;
}

/** The state word of an instance. */
export const stateText = (inst) => (inst && inst.isRunning ? 'Running' : 'Stopped');

/** The user's own instances newest first (the list comes in no fixed order). */
export const sortInstances = (list) => (Array.isArray(list) ? [...list].sort((a, b) => b.id - a.id) : []);

/** The time fields of the server are RFC 3339; the zero time means never. */
export const isSet = (t) => !!t && !String(t).startsWith('0001-');
