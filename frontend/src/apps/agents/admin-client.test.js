import assert from 'node:assert/strict';
import { test } from 'node:test';

import { adminChanges, agentsProblem, formValues, parseDuration, pickSettings, urlPatternProblem } from './admin-client.js';

const set = (key, type, value, extra = {}) => ({ appId: 'brimel_agents', key: `brimel_agents.${key}`, type, value, defaultValue: value, isUserSpecific: false, ...extra });
// The stored settings as a fresh server lists them, with a user's row and
// another app's row of the same names that the page must leave alone.
const LIST = [
  set('exec.backend', 'string', ''), set('exec.defaultMode', 'string', 'workspace-write'), set('exec.allowYolo', 'bool', false),
  set('exec.network', 'string', ''), set('exec.container.image', 'string', 'debian:stable-slim'), set('exec.container.user', 'string', ''),
  set('httpFetch.allowedUrls', 'string', ''), set('webSearch.enabled', 'bool', false), set('webSearch.braveKey', 'string', '********', { confidential: true }),
  set('webSearch.tavilyKey', 'string', ''), set('fsBrowse.mode', 'string', 'full'), set('fsBrowse.baseDir', 'string', '/home/srv'),
  set('share.enabled', 'bool', true), set('share.publicBaseUrl', 'string', ''), set('share.defaultTtl', 'string', '24h'), set('share.maxTtl', 'string', '168h'),
  set('share.maxFileMiB', 'int', 2048), set('share.quotaMiB', 'int', 10240), set('acp.agents', 'string', ''), set('acp.allowNonAdmins', 'bool', false),
  set('remote.helperAutoInstall', 'bool', true),
  set('memory.cards', 'bool', true, { isUserSpecific: true }),
  { appId: 'other', key: 'other.exec.backend', type: 'string', value: 'x', isUserSpecific: false },
];
const settings = pickSettings(LIST);

test('the form reads only the app\'s instance-wide settings, never showing a stored key', () => {
  assert.equal(Object.keys(settings).length, 21);
  assert.equal(settings['exec.backend'].value, '');
  const v = formValues(settings);
  assert.deepEqual([v['webSearch.braveKey'], v['share.maxFileMiB'], v['share.enabled'], v['fsBrowse.baseDir']], ['', '2048', true, '/home/srv']);
  assert.deepEqual(adminChanges(settings, v), { changes: [] }, 'an untouched form changes nothing');
});

test('durations read as the server reads them', () => {
  for (const [text, ns] of [['24h', 24 * 3600e9], ['1h30m', 5400e9], ['90s', 90e9], ['1.5h', 5400e9], ['', null], ['24', null], ['1d', null], ['h', null], ['-1h', null]]) {
    assert.equal(parseDuration(text), ns, text);
  }
});

test('URL patterns and coding agents are checked before they are sent', () => {
  for (const [p, ok] of [['https://api.example.com/*', true], ['https://example.com', true], ['http://h/a/b', true], ['example.com', false], ['https://*.example.com', false], ['https://a/*/b', false]]) {
    assert.equal(urlPatternProblem(p) === '', ok, p);
  }
  for (const [text, ok] of [
    ['', true], ['{"claude-code": {"command": "claude-agent-acp"}}', true], ['{"a": {"command": "x", "args": ["--y"], "env": {"K": "v"}}}', true],
    ['[]', false], ['{', false], ['{"a": {}}', false], ['{"a": {"command": " "}}', false], ['{"a": {"command": "x", "args": "--y"}}', false], ['{"a": {"command": "x", "env": {"K": 1}}}', false],
  ]) assert.equal(agentsProblem(text) === '', ok, text);
});

test('wrong values are named at their fields; good ones become typed changes', () => {
  const v = formValues(settings);
  const wrong = adminChanges(settings, {
    ...v, 'exec.container.user': 'root', 'httpFetch.allowedUrls': 'https://ok.example/*, nope', 'fsBrowse.mode': 'base', 'fsBrowse.baseDir': 'srv',
    'share.defaultTtl': '200h', 'share.maxFileMiB': '0', 'share.publicBaseUrl': 'https://x.example/?a=1', 'acp.agents': '{"a": 1}',
  });
  assert.deepEqual(Object.keys(wrong.errors).sort(), ['acp.agents', 'exec.container.user', 'fsBrowse.baseDir', 'httpFetch.allowedUrls', 'share.defaultTtl', 'share.maxFileMiB', 'share.publicBaseUrl']);
  assert.match(wrong.errors['share.defaultTtl'], /longer than the longest/);
  assert.match(wrong.errors['httpFetch.allowedUrls'], /^nope:/);
  assert.match(adminChanges(settings, { ...v, 'share.maxFileMiB': '20000' }).errors['share.maxFileMiB'], /quota/);
  const good = adminChanges(settings, {
    ...v, 'exec.backend': 'container', 'exec.allowYolo': true, 'exec.container.user': '1000:1000', 'httpFetch.allowedUrls': ' https://a.example/* ,https://b.example ',
    'webSearch.tavilyKey': ' tv-key ', 'share.maxFileMiB': '512', 'share.maxTtl': '72h',
  });
  assert.deepEqual(good.changes, [
    ['exec.backend', 'container'], ['exec.allowYolo', true], ['exec.container.user', '1000:1000'],
    ['httpFetch.allowedUrls', 'https://a.example/*,https://b.example'], ['webSearch.tavilyKey', 'tv-key'], ['share.maxTtl', '72h'], ['share.maxFileMiB', 512],
  ]);
});
