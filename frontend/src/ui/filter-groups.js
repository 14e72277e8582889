// The filter groups of a data table: the user adds conditions and groups,
// picks "all" or "any" per group, and applies them; a value that cannot be
// sent is named beside its condition and nothing is sent until it is fixed.
//   <${FilterGroups} fields=${fields} label="Log lines" onApply=${(group) => ...} />
// (the fields as filters.js describes them).
import { useState } from 'preact/hooks';
import { html } from './html.js';
import { NO_VALUE, isEmpty, newCondition, newGroup, operatorLabel, toFilterGroup, updateGroup } from './filters.js';

const LIST = new Set(['IN', 'NOT_IN']);

function ValueInput({ field, cond, name, describedBy, invalid, set }) {
  const common = { 'aria-label': `Value of ${name}`, 'aria-describedby': describedBy, 'aria-invalid': invalid ? 'true' : 'false' };
  if (NO_VALUE.has(cond.operator)) return null;
  if (field.type === 'choice' && LIST.has(cond.operator)) {
    const picked = String(cond.value || '').split(',').filter(Boolean);
    const toggle = (v, on) => set((on ? [...picked, v] : picked.filter((p) => p !== v)).join(','));
    return html`<fieldset class="filter-choices" aria-describedby=${describedBy}>
      <legend class="sr-only">Values of ${name}</legend>
      ${(field.options || []).map((o) => html`<label class="check"><input type="checkbox" checked=${picked.includes(String(o.value))}
        onChange=${(e) => toggle(String(o.value), e.currentTarget.checked)} /> ${o.label ?? o.value}</label>`)}
    </fieldset>`;
  }
  if (field.type === 'choice' || field.type === 'boolean') {
    const options = field.type === 'boolean' ? [{ value: 'true', label: 'Yes' }, { value: 'false', label: 'No' }] : field.options || [];
    return html`<select ...${common} value=${cond.value} onChange=${(e) => set(e.currentTarget.value)}>
      <option value="">Choose…</option>
      ${options.map((o) => html`<option value=${String(o.value)}>${o.label ?? o.value}</option>`)}
    </select>`;
  }
  return html`<input ...${common} type=${field.type === 'time' && !LIST.has(cond.operator) ? 'datetime-local' : 'text'}
    inputmode=${field.type === 'decimal' || field.type === 'integer' ? 'decimal' : undefined}
    placeholder=${LIST.has(cond.operator) ? 'a, b, c' : ''} value=${cond.value} onInput=${(e) => set(e.currentTarget.value)} />`;
}

function Group({ group, path, fields, errors, edit, onRemove }) {
  const name = path.length ? `group ${path.map((i) => i + 1).join('.')}` : 'the filters';
  const setGroup = (change) => edit(path, change);
  const setCond = (i, change) => edit(path, (g) => ({ ...g, filters: g.filters.map((f, j) => (j === i ? { ...f, ...change } : f)) }), group.filters[i].id);
  return html`<fieldset class=${path.length ? 'filter-group nested' : 'filter-group'}>
    <legend>${path.length ? `Group ${path.map((i) => i + 1).join('.')}` : 'Show rows that match'}</legend>
    <label class="filter-logic">Match
      <select aria-label=${`Match in ${name}`} value=${group.logic} onChange=${(e) => setGroup((g) => ({ ...g, logic: e.currentTarget.value }))}>
        <option value="AND">all of these</option><option value="OR">any of these</option>
      </select></label>
    ${group.filters.map((cond, i) => {
      const field = fields.find((f) => f.key === cond.field) || fields[0];
      const cname = `condition ${[...path.map((p) => p + 1), i + 1].join('.')}`;
      const err = errors[cond.id];
      const errId = `filter-${cond.id}-error`;
      return html`<div class="filter-row" key=${cond.id}>
        <select aria-label=${`Field of ${cname}`} value=${field.key}
          onChange=${(e) => { const f = fields.find((x) => x.key === e.currentTarget.value); setCond(i, { field: f.key, operator: newCondition(f).operator, value: '' }); }}>
          ${fields.map((f) => html`<option value=${f.key}>${f.label || f.key}</option>`)}
        </select>
        <select aria-label=${`Comparison of ${cname}`} value=${cond.operator}
          onChange=${(e) => setCond(i, { operator: e.currentTarget.value, value: LIST.has(e.currentTarget.value) === LIST.has(cond.operator) ? cond.value : '' })}>
          ${(field.operators || []).map((op) => html`<option value=${op}>${operatorLabel(field, op)}</option>`)}
        </select>
        <${ValueInput} field=${field} cond=${cond} name=${cname} describedBy=${err ? errId : undefined} invalid=${!!err}
          set=${(v) => setCond(i, { value: v })} />
        <button type="button" aria-label=${`Remove ${cname}`} onClick=${() => setGroup((g) => ({ ...g, filters: g.filters.filter((_, j) => j !== i) }))}>Remove</button>
        ${err ? html`<p class="field-error" id=${errId}>${err}</p>` : null}
      </div>`;
    })}
    ${group.groups.map((g, i) => html`<${Group} key=${g.id} group=${g} path=${[...path, i]} fields=${fields} errors=${errors} edit=${edit}
      onRemove=${() => setGroup((x) => ({ ...x, groups: x.groups.filter((_, j) => j !== i) }))} />`)}
    <div class="row">
      <button type="button" onClick=${() => setGroup((g) => ({ ...g, filters: [...g.filters, newCondition(fields[0])] }))}>
        ${path.length ? `Add condition to ${name}` : 'Add condition'}</button>
      <button type="button" onClick=${() => setGroup((g) => ({ ...g, groups: [...g.groups, newGroup(g.logic === 'OR' ? 'AND' : 'OR')] }))}>
        ${path.length ? `Add group to ${name}` : 'Add group'}</button>
      ${onRemove ? html`<button type="button" onClick=${onRemove}>Remove ${name}</button>` : null}
    </div>
  </fieldset>`;
}

export function FilterGroups({ fields, label = 'Rows', onApply }) {
  const [draft, setDraft] = useState(() => newGroup());
  const [errors, setErrors] = useState({});
  const [applied, setApplied] = useState(0);
  // An edited condition's reason goes until the next apply checks it again.
  const edit = (path, change, condId) => {
    setDraft((d) => updateGroup(d, path, change));
    if (condId) setErrors((e) => { if (!e[condId]) return e; const { [condId]: _, ...rest } = e; return rest; });
  };
  const count = (g) => g.filters.length + g.groups.reduce((n, x) => n + count(x), 0);
  const apply = () => {
    const r = toFilterGroup(draft, fields);
    setErrors(r.errors);
    if (Object.keys(r.errors).length) return;
    setApplied(r.group ? count(draft) : 0);
    onApply(r.group);
  };
  const clear = () => { setDraft(newGroup()); setErrors({}); setApplied(0); onApply(null); };
  return html`<details class="filters">
    <summary>Filters${applied ? ` (${applied})` : ''}</summary>
    <form class="stack" aria-label=${`Filters of ${label.toLowerCase()}`} onSubmit=${(e) => { e.preventDefault(); apply(); }} noValidate>
      <${Group} group=${draft} path=${[]} fields=${fields} errors=${errors} edit=${edit} />
      ${Object.keys(errors).length ? html`<p class="form-status fail" role="alert">Some conditions need a change before they can be applied.</p>` : null}
      <div class="row">
        <button type="submit" class="primary">Apply filters</button>
        <button type="button" onClick=${clear} disabled=${isEmpty(draft) && !applied}>Clear filters</button>
      </div>
    </form>
  </details>`;
}
