"""Prints what a spreadsheet program would show of an .xlsx file, as JSON.

Usage: python3 read_xlsx.py FILE
Each sheet: its cells (value, number format, and for header cells the
font, fill and alignment), frozen pane, auto-filter range and charts (kind,
grouping, title, anchor cell, series references).
"""
import datetime
import json
import sys

import openpyxl
from openpyxl.utils import get_column_letter


def color(c):
    return c.rgb if c is not None and isinstance(c.rgb, str) else None


def title_runs(title):
    """The title's text runs; openpyxl reads an empty run as "None"."""
    if title is None or title.tx is None or title.tx.rich is None:
        return None
    return [r.t for p in title.tx.rich.p for r in (p.r or [])]


def ref(data):
    if data is None:
        return None
    for attr in ("numRef", "strRef"):
        r = getattr(data, attr, None)
        if r is not None:
            return r.f
    return None


def cached(data):
    """The values a chart shows before the spreadsheet recalculates."""
    r = data.numRef if data is not None else None
    if r is None or r.numCache is None:
        return None
    return [p.v for p in r.numCache.pt]


def value(v):
    if isinstance(v, datetime.datetime):
        return v.strftime("%Y-%m-%d")
    return v


def chart(c):
    out = {"kind": type(c).__name__, "title": title_runs(c.title),
           "anchor": get_column_letter(c.anchor._from.col + 1) + str(c.anchor._from.row + 1),
           "series": [{"name": s.tx.strRef.f if s.tx is not None and s.tx.strRef is not None else None,
                       "categories": ref(s.cat), "values": ref(s.val),
                       "cached": cached(s.val)} for s in c.series]}
    for attr in ("barDir", "grouping"):
        if hasattr(c, attr):
            out[attr] = getattr(c, attr)
    return out


def main():
    wb = openpyxl.load_workbook(sys.argv[1])
    sheets = []
    for ws in wb.worksheets:
        cells = {}
        for row in ws.iter_rows():
            for cell in row:
                if cell.value is None and cell.number_format == "General":
                    continue
                info = {"value": value(cell.value), "format": cell.number_format}
                if cell.row == 1:
                    info["bold"] = bool(cell.font.b)
                    info["fontColor"] = color(cell.font.color)
                    info["fontSize"] = cell.font.sz
                    info["fill"] = cell.fill.fill_type
                    info["fillColor"] = color(cell.fill.fgColor)
                    info["vertical"] = cell.alignment.vertical
                cells[cell.coordinate] = info
        widths = {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth}
        sheets.append({"name": ws.title, "cells": cells, "freeze": ws.freeze_panes,
                       "filter": ws.auto_filter.ref, "widths": widths,
                       "charts": [chart(c) for c in ws._charts]})
    json.dump({"sheets": sheets}, sys.stdout)


main()
