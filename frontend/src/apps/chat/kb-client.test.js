import { test } from 'node:test';
import assert from 'node:assert/strict';
import { articleBody, articleProblem, articlesOf, fileArticles, folderIdOf, folderName, textOf, titleOf } from './kb-client.js';

const folders = [
  { id: 'kbf_a', name: 'Guides', position: 0 },
  { id: 'kbf_b', name: 'Setups', position: 1, legacyName: 'setups' },
];
const art = (id, body, extra = {}) => ({ id, kind: 'kb-article', body, ...extra });

test('an article is filed by its folder id, else by its legacy name, else unfiled', () => {
  const cases = [
    ['folder id', { folderId: 'kbf_a' }, 'kbf_a'],
    ['folder id wins over a legacy name', { folderId: 'kbf_a', folder: 'setups' }, 'kbf_a'],
    ['legacy name, trimmed', { folder: '  setups ' }, 'kbf_b'],
    ['legacy name in another case is another name', { folder: 'Setups' }, ''],
    ['a folder\'s display name is not its legacy name', { folder: 'Guides' }, ''],
    ['a deleted folder\'s id', { folderId: 'kbf_gone', folder: 'setups' }, ''],
    ['blank legacy name', { folder: '   ' }, ''],
    ['nothing', {}, ''],
    ['a body that is text', '{"folderId":"kbf_b"}', 'kbf_b'],
    ['a body that is no object', '[1]', ''],
  ];
  for (const [name, body, want] of cases) assert.equal(folderIdOf(art(1, body), folders), want, name);
});

test('the list holds every folder in order, then the unfiled articles only when there are some', () => {
  const list = articlesOf([
    art(3, { title: 'zeta', folderId: 'kbf_b' }),
    art(1, { title: 'Alpha', folder: 'setups' }),
    art(2, { title: 'loose' }),
    art(4, { title: 'gone', folderId: 'kbf_a' }, { deletedAt: '2026-01-01T00:00:00Z' }),
    { id: 5, kind: 'kb-pin', body: { targetSeq: 1 } },
  ]);
  const groups = fileArticles(list, folders);
  assert.deepEqual(groups.map((g) => [g.folder && g.folder.name, g.articles.map((a) => a.id)]),
    [['Guides', []], ['Setups', [1, 3]], [null, [2]]]);
  assert.deepEqual(fileArticles(list.filter((a) => a.id !== 2), folders).map((g) => g.folder && g.folder.id), ['kbf_a', 'kbf_b']);
  assert.deepEqual(fileArticles(list, []).map((g) => [g.folder, g.articles.length]), [[null, 3]]);
});

test('a written or edited body keeps what else the article held and follows the chosen folder', () => {
  const base = { title: 'Old', folder: 'setups', tags: ['x'], doc: { text: 'before', v: 2 }, media: [{ blobId: 'm1' }] };
  assert.deepEqual(articleBody(base, { title: '  New  ', text: 'after', folderId: 'kbf_a' }),
    { title: 'New', tags: ['x'], doc: { text: 'after', v: 2 }, media: [{ blobId: 'm1' }], folderId: 'kbf_a' });
  const unfiled = articleBody({ ...base, folderId: 'kbf_b' }, { title: 'T', text: '', folderId: '' });
  assert.equal('folderId' in unfiled, false);
  assert.equal('folder' in unfiled, false, 'a legacy name would file it again');
  assert.equal(folderIdOf(art(1, unfiled), folders), '');
  assert.deepEqual(articleBody(null, { title: 'Fresh', text: 'a\nb', folderId: 'kbf_b' }), { title: 'Fresh', doc: { text: 'a\nb' }, folderId: 'kbf_b' });
  assert.equal(base.folder, 'setups', 'the old body is left as it was');
});

test('titles, texts and folder names as the reader sees them; a title is needed', () => {
  assert.equal(titleOf(art(1, { title: ' Risk ' })), 'Risk');
  assert.equal(titleOf(art(1, { title: 3 })), 'Untitled article');
  assert.equal(textOf(art(1, { doc: { text: 'body' } })), 'body');
  assert.equal(textOf(art(1, { doc: 'raw' })), '');
  assert.equal(folderName(folders, 'kbf_b'), 'Setups');
  assert.equal(folderName(folders, ''), 'Unfiled');
  assert.equal(articleProblem({ title: '  ' }), 'Give the article a title.');
  assert.equal(articleProblem({ title: 'x' }), '');
});
