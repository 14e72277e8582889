// Measuring, wrapping and label layout against the metric tables.
import assert from "node:assert/strict";
import { test } from "node:test";

import { fontFamily } from "./font-metadata.js";
import {
  computeContainerDimensionForLabel, fitNoteFont, innerBox, layoutArrowLabel, layoutContainerLabel, layoutNoteLabel,
  layoutShapeLabel, sizeShapeForLabel,
} from "./label-layout.js";
import { measureLineWidth, measureText } from "./measure.js";
import { METRICS, metricsFor } from "./metrics/index.js";
import { unpackTable } from "./metrics/unpack.js";
import { wrapText } from "./wrap.js";

const close = (got, want, what) => assert.ok(Math.abs(got - want) < 1e-9, `${what}: ${got} vs ${want}`);

test("packed tables unpack to advances by code point and kerning by pair", () => {
  const t = unpackTable({
    id: "x", unitsPerEm: 2048, faces: [],
    advances: [[32, 500, 600], [65, 700], [0x4e00, 2048]],
    kerning: { A: { "-40": "VW", "12": "a" }, T: { "-90": "o" } },
  });
  assert.deepEqual(t.advances, { 32: 500, 33: 600, 65: 700, 0x4e00: 2048 });
  assert.deepEqual(t.kerning, { AV: -40, AW: -40, Aa: 12, To: -90 });
  const pairs = [];
  t.forEachPair((a, b, v) => pairs.push([String.fromCodePoint(a, b), v]));
  assert.deepEqual(Object.fromEntries(pairs), t.kerning, "the measuring code's pairs are the table's");
  assert.deepEqual([t.id, t.unitsPerEm], ["x", 2048]);
});

test("tables and families", () => {
  const rows = [
    // id, font, faces, kerns "AV" and "To"
    ["hand", "Comic Neue", 1, true],
    ["normal", "Nunito", 5, true],
    ["code", "Fantasque Sans Mono", 1, false],
  ];
  for (const [id, font, faces, kerns] of rows) {
    const t = METRICS[id];
    assert.deepEqual([t.id, t.font, t.faces.length], [id, font, faces], id);
    for (const f of t.faces) assert.ok(f.file.startsWith(`${id}/`), `${id} face ${f.file}`);
    assert.equal(fontFamily(id).font, font, `${id} draws with its table's font`);
    assert.equal(fontFamily(id).unitsPerEm, t.unitsPerEm);
    for (let cp = 32; cp <= 126; cp++) {
      const w = t.advances[cp];
      assert.ok(Number.isInteger(w) && w > 0 && w < 2 * t.unitsPerEm, `${id} advance of ${String.fromCodePoint(cp)}: ${w}`);
    }
    for (const cp of Object.keys(t.advances).map(Number)) assert.ok(cp >= 32, `${id} lists no control character`);
    assert.equal(t.advances[0x301], 0, `${id}: a combining mark has no advance`);
    assert.equal(t.kerning.AV < 0 && t.kerning.To < 0, kerns, `${id} kerning`);
    for (const [pair, v] of Object.entries(t.kerning)) assert.ok([...pair].length === 2 && Number.isInteger(v) && v !== 0, pair);
  }
  // A monospaced face: every printable ASCII character advances the same.
  assert.equal(new Set(Array.from({ length: 95 }, (_, i) => METRICS.code.advances[32 + i])).size, 1);
  // Nunito's faces are cut by Unicode range; each range names the face the browser takes.
  for (const f of METRICS.normal.faces) assert.match(f.unicodeRange, /^U\+[0-9A-F]{4}/);
  assert.deepEqual(Object.keys(METRICS).sort(), ["code", "hand", "normal"]);
  assert.equal(fontFamily("nope"), fontFamily("hand"));
  assert.equal(fontFamily("helvetica").unitsPerEm, 2048);
  assert.equal(metricsFor(fontFamily("cascadia").metrics).id, "code");
  assert.equal(metricsFor("nope").id, "hand");
});

