// Filter groups a user builds over a list: conditions (field, operator,
// value) joined by "all" (AND) or "any" (OR), and groups inside groups.
// The draft holds what the user typed, as text; toFilterGroup turns it into
// the filter group of the structured list query (query.js) and says, per
// condition, what is wrong with a value it cannot send.
//
// A field the list offers: { key, label, operators: ['=', 'IN', ...],
//   type: 'text' | 'decimal' | 'integer' | 'choice' | 'boolean' | 'time',
//   options: [{ value, label }] (for 'choice') }
// Decimals stay text from the box to the request; whole numbers are sent
// as numbers, times as the server's UTC time text.
import { OPERATORS } from './query.js';
import { parseDecimal } from './decimal.js';

export const OPERATOR_LABELS = {
  '=': 'is', '!=': 'is not', '>': 'is greater than', '<': 'is less than', '>=': 'is at least', '<=': 'is at most',
  LIKE: 'contains', NOT_LIKE: 'does not contain', IN: 'is one of', NOT_IN: 'is none of',
  IS_NULL: 'is empty', IS_NOT_NULL: 'is not empty', JSON_CONTAINS: 'includes',
};
const TIME_LABELS = { '>': 'is after', '<': 'is before', '>=': 'is from', '<=': 'is until' };

/** The label of `op` on `field` ("is after" for a time, "is greater than" otherwise). */
export function operatorLabel(field, op) {
  return (field && field.type === 'time' && TIME_LABELS[op]) || OPERATOR_LABELS[op] || op;
}

export const NO_VALUE = new Set(['IS_NULL', 'IS_NOT_NULL']);
const LIST = new Set(['IN', 'NOT_IN']);
const CONTAINS = new Set(['LIKE', 'NOT_LIKE']);

let ids = 0;
const nextId = () => `c${(ids += 1)}`;

export function newGroup(logic = 'AND') {
  return { id: nextId(), logic: logic === 'OR' ? 'OR' : 'AND', filters: [], groups: [] };
}

export function newCondition(field) {
  const ops = field ? (field.operators || []).filter((o) => OPERATORS.includes(o)) : [];
  return { id: nextId(), field: field ? field.key : '', operator: ops[0] || '=', value: '' };
}

/** Whether the draft has no condition at all, in any group. */
export function isEmpty(group) {
  return !group || (!(group.filters || []).length && (group.groups || []).every(isEmpty));
}

/**
 * The draft with the group at `path` (indexes into `groups`, [] for the
 * top) replaced by change(group); the draft itself is left as it was.
 */
export function updateGroup(group, path, change) {
  if (!path.length) return change(group);
  const [at, ...rest] = path;
  return { ...group, groups: group.groups.map((g, i) => (i === at ? updateGroup(g, rest, change) : g)) };
}

// A glob whose every character is literal, so "50%" or "a*b" is looked for
// as typed, then wrapped to find it anywhere in the text.
function containsGlob(text) {
  return `*${text.replace(/[\\*?]/g, (c) => `\\${c}`)}*`;
}

// The server's time text: UTC with nine fraction digits, so that the text
// compares as the time does.
function timeText(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?$/.exec(text);
  if (!m) return { error: 'Enter a date and time such as 2026-01-31 14:30.' };
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4] || 0), Number(m[5] || 0), Number(m[6] || 0));
  if (Number.isNaN(d.getTime()) || d.getDate() !== Number(m[3])) return { error: 'Enter a date and time such as 2026-01-31 14:30.' };
  return { value: d.toISOString().replace(/\.\d{3}Z$/, '.000000000Z') };
}

// One typed value as the field's type wants it: { value } or { error }.
function convert(field, text) {
  const s = String(text ?? '').trim();
  switch (field.type) {
    case 'decimal': {
      const r = parseDecimal(s);
      return r.error ? { error: r.error } : { value: r.value };
    }
    case 'integer':
      if (!/^[+-]?\d+$/.test(s)) return { error: 'Enter a whole number.' };
      if (!Number.isSafeInteger(Number(s))) return { error: 'This number is too large.' };
      return { value: Number(s) };
    case 'boolean':
      if (s === 'true' || s === 'false') return { value: s === 'true' };
      return { error: 'Choose yes or no.' };
    case 'choice':
      if ((field.options || []).some((o) => String(o.value) === s)) return { value: s };
      return { error: 'Choose one of the offered values.' };
    case 'time':
      return timeText(s);
    default:
      return { value: s };
  }
}

function condition(fields, f) {
  const field = fields.find((x) => x.key === f.field);
  if (!field) return { error: 'Choose a field.' };
  if (!(field.operators || []).includes(f.operator) || !OPERATORS.includes(f.operator)) return { error: 'Choose a comparison.' };
  if (NO_VALUE.has(f.operator)) return { filter: { field: field.key, operator: f.operator, value: null } };
  if (LIST.has(f.operator)) {
    const items = String(f.value ?? '').split(',').map((v) => v.trim()).filter(Boolean);
    if (!items.length) return { error: 'Enter one or more values, separated by commas.' };
    const values = [];
    for (const item of items) {
      const r = convert(field, item);
      if (r.error) return { error: `${item}: ${r.error}` };
      values.push(r.value);
    }
    return { filter: { field: field.key, operator: f.operator, value: values } };
  }
  if (String(f.value ?? '').trim() === '') return { error: 'Enter a value.' };
  if (CONTAINS.has(f.operator)) return { filter: { field: field.key, operator: f.operator, value: containsGlob(String(f.value).trim()) } };
  const r = convert(field, f.value);
  return r.error ? r : { filter: { field: field.key, operator: f.operator, value: r.value } };
}

/**
 * The filter group of the draft for the list query, or null when the draft
 * holds no condition, and the reasons of the conditions it cannot send, by
 * condition id. While any reason stands the group is not to be sent.
 */
export function toFilterGroup(draft, fields) {
  const errors = {};
  const walk = (g) => {
    const filters = [];
    for (const f of g.filters || []) {
      const r = condition(fields, f);
      if (r.error) errors[f.id] = r.error; else filters.push(r.filter);
    }
    const groups = (g.groups || []).map(walk).filter(Boolean);
    if (!filters.length && !groups.length) return null;
    const out = { filters, logic: g.logic === 'OR' ? 'OR' : 'AND' };
    if (groups.length) out.groups = groups;
    return out;
  };
  const group = draft ? walk(draft) : null;
  return { group, errors };
}

/** Both restrictions at once: the page's own filter and the user's groups. */
export function bothGroups(a, b) {
  if (!a) return b || null;
  if (!b) return a;
  return { filters: [], groups: [a, b], logic: 'AND' };
}
