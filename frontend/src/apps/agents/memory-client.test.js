import assert from 'node:assert/strict';
import { test } from 'node:test';

import { coverageRows, knowledgeOf, memoryProjectBody, projectFieldOfFailure, projectUpdateBody, projectValues, storedCoverageRows, articleBody, articleCount, authoringNotes, exportText, fieldOfFailure, importText, indexArticles, searchArticles, slugFromTitle, slugProblem, tagList, treePaths, updateBody } from './memory-client.js';

test('the slug rule takes what the server takes and says why it refuses the rest', () => {
  for (const [slug, ok] of [
    [' Terminal-Agents-Root ', true], ['a.b_c-d9', true], ['x'.repeat(128), true],
    ['', false], ['a--b', false], ['-a', false], ['a.', false], ['a b', false], ['Index', false], ['log', false], ['x'.repeat(129), false], ['ä', false],
  ]) assert.equal(slugProblem(slug) === '', ok, `${JSON.stringify(slug)}: ${slugProblem(slug)}`);
  assert.match(slugProblem('Index'), /"index" is kept/);
  assert.equal(slugFromTitle('  Datasrc: the Dispatch — Café! '), 'datasrc-the-dispatch-cafe');
  assert.equal(slugProblem(slugFromTitle('Ünïcode & more')), '');
});

test('the new article form becomes the create body or names the fields to correct', () => {
  assert.deepEqual(articleBody({ title: ' ', slug: 'a--b' }).errors, {
    title: 'Give the article a title.',
    slug: 'Use lower-case letters and digits, separated by single ".", "_" or "-" (not first or last).',
  });
  const { body } = articleBody({
    title: ' Dispatch ', slug: ' Terminal-Dispatch ', content: '# Dispatch\n', description: ' ', type: ' package ',
    tags: 'core, routing\nweb,', coverage: 'src/{a,b}/**\n\n  docs/x.md  ', resource: '', seeAlso: '', path: '',
  });
  assert.deepEqual(body, {
    title: 'Dispatch', slug: 'terminal-dispatch', content: '# Dispatch\n', coverage: ['src/{a,b}/**', 'docs/x.md'], type: 'package', tags: ['core', 'routing', 'web'],
  });
  assert.deepEqual(tagList(''), []);
});

test('an edit sends only what changed, and new text only when some was written', () => {
  const before = { slug: 'a', title: 'A', description: 'first', type: 'package', resource: '' };
  assert.deepEqual(updateBody(before, { ...before, content: '  ' }), { body: null });
  assert.deepEqual(updateBody(before, { ...before, description: 'second ', resource: 'db://a', content: 'new\n' }).body,
    { slug: 'a', description: 'second', resource: 'db://a', content: 'new\n' });
  assert.deepEqual(updateBody(before, { ...before, type: '' }).body, { slug: 'a', type: '' });
  assert.deepEqual(updateBody(before, { ...before, coverage: '\n' }), { body: null });
  assert.deepEqual(updateBody(before, { ...before, coverage: 'src/a/**\n src/{b,c}.js ' }).body, { slug: 'a', coverage: ['src/a/**', 'src/{b,c}.js'] });
  assert.deepEqual(updateBody(before, { ...before, title: '' }).errors, { title: 'An article keeps a title.' });
});

test('refusals of the authoring routes go to the field they name', () => {
  for (const [text, want] of [
    ["article with slug 'a' already exists", 'slug'],
    ["slug 'a b' must be lowercase letters and digits separated by single . _ - characters", 'slug'],
    ['title: required', 'title'],
    ['article a: card is 1001 chars, max 1000 — the card is the token-budget unit; move depth into the article body', 'content'],
    ['Internal error.', ''],
  ]) assert.equal(fieldOfFailure(text), want, text);
});

