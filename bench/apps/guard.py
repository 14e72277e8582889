#!/usr/bin/env python3
"""The cost of an app's guard: a signed-in GET /api/notes/ (session, CSRF,
token and access checks, then the app guard: role grant and enabled state)
against GET /api/user/crumb (the same chain without the guard), both with
the same session cookie on terminal_testedition, measured with wrk in one
run, alternating, three rounds each.

    /usr/bin/python3 bench/apps/guard.py [build-dir] [--seconds 10]
        [--app brimel_notes --path /api/notes/ --goal 0.9]

Goal: the guarded route at 0.9x the unguarded one or better. Another app's
signed-in GET route is measured the same way with --app, --path and its
own --goal (the chart layouts: --app brimel_charts --path
/api/charts/layouts --goal 0.5, a list read from the main database).
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from routes import Browser, Terminal, load_average, wrk  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--app", default="brimel_notes")
    ap.add_argument("--path", default="/api/notes/")
    ap.add_argument("--goal", type=float, default=0.9)
    args = ap.parse_args()
    binary = os.path.join(args.build, "tests", "testedition", "terminal_testedition")
    if not os.path.exists(binary):
        sys.exit("missing %s (build terminal_testedition)" % binary)
    if shutil.which("wrk") is None:
        sys.exit("wrk is not installed")
    work = tempfile.mkdtemp(prefix="guard-bench-")
    server = Terminal(binary, work)
    try:
        server.start()
        admin = Browser(server)
        admin.sign_up_and_in("bench@example.com", "bench", "Bench-pass-1")
        status, data = admin.send("POST", "/api/apps/enable", json.dumps({"appId": args.app}))
        if status != 200 or b'"result":true' not in data:
            raise RuntimeError("enable %s: %d %r" % (args.app, status, data))
        headers = ["Cookie: " + admin.cookie_header(), "X-CSRF-Token: " + admin.csrf]
        base = "http://127.0.0.1:%d" % server.port
        for path in (args.path, "/api/user/crumb"):
            status, data = admin.send("GET", path)
            if status != 200:
                raise RuntimeError("GET %s: %d %r" % (path, status, data))
        print("load average before: %s" % load_average())
        results = {args.path: [], "/api/user/crumb": []}
        for _ in range(args.rounds):
            for path in results:
                r = wrk(base + path, args.seconds, headers=headers)
                if r["errors"]:
                    raise RuntimeError("GET %s: %s" % (path, r["errors"]))
                results[path].append(r)
        print("load average after: %s" % load_average())
        print("\nwrk -t8 -c64 -d%ds, %d rounds alternating; medians" % (args.seconds, args.rounds))
        print("%-34s %10s %8s %8s" % ("route", "req/s", "p50 ms", "p99 ms"))
        med = {}
        for path, rs in results.items():
            med[path] = statistics.median(r["rps"] for r in rs)
            print("%-34s %10.0f %8.2f %8.2f" % (path, med[path], statistics.median(r["p50"] for r in rs),
                                                 statistics.median(r["p99"] for r in rs)))
        ratio = med[args.path] / med["/api/user/crumb"]
        print("\nguarded : unguarded  %.2f  (goal %.2f: %s)" % (ratio, args.goal,
                                                               "met" if ratio >= args.goal else "NOT met"))
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
