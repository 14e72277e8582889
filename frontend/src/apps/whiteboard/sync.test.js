import test from 'node:test';
import assert from 'node:assert/strict';
import { BoardDoc } from './board.js';
import { BATCH_LIMIT, BoardSync, buildBatches, refusalText } from './sync.js';
import { bump, newRecord } from './scene.js';

const rect = (x = 0) => newRecord('rectangle', { x, y: 0 }, { index: 'a0' });

// A server double that applies the conflict rule to what it stores and
// answers each batch as the edit path does; `refuse` makes it refuse the
// next batch with that reason.
function fakeServer() {
  const stored = new Map();
  const srv = {
    rev: 0, batches: [], refuse: '',
    async submit(tx) {
      srv.batches.push(tx);
      if (srv.refuse) { const data = srv.refuse; srv.refuse = ''; return { ok: false, data, code: 1009, status: 200 }; }
      const accepted = [];
      const rejected = [];
      let wrote = false;
      for (const r of tx.records) {
        const s = stored.get(r.id);
        const newer = !s || s.version < r.version || (s.version === r.version && r.versionNonce < s.versionNonce);
        const same = s && s.version === r.version && s.versionNonce === r.versionNonce;
        if (newer) { stored.set(r.id, r); wrote = true; accepted.push(r.id); } else if (same) accepted.push(r.id);
        else rejected.push({ id: r.id, record: s });
      }
      if (wrote) srv.rev += 1;
      return { ok: true, data: { rev: srv.rev, accepted, rejected }, code: 0, status: 200 };
    },
    stored,
  };
  return srv;
}

function setup(records = []) {
  const doc = new BoardDoc(records, 0);
  const srv = fakeServer();
  const seen = { changes: 0, refused: [], reloads: 0 };
  const sync = new BoardSync(doc, {
    boardId: 'B1',
    submit: (tx) => srv.submit(tx),
    catchUp: async (since) => srv.catchUp(since),
    onChange: () => { seen.changes += 1; },
    onRefused: (why) => seen.refused.push(why),
    onReload: () => { seen.reloads += 1; },
  });
  return { doc, srv, sync, seen };
}

test('batches carry the edit path keys and split at the record limit', () => {
  const many = Array.from({ length: BATCH_LIMIT + 2 }, (_, i) => ({ id: String(i) }));
  const out = buildBatches(many, { baseRev: 4, label: 'paste' });
  assert.deepEqual(out.map((b) => b.records.length), [BATCH_LIMIT, 2]);
  assert.deepEqual(Object.keys(out[0]).sort(), ['baseRev', 'label', 'origin', 'records']);
  assert.deepEqual([out[1].baseRev, out[1].origin, out[1].label], [4, 'editor', 'paste']);
  assert.equal(buildBatches([{ id: 'x' }], { checkpoint: 'bulk-delete' })[0].checkpoint, 'bulk-delete');
});

test('edits go out in order and the board takes the answered revision', async () => {
  const { doc, srv, sync } = setup();
  const a = rect();
  await sync.send(doc.change([a]), 'add');
  const moved = bump(a, { x: 50 });
  await sync.send(doc.change([moved]), 'move');
  assert.deepEqual(srv.batches.map((b) => [b.label, b.records[0].version]), [['add', 1], ['move', 2]]);
  assert.equal(doc.rev, 2);
  assert.equal(srv.stored.get(a.id).x, 50);
});

test('a refused batch is taken back in the page with the reason, and leaves the undo history', async () => {
  const a = rect();
  const { doc, srv, sync, seen } = setup([a]);
  srv.stored.set(a.id, a);
  srv.refuse = 'element x: field x: must be finite within ±10^7, got 1e+99';
  const applied = doc.change([bump(a, { x: 1e99 })]);
  await sync.send(applied, 'move');
  assert.equal(doc.get(a.id), a, 'the record before the edit is back');
  assert.deepEqual(seen.refused, ['element x: field x: must be finite within ±10^7, got 1e+99']);
  assert.equal(doc.canUndo, false);
  // A new element refused goes away altogether.
  srv.refuse = 'board would hold 20001 live elements, limit is 20000';
  const b = rect(300);
  await sync.send(doc.change([b]), 'add');
  assert.equal(doc.records.has(b.id), false);
});

test('a record that lost the conflict is replaced by the stored winner', async () => {
  const a = rect();
  const { doc, srv, sync } = setup([a]);
  const theirs = bump(bump(a, { x: 900 }));
  srv.stored.set(a.id, theirs);
  await sync.send(doc.change([bump(a, { x: 5 })]), 'move');
  assert.equal(doc.get(a.id).x, 900);
});