// A bundle index as the server builds it: the same article in its type
// group, in the resources and among the stale ones.
const INDEX = {
  root: { slug: 'terminal-agents-root', title: 'Rules' },
  byType: [
    { type: 'db-schema', count: 1, articles: [{ slug: 'db-account', title: 'Account table', description: 'Rows of accounts' }] },
    { type: 'package', count: 2, articles: [{ slug: 'terminal-datasrc', title: 'Datasrc', stale: true, staleNote: 'moved' }, { slug: 'terminal-agents-root', title: 'Rules' }] },
  ],
  byTag: null,
  resources: [{ resource: 'db://account', slug: 'db-account', title: 'Account table' }],
  recentStale: [{ slug: 'terminal-datasrc', title: 'Datasrc', stale: true, staleNote: 'moved' }],
};

const TREE = [
  { id: 1, type: 'category', label: 'db', children: [{ id: 2, parentId: 1, type: 'category', label: 'account', children: [{ id: 3, parentId: 2, type: 'article', articleSlug: 'db-account', article: { slug: 'db-account', title: 'Account table' } }] }] },
  { id: 4, type: 'category', label: '_meta', children: [{ id: 5, parentId: 4, type: 'article', articleSlug: 'terminal-agents-root' }] },
  { id: 6, type: 'category', label: 'empty' },
  { id: 7, type: 'article', articleSlug: 'terminal-datasrc' },
];

test('the index lists each article once with its type, resource and stale note, in title order', () => {
  assert.deepEqual(indexArticles(INDEX), [
    { slug: 'db-account', title: 'Account table', description: 'Rows of accounts', type: 'db-schema', resource: 'db://account', stale: false, staleNote: '' },
    { slug: 'terminal-datasrc', title: 'Datasrc', description: '', type: 'package', resource: '', stale: true, staleNote: 'moved' },
    { slug: 'terminal-agents-root', title: 'Rules', description: '', type: 'package', resource: '', stale: false, staleNote: '' },
  ]);
  assert.deepEqual(indexArticles({ byType: null, resources: null, recentStale: null }), []);
});

test('the tree gives each article its category path and each category its count', () => {
  const paths = treePaths(TREE);
  assert.deepEqual([...paths], [['db-account', 'db/account'], ['terminal-agents-root', '_meta'], ['terminal-datasrc', '']]);
  assert.deepEqual(TREE.map(articleCount), [1, 1, 0, 1]);
});

test('the search keeps the articles that hold every word, in any field and any case', () => {
  const all = indexArticles(INDEX);
  const paths = treePaths(TREE);
  for (const [query, want] of [
    ['', ['db-account', 'terminal-datasrc', 'terminal-agents-root']],
    ['ACCOUNT', ['db-account']],
    ['rows accounts', ['db-account']],
    ['rows datasrc', []],
    ['db://account', ['db-account']],
    ['package', ['terminal-datasrc', 'terminal-agents-root']],
    ['_meta', ['terminal-agents-root']],
    ['terminal-', ['terminal-datasrc', 'terminal-agents-root']],
  ]) assert.deepEqual(searchArticles(all, query, paths).map((a) => a.slug), want, query);
});

test('an export, an import and the notes of a save read as sentences', () => {
  assert.equal(exportText({ outDir: 'corpus', articleCount: 1, indexWritten: true, logWritten: true }), 'Exported 1 article with the index and the log to corpus.');
  assert.equal(exportText({ outDir: 'x', articleCount: 0 }), 'Exported 0 articles to x.');
  assert.deepEqual(importText({ inDir: 'corpus', articlesCreated: 2, articlesUpdated: 1, articlesSkipped: 0 }),
    { text: 'Imported from corpus: 2 created, 1 updated, 0 skipped.', errors: [], fail: false });
  assert.deepEqual(importText({ inDir: 'c', articlesSkipped: 1, errors: ['a.md: YAML parse error'] }).errors, ['a.md: YAML parse error']);
  assert.equal(importText({ inDir: 'c', errors: ['x'] }).fail, true);
  assert.deepEqual(authoringNotes({ article: {}, conflicts: [{ slug: 'b', title: 'B', overlap: ['src/app/**'] }], warnings: ['explicit path "x" disagrees'] }),
    ['Its coverage overlaps B (b) at src/app/**.', 'explicit path "x" disagrees']);
  assert.deepEqual(authoringNotes({ article: {} }), []);
});

