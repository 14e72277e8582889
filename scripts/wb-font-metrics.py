#!/usr/bin/env python3
"""The whiteboard fonts the web client ships, and the metric tables the
whiteboard core measures text with, both from the same font files.

    scripts/wb-font-metrics.py tables [--deps DIR] [OUT_DIR]
        writes hand.js, normal.js and code.js (default: the core's
        text/metrics/ directory): each face's advance widths from its cmap
        and hmtx (marks zero, as a shaper places them), kerning pairs from
        the GPOS pair adjustments of its "kern" feature, and the face list
        with the Unicode ranges each covers. Run again on the same files,
        it rewrites the tables byte for byte.
    scripts/wb-font-metrics.py stage [--deps DIR] OUT_DIR
        copies the font files and their licences into OUT_DIR/<family>/ and
        writes OUT_DIR/fonts.css with one @font-face rule per face.

The faces come from Debian's fonts-comic-neue and fonts-fantasque-sans and
from the npm @fontsource/nunito package under deps/node-fonts (all installed
by scripts/install-deps.sh). The tables need fontTools (python3-fonttools;
woff2 needs python3-brotli); staging only copies.
"""
import json
import os
import re
import shutil
import sys
import unicodedata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DEPS = os.path.join(ROOT, "deps")
DEFAULT_OUT = os.path.join(ROOT, "frontend", "src", "apps", "whiteboard", "core", "text", "metrics")
NUNITO_SUBSETS = ["cyrillic-ext", "cyrillic", "vietnamese", "latin-ext", "latin"]


def families(deps):
    """id -> font name, faces [(served file, source path, unicode ranges or None)], licences."""
    nunito = os.path.join(deps, "node-fonts", "node_modules", "@fontsource", "nunito")
    css = os.path.join(nunito, "400.css")
    return {
        "hand": {
            "font": "Comic Neue",
            "source": "Debian fonts-comic-neue",
            "faces": [("hand/ComicNeue-Regular.woff2", "/usr/share/fonts-comic-neue/woff2/ComicNeue-Regular.woff2", None)],
            "licences": [("hand/LICENSE", "/usr/share/doc/fonts-comic-neue/copyright")],
        },
        "normal": {
            "font": "Nunito",
            "source": "npm @fontsource/nunito",
            "faces": [(f"normal/nunito-{s}-400-normal.woff2", os.path.join(nunito, "files", f"nunito-{s}-400-normal.woff2"),
                       (css, f"nunito-{s}-400-normal.woff2")) for s in NUNITO_SUBSETS],
            "licences": [("normal/LICENSE", os.path.join(nunito, "LICENSE"))],
        },
        "code": {
            "font": "Fantasque Sans Mono",
            "source": "Debian fonts-fantasque-sans",
            "faces": [("code/FantasqueSansMono-Regular.woff", "/usr/share/fonts/woff/fantasque-sans/FantasqueSansMono-Regular.woff", None)],
            "licences": [("code/LICENSE", "/usr/share/doc/fonts-fantasque-sans/copyright")],
        },
    }


def css_ranges(css_path, face_file):
    css = open(css_path, encoding="utf-8").read()
    block = next(b for b in css.split("@font-face") if face_file in b)
    return re.search(r"unicode-range:\s*([^;]+);", block).group(1).strip()


def parse_ranges(text):
    ranges = []
    for part in text.split(","):
        part = part.strip()[2:]
        lo, _, hi = part.partition("-")
        ranges.append((int(lo, 16), int(hi or lo, 16)))
    return ranges


def kern_lookups(font):
    gpos = font["GPOS"].table if "GPOS" in font else None
    if gpos is None:
        return []
    indices = set()
    for rec in gpos.FeatureList.FeatureRecord:
        if rec.FeatureTag == "kern":
            indices.update(rec.Feature.LookupListIndex)
    return [gpos.LookupList.Lookup[i] for i in sorted(indices)]


def pair_values(font, glyphs):
    """(left glyph, right glyph) -> x advance adjustment of the first glyph.
    Within a lookup the first subtable that holds a pair decides it; the
    lookups of the feature add up, as a shaper applies them in turn."""
    total = {}
    for lookup in kern_lookups(font):
        subtables = lookup.SubTable
        if lookup.LookupType == 9:
            subtables = [s.ExtSubTable for s in subtables]
        elif lookup.LookupType != 2:
            continue
        pairs = {}
        for st in subtables:
            if getattr(st, "LookupType", 2) != 2:
                continue
            coverage = [g for g in st.Coverage.glyphs if g in glyphs]
            if st.Format == 1:
                sets = dict(zip(st.Coverage.glyphs, st.PairSet))
                for first in coverage:
                    for rec in sets[first].PairValueRecord:
                        if rec.SecondGlyph in glyphs:
                            v = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                            pairs.setdefault((first, rec.SecondGlyph), v or 0)
            elif st.Format == 2:
                class1 = st.ClassDef1.classDefs
                class2 = st.ClassDef2.classDefs
                seconds = {}
                for g in glyphs:
                    seconds.setdefault(class2.get(g, 0), []).append(g)
                for first in coverage:
                    row = st.Class1Record[class1.get(first, 0)]
                    for c2, rec in enumerate(row.Class2Record):
                        v = getattr(rec.Value1, "XAdvance", 0) if rec.Value1 else 0
                        for second in seconds.get(c2, []):
                            pairs.setdefault((first, second), v or 0)
        for k, v in pairs.items():
            if v:
                total[k] = total.get(k, 0) + v
    return {k: v for k, v in total.items() if v}