test('pushes merge by the conflict rule and only for this board', () => {
  const a = rect();
  const { doc, sync, seen } = setup([a]);
  const newer = bump(a, { x: 70 });
  assert.equal(sync.receive({ boardId: 'other', rev: 9, records: [newer] }), false);
  assert.equal(doc.get(a.id).x, 0);
  assert.equal(sync.receive({ boardId: 'B1', rev: 3, records: [newer] }), true);
  assert.deepEqual([doc.get(a.id).x, doc.rev, seen.changes], [70, 3, 1]);
  // An older record arriving late changes nothing, a deletion removes the element.
  assert.equal(sync.receive({ boardId: 'B1', rev: 4, records: [a] }), false);
  sync.receive({ boardId: 'B1', rev: 5, records: [bump(newer, { isDeleted: true })] });
  assert.equal(doc.get(a.id), null);
  assert.equal(doc.live().length, 0);
});

test('catch-up merges what was missed, or reloads when the server says so', async () => {
  const a = rect();
  const { doc, srv, sync, seen } = setup([a]);
  const later = bump(a, { y: 40 });
  srv.catchUp = async (since) => ({ ok: true, data: since === 0 ? { rev: 6, records: [later] } : { rev: 0, records: null, reload: true } });
  await sync.catchUp();
  assert.deepEqual([doc.get(a.id).y, doc.rev, seen.reloads], [40, 6, 0]);
  await sync.catchUp();
  assert.equal(seen.reloads, 1);
});

test('undo and redo send new edits above the current versions', () => {
  const doc = new BoardDoc([], 0);
  const a = rect();
  doc.change([a]);
  doc.change([bump(a, { x: 30 })]);
  const u1 = doc.undo();
  assert.deepEqual([u1.records[0].x, u1.records[0].version], [0, 3]);
  const u2 = doc.undo();
  assert.equal(u2.records[0].isDeleted, true, 'undoing the creation deletes the element');
  assert.equal(doc.undo(), null);
  const r1 = doc.redo();
  assert.deepEqual([r1.records[0].isDeleted, r1.records[0].version], [false, 5]);
  assert.equal(doc.redo().records[0].x, 30);
  assert.equal(doc.canRedo, false);
  // A new edit after an undo clears what redo could bring back.
  doc.undo();
  doc.change([bump(doc.get(a.id), { y: 9 })]);
  assert.equal(doc.canRedo, false);
});

test('failure texts name the server reason or the missing connection', () => {
  assert.equal(refusalText({ ok: false, data: 'Board not found.', status: 200 }), 'Board not found.');
  assert.equal(refusalText({ ok: false, data: null, status: 0 }), 'The server cannot be reached.');
});

test('a batch that cannot reach the server waits with those after it and goes out on resume', async () => {
  const { doc, srv, sync } = setup();
  let offline = true;
  let told = 0;
  sync.io.onOffline = () => { told += 1; };
  const real = srv.submit;
  srv.submit = async (tx) => (offline ? { ok: false, data: 'The server cannot be reached.', code: 0, status: 0 } : real(tx));
  const a = rect();
  await sync.send(doc.change([a]), 'add');
  const b = rect(200);
  await sync.send(doc.change([b]), 'add');
  assert.equal(told, 2, 'each edit that has to wait says so');
  assert.equal(sync.pending, 2, 'both edits wait');
  assert.ok(doc.get(a.id) && doc.get(b.id), 'nothing is taken back');
  offline = false;
  await sync.resume();
  assert.equal(sync.pending, 0);
  assert.deepEqual([...srv.stored.keys()], [a.id, b.id], 'sent in the order they were made');
  assert.equal(doc.rev, 2);
});

test('the library request names a known scope and sort, a page from 1 and whole tag ids', async () => {
  const { listRequest } = await import('./client.js');
  assert.deepEqual(listRequest({ query: '  flow ', scope: 'trash', sort: 'name', page: 3, tagIds: ['4', 0, -2, 2.5, 'x', 7] }),
    { query: 'flow', scope: 'trash', sort: 'name', page: 3, pageSize: 60, tagIds: [4, 7] });
  assert.deepEqual(listRequest({ scope: 'everything', sort: 'size', page: 0 }),
    { query: '', scope: 'all', sort: 'lastOpened', page: 1, pageSize: 60, tagIds: [] });
});

test('the wheel pans unless the user chose zoom for it', async () => {
  const { wheelBehavior } = await import('./client.js');
  const cases = [
    [[], 'pan'],
    [[{ appId: 'brimel_whiteboard', key: 'editor.wheelBehavior', value: 'zoom' }], 'zoom'],
    [[{ appId: 'brimel_whiteboard', key: 'brimel_whiteboard.editor.wheelBehavior', value: null, default: 'zoom' }], 'zoom'],
    [[{ appId: 'brimel_whiteboard', key: 'editor.wheelBehavior', value: 'pan' }], 'pan'],
    [[{ appId: 'other_app', key: 'editor.wheelBehavior', value: 'zoom' }], 'pan'],
    [null, 'pan'],
  ];
  for (const [settings, want] of cases) assert.equal(wheelBehavior(settings), want, JSON.stringify(settings));
});
