// The server's JSON routes. Every answer is {"result", "data", "code"};
// state-changing requests carry the CSRF token from GET /crumb in the
// header X-CSRF-Token.

let crumbValue = null;
const csrf = () => crumbValue;

export const UNREACHABLE = 'The server cannot be reached.';

/** The CSRF token; throws when the server cannot be reached. */
async function fetchCrumb() {
  const res = await fetch('/crumb', { credentials: 'same-origin', cache: 'no-store' });
  const body = await res.json().catch(() => null);
  crumbValue = body && body.data ? body.data.crumb : null;
  return crumbValue;
}

const listeners = new Set();
/** Calls `fn` whenever an /api request finds the session gone (401). */
export function onSignedOut(fn) { listeners.add(fn); }

const RULE_TEXT = {
  required: 'is required',
  email: 'is not an e-mail address',
  password: 'needs six or more characters with three of: a digit, a lower-case letter, an upper-case letter, a symbol',
  username: 'needs a letter first and five or more letters, digits, ".", "_" or "-"',
  max: 'is too long',
  min: 'is too short',
};

/** One refused field of a validation answer ({"field", "tag"}) as a sentence. */
function fieldText(e) {
  if (!e || typeof e !== 'object') return String(e);
  const name = String(e.field || 'A field').replace(/([a-z])([A-Z])/g, '$1 $2');
  return `${name} ${RULE_TEXT[e.tag] || `is not valid (${e.tag || 'rule'})`}.`;
}

/** The text to show for a failed answer. */
export function failureText(answer) {
  if (!answer) return 'The server did not answer.';
  const d = answer.data;
  if (typeof d === 'string' && d) return d;
  if (Array.isArray(d) && d.length) return d.map(fieldText).join(' ');
  if (answer.status === 413) return 'The file is too large.';
  if (answer.status === 429) return 'Too many attempts. Wait a minute and try again.';
  if (answer.status === 401) return 'Please sign in again.';
  return `Request failed (status ${answer.status}, code ${answer.code}).`;
}

/**
 * Sends one request. `body` is JSON-encoded unless it is FormData;
 * `extraHeaders` are added to the request's own. Resolves to
 * { ok, data, code, status } and never throws for HTTP failures.
 */
export async function request(method, path, body, retried = false, withToken = false, extraHeaders = undefined) {
  const headers = { ...(extraHeaders || {}) };
  const init = { method, headers, credentials: 'same-origin', cache: 'no-store' };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  let text;
  try {
    // The token comes first: without a network its fetch fails like the
    // request itself would, and both must end in the same answer.
    if ((method !== 'GET' && method !== 'HEAD') || withToken) {
      if (!crumbValue) await fetchCrumb();
      headers['X-CSRF-Token'] = crumbValue || '';
    }
    res = await fetch(path, init);
    text = await res.text();
  } catch (err) {
    return { ok: false, data: UNREACHABLE, code: 0, status: 0 };
  }
  let parsed = null;
  if (text) {
    try { parsed = JSON.parse(text); } catch (e) { parsed = null; }
  }
  const code = parsed && typeof parsed.code === 'number' ? parsed.code : 0;
  // A refused CSRF token (a new cookie, a new session): fetch a fresh one once.
  if (res.status === 401 && code === 1027 && !retried) {
    crumbValue = null;
    return request(method, path, body, true, withToken, extraHeaders);
  }
  if (res.status === 401 && path.startsWith('/api/')) listeners.forEach((fn) => fn());
  const ok = res.ok && !!parsed && parsed.result === true;
  // A data source's own answers (commands sent to a connection) carry their
  // failure as "error" beside "result" instead of the envelope's data.
  const error = parsed && typeof parsed.error === 'string' ? parsed.error : undefined;
  return { ok, data: parsed ? parsed.data : null, code, status: res.status, ...(error === undefined ? {} : { error }) };
}

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body === undefined ? {} : body);
/** A GET route that changes something: it carries the CSRF token as a POST does. */
export const getAction = (path) => request('GET', path, undefined, false, true);

/** Forgets the CSRF token (after sign-in and sign-out the session changes). */
export function resetCrumb() { crumbValue = null; }

/** The CSRF token for requests made outside request() (uploads with progress). */
export async function crumb() {
  if (csrf()) return csrf();
  try { return await fetchCrumb(); } catch { return null; }
}
