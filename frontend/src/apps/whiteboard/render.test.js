import test from 'node:test';
import assert from 'node:assert/strict';
import { panFrame, panOffset } from './render.js';

const size = { width: 400, height: 200 };

test('a pan picture reaches half a view past each edge, at the view’s zoom', () => {
  const f = panFrame({ x: 100, y: 50, zoom: 2 }, size, 0.5);
  assert.deepEqual(f, { view: { x: 0, y: 0, zoom: 2 }, size: { width: 800, height: 400 } });
  assert.deepEqual(panFrame({ x: 100, y: 50, zoom: 2 }, size, 0.25).size, { width: 600, height: 300 });
});

test('the view is shown from the picture while it lies inside it, and never past its edge or at another zoom', () => {
  const view = { x: 100, y: 50, zoom: 2 };
  const f = panFrame(view, size, 0.5);
  const cases = [
    [view, [200, 100]],
    [{ ...view, x: 0, y: 0 }, [0, 0]],
    [{ ...view, x: 200, y: 100 }, [400, 200]],
    [{ ...view, x: 200.5 }, null],
    [{ ...view, x: -0.5 }, null],
    [{ ...view, y: 100.5 }, null],
    [{ ...view, zoom: 1 }, null],
  ];
  for (const [v, want] of cases) assert.deepEqual(panOffset(f, v, size), want, JSON.stringify(v));
  assert.equal(panOffset(null, view, size), null);
});
