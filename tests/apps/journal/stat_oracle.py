#!/usr/bin/python3
"""The figures of the journal's seeded statistics scripts, computed from
the positions the script saw, and compared with what the server answered.

stdin: {"title", "config", "positions", "strategies", "nowMs", "result"}
stdout: "OK", or the differences.
"""
import json
import math
import sys
import time
from datetime import datetime, timezone
from decimal import ROUND_HALF_UP, Decimal


def fixed(x, places):
    # Number.prototype.toFixed: the nearest, ties away from zero, on the
    # double's exact value.
    q = Decimal(1).scaleb(-places)
    d = Decimal(x).quantize(q, rounding=ROUND_HALF_UP)
    if d == 0:
        d = abs(d)
    return format(d, "f")


def num(s):
    try:
        v = float(s)
    except (TypeError, ValueError):
        return float("nan")
    return v


def money(s):
    v = num(s)
    return 0.0 if math.isnan(v) else v


def ts(s):
    return datetime.fromisoformat(s.replace("Z", "+00:00"))


def day(s):
    return ts(s).astimezone(timezone.utc).strftime("%Y-%m-%d")


def expected(title, config, positions, strategies, now_ms):
    cfg = config or {}
    visible = [p for p in positions if not p.get("excludedFromStats")]
    visible.sort(key=lambda p: (ts(p["openedAt"]), p["id"]), reverse=True)
    closed = [p for p in visible if p["status"] == "closed"]
    names = {s["id"]: s["name"] for s in strategies}

    def label(sid):
        if not sid:
            return "Unclassified"
        return names.get(sid, "Strategy #%d" % sid)

    def rvals():
        out = []
        for p in closed:
            r = num(p.get("rMultiple"))
            if math.isfinite(r) and r != 0:
                out.append(r)
        return out

    if title == "Position Count":
        st = cfg.get("statusFilter") or "closed"
        n = len(visible) if st == "all" else len([p for p in visible if p["status"] == st])
        return {"kind": "metric", "title": title, "data": {"value": n}}
    if title == "Win Rate":
        g = cfg.get("groupBy") or "overall"
        if not closed:
            return {"kind": "metric", "title": title, "valueFormat": "percent", "data": {"value": 0},
                    "warnings": ["No closed positions"]}
        warnings = ["Small sample size — fewer than 20 closed positions"] if len(closed) < 20 else []
        win = lambda p: money(p["realizedPnLQuote"]) > 0
        if g == "overall":
            r = {"kind": "metric", "title": title, "valueFormat": "percent",
                 "data": {"value": len([p for p in closed if win(p)]) / len(closed) * 100}}
        else:
            groups = {}
            for p in closed:
                if g == "byStrategy":
                    k = label(p.get("strategyId", 0))
                elif g == "byDirection":
                    k = p.get("direction") or "unknown"
                else:
                    k = p.get("assetType") or "unknown"
                e = groups.setdefault(k, [0, 0])
                e[0] += 1
                e[1] += 1 if win(p) else 0
            buckets = [{"label": k, "count": c, "winRate": w / c * 100} for k, (c, w) in groups.items()]
            buckets.sort(key=lambda b: -b["count"])
            by = {"byStrategy": "Strategy", "byDirection": "Direction", "byAssetType": "Asset Type"}[g]
            r = {"kind": "breakdown", "title": "Win Rate by " + by, "valueFormat": "percent",
                 "data": {"buckets": buckets}}
        if warnings:
            r["warnings"] = warnings
        return r
    if title == "Expectancy":
        t = float(cfg.get("sampleWarningThreshold") or 30)
        rs = rvals()
        if not rs:
            return {"kind": "metric", "title": title, "valueFormat": "R", "data": {"value": 0},
                    "warnings": ["No closed positions with R-multiple data"]}
        wins = [r for r in rs if r > 0]
        losses = [r for r in rs if r < 0]
        w = len(wins) / len(rs)
        aw = sum(wins) / len(wins) if wins else 0
        al = abs(sum(losses) / len(losses)) if losses else 0
        r = {"kind": "metric", "title": title, "valueFormat": "R",
             "data": {"value": w * aw - (1 - w) * al, "winRate": fixed(w * 100, 1) + "%",
                      "avgWinR": fixed(aw, 2) + "R", "avgLossR": fixed(al, 2) + "R", "sampleSize": len(rs)}}
        if len(rs) < t:
            r["warnings"] = ["Low sample size — %d positions (threshold %s)" % (len(rs), ("%g" % t))]
        return r
    if title == "PnL by Symbol":
        groups = {}
        for p in closed:
            e = groups.setdefault(p["symbol"], {"label": p["symbol"], "value": 0.0, "count": 0})
            e["value"] += money(p["realizedPnLQuote"])
            e["count"] += 1
        rows = sorted(groups.values(), key=lambda e: -e["value"])
        return {"kind": "breakdown", "title": title, "valueFormat": "money", "data": rows}
    if title == "Strategy Performance":
        groups = {}
        for p in closed:
            sid = p.get("strategyId", 0) or 0
            e = groups.setdefault(sid, {"count": 0, "wins": 0, "rs": [], "pnl": 0.0})
            pnl = money(p["realizedPnLQuote"])
            r = num(p.get("rMultiple"))
            e["count"] += 1
            e["wins"] += 1 if pnl > 0 else 0
            if math.isfinite(r) and r != 0:
                e["rs"].append(r)
            e["pnl"] += pnl
        ordered = sorted(sorted(groups.items()), key=lambda kv: -kv[1]["count"])
        rows = [{"strategy": label(k), "count": e["count"], "winRate": fixed(e["wins"] / e["count"] * 100, 1) + "%",
                 "avgR": fixed(sum(e["rs"]) / len(e["rs"]), 2) if e["rs"] else "—", "totalPnL": fixed(e["pnl"], 2)}
                for k, e in ordered]
        cols = [["strategy", "Strategy"], ["count", "Trades"], ["winRate", "Win %"], ["avgR", "Avg R"],
                ["totalPnL", "Total PnL"]]
        return {"kind": "table", "title": title,
                "data": {"columns": [{"key": k, "label": l} for k, l in cols], "rows": rows}}
    if title == "Drawdown":
        field = "realizedPnLQuote" if cfg.get("currencyField") == "quote" else "realizedPnLBase"
        rows = sorted([p for p in closed if p.get("closedAt")], key=lambda p: ts(p["closedAt"]))
        s = peak = 0.0
        points = []
        for p in rows:
            s += money(p[field])
            peak = max(peak, s)
            points.append({"date": day(p["closedAt"]), "drawdown": (s - peak) / peak if peak > 0 else 0})
        return {"kind": "series", "title": title, "valueFormat": "percent", "data": {"points": points}}
    if title == "Time-of-Day Heatmap":
        metric = cfg.get("metric") or "avgPnl"
        rows = [p for p in closed if p.get("openedAt")]
        cells = {}
        for p in rows:
            t = ts(p["openedAt"]).astimezone(timezone.utc)
            wd = (t.weekday() + 1) % 7
            e = cells.setdefault(wd * 24 + t.hour, {"x": t.hour, "y": wd, "sum": 0.0, "wins": 0, "count": 0})
            pnl = money(p["realizedPnLBase"])
            e["sum"] += pnl
            e["wins"] += 1 if pnl > 0 else 0
            e["count"] += 1
        out = [{"x": e["x"], "y": e["y"],
                "value": e["wins"] / e["count"] * 100 if metric == "winRate" else e["sum"] / e["count"],
                "count": e["count"]} for _, e in sorted(cells.items())]
        r = {"kind": "heatmap", "title": "Time-of-Day Performance",
             "valueFormat": "percent" if metric == "winRate" else "money",
             "data": {"xLabels": ["%02d:00" % h for h in range(24)],
                      "yLabels": ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"], "cells": out}}
        if len(rows) < 30:
            r["warnings"] = ["Low sample size — fewer than 30 closed positions"]
        return r
    if title == "R-Multiple Distribution":
        w = float(cfg.get("bucketWidth") or 0.5)
        rs = sorted(rvals())
        if not rs:
            return {"kind": "breakdown", "title": title, "data": {"buckets": [], "summary": {"count": 0}},
                    "warnings": ["No closed positions with R-multiple data"]}
        lo = math.floor(rs[0] / w) * w
        hi = math.ceil(rs[-1] / w) * w
        buckets = []
        for i in range(round((hi - lo) / w) + 1):
            low = lo + i * w
            c = len([v for v in rs if low <= v < low + w])
            buckets.append({"label": fixed(low, 2) + "R", "count": c, "pct": fixed(c / len(rs) * 100, 1) + "%"})
        m = len(rs)
        median = rs[(m - 1) // 2] if m % 2 else (rs[m // 2 - 1] + rs[m // 2]) / 2
        return {"kind": "breakdown", "title": title,
                "data": {"buckets": buckets, "summary": {"count": m, "mean": fixed(sum(rs) / m, 2) + "R",
                                                         "median": fixed(median, 2) + "R"}}}
    if title == "P&L Calendar":
        months = int(cfg.get("monthsBack") or 3)
        now = time.localtime(now_ms / 1000)
        y, mo = now.tm_year, now.tm_mon - (months - 1)
        while mo < 1:
            mo += 12
            y -= 1
        since = time.mktime((y, mo, 1, 0, 0, 0, 0, 0, -1))
        days = {}
        for p in closed:
            if p.get("closedAt") and ts(p["closedAt"]).timestamp() >= since:
                d = day(p["closedAt"])
                days[d] = days.get(d, 0.0) + money(p["realizedPnLBase"])
        return {"kind": "calendar", "title": title, "valueFormat": "money",
                "data": {"days": [{"date": d, "value": days[d]} for d in sorted(days)]}}
    if title == "Review Backlog":
        backlog = [p for p in closed if not p.get("reviewed")]
        counts = [0, 0, 0]
        wk = 7 * 24 * 3600 * 1000
        for p in backlog:
            age = now_ms - ts(p["closedAt"]).timestamp() * 1000 if p.get("closedAt") else math.inf
            counts[0 if age <= wk else 1 if age <= 2 * wk else 2] += 1
        r = {"kind": "metric", "title": title,
             "data": {"value": len(backlog), "breakdown": [{"label": "This week", "count": counts[0]},
                                                          {"label": "Last week", "count": counts[1]},
                                                          {"label": "Older", "count": counts[2]}]}}
        if backlog:
            r["actions"] = [{"label": "Review now", "target": "inbox"}]
        return r
    raise SystemExit("no such script: " + title)


def diff(path, want, got, out):
    if isinstance(want, dict) and isinstance(got, dict):
        for k in sorted(set(want) | set(got)):
            if k not in got:
                out.append("%s.%s missing" % (path, k))
            elif k not in want:
                out.append("%s.%s unexpected: %r" % (path, k, got[k]))
            else:
                diff(path + "." + k, want[k], got[k], out)
    elif isinstance(want, list) and isinstance(got, list):
        if len(want) != len(got):
            out.append("%s: %d items, want %d: %r" % (path, len(got), len(want), got))
        for i, (a, b) in enumerate(zip(want, got)):
            diff("%s[%d]" % (path, i), a, b, out)
    elif isinstance(want, (int, float)) and not isinstance(want, bool) and isinstance(got, (int, float)):
        if not math.isclose(want, got, rel_tol=1e-9, abs_tol=1e-9):
            out.append("%s: %r, want %r" % (path, got, want))
    elif want != got:
        out.append("%s: %r, want %r" % (path, got, want))


if __name__ == "__main__":
    doc = json.load(sys.stdin)
    want = expected(doc["title"], doc["config"], doc["positions"], doc["strategies"], doc["nowMs"])
    problems = []
    diff("result", want, doc["result"], problems)
    print("OK" if not problems else "\n".join(problems))
