import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  articleBody, articleProblem, articlesOf, byRecentChange, fileArticles, folderIdOf, folderName, hasSource, indexModeOf,
  mediaOf, parseTags, sourceOf, sourcesOf, tagsOf, tagsText, textOf, titleOf,
} from './kb-client.js';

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

test('tags read in both forms, without blanks or repeats; typed tags keep the colours they had', () => {
  const cases = [
    ['bare strings and objects', ['risk', { label: 'Setups', color: '#f80' }], [{ label: 'risk' }, { label: 'Setups', color: '#f80' }]],
    ['trimmed, blank and repeated labels dropped', [' risk ', '', { label: '  ' }, 'RISK', { label: 'risk', color: 'red' }], [{ label: 'risk' }]],
    ['not labels at all', [3, null, { color: 'red' }, ['x']], []],
    ['no list', 'risk', []],
  ];
  for (const [name, tags, want] of cases) assert.deepEqual(tagsOf(art(1, { tags })), want, name);
  const before = [{ label: 'Risk', color: '#f00' }, { label: 'old' }];
  assert.deepEqual(parseTags(' risk , momentum,, Momentum ,old', before), [{ label: 'risk', color: '#f00' }, { label: 'momentum' }, { label: 'old' }]);
  assert.deepEqual(parseTags('   '), []);
  assert.equal(tagsText(tagsOf(art(1, { tags: ['a', { label: 'b c' }] }))), 'a, b c');
});

test('files and sources are the entries that name what they point at', () => {
  const media = [{ blobId: 'b1', mime: 'image/png' }, { blobId: '' }, 'b2', null, { fileName: 'x' }, { blobId: 'b3' }];
  assert.deepEqual(mediaOf(art(1, { media })).map((r) => r.blobId), ['b1', 'b3']);
  assert.deepEqual(mediaOf(art(1, { media: { blobId: 'b1' } })), []);
  const sources = [{ channelId: 'c1', seq: 4 }, { channelId: 'c1', seq: '4' }, { channelId: '', seq: 2 }, { channelId: 'c2', seq: 0 }, { channelId: 'c2', seq: 1.5 }, { channelId: 'c3', seq: 9, sentAt: 't' }];
  assert.deepEqual(sourcesOf(art(1, { sources })), [{ channelId: 'c1', seq: 4 }, { channelId: 'c3', seq: 9, sentAt: 't' }]);
});

test('a message becomes a source at its host position once it has one', () => {
  const cases = [
    ['host position', { hostSeq: 12, seq: 3, senderPubkey: 'pk', sentAt: '2026-01-02T03:04:05Z' }, { channelId: 'ch', seq: 12, senderPubkey: 'pk', sentAt: '2026-01-02T03:04:05Z' }],
    ['own position while it has none', { hostSeq: null, seq: 3, senderPubkey: 'pk' }, { channelId: 'ch', seq: 3, senderPubkey: 'pk' }],
    ['nothing known of the sender', { seq: 5 }, { channelId: 'ch', seq: 5 }],
  ];
  for (const [name, m, want] of cases) assert.deepEqual(sourceOf(m, 'ch'), want, name);
  assert.equal(hasSource([{ channelId: 'ch', seq: 12 }], sourceOf({ hostSeq: 12 }, 'ch')), true);
  assert.equal(hasSource([{ channelId: 'ch', seq: 12 }], sourceOf({ hostSeq: 12 }, 'other')), false);
});

test('a body with tags, files and sources; an edit body changes the lists it is given and keeps the rest', () => {
  const item = { blobId: 'm1', thumbnailBlobId: 't1', decryptionKey: 'k', fileName: 'chart.png', mime: 'image/png', sizeBytes: 10, width: 4, height: 3 };
  const source = { channelId: 'c1', seq: 7, senderPubkey: 'pk', sentAt: '2026-01-01T00:00:00Z' };
  const fresh = articleBody(null, { title: 'Gaps', text: 'Fade them.', folderId: 'kbf_a', tags: [{ label: 'risk' }, { label: 'gap', color: '#0a0' }], media: [item], sources: [source] });
  assert.deepEqual(fresh, { title: 'Gaps', doc: { text: 'Fade them.' }, folderId: 'kbf_a', tags: [{ label: 'risk' }, { label: 'gap', color: '#0a0' }], media: [item], sources: [source] });
  assert.deepEqual(JSON.parse(JSON.stringify(fresh)), fresh, 'the body survives being sent as JSON');
  assert.deepEqual(articleBody(null, { title: 'Bare', text: '', tags: [], media: [], sources: [] }), { title: 'Bare', doc: { text: '' } }, 'empty lists are left out');

  const edited = articleBody(fresh, { title: 'Gaps', text: 'Fade them.', folderId: 'kbf_a', tags: [{ label: 'gap', color: '#0a0' }], media: [] });
  assert.deepEqual(edited.tags, [{ label: 'gap', color: '#0a0' }]);
  assert.equal('media' in edited, false, 'a file taken off is gone');
  assert.deepEqual(edited.sources, [source], 'sources not given stay');
  assert.deepEqual(fresh.tags.length, 2, 'the body before is left as it was');
  edited.sources[0].seq = 99;
  assert.equal(fresh.sources[0].seq, 7, 'no list is shared with the body before');
});

test('the index mode comes from the user\'s settings; the recent mode lists the latest change first', () => {
  const cases = [
    ['the app key', [{ key: 'brimel_chat.kb.indexMode', value: 'recent' }], 'recent'],
    ['the bare key', [{ key: 'kb.indexMode', value: 'recent' }], 'recent'],
    ['the default', [{ key: 'brimel_chat.kb.indexMode', value: 'folders' }], 'folders'],
    ['an unknown mode', [{ key: 'kb.indexMode', value: 'alphabet' }], 'folders'],
    ['another key', [{ key: 'brimel_chat.kb.listMode', value: 'recent' }], 'folders'],
    ['no list', null, 'folders'],
  ];
  for (const [name, list, want] of cases) assert.equal(indexModeOf(list), want, name);
  const list = [
    art(1, { title: 'a' }, { sentAt: '2026-01-01T10:00:00Z', editedAt: '2026-01-05T10:00:00Z' }),
    art(2, { title: 'b' }, { sentAt: '2026-01-03T10:00:00Z' }),
    art(3, { title: 'c' }, { sentAt: '2026-01-05T10:00:00Z' }),
    art(4, { title: 'd' }, { sentAt: 'garbled' }),
    art(5, { title: 'e' }, { sentAt: '2026-01-04T10:00:00Z' }),
  ];
  assert.deepEqual(byRecentChange(list).map((a) => a.id), [3, 1, 5, 2, 4], 'an edit counts as a change; a tie goes to the newer message');
  assert.deepEqual(list.map((a) => a.id), [1, 2, 3, 4, 5], 'the list given is left in its order');
});
