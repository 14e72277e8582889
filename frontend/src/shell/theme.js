// Themes: the built-in ones are CSS rules keyed by the html element's
// data-theme; a custom theme's variables are set one by one through the
// CSS object model, never as style text.

import { get } from './api.js';

const NAME = /^--[A-Za-z0-9_-]+$/;
const applied = new Set();

// Splits declarations on ';' outside parentheses and quotes, so that a
// value like url(data:image/png;base64,...) stays whole.
function declarations(text) {
  const out = [];
  let depth = 0;
  let quote = '';
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (quote) {
      if (ch === '\\') i += 1;
      else if (ch === quote) quote = '';
    } else if (ch === '"' || ch === "'") {
      quote = ch;
    } else if (ch === '(') {
      depth += 1;
    } else if (ch === ')') {
      depth = Math.max(0, depth - 1);
    } else if (ch === ';' && depth === 0) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out;
}

/**
 * The custom-property declarations of a theme's variables as [name, value]
 * pairs. Anything that is not "--name: value" is skipped, and a value may
 * not close a block or start a new rule or markup.
 */
export function parseVariables(text) {
  const out = [];
  for (const decl of declarations(String(text || ''))) {
    const colon = decl.indexOf(':');
    if (colon < 0) continue;
    const name = decl.slice(0, colon).trim();
    const value = decl.slice(colon + 1).trim();
    if (!NAME.test(name) || !value || /[{}<>]/.test(value)) continue;
    out.push([name, value]);
  }
  return out;
}

/** Clears the custom variables set before and sets `pairs`. */
export function applyVariables(pairs) {
  const style = document.documentElement.style;
  applied.forEach((name) => style.removeProperty(name));
  applied.clear();
  for (const [name, value] of pairs) {
    style.setProperty(name, value);
    applied.add(name);
  }
}

/** Makes theme `themeId` the page's: its data-theme and, for a custom theme, its variables. */
export async function applyTheme(themeId) {
  if (typeof themeId === 'string' && themeId) document.documentElement.dataset.theme = themeId;
  const r = await get('/api/themes');
  if (!r.ok || !Array.isArray(r.data)) return [];
  const current = document.documentElement.dataset.theme;
  const theme = r.data.find((t) => t.themeId === current);
  applyVariables(theme && !theme.buildIn ? parseVariables(theme.variables) : []);
  return r.data;
}
