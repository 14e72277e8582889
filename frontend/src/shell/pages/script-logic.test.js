import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fieldOf, runOutput, scriptHosts, scriptRecord } from './script-logic.js';

test('only enabled script apps are offered, under the prefix and name the app list gives', () => {
  const apps = [
    { id: 'brimel_taxes', name: 'Taxes', apiPrefix: 'taxes', enabled: true },
    { id: 'brimel_journal', name: 'Journal', apiPrefix: 'journal', enabled: false },
    { id: 'brimel_notes', name: 'Notes', apiPrefix: 'notes', enabled: true },
  ];
  assert.deepEqual(scriptHosts(apps).map((h) => [h.appId, h.prefix, h.name, h.category]), [['brimel_taxes', 'taxes', 'Taxes', 'history-edit']]);
  assert.deepEqual(scriptHosts([]), []);
});

test('a saved record carries the app, category, user and trimmed name; an update its id and kept language', () => {
  const host = scriptHosts([{ id: 'brimel_taxes', apiPrefix: 'taxes', enabled: true }])[0];
  assert.deepEqual(scriptRecord(host, 7, { name: '  Sum ', body: '1+1', language: 'Javascript (v8)' }), {
    appId: 'brimel_taxes', category: 'history-edit', userId: 7, name: 'Sum', description: '', language: 'Javascript (v8)', body: '1+1',
  });
  const upd = scriptRecord(host, 7, { name: 'Sum', body: '2', description: '' }, { id: 3, language: 'Javascript (isolate)' });
  assert.equal(upd.id, 3);
  assert.equal(upd.language, 'Javascript (isolate)');
  assert.equal(upd.description, '', 'an emptied description is sent, so it is cleared');
});

test('refused fields map to the form, run answers to the output pane', () => {
  assert.deepEqual(['Name', 'Body', 'Language', 'UserID', ''].map(fieldOf), ['name', 'body', 'language', '', '']);
  assert.deepEqual(runOutput({ ok: true, data: { total: 6 } }), { ok: true, text: '{\n  "total": 6\n}' });
  assert.deepEqual(runOutput({ ok: true, data: 'text' }), { ok: true, text: 'text' });
  assert.deepEqual(runOutput({ ok: true, data: 0 }), { ok: true, text: '0' });
  assert.deepEqual(runOutput({ ok: true, data: null }), { ok: true, text: 'The script finished without a result.' });
  assert.deepEqual(runOutput({ ok: false, data: 'script error: Error: boom', code: 1000 }), { ok: false, text: 'script error: Error: boom' });
  assert.deepEqual(runOutput({ ok: false, data: '', code: 1018 }), { ok: false, text: 'The run failed (code 1018).' });
});
