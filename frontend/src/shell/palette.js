// The command palette's entries: the core's pages, every enabled app, the
// app's navigation entries ("appNav") and its palette entries
// ("cmdPalette" {id, label}) from /api/apps/list. Choosing an app's
// palette entry opens the app at /views/<prefix>?command=<id>; the app's
// page reads the command from its query.

export const CORE_PAGES = [
  { label: 'Apps', path: '/views/apps' },
  { label: 'Settings', path: '/views/settings' },
  { label: 'API keys', path: '/views/apikeys' },
  { label: 'Account', path: '/views/account' },
];

/** Every entry for the user's app list, core pages first, then each app in menu order. */
/**
 * Where an app's navigation entry leads: the app's paths ("/inbox",
 * "reports") lie below its own page `home` ("/views/journal"); a path that
 * already names a page of the client ("/views/...") is taken as it is.
 */
export function appNavHref(home, path) {
  if (path.startsWith('/views/')) return path;
  return `${home}${path.startsWith('/') ? '' : '/'}${path}`;
}

export function paletteEntries(apps) {
  const out = CORE_PAGES.map((e) => ({ ...e }));
  for (const a of apps || []) {
    if (!a || a.enabled !== true || typeof a.apiPrefix !== 'string' || !a.apiPrefix) continue;
    const name = String(a.name || a.id);
    const home = `/views/${a.apiPrefix}`;
    out.push({ label: name, path: home });
    for (const n of Array.isArray(a.appNav) ? a.appNav : []) {
      if (!n || typeof n.path !== 'string' || !n.label) continue;
      out.push({ label: String(n.label), path: appNavHref(home, n.path), app: name });
    }
    for (const c of Array.isArray(a.cmdPalette) ? a.cmdPalette : []) {
      if (!c || typeof c.id !== 'string' || !c.id || !c.label) continue;
      out.push({ label: String(c.label), path: `${home}?command=${encodeURIComponent(c.id)}`, app: name, command: c.id });
    }
  }
  return out;
}

/**
 * The entries matching `query`, best first: the label starting with it,
 * then a word of the label or the app's name starting with it, then the
 * label containing it; each word of the query must match. Ties keep the
 * list's order.
 */
export function filterPalette(entries, query) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return entries.slice();
  const scored = [];
  entries.forEach((e, i) => {
    const label = e.label.toLowerCase();
    const hay = `${label} ${(e.app || '').toLowerCase()}`;
    const parts = hay.split(/[\s\-_/.]+/);
    let score = 0;
    for (const w of words) {
      if (label.startsWith(w)) score += 3;
      else if (parts.some((p) => p.startsWith(w))) score += 2;
      else if (hay.includes(w)) score += 1;
      else return;
    }
    scored.push({ e, i, score });
  });
  scored.sort((a, b) => b.score - a.score || a.i - b.i);
  return scored.map((s) => s.e);
}
