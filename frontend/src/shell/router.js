// Address matching for the client's pages. An app's pages live at
// /views/<prefix>/<rest>; each page declares a pattern for <rest>:
//   ''            the app's start page (/views/notes)
//   'items/:id'   one segment per name, decoded (/views/notes/items/42)
//   'files/*'     the rest of the address, whatever its depth, as params['*']
//   '*'           every address of the app
// Literal segments match exactly; the first page whose pattern matches wins.

/** The segments of a path, empty ones dropped ("/a//b/" -> ["a", "b"]). */
export function segments(path) {
  return String(path).split('/').filter((s) => s !== '');
}

function decode(s) {
  try { return decodeURIComponent(s); } catch { return null; }
}

/** The params of `path` under `pattern`, or null when it does not match. */
export function matchPattern(pattern, path) {
  const want = segments(pattern);
  const got = segments(path);
  const params = {};
  for (let i = 0; i < want.length; i += 1) {
    const w = want[i];
    if (w === '*') {
      const rest = got.slice(i).map(decode);
      if (rest.includes(null)) return null;
      params['*'] = rest.join('/');
      return params;
    }
    if (i >= got.length) return null;
    const value = decode(got[i]);
    if (value === null) return null;
    if (w.startsWith(':')) params[w.slice(1)] = value;
    else if (w !== value) return null;
  }
  return got.length === want.length ? params : null;
}

/**
 * Splits an address of the client into the app prefix and the rest:
 * "/views/notes/items/4" -> { prefix: "notes", rest: "items/4" }; null for
 * addresses outside /views/.
 */
export function splitViewPath(pathname) {
  const parts = segments(pathname);
  if (parts[0] !== 'views' || parts.length < 2) return null;
  const prefix = decode(parts[1]);
  if (prefix === null) return null;
  return { prefix, rest: parts.slice(2).join('/') };
}

/** The first of `pages` ({ path }) that matches `rest`, with its params. */
export function findPage(pages, rest) {
  for (const page of pages || []) {
    const params = matchPattern(page.path || '', rest);
    if (params) return { page, params };
  }
  return null;
}
