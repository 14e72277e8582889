import test from 'node:test';
import assert from 'node:assert/strict';
import {
  boxFromDrag, bump, deleted, describe, hitTest, inBox, linearBetween, moved, newLabelFor, newRecord, reconcile,
  rerouted, resized, settle, topIndex, withBoundArrow,
} from './scene.js';
import { validateRecord } from './core/model/validate.js';
import { layoutContainerLabel } from './core/text/label-layout.js';

const rect = (fields = {}) => newRecord('rectangle', { x: 0, y: 0, width: 100, height: 50, ...fields }, { index: 'a0' });
const byIdOf = (...rs) => new Map(rs.map((r) => [r.id, r]));

test('reconcile follows the edit path: higher version, then lower nonce, equal stamps are the same edit', () => {
  const cases = [
    ['no stored record', null, { version: 1, versionNonce: 5 }, 'accept'],
    ['nothing incoming', { version: 1 }, null, 'noop'],
    ['older incoming', { version: 3, versionNonce: 1 }, { version: 2, versionNonce: 0 }, 'reject'],
    ['newer incoming', { version: 2, versionNonce: 0 }, { version: 3, versionNonce: 99 }, 'accept'],
    ['equal version, lower nonce', { version: 2, versionNonce: 9 }, { version: 2, versionNonce: 5 }, 'accept'],
    ['equal version, higher nonce', { version: 2, versionNonce: 5 }, { version: 2, versionNonce: 9 }, 'reject'],
    ['same stamp', { version: 2, versionNonce: 5 }, { version: 2, versionNonce: 5 }, 'noop'],
    ['missing numbers count as 0', { version: 'x' }, { version: 1 }, 'accept'],
  ];
  for (const [name, stored, incoming, want] of cases) assert.equal(reconcile(stored, incoming), want, name);
});

test('new records are complete, valid version-1 records; edits raise the version and renew the nonce', () => {
  const r = newRecord('ellipse', { x: 10, y: 20, width: 30, height: 40 }, { index: 'a1', random: () => 0.5, now: 7 });
  assert.equal(validateRecord(r), null);
  assert.equal(r.id.length, 21);
  assert.deepEqual([r.version, r.versionNonce, r.isDeleted, r.created, r.index], [1, 2 ** 30, false, 7, 'a1']);
  assert.equal(r.strokeColor, '#1e1e1e');
  const e = bump(r, { x: 11 }, { random: () => 0.25, now: 9 });
  assert.deepEqual([e.version, e.versionNonce, e.x, e.updated, e.y], [2, 2 ** 29, 11, 9, 20]);
  assert.equal(r.x, 10, 'the original stays as it was');
});

test('a drag gives a box whichever way it goes; shift makes it square', () => {
  assert.deepEqual(boxFromDrag([50, 60], [10, 20]), { x: 10, y: 20, width: 40, height: 40 });
  assert.deepEqual(boxFromDrag([0, 0], [30, -10], { square: true }), { x: 0, y: -30, width: 30, height: 30 });
});

test('hit testing finds the topmost element, follows outlines and answers a label for its container', () => {
  const under = rect({ x: 0, y: 0, width: 100, height: 100 });
  const over = newRecord('ellipse', { x: 50, y: 50, width: 100, height: 100 }, { index: 'a5' });
  const { label, changes } = newLabelFor(under, 'Hi', { index: 'a9' });
  const box = { ...under, ...changes };
  const line = newRecord('line', { x: 0, y: 200, points: [[0, 0], [100, 0]], width: 100, height: 0 }, { index: 'a6' });
  const all = [box, over, label, line];
  assert.equal(hitTest(all, [90, 90]), over.id, 'both hold the point: the later one wins');
  assert.equal(hitTest(all, [10, 10]), box.id);
  // The ellipse's box corner lies outside the ellipse itself.
  assert.equal(hitTest(all, [148, 148], 1), null);
  assert.equal(hitTest(all, [50, 200.5]), line.id);
  assert.equal(hitTest(all, [50, 230]), null);
  assert.equal(hitTest([label, box], [label.x + 1, label.y + 1]), box.id, 'the label answers for its container');
  assert.equal(hitTest(all, [90, 90], 4, { exclude: new Set([over.id]) }), box.id);
  assert.equal(hitTest(all, [50, 200], 4, { bindableOnly: true }), null, 'a line is not a binding target');
});

