import { test } from 'node:test';
import assert from 'node:assert/strict';
import { presetText, readPreset, jsonObject, newerOffered, compareVersions, defaultRelease, errorRate, installRequest, preparedSummary, releaseChoices, releaseLabel, trustState } from './plugin-logic.js';

test('versions follow semantic-version precedence', () => {
  const cases = [
    ['1.0.0', '1.0.0', 0], ['1.0.0', '1.0.1', -1], ['1.10.0', '1.9.9', 1], ['2.0.0', '10.0.0', -1],
    ['1.0.0-alpha', '1.0.0', -1], ['1.0.0-alpha', '1.0.0-alpha.1', -1], ['1.0.0-alpha.beta', '1.0.0-beta', -1],
    ['1.0.0-beta.2', '1.0.0-beta.11', -1], ['1.0.0-rc.1', '1.0.0-beta', 1], ['1.0.0-1', '1.0.0-alpha', -1],
    ['1.0.0+build.5', '1.0.0', 0], ['garbage', '0.0.1', 1],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(Math.sign(compareVersions(a, b)), want, `${a} vs ${b}`);
    assert.equal(Math.sign(compareVersions(b, a)), want === 0 ? 0 : -want, `${b} vs ${a}`);
  }
});

test('the release choices are newest first, without yanked ones, unsigned ones marked', () => {
  const item = {
    latest: { version: '1.2.0' },
    releases: [
      { version: '1.2.0', ticket: 't', ticketSig: 's', channel: 'stable' },
      { version: '1.10.0-beta.1', ticket: 't', ticketSig: 's', channel: 'beta' },
      { version: '1.3.0', yanked: true, ticket: 't', ticketSig: 's' },
      { version: '1.1.0', channel: 'stable' },
    ],
  };
  const choices = releaseChoices(item);
  assert.deepEqual(choices.map((r) => [r.version, r.signed]), [['1.10.0-beta.1', true], ['1.2.0', true], ['1.1.0', false]]);
  assert.equal(defaultRelease(item).version, '1.2.0', 'the listing\'s latest is chosen first, not the newest pre-release');
  assert.deepEqual(choices.map((r) => releaseLabel(r, '1.2.0')), ['1.10.0-beta.1 (beta)', '1.2.0 (latest)', '1.1.0 (unsigned)']);
  // No stable latest (the listing sends empty members): the newest choice.
  assert.equal(defaultRelease({ latest: { version: '' }, releases: item.releases }).version, '1.10.0-beta.1');
  assert.equal(defaultRelease({ releases: [{ version: '1.0.0', yanked: true }] }), null);
});

test('the install request carries the chosen release and its ticket, a data release its data URL only', () => {
  const item = { repoUrl: 'http://r/index', meta: { pluginId: 'p1' } };
  assert.deepEqual(installRequest(item, { version: '2.0.0', wasmInstallUrl: 'http://r/p.wasm', sha256: 'ab', ticket: '{"v":1}', ticketSig: 'c2ln' }), {
    repoUrl: 'http://r/index', pluginId: 'p1', version: '2.0.0', sha256: 'ab', ticket: '{"v":1}', ticketSig: 'c2ln', wasmInstallUrl: 'http://r/p.wasm',
  });
  const data = installRequest(item, { version: '1.0.0', wasmInstallUrl: '', dataInstallUrl: 'http://r/d.zip', sha256: 'cd' });
  assert.equal(data.dataInstallUrl, 'http://r/d.zip');
  assert.equal('wasmInstallUrl' in data, false);
  assert.equal(data.ticket, '');
});

test('trust state, prepared install and error rate read as the user needs', () => {
  assert.equal(trustState({ trusted: true, keyId: 'ed25519:abc' }).state, 'pinned');
  assert.match(trustState({ trusted: true, keyId: 'ed25519:abc' }).text, /ed25519:abc/);
  assert.equal(trustState({ trusted: false }).state, 'untrusted');
  assert.equal(trustState(null, 'Repository URL is not reachable or invalid').state, 'unreachable');
  assert.equal(trustState(null).state, 'unknown');
  assert.equal(preparedSummary({ newPlugin: { name: 'Plug', version: '2.0.0' }, oldPlugin: { version: '1.0.0' }, verified: true, authorName: 'Alice' }),
    'Plug 1.0.0 → 2.0.0 · signed by Alice');
  assert.equal(preparedSummary({ newPlugin: { pluginId: 'p', version: '1.0.0' } }), 'p 1.0.0');
  assert.deepEqual([errorRate(0, 0), errorRate(4, 1), errorRate(1000, 7), errorRate(3, 3)], ['–', '25%', '0.7%', '100%']);
});

test('JSON fields of a test run take objects only; a newer release is told by version order', () => {
  assert.deepEqual(jsonObject('', 'Parameters'), { value: {} });
  assert.deepEqual(jsonObject(' {"a": [1]} ', 'Parameters'), { value: { a: [1] } });
  for (const bad of ['[1]', '3', '"x"', '{a:1}', 'null']) assert.match(jsonObject(bad, 'Parameters').error, /^Parameters must be a JSON object/, bad);
  assert.equal(newerOffered({ latest: { version: '1.10.0' } }, { version: '1.9.0' }), true);
  assert.equal(newerOffered({ latest: { version: '1.0.0' } }, { version: '1.0.0' }), false);
  assert.equal(newerOffered({ latest: { version: '' } }, { version: '1.0.0' }), false);
  assert.equal(newerOffered({ latest: { version: '2.0.0' } }, undefined), false);
});

test('a saved test-run command reads back as it was; other texts read as none', () => {
  const saved = { command: 'getOHLCV', config: '{"apiKey":"k"}', params: '{\n  "limit": 3\n}' };
  assert.deepEqual(readPreset(presetText(saved)), saved);
  assert.deepEqual(readPreset('{"command":"x"}'), { command: 'x', config: '{}', params: '{}' });
  for (const bad of ['', 'nope', '[]', '{"config":"{}"}', '{"command":3}']) assert.equal(readPreset(bad), null, bad);
});
