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
import { wrapText } from "./wrap.js";

const close = (got, want, what) => assert.ok(Math.abs(got - want) < 1e-9, `${what}: ${got} vs ${want}`);

test("tables and families", () => {
  const hand = METRICS.hand.advances;
  const rows = [[" ", 400], ["A", 676], ["a", 576], ["W", 786], ["i", 244], ["m", 663], ["0", 664]];
  for (const [ch, want] of rows) assert.equal(hand[ch.codePointAt(0)], want, `hand ${ch}`);
  assert.equal(METRICS.hand.kerning["To"], -90);
  assert.equal(METRICS.hand.kerning['"A'], -130);
  for (const ch of " AaWim0") assert.equal(METRICS.code.advances[ch.codePointAt(0)], 550, `code ${ch}`);
  assert.equal(METRICS.code.advances[0x3bb], 543);
  assert.deepEqual(METRICS.code.kerning, {});
  const normal = METRICS.normal;
  assert.equal(normal.unitsPerEm, 1000);
  assert.equal(normal.faces.length, 5);
  assert.ok(normal.kerning["AV"] < 0 && normal.kerning["To"] < 0, "kerning survives the faces' subsetting");
  const cps = Object.keys(normal.advances).map(Number);
  assert.equal(Math.min(...cps), 32);
  assert.equal(Math.max(...cps), 8725);
  assert.equal(fontFamily("nope").font, "Excalifont");
  assert.equal(fontFamily("helvetica").unitsPerEm, 2048);
  assert.equal(metricsFor(fontFamily("cascadia").metrics).id, "code");
});

test("line widths", () => {
  close(measureLineWidth("AV", "hand", 20), ((676 + 600) * 20) / 1000, "hand AV, no pair");
  const n = METRICS.normal;
  close(measureLineWidth("AV", "normal", 20), ((n.advances[65] + n.advances[86] + n.kerning["AV"]) * 20) / 1000, "normal AV");
  close(measureLineWidth("A", "normal", 20) + measureLineWidth("V", "normal", 20) + (n.kerning["AV"] * 20) / 1000,
    measureLineWidth("AV", "normal", 20), "the pair adds its kerning");
  // Neither "T" nor "o" is listed: 0.6 em each, and the pair's -90.
  close(measureLineWidth("To", "hand", 10), ((600 + 600 - 90) * 10) / 1000, "hand To");
  const rows = [
    ["one flag", "\u{1F1E9}\u{1F1EA}", 1.2],
    ["two flags", "\u{1F1E9}\u{1F1EA}\u{1F1EB}\u{1F1F7}", 2.4],
    ["three indicators: a pair and a new one", "\u{1F1E9}\u{1F1EA}\u{1F1EB}", 2.4],
    ["joined emoji", "\u{1F468}\u200D\u{1F469}", 1.2],
    ["skin tone", "\u{1F44D}\u{1F3FD}", 1.2],
    ["combining accent", "e\u0301", 0.6],
    ["CJK", "日本", 2],
    ["code", "abc", 1.65],
  ];
  for (const [what, text, em] of rows) {
    close(measureLineWidth(text, what === "code" ? "code" : "hand", 10) / 10, em, what);
  }
  const m = measureText("ab\r\ncd\re", "code", 20, 1.25);
  assert.deepEqual([m.lineCount, m.height], [3, 75]);
  close(m.width, 22, "widest line");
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
  // "mmmmmmmmmm" at 28 is 185.64 wide, too wide for 200 - 32; at 24 it fits.
  const label = { text: "mmmmmmmmmm mmmmmmmmmm", fontFamily: "hand", fontSize: 24, baseFontSize: 28, lineHeight: 1.25 };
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
