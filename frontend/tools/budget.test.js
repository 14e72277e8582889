import assert from 'node:assert/strict';
import { test } from 'node:test';

import { budgetFailures, closure } from './budget.js';

test('closure follows static imports transitively, shares chunks once, and refuses an unknown file', () => {
  const outputs = {
    'shell.js': { imports: ['c1.js', 'c2.js'] },
    'c1.js': { imports: ['c3.js'] },
    'c2.js': { imports: ['c3.js'] },
    'c3.js': { imports: [] },
    'app.js': { imports: ['c3.js'] },
    'lone.js': { imports: ['missing.js'] },
  };
  assert.deepEqual([...closure(outputs, 'shell.js')].sort(), ['c1.js', 'c2.js', 'c3.js', 'shell.js']);
  assert.deepEqual([...closure(outputs, 'app.js')].sort(), ['app.js', 'c3.js']);
  assert.throws(() => closure(outputs, 'lone.js'), /missing\.js/);
});

test('budgets: an entry of its own, the default for the rest, the limit itself still fits', () => {
  const budgets = { 'shell/main.js': 80, default: 150 };
  const cases = [
    [{ 'shell/main.js': { gzip: 80 * 1024 } }, []],
    [{ 'shell/main.js': { gzip: 80 * 1024 + 1 } }, ['shell/main.js is 80.0 KB gzip, over its 80 KB']],
    [{ 'apps/chat/index.js': { gzip: 100 * 1024 } }, []],
    [{ 'apps/chat/index.js': { gzip: 151 * 1024 } }, ['apps/chat/index.js is 151.0 KB gzip, over its 150 KB']],
  ];
  for (const [bundles, want] of cases) assert.deepEqual(budgetFailures(bundles, budgets), want);
  assert.deepEqual(budgetFailures({ 'apps/x/index.js': { gzip: 1 } }, { 'shell/main.js': 80 }), ['apps/x/index.js has no budget']);
});