def mark_glyphs(font):
    if "GDEF" not in font or not font["GDEF"].table.GlyphClassDef:
        return set()
    return {g for g, c in font["GDEF"].table.GlyphClassDef.classDefs.items() if c == 3}


def build_table(fid, fam):
    faces, served = [], []
    # With overlapping ranges the browser tries the face declared last first,
    # so a code point belongs to the last face whose range holds it.
    from fontTools.ttLib import TTFont  # only the tables need it; staging copies files

    owner = {}
    loaded = []
    for file, src, rng in fam["faces"]:
        font = TTFont(src)
        text = css_ranges(*rng) if rng else None
        ranges = parse_ranges(text) if text else None
        cmap = {cp: g for cp, g in font.getBestCmap().items()
                if cp >= 32 and (ranges is None or any(lo <= cp <= hi for lo, hi in ranges))}
        loaded.append((font, cmap))
        for cp in cmap:
            owner[cp] = len(loaded) - 1
        face = {"file": file}
        if text:
            face["unicodeRange"] = text
        faces.append(face)
    units = {loaded[0][0]["head"].unitsPerEm}
    units.update(f["head"].unitsPerEm for f, _ in loaded)
    if len(units) != 1:
        sys.exit(f"wb-font-metrics: the faces of {fid} differ in units per em")
    advances, kerning = {}, {}
    for i, (font, cmap) in enumerate(loaded):
        mine = {cp: g for cp, g in cmap.items() if owner[cp] == i}
        hmtx = font["hmtx"].metrics
        marks = mark_glyphs(font)
        for cp, g in mine.items():
            # A shaper gives marks no advance of their own: those the font
            # classes as marks and, in a font without such classes, the
            # combining characters.
            mark = g in marks or unicodedata.category(chr(cp)) in ("Mn", "Me")
            advances[cp] = 0 if mark else hmtx[g][0]
        by_glyph = {}
        for cp, g in mine.items():
            by_glyph.setdefault(g, []).append(cp)
        for (a, b), v in pair_values(font, set(by_glyph)).items():
            for ca in by_glyph[a]:
                for cb in by_glyph[b]:
                    kerning[(ca, cb)] = v
    font = loaded[0][0]
    return {
        "id": fid,
        "font": fam["font"],
        "unitsPerEm": units.pop(),
        "ascender": font["hhea"].ascent,
        "descender": font["hhea"].descent,
        "faces": faces,
    }, advances, kerning


def pack_advances(advances):
    """Runs of consecutive code points: [first code point, width, width, ...]."""
    runs = []
    for cp in sorted(advances):
        if runs and runs[-1][0] + len(runs[-1]) - 1 == cp:
            runs[-1].append(advances[cp])
        else:
            runs.append([cp, advances[cp]])
    return runs


def pack_kerning(kerning):
    """First character -> adjustment -> the second characters that take it."""
    packed = {}
    for (a, b) in sorted(kerning):
        by_value = packed.setdefault(chr(a), {})
        key = str(kerning[(a, b)])
        by_value[key] = by_value.get(key, "") + chr(b)
    return packed


def write_tables(deps, out):
    for fid, fam in families(deps).items():
        head, advances, kerning = build_table(fid, fam)
        packed = {**head, "advances": pack_advances(advances), "kerning": pack_kerning(kerning)}
        text = (f"// Generated by scripts/wb-font-metrics.py from {fam['font']} ({fam['source']}); do not edit.\n"
                "import { unpackTable } from \"./unpack.js\";\n\n"
                "export default unpackTable(" + json.dumps(packed, ensure_ascii=True, separators=(",", ":")) + ");\n")
        path = os.path.join(out, f"{fid}.js")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"{path}: {len(advances)} advances, {len(kerning)} kerning pairs")


def stage(deps, out):
    rules = ["/* The whiteboard fonts; made by scripts/wb-font-metrics.py. */"]
    for fid, fam in families(deps).items():
        os.makedirs(os.path.join(out, fid), exist_ok=True)
        for file, src, rng in fam["faces"]:
            shutil.copyfile(src, os.path.join(out, file))
            fmt = "woff2" if file.endswith(".woff2") else "woff"
            rule = (f"@font-face {{\n  font-family: '{fam['font']}';\n  font-style: normal;\n  font-weight: 400;\n"
                    f"  font-display: swap;\n  src: url(./{file}) format('{fmt}');\n")
            if rng:
                rule += f"  unicode-range: {css_ranges(*rng)};\n"
            rules.append(rule + "}")
        for file, src in fam["licences"]:
            shutil.copyfile(src, os.path.join(out, file))
    with open(os.path.join(out, "fonts.css"), "w", encoding="utf-8") as f:
        f.write("\n".join(rules) + "\n")


def main(argv):
    if not argv or argv[0] not in ("tables", "stage"):
        sys.exit(__doc__)
    cmd, rest = argv[0], argv[1:]
    deps = DEFAULT_DEPS
    if len(rest) >= 2 and rest[0] == "--deps":
        deps, rest = rest[1], rest[2:]
    if cmd == "tables":
        write_tables(deps, rest[0] if rest else DEFAULT_OUT)
    else:
        if not rest:
            sys.exit(__doc__)
        stage(deps, rest[0])


if __name__ == "__main__":
    main(sys.argv[1:])
