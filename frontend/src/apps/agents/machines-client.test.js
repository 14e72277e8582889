import assert from 'node:assert/strict';
import { test } from 'node:test';

import { connectionText, fieldOfFailure, helperText, machineBody, portOf, probeView } from './machines-client.js';

const KEY = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----';

test('the port is a whole number from 1 to 65535, 22 when left empty', () => {
  for (const [text, want] of [['', 22], [' 2222 ', 2222], ['1', 1], ['65535', 65535], ['0', NaN], ['65536', NaN], ['22.5', NaN], ['-1', NaN], ['2e3', NaN], ['abc', NaN]]) {
    assert.ok(Object.is(portOf(text), want), `${text}: ${portOf(text)}`);
  }
});

test('the machine form becomes the create body or names the fields to correct', () => {
  assert.deepEqual(machineBody({ name: ' ', host: 'me@box', port: '70000', key: 'ssh-ed25519 AAAA' }).errors, {
    name: 'Name the machine.',
    host: 'Only the host name or address: the login and port have fields of their own.',
    port: 'A port is a whole number from 1 to 65535.',
    key: 'Paste the whole private key, from its "-----BEGIN" line to its "-----END" line.',
  });
  assert.deepEqual(machineBody({ name: 'Box', host: '', key: '' }).errors,
    { host: 'Give the host name or address the server reaches it at.', key: 'Paste the private key the server logs in with.' });
  assert.deepEqual(machineBody({ name: ' Box ', host: ' 127.0.0.1 ', port: '', user: ' dev ', key: `\n${KEY}\n\n` }).body,
    { name: 'Box', host: '127.0.0.1', port: 22, user: 'dev', key: `${KEY}\n` });
  // A change may leave the key out: the stored one stays.
  assert.deepEqual(machineBody({ name: 'Box', host: 'box', port: '2200', user: '', key: '' }, { forUpdate: true }).body,
    { name: 'Box', host: 'box', port: 2200, user: '' });
});

test('refusals of the machine routes go to the field they name', () => {
  for (const [text, want] of [
    ['invalid input: machine name is required', 'name'],
    ['invalid input: machine host is required', 'host'],
    ['invalid input: machine private key is required', 'key'],
    ['Internal error.', ''],
  ]) assert.equal(fieldOfFailure(text), want, text);
});

test('a check says what it found and offers to trust a new key only when one was shown', () => {
  const fp = 'SHA256:abcdEFGH0123';
  const ok = probeView({ status: 'ok', fingerprint: fp, latencyMs: 12, writeProbe: true, uname: 'Linux 6.1 x86_64', gitVersion: 'git version 2.39', nodeVersion: '' });
  assert.deepEqual(ok, { tone: 'ok', text: 'Reached in 12 ms and logged in; the login can write in its home folder.', fingerprint: fp, facts: [['System', 'Linux 6.1 x86_64'], ['git', 'git version 2.39']] });
  assert.match(probeView({ status: 'ok', writeProbe: false }).text, /cannot write/);
  for (const [result, tone, text] of [
    [{ status: 'host_key_unknown', fingerprint: fp }, 'confirm', /not trusted yet/],
    [{ status: 'host_key_mismatch', fingerprint: fp }, 'danger', /another host key/],
    [{ status: 'auth_failed', error: 'publickey' }, 'fail', /^The machine refused the login with this key \(publickey\)\.$/],
    [{ status: 'unreachable', error: 'connection refused', fingerprint: fp }, 'fail', /^The machine could not be reached \(connection refused\)\.$/],
    [{ status: 'error', error: 'boom' }, 'fail', /^The check failed \(boom\)\.$/],
    [{ status: 'error' }, 'fail', /^The check failed\.$/],
    [null, 'fail', /^The check failed\.$/],
  ]) {
    const v = probeView(result);
    assert.equal(v.tone, tone, JSON.stringify(result));
    assert.match(v.text, text);
  }
  assert.equal(probeView({ status: 'host_key_unknown', fingerprint: fp }).fingerprint, fp);
  assert.equal(probeView({ status: 'unreachable', fingerprint: fp }).fingerprint, '', 'an unreached machine showed no key to trust');
});

test('the connection and the helper read as one sentence each', () => {
  for (const [s, want] of [
    [{ online: true, latencyMs: 4 }, 'Connected (4 ms).'],
    [{ online: true, latencyMs: 0 }, 'Connected.'],
    [{ online: false, dialing: true }, 'Connecting…'],
    [{ online: false, lastError: 'remote: machine offline' }, 'Not connected: remote: machine offline'],
    [{}, 'Not connected.'],
    [null, ''],
  ]) assert.equal(connectionText(s), want, JSON.stringify(s));
  for (const [m, want] of [
    [{ HelperEnabled: false, HelperMode: 'helper' }, /switched off/],
    [{ HelperEnabled: true, HelperMode: 'helper', HelperVersion: '1.2.0' }, /^The helper 1\.2\.0 is deployed/],
    [{ HelperEnabled: true, HelperMode: 'exec-fallback' }, /plain SSH: no helper/],
    [{ HelperEnabled: true, HelperMode: '' }, /^Not checked yet/],
  ]) assert.match(helperText(m), want, JSON.stringify(m));
});