test("line widths", () => {
  const units = (id, text) => {
    const t = METRICS[id];
    const cps = [...text].map((c) => c.codePointAt(0));
    return cps.reduce((n, cp, i) => n + t.advances[cp] + (i ? t.kerning[String.fromCodePoint(cps[i - 1], cp)] ?? 0 : 0), 0);
  };
  for (const id of ["hand", "normal", "code"]) {
    const t = METRICS[id];
    const at = (text, size) => (units(id, text) * size) / t.unitsPerEm;
    close(measureLineWidth("AV", id, 20), ((t.advances[65] + t.advances[86] + (t.kerning.AV ?? 0)) * 20) / t.unitsPerEm, `${id} AV`);
    close(measureLineWidth("A V", id, 20), ((t.advances[65] + t.advances[32] + t.advances[86]) * 20) / t.unitsPerEm, `${id} A V: no pair`);
    close(measureLineWidth("Today, WAVY", id, 36), at("Today, WAVY", 36), `${id} kerned words`);
    close(measureLineWidth("e\u0301", id, 10), measureLineWidth("e", id, 10), `${id} combining accent`);
  }
  assert.ok(METRICS.normal.kerning.AV < 0, "the pair narrows AV in normal");
  // Code points no table lists take their class widths.
  for (const cp of [0x1f1e9, 0x1f1ea, 0x1f1eb, 0x1f468, 0x1f469, 0x1f44d, 0x1f3fd, 0x200d, 0x65e5, 0x672c, 0x0e01]) {
    for (const id of ["hand", "normal", "code"]) assert.equal(METRICS[id].advances[cp], undefined, `${id} lists U+${cp.toString(16)}`);
  }
  const rows = [
    ["one flag", "\u{1F1E9}\u{1F1EA}", 1.2],
    ["two flags", "\u{1F1E9}\u{1F1EA}\u{1F1EB}\u{1F1F7}", 2.4],
    ["three indicators: a pair and a new one", "\u{1F1E9}\u{1F1EA}\u{1F1EB}", 2.4],
    ["joined emoji", "\u{1F468}\u200D\u{1F469}", 1.2],
    ["skin tone", "\u{1F44D}\u{1F3FD}", 1.2],
    ["CJK", "日本", 2],
    ["any other", "\u0e01", 0.6],
  ];
  for (const [what, text, em] of rows) close(measureLineWidth(text, "hand", 10) / 10, em, what);
  const m = measureText("ab\r\ncd\re", "code", 20, 1.25);
  assert.deepEqual([m.lineCount, m.height], [3, 75]);
  close(m.width, (2 * METRICS.code.advances[97] * 20) / METRICS.code.unitsPerEm, "widest line");
});

test("wrapping", () => {
  const rows = [
    ["a word wider than the line breaks inside it", "mmmmmmmmmm", "hand", 20, 50, "mmm\nmmm\nmmm\nm"],
    ["the first line holds one character", "mm", "hand", 20, 5, "m\nm"],
    ["after the hyphen", "well-known", "code", 10, 40, "well-\nknown"],
    ["trailing spaces dropped", "aaa    bbb", "code", 10, 35, "aaa\nbbb"],
    ["spaces fit at the end", "aa bb", "code", 10, 16.5, "aa\nbb"],
    ["no width leaves it", "a b\r\nc", "code", 10, 0, "a b\nc"],
    ["infinite width leaves it", "a b c", "code", 10, Infinity, "a b c"],
    ["paragraphs wrap alone", "aa bb\n\ncc", "code", 10, 20, "aa\nbb\n\ncc"],
    ["CJK breaks between characters", "日本語", "hand", 10, 25, "日本\n語"],
    ["en dash", "x\u2013y", "code", 10, 15, "x\u2013\ny"],
  ];
  for (const [what, text, family, size, width, want] of rows) assert.equal(wrapText(text, family, size, width), want, what);
});