test('a new memory project is checked as the server checks it, its token sent only when typed', () => {
  assert.deepEqual(Object.keys(memoryProjectBody({ key: 'Two words', cloneUrl: '', refs: ' , ', unitMode: 'all' }).errors).sort(), ['cloneUrl', 'key', 'refs', 'unitMode']);
  for (const [key, ok] of [['terminal', true], ['Terminal', true], ['a_b-1', true], ['-x', false], ['a/b', false], ['', false]]) {
    assert.equal(!memoryProjectBody({ key, cloneUrl: 'https://git.example/t.git', refs: 'main' }).errors, ok, key);
  }
  assert.deepEqual(memoryProjectBody({ key: ' Terminal ', cloneUrl: ' https://git.example/t.git ', refs: 'main\nrefs/tags/v1, dev', ignore: 'node_modules\n\n', token: '' }).body,
    { key: 'terminal', label: 'terminal', cloneUrl: 'https://git.example/t.git', refs: ['main', 'refs/tags/v1', 'dev'], unitMode: 'directories', ignore: ['node_modules'] });
  assert.equal(memoryProjectBody({ key: 't', cloneUrl: 'u', refs: 'main', token: ' ghp_x ' }).body.token, 'ghp_x');
});

test('a project edit sends only what changed, a typed token only, and names the fields to correct', () => {
  const stored = { id: 7, key: 'terminal', label: 'Terminal', cloneUrl: 'https://git.example/t.git', refs: ['main', 'v1'], unitMode: 'directories', ignore: ['build'], order: 2, enabled: true, token: '********' };
  const start = projectValues(stored);
  assert.deepEqual(start, { label: 'Terminal', cloneUrl: 'https://git.example/t.git', refs: 'main\nv1', unitMode: 'directories', ignore: 'build', order: '2', enabled: true, token: '' });
  const cases = [
    ['the form as loaded', {}, { body: null }],
    ['the refs reordered and given by commas', { refs: 'v1, main' }, { body: { id: 7, refs: ['v1', 'main'] } }],
    ['the same refs with blank lines', { refs: '\nmain\n\nv1\n' }, { body: null }],
    ['a new name, walk and place, switched off', { label: ' Server ', unitMode: 'doc-only', order: '-1', enabled: false }, { body: { id: 7, label: 'Server', unitMode: 'doc-only', order: -1, enabled: false } }],
    ['the ignore list emptied', { ignore: '' }, { body: { id: 7, ignore: [] } }],
    ['a typed token alone', { token: ' ghp_new ' }, { body: { id: 7, token: 'ghp_new' } }],
    ['an address changed', { cloneUrl: 'https://git.example/u.git' }, { body: { id: 7, cloneUrl: 'https://git.example/u.git' } }],
    ['fields emptied or wrong', { label: ' ', cloneUrl: 'https://a b', refs: ',', order: '1.5', unitMode: 'all' }, { errors: {
      label: 'A project keeps a name.', cloneUrl: 'An address has no spaces.', refs: 'Name at least one branch or ref, such as main.',
      order: 'Give a whole number; lower numbers come first.', unitMode: 'Choose how the repository is walked.' } }],
  ];
  for (const [what, change, want] of cases) assert.deepEqual(projectUpdateBody(stored, { ...start, ...change }), want, what);
  // A project stored without order or ignore list compares as zero and empty.
  assert.deepEqual(projectUpdateBody({ id: 3, key: 'k', label: 'K', cloneUrl: 'https://g/k', refs: ['main'] }, { ...projectValues({ label: 'K', cloneUrl: 'https://g/k', refs: ['main'] }), order: '0' }), { body: null });
});

