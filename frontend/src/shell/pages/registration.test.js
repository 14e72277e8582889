import assert from 'node:assert/strict';
import { test } from 'node:test';

import { defaultAppChoices } from './registration.js';

test('default apps: every installed app by name, then chosen IDs that no app has', () => {
  const apps = [{ id: 'brimel_chat', name: 'Chat' }, { id: 'market_proxy' }, null, { name: 'no id' }];
  assert.deepEqual(defaultAppChoices(apps, ['market_proxy', 'gone_app', 7]), [
    { id: 'brimel_chat', name: 'Chat' },
    { id: 'market_proxy', name: 'market_proxy' },
    { id: 'gone_app', name: 'gone_app (not installed)' },
  ]);
  assert.deepEqual(defaultAppChoices(undefined, undefined), []);
});
