// Message templates of notification channels: a webhook sends its message
// as the JSON body, so a template must still read as JSON once the server
// has filled in its {{ }} parts.

/**
 * Whether a message template still reads as JSON once its {{ }} parts are
 * filled in: a part inside a string stands for text, one outside for a
 * value (a number or true/false). The whole is an object or a list.
 */
export function jsonTemplate(text) {
  const src = String(text);
  let out = '';
  let inString = false;
  for (let i = 0; i < src.length; i += 1) {
    if (src.startsWith('{{', i)) {
      const end = src.indexOf('}}', i + 2);
      if (end < 0) return false;
      out += inString ? 'x' : '0';
      i = end + 1;
      continue;
    }
    const ch = src[i];
    if (inString && ch === '\\') { out += ch + (src[i + 1] || ''); i += 1; continue; }
    if (ch === '"') inString = !inString;
    out += ch;
  }
  try {
    const v = JSON.parse(out);
    return typeof v === 'object' && v !== null;
  } catch {
    return false;
  }
}
