// The base of every app's typed route client. An app's pages never build
// /api addresses themselves: apps/<app>/client.js names each route it
// calls once, over appClient(<prefix>):
//
//   import { appClient } from '../../shell/client.js';
//   const api = appClient('notes');
//   /** @returns {Promise<Answer<Note[]>>} */
//   export const listNotes = (query) => api.post('/list', query);
//
// Every call resolves to an Answer { ok, data, code, status } and never
// throws: ok is the envelope's "result", data its "data" (the error text or
// the list of refused fields when ok is false).
import { request } from './api.js';

/**
 * @typedef {{ ok: boolean, data: T, code: number, status: number }} Answer
 * @template T
 */

/** The calls of one app's routes under /api/<prefix>. */
export function appClient(prefix) {
  const base = `/api/${encodeURIComponent(prefix)}`;
  const at = (path) => `${base}${path.startsWith('/') ? path : `/${path}`}`;
  return {
    prefix,
    /** @returns {Promise<Answer<any>>} */
    get: (path) => request('GET', at(path)),
    /** @returns {Promise<Answer<any>>} `headers`: extra request headers. */
    post: (path, body, headers) => request('POST', at(path), body === undefined ? {} : body, false, false, headers),
    /** A file or form upload (FormData). */
    upload: (path, form) => request('POST', at(path), form),
  };
}
