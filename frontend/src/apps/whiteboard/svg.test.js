import test from 'node:test';
import assert from 'node:assert/strict';
import { boardSvg, escapeXml, recordSvg } from './svg.js';
import { linearBetween, newLabelFor, newRecord } from './scene.js';

const rect = newRecord('rectangle', { x: 10, y: 20, width: 100, height: 50, backgroundColor: '#a5d8ff' }, { index: 'a0' });

test('text reaches the markup escaped, whatever it holds', () => {
  assert.equal(escapeXml(`<b a="1">'&'</b>`), '&lt;b a=&quot;1&quot;&gt;&apos;&amp;&apos;&lt;/b&gt;');
  const t = newRecord('text', { x: 0, y: 0, width: 50, height: 25, text: '<script>alert(1)</script>\nline "two"' }, { index: 'a1' });
  const svg = recordSvg(t);
  assert.ok(!svg.includes('<script>'));
  assert.equal((svg.match(/<tspan /g) || []).length, 2, 'one span a line');
  assert.match(svg, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
});

test('colours outside the record grammar never reach an attribute', () => {
  const bad = { ...rect, strokeColor: 'red" onload="x', backgroundColor: 'url(javascript:1)' };
  const svg = recordSvg(bad);
  assert.ok(!svg.includes('onload') && !svg.includes('javascript'));
  assert.match(svg, /stroke="#1e1e1e"/);
  assert.match(svg, /fill="none"/);
});

test('shapes keep their box, fill and turn; an arrow draws its path and head', () => {
  assert.match(recordSvg(rect), /<rect x="10" y="20" width="100" height="50" fill="rgba\(165,216,255,1\)"\/>/);
  assert.match(recordSvg({ ...rect, angle: Math.PI / 2 }), /transform="rotate\(90 60 45\)"/);
  const a0 = newRecord('arrow', { endArrowhead: 'arrow' }, { index: 'a2' });
  const arrow = { ...a0, ...linearBetween(a0, [0, 0], [100, 0], null, null) };
  const svg = recordSvg(arrow);
  assert.match(svg, /<path d="M0 0 L100 0" fill="none"\/>/);
  assert.match(svg, /<polyline points="[\d.,\s-]+"/);
});

test('the document frames the board with a margin and draws in drawing order, labels masked on arrows', () => {
  const a0 = newRecord('arrow', { endArrowhead: 'arrow' }, { index: 'a5' });
  const arrow = { ...a0, ...linearBetween(a0, [200, 45], [400, 45], null, null) };
  const { label, changes } = newLabelFor(arrow, 'go', { index: 'a6' });
  const doc = boardSvg([{ ...arrow, ...changes }, label, rect, { ...rect, id: 'x'.repeat(21), isDeleted: true }], { background: '#ffffff' });
  assert.match(doc, /viewBox="-10 0 430 90"/);
  const order = [...doc.matchAll(/data-type="(\w+)"/g)].map((m) => m[1]);
  assert.deepEqual(order, ['rectangle', 'arrow', 'text']);
  assert.match(doc, /<rect x="[\d.]+" y="[\d.]+" width="[\d.]+" height="[\d.]+" fill="rgba\(255,255,255,1\)"\/><text/);
});

test('a candle draws its wick and body; an image draws its picture only from an image data URL', () => {
  const c = newRecord('candle', { x: 0, y: 0, width: 20, height: 100, dir: 'down' }, { index: 'a7' });
  const svg = recordSvg(c);
  assert.match(svg, /<line x1="10" y1="0" x2="10" y2="100"\/>/);
  assert.match(svg, /<rect x="0" y="30" width="20" height="40" fill="#e03131"\/>/);
  assert.ok(!recordSvg({ ...c, wicks: false }).includes('<line'));

  const hash = 'a'.repeat(64);
  const img = newRecord('image', { x: 5, y: 6, width: 40, height: 30, assetId: hash, status: 'saved' }, { index: 'a8' });
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  assert.match(recordSvg(img, { images: new Map([[hash, png]]) }), new RegExp(`<image x="5" y="6" width="40" height="30" preserveAspectRatio="none" href="${png.replace(/[+/]/g, '\\$&')}"/>`));
  assert.match(recordSvg({ ...img, scale: [-1, 1] }, { images: new Map([[hash, png]]) }), /transform="translate\(50 0\) scale\(-1 1\)"/);
  for (const bad of ['data:text/html;base64,PGI+', 'javascript:alert(1)', `${png}" onload="x`, null]) {
    const out = recordSvg(img, { images: new Map([[hash, bad]]) });
    assert.ok(!out.includes('<image') && !out.includes('onload'), String(bad));
    assert.match(out, /<rect x="5" y="6" width="40" height="30"/);
  }
});
