// Decimals as text. Prices, quantities and money travel as the server's
// decimal strings and are shown as sent; what a user types is checked and
// normalised as text, never through binary floating point (0.1 + 0.2) or a
// number input.

const DECIMAL = /^([+-]?)(\d*)(?:[.,](\d*))?$/;

/**
 * Reads a decimal the user typed ("1 234,50", "-.5", "+3.") into the
 * server's form ("1234.50", "-0.5", "3"). Spaces, apostrophes and
 * underscores between digits are dropped; a comma is taken as the decimal
 * mark when there is no point. `scale` (optional) caps the decimals.
 * Returns { value } or { error } with a sentence for the field.
 */
export function parseDecimal(text, { scale } = {}) {
  const raw = String(text ?? '').trim().replace(/[\s'_\u00a0\u202f]/g, '');
  if (raw === '') return { error: 'Enter a number.' };
  let s = raw;
  if (s.includes('.') && s.includes(',')) s = s.replace(/,/g, '');
  const m = DECIMAL.exec(s);
  if (!m || (m[2] === '' && (m[3] === undefined || m[3] === ''))) return { error: 'Enter a number such as 12.5.' };
  const [, sign, whole, frac = ''] = m;
  if (scale !== undefined && frac.length > scale) {
    return { error: scale === 0 ? 'Enter a whole number.' : `Enter at most ${scale} decimal places.` };
  }
  const int = whole.replace(/^0+(?=\d)/, '') || '0';
  const value = frac ? `${int}.${frac}` : int;
  const zero = /^0(\.0*)?$/.test(value);
  return { value: sign === '-' && !zero ? `-${value}` : value };
}

/** Compares two decimal strings of the server's form: -1, 0 or 1. */
export function compareDecimal(a, b) {
  const split = (x) => {
    const neg = x.startsWith('-');
    const [i, f = ''] = (neg ? x.slice(1) : x).split('.');
    return { neg, i: i.replace(/^0+/, ''), f: f.replace(/0+$/, '') };
  };
  const x = split(String(a));
  const y = split(String(b));
  const xz = !x.i && !x.f;
  const yz = !y.i && !y.f;
  if (xz && yz) return 0;
  const xs = xz ? 0 : x.neg ? -1 : 1;
  const ys = yz ? 0 : y.neg ? -1 : 1;
  if (xs !== ys) return xs < ys ? -1 : 1;
  let mag = 0;
  if (x.i.length !== y.i.length) mag = x.i.length < y.i.length ? -1 : 1;
  else if (x.i !== y.i) mag = x.i < y.i ? -1 : 1;
  else {
    const n = Math.max(x.f.length, y.f.length);
    const xf = x.f.padEnd(n, '0');
    const yf = y.f.padEnd(n, '0');
    if (xf !== yf) mag = xf < yf ? -1 : 1;
  }
  return xs < 0 && mag !== 0 ? -mag : mag;
}

/**
 * A server decimal for reading: thousands grouped with `group` (a thin
 * space by default), every digit kept as sent. Text that is not a decimal
 * is shown unchanged.
 */
export function formatDecimal(value, { group = '\u202f', mark = '.' } = {}) {
  const s = String(value ?? '');
  const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(s);
  if (!m) return s;
  const int = m[2].replace(/\B(?=(\d{3})+(?!\d))/g, group);
  return `${m[1]}${int}${m[3] !== undefined ? mark + m[3] : ''}`;
}
