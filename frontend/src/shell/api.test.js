import assert from 'node:assert/strict';
import { test } from 'node:test';

import { get, getAction, resetCrumb } from './api.js';

test('a GET that changes something carries the CSRF token; a plain GET does not', async () => {
  const seen = [];
  globalThis.fetch = async (url, init = {}) => {
    seen.push({ url, token: init.headers ? init.headers['X-CSRF-Token'] : undefined });
    const body = url === '/crumb' ? { result: true, data: { crumb: 'tok-1' }, code: 0 } : { result: true, data: 'done', code: 0 };
    return { ok: true, status: 200, json: async () => body, text: async () => JSON.stringify(body) };
  };
  resetCrumb();
  assert.equal((await get('/api/letsencrypt/status')).ok, true);
  assert.deepEqual(seen, [{ url: '/api/letsencrypt/status', token: undefined }]);
  seen.length = 0;
  const r = await getAction('/api/letsencrypt/request');
  assert.equal(r.data, 'done');
  assert.deepEqual(seen, [{ url: '/crumb', token: undefined }, { url: '/api/letsencrypt/request', token: 'tok-1' }]);
});

test('a refused token is fetched again once, and the GET is repeated with it', async () => {
  const seen = [];
  let crumbs = 0;
  globalThis.fetch = async (url, init = {}) => {
    seen.push({ url, token: init.headers ? init.headers['X-CSRF-Token'] : undefined });
    if (url === '/crumb') { crumbs += 1; const b = { result: true, data: { crumb: `tok-${crumbs}` }, code: 0 }; return { ok: true, status: 200, json: async () => b, text: async () => JSON.stringify(b) }; }
    const stale = init.headers['X-CSRF-Token'] === 'tok-1';
    const b = stale ? { result: false, data: 'CSRF token invalid', code: 1027 } : { result: true, data: null, code: 0 };
    return { ok: !stale, status: stale ? 401 : 200, json: async () => b, text: async () => JSON.stringify(b) };
  };
  resetCrumb();
  assert.equal((await getAction('/api/ddns/update-ip')).ok, true);
  assert.deepEqual(seen.map((s) => `${s.url}:${s.token ?? ''}`), ['/crumb:', '/api/ddns/update-ip:tok-1', '/crumb:', '/api/ddns/update-ip:tok-2']);
});
