import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { test } from 'node:test';

import {
  authorKeyOf, devClient, devHeaders, retryDelay, entryBody, entryUpdate, hmacHex, multipartBody, readAnswer, repoAddresses, repoBody, signedMessage,
  slugify, submissionFilter, wholeNumber,
} from './client.js';

test('slugs are made as the server makes them', () => {
  const cases = [
    ['  My Repo_1! ', 'my-repo-1'],
    ['--Edge--', 'edge'],
    ['Ünïcode Name', 'ncode-name'],
    ['a  b', 'a--b'],
    ['', ''],
  ];
  for (const [name, want] of cases) assert.equal(slugify(name), want, name);
});

test('a repository body carries the form values trimmed with true booleans; an empty slug comes from the name', () => {
  assert.deepEqual(repoBody({ name: ' Walk ', slug: ' walk-x ', isPublic: 'on', notificationEmail: ' a@b.c ' }),
    { name: 'Walk', slug: 'walk-x', description: '', isPublic: true, requiresReview: false, notificationEmail: 'a@b.c' });
  assert.equal(repoBody({ name: 'My Repo_1', slug: '  ' }).slug, 'my-repo-1');
  assert.equal(repoBody({}).slug, '');
});

test('a plugin entry body lists its tags and only real repository ids, once each', () => {
  const b = entryBody({ pluginId: ' p ', appId: 'app', name: 'P', tags: 'one, two,\nthree,,' }, ['3', 3, 0, 'x', 7, -1]);
  assert.deepEqual(b.tags, ['one', 'two', 'three']);
  assert.deepEqual(b.repoIds, [3, 7]);
  assert.equal(b.pluginId, 'p');
  assert.equal(b.active, true);
  assert.equal(entryBody({ active: false }, []).active, false);
});

test('an entry update sends the stored record back with the changes, so nothing the form lacks is lost', () => {
  const stored = {
    id: 4, pluginId: 'testplug', appId: 'plugins_app', name: 'Test Plug', category: 'probe', version: '1.0.0', active: false,
    tags: ['a'], contacts: [{ kind: 'email', value: 'x@y.z' }], resources: { fsWriteAccess: { '/': 'rw' } }, features: ['f'],
    devKeyId: 9, createdAt: '2026-12-01T00:00:00Z', repos: [{ id: 2, name: 'R' }, { id: 5, name: 'S' }],
  };
  const b = entryUpdate(stored, { category: 'tools', name: ' Renamed ' });
  assert.equal(b.id, 4);
  assert.equal(b.category, 'tools');
  assert.equal(b.name, 'Renamed');
  assert.deepEqual(b.repoIds, [2, 5]);
  assert.equal(b.repos, undefined);
  for (const k of ['contacts', 'resources', 'features', 'devKeyId', 'version', 'tags', 'createdAt']) assert.deepEqual(b[k], stored[k], k);
  assert.equal(b.active, false);
  assert.deepEqual(entryUpdate(stored, {}, ['7']).repoIds, [7]);
});

test('the submission filter sends only what is chosen', () => {
  assert.deepEqual(submissionFilter({ status: '', kind: '' }), {});
  assert.deepEqual(submissionFilter({ status: 'pending', kind: 'publish' }), { status: 'pending', kind: 'publish' });
});

test('a repository is read from the public routes when public, the external ones when private', () => {
  assert.deepEqual(repoAddresses('http://h:1', 'walk', true), {
    index: 'http://h:1/pubrest/plugin_repo/v1/walk/index',
    signature: 'http://h:1/pubrest/plugin_repo/v1/walk/index.sig',
    publicKey: 'http://h:1/pubrest/plugin_repo/v1/walk/repo.pub',
  });
  assert.equal(repoAddresses('http://h:1', 'walk', false).index, 'http://h:1/extapi/plugin_repo/v1/walk/index');
});

test('whole numbers are read from text; anything else is 0', () => {
  const cases = [['1', 1], [' 12 ', 12], ['1.5', 0], ['-2', 0], ['', 0], ['1e3', 0]];
  for (const [text, want] of cases) assert.equal(wholeNumber(text), want, text);
});

test('a developer-key row names its author key by the record number the owner routes take', () => {
  const cases = [
    ['a registered key', { id: 7, authorKeyId: 'ed25519:a', authorKeyRecordId: 3, authorKeyVersion: 4, authorMinKeyVersion: 2 },
      { recordId: 3, keyId: 'ed25519:a', revoked: false, keyVersion: 4, minKeyVersion: 2 }],
    ['a revoked key', { id: 7, authorKeyId: 'ed25519:a', authorKeyRecordId: 3, authorKeyVersion: 1, authorMinKeyVersion: 1, authorRevoked: true },
      { recordId: 3, keyId: 'ed25519:a', revoked: true, keyVersion: 1, minKeyVersion: 1 }],
    ['no author key', { id: 7 }, null],
    ['a key ID without its record number', { id: 7, authorKeyId: 'ed25519:a' }, null],
    ['a record number that is no number', { id: 7, authorKeyId: 'ed25519:a', authorKeyRecordId: '3' }, null],
  ];
  for (const [name, row, want] of cases) assert.deepEqual(authorKeyOf(row), want, name);
});

const secret = 'ab'.repeat(32);
const expected = (parts) => createHmac('sha256', secret).update(Buffer.concat(parts.map((p) => Buffer.from(p)))).digest('hex');

