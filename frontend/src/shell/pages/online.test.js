import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cleanHostname, ddnsState, linkState } from './online.js';

const row = (key, value, isUserSpecific) => ({ key: `app.${key}`, appId: 'app', value, isUserSpecific });

test('the link state follows the uuid and the verification flag of the user, not the instance', () => {
  const cases = [
    [[], 'unlinked'],
    [[row('onlineServices.uuid', '', true)], 'unlinked'],
    [[row('onlineServices.uuid', 'u-1', false)], 'unlinked'],
    [[row('onlineServices.uuid', 'u-1', true), row('onlineServices.waitingForVerification', true, true)], 'waiting'],
    [[row('onlineServices.uuid', 'u-1', true), row('onlineServices.waitingForVerification', false, true)], 'linked'],
    [[row('onlineServices.uuid', 'u-1', true)], 'linked'],
  ];
  for (const [settings, want] of cases) assert.equal(linkState(settings), want, JSON.stringify(settings));
});

test('the dynamic DNS state: a zero time is no report; missing rows read as nothing registered', () => {
  assert.deepEqual(ddnsState(null), { hostname: '', active: false, lastIp: '', lastUpdate: '', lastError: '' });
  const s = ddnsState([row('ddns.hostname', 'desk', false), row('ddns.isActive', true, false), row('ddns.lastReportedIp', '203.0.113.7', false),
    row('ddns.lastIpUpdate', '2026-12-01T10:00:00Z', false), row('ddns.lastUpdateError', '', false)]);
  assert.deepEqual(s, { hostname: 'desk', active: true, lastIp: '203.0.113.7', lastUpdate: '2026-12-01T10:00:00.000Z', lastError: '' });
  assert.equal(ddnsState([row('ddns.lastIpUpdate', '0001-01-01T00:00:00Z', false)]).lastUpdate, '');
  assert.equal(ddnsState([row('ddns.hostname', 'mine', true)]).hostname, '', 'a per-user row is not the instance\'s');
  assert.equal(cleanHostname('  My-Desk '), 'my-desk');
});