test('refusals of the project routes go to the field they name', () => {
  for (const [text, field] of [
    ["Key must be a single clean path segment (lowercase, [a-z0-9_-])", 'key'],
    ["Project with key 'terminal' already exists", 'key'],
    ['cloneUrl must be an http or https URL', 'cloneUrl'],
    ['At least one ref is required', 'refs'],
    ["UnitMode must be 'directories' or 'doc-only'", 'unitMode'],
    ['Project not found', ''],
  ]) assert.equal(projectFieldOfFailure(text), field, text);
});

test('a coverage report reads per project: covered, uncovered directories, no directory, refs that failed', () => {
  const report = {
    projects: [
      { key: 'all', label: 'All covered', uncovered: null, refsChecked: ['main'] },
      { key: 'gaps', label: 'With gaps', uncovered: ['gaps/src/a', 'gaps/src/b'], refsChecked: ['main', 'v1'] },
      { key: 'bare', label: '', uncovered: [], refsChecked: ['main'] },
      { key: 'gone', label: 'Gone', uncovered: [], refsChecked: null },
      { key: 'half', label: 'Half', uncovered: ['half/x'], refsChecked: ['main'] },
    ],
    errors: [
      { key: 'gone', ref: 'main', error: 'ls-remote: resolve git.example: Name or service not known' },
      { key: 'half', ref: 'v2', error: 'ls-remote: no such ref' },
      { key: 'other', ref: 'main', error: 'clone: cut off' },
    ],
  };
  assert.deepEqual(coverageRows(report).map((r) => [r.key, r.label, r.text, r.uncovered, r.errors]), [
    ['all', 'All covered', 'Every directory is covered at main.', [], []],
    ['gaps', 'With gaps', '2 directories no article covers at main, v1.', ['gaps/src/a', 'gaps/src/b'], []],
    ['bare', 'bare', 'No directory with files was found at main.', [], []],
    ['gone', 'Gone', 'Not checked: no ref could be read.', [], ['main: ls-remote: resolve git.example: Name or service not known']],
    ['half', 'Half', '1 directory no article covers at main.', ['half/x'], ['v2: ls-remote: no such ref']],
    ['other', 'other', 'Not checked.', [], ['main: clone: cut off']],
  ]);
  assert.deepEqual(coverageRows(null), []);
  const kept = storedCoverageRows([
    { projectKey: 'gaps', projectLabel: 'With gaps', uncovered: ['gaps/src/a'], refsChecked: ['main'], error: '', updatedAt: '2026-01-02T03:04:05Z' },
    { projectKey: 'gone', projectLabel: 'Gone', uncovered: null, refsChecked: null, error: 'gone/main: ls-remote: refused', updatedAt: '2026-01-02T03:04:06Z' },
  ]);
  assert.deepEqual(kept.map((r) => [r.key, r.text, r.uncovered, r.errors, r.updatedAt]), [
    ['gaps', '1 directory no article covers at main.', ['gaps/src/a'], [], '2026-01-02T03:04:05Z'],
    ['gone', 'Not checked: no ref could be read.', [], ['gone/main: ls-remote: refused'], '2026-01-02T03:04:06Z'],
  ]);
});

test('a resource look-up is found only with articles; their flags are kept', () => {
  assert.deepEqual(knowledgeOf({ status: 'gap', resource: 'db://x' }), { found: false, resource: 'db://x', articles: [] });
  const got = knowledgeOf({ status: 'found', resource: 'db://account', articles: [
    { slug: 'acct', title: 'Accounts', type: 'db-schema', stale: true, staleNote: 'moved' },
    { slug: 'acct-2', title: '', description: 'More.' },
  ] });
  assert.equal(got.found, true);
  assert.deepEqual(got.articles, [
    { slug: 'acct', title: 'Accounts', description: '', type: 'db-schema', stale: true, staleNote: 'moved' },
    { slug: 'acct-2', title: 'acct-2', description: 'More.', type: '', stale: false, staleNote: '' },
  ]);
});
