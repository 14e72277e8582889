import assert from 'node:assert/strict';
import { test } from 'node:test';

import { MAX_SEED_BYTES, seedPathProblem, skillBody, skillValues } from './skills-client.js';

test('seed file paths are clean paths inside the workspace', () => {
  for (const [p, ok] of [
    ['notes/plan.md', true], ['a', true], ['.config/x', true],
    ['', false], ['  ', false], ['/etc/passwd', false], ['a\\b', false], ['../x', false], ['a/../b', false], ['a//b', false], ['./a', false], ['a/', false],
  ]) assert.equal(seedPathProblem(p) === '', ok, `${JSON.stringify(p)}: ${seedPathProblem(p)}`);
});

test('the skill form becomes the body, or names the fields to correct', () => {
  assert.deepEqual(skillBody({ name: ' ', prompt: '  ' }).errors, { name: 'Name the skill.', prompt: 'Write the instructions the skill gives the model.' });
  const big = 'x'.repeat(MAX_SEED_BYTES + 1);
  assert.equal(skillBody({ name: 'a', prompt: 'b', files: [{ path: '../up', content: '' }, { path: 'ok.md', content: '1' }, { path: 'ok.md', content: '2' }, { path: 'big.txt', content: big }] }).errors.files,
    '../up: a path may not climb out with "..". ok.md is given twice. big.txt is larger than 256 KB.');
  assert.match(skillBody({ name: 'a', prompt: 'b', files: Array.from({ length: 21 }, (_, i) => ({ path: `f${i}`, content: '' })) }).errors.files, /^At most 20 files\./);
  assert.deepEqual(skillBody({
    name: ' Reviewer ', description: ' Reads diffs ', prompt: 'Review the change.\n', tools: 'read\n grep, \n',
    uses: ['agenttype', 'skill', 'other'], files: [{ path: 'CHECKLIST.md', content: '- tests\n' }, { path: '', content: '' }],
  }).body, {
    name: 'Reviewer', description: 'Reads diffs', prompt: 'Review the change.\n', toolAllowlist: ['read', 'grep'],
    usableAs: ['skill', 'agenttype'], seedFiles: { 'CHECKLIST.md': '- tests\n' },
  });
});

test('a stored skill fills the form it was saved from', () => {
  const values = { name: 'R', description: 'd', prompt: 'p', tools: 'read\ngrep', uses: ['mode'], files: [{ path: 'a.md', content: 'x' }] };
  const { body } = skillBody(values);
  const stored = { ID: '1', Name: body.name, Description: body.description, Prompt: body.prompt, ToolAllowlist: body.toolAllowlist, UsableAs: body.usableAs, SeedFiles: body.seedFiles };
  assert.deepEqual(skillValues(stored), values);
  assert.deepEqual(skillValues({ Name: 'bare', ToolAllowlist: null, SeedFiles: null, UsableAs: null }), { name: 'bare', description: '', prompt: '', tools: '', uses: [], files: [] });
});
