import assert from 'node:assert/strict';
import { test } from 'node:test';

import { filterPalette, paletteEntries } from './palette.js';

const apps = [
  { id: 'taxes', name: 'Taxes', apiPrefix: 'taxes', enabled: true,
    appNav: [{ label: 'Reports', path: 'reports' }, { label: 'Records', path: '/history' }, { label: 'Abs', path: '/views/taxes/x' }, { label: '', path: 'bad' }],
    cmdPalette: [{ id: 'create-trade', label: 'New Trade' }, { id: 'csv import', label: 'CSV Import' }, { label: 'no id' }] },
  { id: 'off', name: 'Off app', apiPrefix: 'off', enabled: false, cmdPalette: [{ id: 'x', label: 'Hidden' }] },
  { id: 'journal', name: 'Journal', apiPrefix: 'journal', enabled: true },
];

test('entries: the core pages, then each enabled app with its navigation and commands', () => {
  const got = paletteEntries(apps).map((e) => [e.label, e.path]);
  assert.deepEqual(got.slice(4), [
    ['Taxes', '/views/taxes'],
    ['Reports', '/views/taxes/reports'],
    ['Records', '/views/taxes/history'],
    ['Abs', '/views/taxes/x'],
    ['New Trade', '/views/taxes?command=create-trade'],
    ['CSV Import', '/views/taxes?command=csv%20import'],
    ['Journal', '/views/journal'],
  ]);
  assert.deepEqual(got.slice(0, 4).map(([l]) => l), ['Apps', 'Settings', 'API keys', 'Account']);
  assert.equal(paletteEntries(null).length, 4);
});

test('matching: every word must match; label starts beat word starts beat contains', () => {
  const entries = paletteEntries(apps);
  const labels = (q) => filterPalette(entries, q).map((e) => e.label);
  assert.deepEqual(labels('tr'), ['New Trade']);
  assert.deepEqual(labels('taxes'), ['Taxes', 'Reports', 'Records', 'Abs', 'New Trade', 'CSV Import']);
  assert.deepEqual(labels('imp tax'), ['CSV Import']);
  assert.deepEqual(labels('s'), ['Settings', 'Apps', 'API keys', 'Taxes', 'Reports', 'Records', 'Abs', 'New Trade', 'CSV Import']);
  assert.deepEqual(labels('k'), ['API keys']);
  assert.deepEqual(labels('ad'), ['New Trade']);
  assert.deepEqual(labels('rep'), ['Reports']);
  assert.deepEqual(labels('zzz'), []);
  assert.equal(labels('  ').length, entries.length);
  assert.deepEqual(labels('hidden'), []);
});