test('a marquee selects what lies wholly inside it, never a label on its own', () => {
  const a = rect({ x: 0, y: 0, width: 10, height: 10 });
  const b = rect({ x: 5, y: 5, width: 100, height: 10 });
  const { label, changes } = newLabelFor(a, 'x', { index: 'a3' });
  assert.deepEqual(inBox([{ ...a, ...changes }, b, label], [-1, -1, 50, 50]), [a.id]);
});

test('an arrow drawn between two shapes is bound to both and meets their outlines', () => {
  const left = rect({ x: 0, y: 0, width: 100, height: 100 });
  const right = newRecord('ellipse', { x: 300, y: 0, width: 100, height: 100 }, { index: 'a2' });
  const arrow = newRecord('arrow', { endArrowhead: 'arrow' }, { index: 'a3' });
  const geo = linearBetween(arrow, [50, 50], [350, 50], left, right);
  assert.equal(geo.startBinding.elementId, left.id);
  assert.equal(geo.endBinding.elementId, right.id);
  // The ends stop a gap short of the right edge of the box and the left of the ellipse.
  assert.ok(geo.x > 100 && geo.x < 110, `start ${geo.x}`);
  const endX = geo.x + geo.points[1][0];
  assert.ok(endX < 300 && endX > 290, `end ${endX}`);
  assert.equal(geo.y, 50);
  const free = linearBetween(arrow, [1, 2], [30, 40], null, null);
  assert.deepEqual([free.x, free.y, free.points, free.startBinding], [1, 2, [[0, 0], [29, 38]], null]);
  assert.equal(validateRecord({ ...arrow, ...geo }), null);
});

test('moving a bound shape re-routes its arrows and keeps their labels on the path', () => {
  const a = rect({ x: 0, y: 0, width: 100, height: 100 });
  const b = rect({ x: 300, y: 0, width: 100, height: 100 });
  const arrow0 = newRecord('arrow', {}, { index: 'a3' });
  const arrow = { ...arrow0, ...linearBetween(arrow0, [50, 50], [350, 50], a, b) };
  const { label, changes } = newLabelFor(arrow, 'flows', { index: 'a4' });
  const arrowL = { ...arrow, ...changes };
  const byId = byIdOf(withBoundArrow(a, arrow.id), withBoundArrow(b, arrow.id), arrowL, label);
  const out = moved(byId, [b.id], 0, 200);
  assert.deepEqual([...out.keys()].sort(), [b.id, arrow.id, label.id].sort());
  const moveArrow = out.get(arrow.id);
  const end = [moveArrow.x + moveArrow.points[1][0], moveArrow.y + moveArrow.points[1][1]];
  assert.ok(end[1] > 200 && end[1] < 250, `the end follows the shape down: ${end}`);
  assert.deepEqual(moveArrow.startBinding, arrow.startBinding);
  // The label sits where the core's layout puts it on the new path.
  const want = layoutContainerLabel(moveArrow, label).label;
  assert.deepEqual([out.get(label.id).x, out.get(label.id).y], [want.x, want.y]);
  assert.notEqual(out.get(label.id).y, label.y);
});

test('an arrow moved on its own lets go of the shapes it was bound to', () => {
  const a = rect();
  const arrow0 = newRecord('arrow', {}, { index: 'a3' });
  const arrow = { ...arrow0, ...linearBetween(arrow0, [50, 25], [300, 25], a, null) };
  const out = moved(byIdOf(a, arrow), [arrow.id], 0, 100);
  assert.equal(out.get(arrow.id).startBinding, null);
  assert.equal(out.has(a.id), false);
});

test('a shape grows to hold its label; a label edit is laid out again', () => {
  const r = rect({ width: 100, height: 40 });
  const { label, changes } = newLabelFor(r, 'one\ntwo\nthree', { index: 'a1' });
  assert.ok(changes.height > 40, `grown to ${changes.height}`);
  assert.deepEqual(changes.boundElements, [{ id: label.id, type: 'text' }]);
  assert.equal(label.containerId, r.id);
  assert.equal(validateRecord(label), null);
  const box = { ...r, ...changes };
  const out = settle(byIdOf(box, label), new Map([[label.id, { ...label, text: 'short', originalText: 'short' }]]));
  const laid = layoutContainerLabel(box, { ...label, text: 'short', originalText: 'short' });
  assert.equal(out.get(label.id).width, laid.label.width);
});

