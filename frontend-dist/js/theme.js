// Themes: the built-in ones are CSS rules keyed by the html element's
// data-theme; a custom theme's variables are set one by one through the
// CSS object model, never as style text.

import { get } from './api.js';

const NAME = /^--[A-Za-z0-9_-]+$/;
const applied = new Set();

/**
 * The custom-property declarations of a theme's variables as [name, value]
 * pairs. Anything that is not "--name: value" is skipped, and a value may
 * not close a block or start a new rule.
 */
export function parseVariables(text) {
  const out = [];
  for (const decl of String(text || '').split(';')) {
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