test("containers", () => {
  const rows = [[125, "rectangle", 135], [125, "diamond", 270], [125, "ellipse", Math.round((135 / Math.SQRT2) * 2)], [10.2, "note", 21]];
  for (const [d, type, want] of rows) assert.equal(computeContainerDimensionForLabel(d, type), want, type);
  assert.deepEqual(innerBox({ type: "rectangle", x: 0, y: 0, width: 100, height: 100 }), { x: 5, y: 5, width: 90, height: 90 });
  assert.deepEqual(innerBox({ type: "diamond", x: 0, y: 0, width: 100, height: 60 }), { x: 30, y: 20, width: 40, height: 20 });
  assert.deepEqual(innerBox({ type: "note", x: 0, y: 0, width: 200, height: 40 }), { x: 16, y: 16, width: 168, height: 0 });
  const e = innerBox({ type: "ellipse", x: 0, y: 0, width: 100, height: 100 });
  assert.equal(e.width, Math.round(50 * Math.SQRT2) - 10);
  assert.deepEqual(sizeShapeForLabel("rectangle", "hi", { fontFamily: "code", fontSize: 20 }), { width: 120, height: 60 });
  assert.deepEqual(sizeShapeForLabel("rectangle", "hi", { fontFamily: "code", fontSize: 20 }, 50), { width: 50, height: 60 });
});

test("shape labels", () => {
  const label = { text: "a\nb\nc\nd\ne", fontFamily: "hand", fontSize: 20, lineHeight: 1.25, textAlign: "center", verticalAlign: "middle" };
  const rect = { type: "rectangle", x: 0, y: 0, width: 100, height: 100 };
  const grown = layoutShapeLabel(rect, label);
  assert.deepEqual([grown.width, grown.height, grown.textHeight], [100, 135, 125]);
  close(grown.y, 5, "the text fills the grown inner box");
  const diamond = layoutShapeLabel({ ...rect, type: "diamond", width: 200 }, label);
  assert.equal(diamond.height, 270);
  close(diamond.width, 540, "a diamond's width grows with its height");
  const short = layoutShapeLabel(rect, { ...label, text: "a", originalText: "a", textAlign: "right", verticalAlign: "bottom" });
  assert.equal(short.height, 100);
  close(short.x, 95 - short.textWidth, "right");
  close(short.y, 95 - 25, "bottom");
  const turned = layoutShapeLabel({ ...rect, angle: Math.PI }, { ...label, text: "a", verticalAlign: "top", textAlign: "left" });
  close(turned.x, 95 - turned.textWidth, "turned half way, left comes out on the right");
  const laid = layoutContainerLabel({ ...rect, angle: 0 }, label);
  assert.deepEqual(laid.container, { width: 100, height: 135 });
});

test("note and arrow labels", () => {
  const note = { type: "note", x: 0, y: 0, width: 232, height: 160, baseHeight: 160 };
  const blank = layoutNoteLabel(note, { text: "   ", baseFontSize: 28 });
  assert.deepEqual([blank.height, blank.fontSize, blank.text], [160, 28, ""]);
  assert.equal(layoutNoteLabel(note, { text: " " }).fontSize, 28, "the fallback base size");
  // Eight "m" fit the 168 of a note 200 wide at 24, not at 26.
  const word = "mmmmmmmm";
  assert.ok(measureLineWidth(word, "hand", 24) <= 168 && measureLineWidth(word, "hand", 26) > 168, "the word's fixture");
  const label = { text: `${word} ${word}`, fontFamily: "hand", fontSize: 24, baseFontSize: 28, lineHeight: 1.25 };
  const narrow = { ...note, width: 200 };
  assert.equal(fitNoteFont(label.text, label, narrow), 24, "keeps 24 when 26 does not fit");
  assert.equal(fitNoteFont(label.text, { ...label, fontSize: 16 }, narrow), 24, "grows back to the largest fitting size");
  assert.equal(fitNoteFont("m".repeat(400), label, narrow), 16, "nothing fits: the smallest");
  const laid = layoutNoteLabel(narrow, label);
  assert.equal(laid.fontSize, 24);
  assert.equal(laid.height, 160);
  const tall = layoutNoteLabel(narrow, { ...label, text: Array(12).fill("m").join("\n") });
  assert.equal(tall.fontSize, 16);
  assert.equal(tall.height, 12 * 20 + 52);
  const arrow = { type: "arrow", x: 0, y: 0, width: 200, points: [[0, 0], [200, 0]] };
  const al = layoutArrowLabel(arrow, { text: "mid", fontFamily: "code", fontSize: 20 });
  close(al.x + al.textWidth / 2, 100, "centred on the path's middle");
  close(al.y, -12.5, "and across it");
  const at = layoutArrowLabel(arrow, { text: "x", fontFamily: "code", fontSize: 20, labelPosition: 0.25 });
  close(at.x + at.textWidth / 2, 50, "at its position");
});