test('resizing moves the dragged corner and keeps the opposite one', () => {
  const r = rect({ x: 10, y: 10, width: 100, height: 50 });
  const out = resized(byIdOf(r), r.id, 'nw', [0, 0]);
  assert.deepEqual(['x', 'y', 'width', 'height'].map((k) => out.get(r.id)[k]), [0, 0, 110, 60]);
  const past = resized(byIdOf(r), r.id, 'se', [-100, -100]);
  assert.deepEqual(['x', 'y', 'width', 'height'].map((k) => past.get(r.id)[k]), [10, 10, 1, 1], 'never below the minimum size');
  const line = newRecord('line', { x: 0, y: 0, points: [[0, 0], [100, 50]], width: 100, height: 50 }, { index: 'a1' });
  const l = resized(byIdOf(line), line.id, 'se', [200, 100]).get(line.id);
  assert.deepEqual(l.points, [[0, 0], [200, 100]]);
});

test('deleting takes labels along and unbinds the arrows that pointed at the element', () => {
  const a = rect();
  const { label, changes } = newLabelFor(a, 'A', { index: 'a2' });
  const arrow0 = newRecord('arrow', {}, { index: 'a3' });
  const arrow = { ...arrow0, ...linearBetween(arrow0, [50, 25], [300, 25], a, null) };
  const out = deleted(byIdOf({ ...a, ...changes }, label, arrow), [a.id]);
  assert.equal(out.get(a.id).isDeleted, true);
  assert.equal(out.get(label.id).isDeleted, true);
  assert.equal(out.get(arrow.id).isDeleted, false);
  assert.equal(out.get(arrow.id).startBinding, null);
});

test('a new element goes above every other; the outline names arrows by their ends', () => {
  assert.equal(topIndex([]), 'a0');
  assert.equal(topIndex([{ index: 'a0' }, { index: 'a5' }, { index: 'a1' }]), 'a6');
  const a = rect();
  const { label, changes } = newLabelFor(a, 'Start', { index: 'a1' });
  const e = newRecord('ellipse', { x: 300 }, { index: 'a2' });
  const arrow0 = newRecord('arrow', {}, { index: 'a3' });
  const arrow = { ...arrow0, ...linearBetween(arrow0, [50, 25], [350, 50], a, e) };
  const byId = byIdOf({ ...a, ...changes }, label, e, arrow);
  assert.equal(describe(arrow, byId), 'Arrow from Rectangle “Start” to Ellipse');
  assert.equal(describe(byId.get(a.id), byId), 'Rectangle “Start”');
  assert.equal(rerouted({ ...arrow, startBinding: null, endBinding: null }, byId), null);
});

test('a style reaches only the fields a type has', async () => {
  const { styledFields } = await import('./editor-style.js');
  const all = { strokeColor: '#e03131', backgroundColor: '#a5d8ff', strokeWidth: 4, fontSize: 28 };
  const cases = [
    ['rectangle', { strokeColor: '#e03131', backgroundColor: '#a5d8ff', strokeWidth: 4 }],
    ['arrow', { strokeColor: '#e03131', strokeWidth: 4 }],
    ['text', { strokeColor: '#e03131', fontSize: 28 }],
    ['freedraw', { strokeColor: '#e03131', strokeWidth: 4 }],
  ];
  for (const [type, want] of cases) assert.deepEqual(styledFields({ type }, all), want, type);
  assert.deepEqual(styledFields({ type: 'ellipse' }, { strokeWidth: 1 }), { strokeWidth: 1 });
});

test('duplicates are new elements whose bindings and labels point at the other copies', async () => {
  const { duplicated } = await import('./scene.js');
  const a = rect({ x: 0 });
  const b = newRecord('ellipse', { x: 300 }, { index: 'a1' });
  const arrow0 = newRecord('arrow', {}, { index: 'a2' });
  const arrow = { ...arrow0, ...linearBetween(arrow0, [50, 25], [350, 50], a, b) };
  const { label, changes } = newLabelFor(arrow, 'go', { index: 'a3' });
  const all = [withBoundArrow(a, arrow.id), b, { ...arrow, ...changes }, label];
  const copies = duplicated(all, [a.id, arrow.id]);
  assert.deepEqual(copies.map((c) => c.type), ['rectangle', 'arrow', 'text']);
  const [ca, carrow, clabel] = copies;
  assert.ok(copies.every((c) => c.version === 1 && !all.some((r) => r.id === c.id)));
  assert.equal(carrow.startBinding.elementId, ca.id, 'bound to the copied rectangle');
  assert.equal(carrow.endBinding, null, 'the ellipse was not copied');
  assert.equal(clabel.containerId, carrow.id);
  assert.deepEqual(carrow.boundElements, [{ id: clabel.id, type: 'text' }]);
  assert.deepEqual(ca.boundElements, [{ id: carrow.id, type: 'arrow' }]);
  assert.deepEqual([ca.x, ca.y], [10, 10]);
  assert.ok(copies.every((c) => c.index > 'a3'), 'stacked above the board');
  for (const c of copies) assert.equal(validateRecord(c), null);
});

