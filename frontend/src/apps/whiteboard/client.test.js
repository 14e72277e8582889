import test from 'node:test';
import assert from 'node:assert/strict';
import { currentStyle, listRequest } from './client.js';

const setting = (value, key = 'editor.currentStyle') => [{ appId: 'brimel_whiteboard', key, value }];

test('the current style keeps only the known fields with values the editor offers', () => {
  assert.deepEqual(currentStyle(setting({ strokeColor: '#e03131', backgroundColor: 'transparent', strokeWidth: 4, fontSize: 28 })),
    { strokeColor: '#e03131', backgroundColor: 'transparent', strokeWidth: 4, fontSize: 28 });
  assert.deepEqual(currentStyle(setting({ strokeWidth: '2', fontSize: '36' }, 'brimel_whiteboard.editor.currentStyle')), { strokeWidth: 2, fontSize: 36 });
  assert.deepEqual(currentStyle(setting({ strokeColor: 'red;x', backgroundColor: '#12345', strokeWidth: 3, fontSize: 2000, roughness: 2 })), {});
  for (const v of [null, [], 'text', 5]) assert.deepEqual(currentStyle(setting(v)), {}, JSON.stringify(v));
  assert.deepEqual(currentStyle([{ appId: 'other', key: 'editor.currentStyle', value: { strokeWidth: 4 } }]), {});
  assert.deepEqual(currentStyle(null), {});
});

test('the list request trims the search, keeps known scopes and sorts, and whole tag ids', () => {
  assert.deepEqual(listRequest({ query: '  plan ', scope: 'nope', sort: 'name', page: 0, tagIds: ['3', 'x', -1, 2.5, 7] }),
    { query: 'plan', scope: 'all', sort: 'name', page: 1, pageSize: 60, tagIds: [3, 7] });
});
