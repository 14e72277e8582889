import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pairLines, serverConfig, stateText, withServer, withToolOffered, withToolPolicy, withoutServer } from './mcp-client.js';

test('environment and header lines become maps, and bad lines are named', () => {
  assert.deepEqual(pairLines('TOKEN=a=b\n\n  DEBUG = 1 \nnovalue\n=x'), { map: { TOKEN: 'a=b', DEBUG: '1' }, bad: ['novalue', '=x'] });
  assert.deepEqual(pairLines('Authorization: Bearer t:1\nX Bad: y', ':'), { map: { Authorization: 'Bearer t:1' }, bad: ['X Bad'] });
});

test('the server form becomes one config, or names the fields to correct', () => {
  assert.deepEqual(serverConfig({ name: ' ', transport: 'stdio', command: '' }).errors,
    { name: 'Name the server: its tools are offered under this name.', command: 'Give the program that starts the server.' });
  assert.deepEqual(serverConfig({ name: 'docs', transport: 'http', url: 'ftp://x' }, ['docs']).errors,
    { name: 'A server named docs exists already.', url: 'Give the server\'s address, starting with http:// or https://.' });
  assert.match(serverConfig({ name: 'a', transport: 'stdio', command: 'x', env: 'oops' }).errors.env, /NAME=value: oops\.$/);
  assert.deepEqual(serverConfig({ name: ' files ', transport: 'stdio', command: ' /usr/bin/node ', args: 'server.js\n\n --quiet ', env: 'TOKEN=s3cret', policy: 'auto' }).config,
    { name: 'files', transport: 'stdio', enabled: true, policy: 'auto', command: '/usr/bin/node', args: ['server.js', '--quiet'], env: { TOKEN: 's3cret' } });
  assert.deepEqual(serverConfig({ name: 'web', transport: 'http', url: 'https://mcp.example/rpc', headers: 'Authorization: Bearer t', policy: 'bogus' }).config,
    { name: 'web', transport: 'http', enabled: true, policy: 'ask', url: 'https://mcp.example/rpc', headers: { Authorization: 'Bearer t' } });
});

test('the kept list changes by one server or one tool and keeps the rest as it was', () => {
  const a = { name: 'a', transport: 'stdio', command: 'x', env: { TOKEN: 'keep' } };
  const b = { name: 'b', transport: 'http', url: 'http://b', toolPolicies: { read: 'auto' }, disabledTools: ['wipe'] };
  const list = [a, b];
  assert.deepEqual(withServer(list, { ...a, enabled: false }), [{ ...a, enabled: false }, b]);
  assert.deepEqual(withServer(list, { name: 'c' }).map((s) => s.name), ['a', 'b', 'c']);
  assert.deepEqual(withoutServer(list, 'a'), [b]);
  assert.deepEqual(withToolPolicy(list, 'b', 'write', 'deny')[1].toolPolicies, { read: 'auto', write: 'deny' });
  assert.equal(withToolPolicy(list, 'b', 'read', '')[1].toolPolicies, undefined);
  assert.deepEqual(withToolPolicy(list, 'b', 'read', '')[0], a, 'another server changed');
  assert.deepEqual(withToolOffered(list, 'b', 'wipe', true)[1].disabledTools, undefined);
  assert.deepEqual(withToolOffered(list, 'a', 'rm', false)[0], { ...a, disabledTools: ['rm'] });
  assert.deepEqual(list, [a, b], 'the list given was changed');
});

test('a server\'s state reads as a sentence', () => {
  for (const [st, want] of [
    [{ state: 'connected', toolCount: 2 }, 'Connected. 2 tools.'],
    [{ state: 'connected', toolCount: 1 }, 'Connected. 1 tool.'],
    [{ state: 'error', lastError: 'exec: no such file' }, 'Could not connect: exec: no such file'],
    [{ state: 'error' }, 'Could not connect.'],
    [{ state: 'disabled' }, 'Switched off.'],
    [{ state: 'idle' }, 'Not started yet: it starts when a task first needs it, or when you test it.'],
    [null, 'Not started yet.'],
  ]) assert.equal(stateText(st), want, JSON.stringify(st));
});