test('bringing to the front or sending to the back keeps the order among the chosen and labels above their shapes', async () => {
  const { reordered } = await import('./scene.js');
  const { compareRenderOrder } = await import('./core/render/render-order.js');
  const a = rect({}); a.index = 'a0';
  const b = rect({}); b.index = 'a1';
  const c = rect({}); c.index = 'a2';
  const { label, changes } = newLabelFor(a, 'A', { index: 'a3' });
  const all = [{ ...a, ...changes }, b, c, label];
  const order = (m) => all.map((r) => m.get(r.id) || r).sort(compareRenderOrder).map((r) => r.id);
  assert.deepEqual(order(reordered(all, [a.id], 'front')), [b.id, c.id, a.id, label.id]);
  assert.deepEqual(order(reordered(all, [c.id], 'back')), [c.id, a.id, b.id, label.id]);
  assert.deepEqual(order(reordered(all, [c.id, b.id], 'back')), [b.id, c.id, a.id, label.id]);
  assert.equal(reordered(all, ['nope'], 'front').size, 0);
});

test('aligning lines the elements up on the edge or centre of their common box, labels and arrows along', async () => {
  const { aligned } = await import('./scene.js');
  const a = rect({ x: 0, y: 0, width: 100, height: 50 });
  const b = rect({ x: 300, y: 200, width: 50, height: 50 });
  const { label, changes } = newLabelFor(b, 'B', { index: 'a1' });
  const bl = { ...b, ...changes };
  const byId = byIdOf(a, bl, label);
  const cases = [
    ['left', a.id, null, bl.id, [0, 200]],
    ['right', a.id, [250, 0], bl.id, null],
    ['top', a.id, null, bl.id, [300, 0]],
    ['center', a.id, [125, 0], bl.id, [150, 200]],
  ];
  for (const [how, aid, aWant, bid, bWant] of cases) {
    const out = aligned(byId, [a.id, bl.id], how);
    const pos = (id) => (out.has(id) ? [out.get(id).x, out.get(id).y] : null);
    assert.deepEqual(pos(aid), aWant, `${how}: first`);
    assert.deepEqual(pos(bid), bWant, `${how}: second`);
    if (bWant) assert.ok(out.has(label.id), `${how}: the label moves with its shape`);
  }
  assert.equal(aligned(byId, [a.id], 'left').size, 0, 'one element has nothing to line up with');
});

test('rotating turns shapes about their centres, keeps the angle in [0, 2π) and leaves arrows alone', async () => {
  const { rotated } = await import('./scene.js');
  const a = rect({ angle: 6 });
  const line = newRecord('line', { points: [[0, 0], [10, 0]] }, { index: 'a1' });
  const out = rotated(byIdOf(a, line), [a.id, line.id], 0.5);
  assert.ok(Math.abs(out.get(a.id).angle - (6.5 - 2 * Math.PI)) < 1e-12);
  assert.equal(out.has(line.id), false);
  assert.equal(validateRecord(out.get(a.id)), null);
});

test('grouping wraps the elements and their labels in one outer group that picking any member selects', async () => {
  const { grouped, groupOf, ungrouped } = await import('./scene.js');
  const a = rect({ groupIds: ['inner'] });
  const b = rect({ x: 200 });
  const c = rect({ x: 400 });
  const { label, changes } = newLabelFor(b, 'B', { index: 'a2' });
  const byId = byIdOf(a, { ...b, ...changes }, c, label);
  const g = grouped(byId, [a.id, b.id], 'G'.repeat(21));
  assert.deepEqual(g.get(a.id).groupIds, ['inner', 'G'.repeat(21)], 'the new group is the outermost');
  assert.deepEqual(g.get(label.id).groupIds, ['G'.repeat(21)]);
  assert.equal(g.has(c.id), false);
  const after = new Map([...byId, ...g]);
  assert.deepEqual(groupOf(after, a.id).sort(), [a.id, b.id].sort());
  assert.deepEqual(groupOf(after, c.id), [c.id]);
  const u = ungrouped(after, [a.id, b.id]);
  assert.deepEqual([u.get(a.id).groupIds, u.get(b.id).groupIds, u.get(label.id).groupIds], [['inner'], [], []]);
  assert.equal(grouped(byId, [a.id]).size, 0, 'one element makes no group');
});