test('the signature is the hex HMAC of timestamp, method, path and body, keyed with the secret text', async () => {
  const body = new TextEncoder().encode('{"a":1}');
  const sig = await hmacHex(secret, signedMessage('1700000000', 'POST', '/extapi/plugin_repo/v1/whoami', body));
  assert.equal(sig, expected(['1700000000', 'POST', '/extapi/plugin_repo/v1/whoami', '{"a":1}']));
  assert.match(sig, /^[0-9a-f]{64}$/);
  // An empty body signs timestamp, method and path alone.
  const empty = await hmacHex(secret, signedMessage('1', 'POST', '/p'));
  assert.equal(empty, expected(['1', 'POST', '/p']));
});

test('the headers carry the key, the timestamp in whole seconds and its signature', async () => {
  const h = await devHeaders({ key: 'k1', secret }, 'POST', '/x', new Uint8Array(0), 1700000000999);
  assert.equal(h['X-API-Key'], 'k1');
  assert.equal(h['X-Timestamp'], '1700000000');
  assert.equal(h['X-Signature'], expected(['1700000000', 'POST', '/x']));
});

test('the multipart body holds the file bytes unchanged under "file"', () => {
  const content = new Uint8Array([0, 97, 115, 109, 13, 10, 255]);
  const { bytes, contentType } = multipartBody('a"b.wasm', content, 'BOUND');
  assert.equal(contentType, 'multipart/form-data; boundary=BOUND');
  const text = Buffer.from(bytes).toString('latin1');
  assert.ok(text.startsWith('--BOUND\r\nContent-Disposition: form-data; name="file"; filename="a_b.wasm"\r\n'));
  assert.ok(text.endsWith('\r\n--BOUND--\r\n'));
  const at = text.indexOf('\r\n\r\n') + 4;
  assert.deepEqual([...bytes.slice(at, at + content.length)], [...content]);
  assert.equal(bytes.length, at + content.length + '\r\n--BOUND--\r\n'.length);
});

test('answers: the envelope decides; a gateway refusal without envelope is no success', () => {
  assert.deepEqual(readAnswer(200, '{"result":true,"data":{"id":1}}'), { ok: true, data: { id: 1 }, code: 0, status: 200 });
  assert.deepEqual(readAnswer(200, '{"result":false,"data":"Invalid signature","code":1009}'), { ok: false, data: 'Invalid signature', code: 1009, status: 200 });
  assert.equal(readAnswer(429, '').ok, false);
  assert.equal(readAnswer(200, 'not json').ok, false);
});

test('a developer call signs exactly the bytes it sends, to the developer path', async () => {
  let seen;
  const send = async (url, init) => { seen = { url, init }; return { status: 200, text: async () => '{"result":true,"data":null}' }; };
  const dev = devClient({ key: 'k1', secret }, { send });
  const r = await dev.setActive('testplug', 0);
  assert.equal(r.ok, true);
  assert.equal(seen.url, '/extapi/plugin_repo/v1/plugins/set-active');
  const sent = Buffer.from(seen.init.body).toString();
  assert.deepEqual(JSON.parse(sent), { pluginId: 'testplug', active: false });
  const h = seen.init.headers;
  assert.equal(h['X-Signature'], expected([h['X-Timestamp'], 'POST', '/extapi/plugin_repo/v1/plugins/set-active', sent]));
  assert.equal(seen.init.credentials, 'omit');
  // A network failure is an answer, never a throw.
  const down = devClient({ key: 'k', secret }, { send: async () => { throw new TypeError('offline'); } });
  assert.equal((await down.whoami()).ok, false);
});

/** A fake server: answers in turn (status, body, Retry-After), and a clock that pauses advance. */
function fakeServer(answers) {
  const clock = { t: 1700000000250 };
  const seen = [];
  const send = async (url, init) => {
    seen.push({ url, headers: init.headers, at: clock.t });
    const [status, body, retryAfter = null] = answers.length > 1 ? answers.shift() : answers[0];
    return { status, headers: { get: (h) => (h === 'Retry-After' ? retryAfter : null) }, text: async () => body };
  };
  const pause = async (ms) => { clock.t += ms; };
  return { seen, clock, options: { send, pause, now: () => clock.t } };
}

test('the same call twice within a second is signed again in the next second, never sent with one signature twice', async () => {
  const srv = fakeServer([[200, '{"result":true,"data":[]}']]);
  const dev = devClient({ key: 'k1', secret }, srv.options);
  await dev.plugins();
  await dev.plugins();
  await dev.whoami(); // another path: no wait
  const [a, b, c] = srv.seen;
  assert.equal(a.headers['X-Timestamp'], '1700000000');
  assert.equal(b.headers['X-Timestamp'], '1700000001');
  assert.notEqual(a.headers['X-Signature'], b.headers['X-Signature']);
  assert.equal(c.headers['X-Timestamp'], '1700000001');
});

test('too many requests: tried again after the pause asked for, at most three times more', async () => {
  const srv = fakeServer([[429, '', '2'], [200, '{"result":true,"data":{"slug":"walk"}}']]);
  const dev = devClient({ key: 'k1', secret }, srv.options);
  const r = await dev.whoami();
  assert.deepEqual(r, { ok: true, data: { slug: 'walk' }, code: 0, status: 200 });
  assert.equal(srv.seen.length, 2);
  assert.equal(srv.seen[1].at - srv.seen[0].at, 2000);
  const always = fakeServer([[429, '']]);
  const refused = await devClient({ key: 'k1', secret }, always.options).whoami();
  assert.equal(refused.status, 429);
  assert.equal(always.seen.length, 4);
  const cases = [[429, '3', 3000], [429, null, 1000], [429, 'soon', 1000], [429, '600', 10000], [200, '5', 0], [500, null, 0]];
  for (const [status, after, want] of cases) assert.equal(retryDelay(status, after), want, `${status} ${after}`);
});
