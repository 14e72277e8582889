// Which field a failed answer names. The envelope's data is either a
// sentence (the whole form failed) or, for a refused body, a list of
// {"field", "tag"} with the field as the server's record names it
// ("Email", "NewPassword"); forms name their inputs as the JSON keys do
// ("email", "newPassword").

const RULES = {
  required: 'This field is required.',
  email: 'Enter an e-mail address.',
  password: 'Use six or more characters with three of: a digit, a lower-case letter, an upper-case letter, a symbol.',
  username: 'Start with a letter; five or more letters, digits, ".", "_" or "-".',
  max: 'This is too long.',
  min: 'This is too short.',
  url: 'Enter a full address, such as https://example.com.',
  oneof: 'Choose one of the offered values.',
  datetime: 'Enter a date as YYYY-MM-DD (a time as HH:MM after it may follow), or leave it empty.',
  positiveWhole: 'Enter a whole number greater than 0.',
  semver: 'Enter a semantic version such as 1.2.0 (no leading "v").',
};

const norm = (s) => String(s || '').toLowerCase().replace(/[^a-z0-9]/g, '');

/**
 * { errors: { <input name>: sentence }, general: sentence or '' } for the
 * answer `r` ({ ok, data }) of a form with the inputs `names`. A refused
 * field no input shows goes to `general`, so no refusal is lost.
 */
export function fieldErrors(r, names) {
  const out = { errors: {}, general: '' };
  if (!r || r.ok) return out;
  const byNorm = new Map(names.map((n) => [norm(n), n]));
  if (Array.isArray(r.data)) {
    const rest = [];
    for (const e of r.data) {
      const field = e && typeof e === 'object' ? String(e.field || '') : '';
      const text = RULES[e && e.tag] || `This value is not accepted (${(e && e.tag) || 'rule'}).`;
      const last = field.split('.').pop();
      const name = byNorm.get(norm(field)) || byNorm.get(norm(last));
      if (name && !out.errors[name]) out.errors[name] = text;
      else if (!name) rest.push(`${field || 'A field'}: ${text}`);
    }
    out.general = rest.join(' ');
    return out;
  }
  out.general = typeof r.data === 'string' && r.data ? r.data : 'The server refused the request.';
  return out;
}
