// What the connection form sends: the settings of the data source's field
// list, built from what the user typed. The list of connections never shows
// stored values, and a save replaces the stored settings whole, so a masked
// secret of an existing connection is either kept (sent as the mask, which
// the server swaps for the stored value), replaced by what was typed, or
// dropped (left out).
import { MASKED } from '../connections-client.js';

/** 'keep' | 'replace' | 'drop' for a masked field of an existing connection. */
export const SECRET_CHOICES = ['keep', 'replace', 'drop'];

/**
 * @param {import('../connections-client.js').ConfigField[]} fields
 * @param {Record<string, any>} values what the user typed, by field name
 * @param {Record<string, string>} secrets the choice per masked field (editing only)
 * @param {boolean} editing
 */
export function configurationFor(fields, values, secrets, editing) {
  const out = {};
  for (const f of fields || []) {
    if (editing && f.mask) {
      const choice = secrets[f.name] || 'keep';
      if (choice === 'keep') out[f.name] = MASKED;
      else if (choice === 'replace' && values[f.name] !== undefined && values[f.name] !== '') out[f.name] = values[f.name];
      continue;
    }
    const v = values[f.name];
    if (v === undefined || v === '') continue;
    out[f.name] = v;
  }
  return out;
}

/** The fields the user must still fill in, by label: required, empty, not a kept secret. */
export function missingRequired(fields, values, secrets, editing) {
  const config = configurationFor(fields, values, secrets, editing);
  return (fields || []).filter((f) => f.required && f.type !== 'checkbox' && !(f.name in config)).map((f) => f.label || f.name);
}

/** The values a form starts from: each field's default, for a new connection. */
export function initialValues(fields) {
  const out = {};
  for (const f of fields || []) {
    if (f.default !== undefined && f.default !== null) out[f.name] = f.type === 'checkbox' ? !!f.default : String(f.default);
    else if (f.type === 'select' && f.defaultOption) out[f.name] = f.defaultOption;
  }
  return out;
}
