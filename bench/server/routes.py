#!/usr/bin/python3
"""Request rates of `terminal serve`, route by route, against a Python server
doing the same work (reference_app.py), measured from outside with wrk.

    bash bench/server/routes.sh [build-dir] [--only routes,wait,arenas,footprint] [--seconds 10]
                                [--pin 10-11 [--wrk-pin 12-13]] [--perf-stat] [--perf-record DIR]
                                [--no-reference-caches]

Needs build-dir/src/terminal, build-dir/bench/externalapi/extapi_bench_key
and build-dir/bench/web/web_bare_server, and wrk, python3-fastapi,
python3-uvicorn, python3-uvloop, python3-httptools, python3-cryptography and
python3-lmdb.

Set-up: the program starts in a temporary directory (its own databases, data
directory and credential store); an administrator signs up and signs in; the
program stops, extapi_bench_key makes an external API key and lifts the rate
limit of GET /extapi/meta/v1/key; the database files are copied for the
reference server, which runs with one uvicorn worker per CPU it may use,
uvloop and httptools (its versions and settings are printed with the
figures); the program starts again and is measured.

--pin CPUS runs the program, the reference and bare Beast on those CPUs
(taskset) and wrk on the others, or on the CPUs of --wrk-pin (so that a
machine busy elsewhere leaves both sides alone); each server sizes itself
from the CPUs it is given. Without it every process may run anywhere.

The reference keeps in memory what the program keeps (sessions, decoded
session and CSRF cookies, verified access tokens, user standing, settings
listings, rule paths; on the signed route the endpoint switches against the
database's change stamp, API keys with their opened secrets, the effective
rate limit, last-use stamps batched per second): without that it would read
per request what the program reads once, and every ratio against it would
be too kind to the program. --no-reference-caches starts it reading all of
that per request instead; the report names the mode that ran.

--perf-stat counts, with `perf stat`, the CPU time (user and system) the
program spends per answer of /crumb with a browser's cookies and bare Beast
per answer of /hello with the same cookies, during a load of their own
after the table (bare Beast without them is shown beside). --perf-record DIR profiles the program (perf record
-g) during a /crumb and a GET /api/user load of their own.

  routes  wrk -t8 -c64 --latency against each route on both servers, and
          bare Beast's /hello and /bytes/N (a reply as large as our
          GET /api/user); the table of rates, p50, p99 and ratios, and
          the goals met. Bare Beast's /hello is loaded twice, bare and with
          the same browser's cookies as our /crumb with cookies, which is
          compared with the second: the request's bytes (read, parsed
          into fields) are the transport's work on both sides. Before the loads each reply of the reference is
          compared with the program's (status, length; the administrator's
          GET /api/user byte for byte). /crumb is measured twice: without
          a cookie and with a signed-in browser's cookies. Also: 10,000 cookie-less /crumb
          requests must leave the session table as it was, and the
          program's CPU time over 10 idle seconds.
  wait    a limit of 60/s (burst 1) on the signed route; 500 connections,
          from 500 loopback addresses, each send a signed request and wait
          for their token; meanwhile wrk measures /crumb from another client;
          then the 500 close. The program's thread count before, during
          (highest seen) and after.
  arenas  the /crumb and GET /api/user loads against the program with
          MALLOC_ARENA_MAX unset (the program then uses 4 arenas), 1, 2, 4,
          8 and 16: rates, resident set after the loads and after 15 idle
          seconds.
  footprint  a fresh start of the program: resident set and threads 5 s
          after its first answer, then a burst of 100,000 cookie-less /crumb
          requests, and resident set and threads 30 s after the burst.
"""

import argparse
import hashlib
import hmac
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIGNED_LUA = os.path.join(ROOT, "bench", "externalapi", "signed.lua")
BURST_LUA = os.path.join(HERE, "burst.lua")
KEY_PATH = "/extapi/meta/v1/key"
CONNS = 64
THREADS = 8


# taskset prefixes for the servers and for wrk (set by --pin).
SERVER_PIN = []
CLIENT_PIN = []


def parse_cpus(spec):
    cpus = set()
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def server_cpus():
    """The CPUs the servers may run on."""
    return parse_cpus(SERVER_PIN[2]) if SERVER_PIN else os.sched_getaffinity(0)


def reference_versions():
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import sys, fastapi, starlette, uvicorn, uvloop, httptools; "
                          "print('Python %s, FastAPI %s, Starlette %s, uvicorn %s, uvloop %s, httptools %s' % ("
                          "sys.version.split()[0], fastapi.__version__, starlette.__version__, uvicorn.__version__, "
                          "uvloop.__version__, httptools.__version__))"], capture_output=True, text=True)
    return out.stdout.strip() or "versions unknown"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_http(port, path, proc, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the server on port %d ended at start" % port)
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            conn.request("GET", path)
            res = conn.getresponse()
            res.read()
            conn.close()
            if res.status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("the server on port %d did not come up" % port)


def proc_status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_times(pid):
    """User and system CPU seconds of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    return sum(cpu_times(pid))


class Terminal:
    """`terminal serve` on a temporary data directory."""

    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.port = free_port()
        self.proc = None
        self.env = dict(os.environ, HOME=work, KVT_CREDENTIAL_DIR=os.path.join(work, "cred"))

    def start(self, arenas=None):
        self.stop()
        env = dict(self.env)
        env.pop("MALLOC_ARENA_MAX", None)
        if arenas is not None:
            env["MALLOC_ARENA_MAX"] = str(arenas)
        log = open(os.path.join(self.work, "server.log"), "ab")
        self.proc = subprocess.Popen(
            SERVER_PIN + [self.binary, "serve", "--address", "127.0.0.1:%d" % self.port,
             "--db-path", os.path.join(self.work, "terminal.db"),
             "--session-db-path", os.path.join(self.work, "session.db"),
             "--data-dir", os.path.join(self.work, "appdata")],
            env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_http(self.port, "/crumb", self.proc)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def ended(self):
        """How the program ended during a load ("" while it runs), with the
        end of its log."""
        if self.proc is None or self.proc.poll() is None:
            return ""
        rc = self.proc.returncode
        how = "signal %d" % -rc if rc < 0 else "exit status %d" % rc
        with open(os.path.join(self.work, "server.log"), "rb") as f:
            tail = f.read()[-1500:].decode(errors="replace")
        self.proc = None
        return "the program ended with %s; the end of its log:\n%s" % (how, tail)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.read(), res
        finally:
            conn.close()


class Browser:
    """A cookie jar and CSRF token against one server."""

    def __init__(self, server):
        self.server = server
        self.cookies = {}
        self.csrf = ""

    def cookie_header(self):
        return "; ".join("%s=%s" % kv for kv in self.cookies.items())

    def send(self, method, path, body=None):
        headers = {"Content-Type": "application/json"}
        if self.cookies:
            headers["Cookie"] = self.cookie_header()
        if self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        status, data, res = self.server.request(method, path, body, headers)
        for value in res.headers.get_all("Set-Cookie") or []:
            name, _, val = value.split(";", 1)[0].partition("=")
            if val:
                self.cookies[name] = val
        return status, data

    def crumb(self):
        status, data = self.send("GET", "/crumb")
        if status != 200:
            raise RuntimeError("GET /crumb: %d %r" % (status, data))
        self.csrf = json.loads(data)["data"]["crumb"]

    def sign_up_and_in(self, email, username, password):
        self.crumb()
        status, data = self.send("POST", "/signup/email", json.dumps(
            {"email": email, "username": username, "password": password,
             "dateFormat": "yyyy-MM-dd", "timeFormat": "HH:mm"}))
        if status != 200:
            raise RuntimeError("sign-up: %d %r" % (status, data))
        status, data = self.send("POST", "/signin/email", json.dumps({"email": email, "password": password}))
        if status != 200 or b'"result":true' not in data:
            raise RuntimeError("sign-in: %d %r" % (status, data))
        self.crumb()


def sign(secret, ts, path=KEY_PATH):
    return hmac.new(secret.encode(), ("%d" % ts + "GET" + path).encode(), hashlib.sha256).hexdigest()


def signatures(secret, seconds):
    first = int(time.time())
    return first, [sign(secret, first + i) for i in range(seconds + 30)]


# ---- wrk ----

UNIT_MS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def parse_wrk(out):
    r = {"rps": 0.0, "p50": float("nan"), "p99": float("nan"), "errors": "", "requests": 0}
    m = re.search(r"(\d+) requests in", out)
    if m:
        r["requests"] = int(m.group(1))
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        r["rps"] = float(m.group(1))
    for pct, name in (("50", "p50"), ("99", "p99")):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s|m)\s*$" % pct, out, re.M)
        if m:
            r[name] = float(m.group(1)) * UNIT_MS[m.group(2)]
    problems = []
    for pat in (r"Non-2xx or 3xx responses: \d+", r"Socket errors: [^\n]+", r"signed failures: [1-9]\d* of \d+"):
        m = re.search(pat, out)
        if m:
            problems.append(m.group(0))
    r["errors"] = "; ".join(problems)
    return r


def wrk(url, seconds, headers=(), script=None, script_args=(), threads=THREADS, conns=CONNS):
    # A reply later than wrk's usual 2 s would be left out of the latencies.
    cmd = CLIENT_PIN + ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency", "--timeout", "15s"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    if script_args:
        cmd += ["--"] + list(script_args)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return parse_wrk(out)


class Route:
    def __init__(self, name, path, headers=(), signed=False):
        self.name, self.path, self.headers, self.signed = name, path, headers, signed

    def load(self, port, seconds, secret=None, key=None):
        url = "http://127.0.0.1:%d%s" % (port, self.path)
        if self.signed:
            first, sigs = signatures(secret, seconds)
            return wrk(url, seconds, script=SIGNED_LUA, script_args=[key, str(first)] + sigs)
        return wrk(url, seconds, headers=self.headers)


# ---- the parts ----

class Bench:
    def __init__(self, build, seconds, reference_caches, perf_stat=False, perf_record=None):
        self.reference_caches = reference_caches
        self.perf_record = perf_record
        self.perf_stat = perf_stat
        self.build = os.path.abspath(build)
        self.seconds = seconds
        self.bin = os.path.join(self.build, "src", "terminal")
        self.helper = os.path.join(self.build, "bench", "externalapi", "extapi_bench_key")
        self.bare_bin = os.path.join(self.build, "bench", "web", "web_bare_server")
        for path in (self.bin, self.helper, self.bare_bin):
            if not os.access(path, os.X_OK):
                sys.exit("missing %s (build terminal, extapi_bench_key and web_bare_server)" % path)
        if shutil.which("wrk") is None:
            sys.exit("wrk is not installed")
        missing = [m for m in ("fastapi", "uvicorn", "uvloop", "httptools", "cryptography", "lmdb")
                   if subprocess.run(["/usr/bin/python3", "-c", "import " + m], capture_output=True).returncode]
        if missing:
            sys.exit("the reference server needs the Debian packages %s"
                     % ", ".join("python3-" + m for m in missing))
        self.work = tempfile.mkdtemp(prefix="routes-")
        self.ours = Terminal(self.bin, self.work)
        self.ref_proc = None
        self.bare_proc = None

    def cleanup(self):
        self.ours.stop()
        for p in (self.ref_proc, self.bare_proc):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def prepare(self):
        self.ours.start()
        self.admin = Browser(self.ours)
        self.admin.sign_up_and_in("admin@example.com", "admin", "Bench-Pass-2026!")
        self.ours.stop()
        out = subprocess.run([self.helper, os.path.join(self.work, "terminal.db"), os.path.join(self.work, "appdata")],
                             env=self.ours.env, capture_output=True, text=True)
        parts = out.stdout.split()
        if out.returncode != 0 or len(parts) != 2:
            raise RuntimeError("extapi_bench_key failed: %s" % out.stderr[-2000:])
        self.key, self.secret = parts
        # The reference reads a copy made while the program is stopped.
        ref = os.path.join(self.work, "ref")
        os.makedirs(ref)
        for name in os.listdir(self.work):
            if name.startswith(("terminal.db", "session.db")):
                shutil.copy(os.path.join(self.work, name), ref)
        shutil.copy(os.path.join(self.work, "appdata", "extapi", "cache.db"), os.path.join(ref, "cache.db"))
        self.ours.start()
        # Rows the program adds as it starts (settings that parts register
        # on a later start) reach the reference's copy too: a snapshot of
        # the running program's database through SQLite's backup.
        src = sqlite3.connect(os.path.join(self.work, "terminal.db"))
        dst = sqlite3.connect(os.path.join(ref, "terminal.db"))
        src.backup(dst)
        dst.close()
        src.close()
        cookie = "Cookie: " + self.admin.cookie_header()
        self.routes = [
            Route("GET /crumb (no cookie)", "/crumb"),
            Route("GET /crumb (browser's cookies)", "/crumb", headers=[cookie]),
            Route("GET /api/user/crumb (signed in)", "/api/user/crumb", headers=[cookie]),
            Route("GET /api/user (administrator)", "/api/user", headers=[cookie]),
            Route("GET %s (signed)" % KEY_PATH, KEY_PATH, signed=True),
        ]

    def start_reference(self):
        ref = os.path.join(self.work, "ref")
        self.ref_port = free_port()
        self.ref_workers = len(server_cpus())
        env = dict(os.environ, REF_DB=os.path.join(ref, "terminal.db"), REF_SESSION_DB=os.path.join(ref, "session.db"),
                   REF_CACHE=os.path.join(ref, "cache.db"),
                   REF_SECRET=os.path.join(self.work, "cred", "brimel", "encryption-secret"),
                   REF_CACHES="1" if self.reference_caches else "0")
        log = open(os.path.join(self.work, "reference.log"), "ab")
        self.ref_proc = subprocess.Popen(
            SERVER_PIN + ["/usr/bin/python3", "-m", "uvicorn", "--app-dir", HERE, "reference_app:app",
             "--host", "127.0.0.1", "--port", str(self.ref_port), "--workers", str(self.ref_workers),
             "--loop", "uvloop", "--http", "httptools", "--no-access-log", "--no-server-header",
             "--no-date-header", "--no-proxy-headers", "--log-level", "warning"],
            env=env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        wait_http(self.ref_port, "/crumb", self.ref_proc)
        # Every worker must be up before the load.
        time.sleep(3)

    def start_bare(self):
        self.bare_port = free_port()
        self.bare_proc = subprocess.Popen(SERVER_PIN + [self.bare_bin, "127.0.0.1:%d" % self.bare_port],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_http(self.bare_port, "/hello", self.bare_proc)

    def fetch(self, port, route):
        headers = {}
        for h in route.headers:
            name, _, value = h.partition(": ")
            headers[name] = value
        if route.signed:
            ts = int(time.time())
            headers.update({"X-API-Key": self.key, "X-Timestamp": str(ts), "X-Signature": sign(self.secret, ts)})
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", route.path, headers=headers)
        res = conn.getresponse()
        body = res.read()
        cookies = sorted(v.split("=", 1)[0] for v in res.headers.get_all("Set-Cookie") or [])
        conn.close()
        return res.status, body, cookies

    def compare_replies(self):
        print("Replies (status, bytes, cookies set): ours / reference")
        ok = True
        for r in self.routes:
            s1, b1, c1 = self.fetch(self.ours.port, r)
            if r.path == "/api/user":
                self.user_bytes = len(b1)
            s2, b2, c2 = self.fetch(self.ref_port, r)
            same = "byte for byte" if b1 == b2 else ("same length" if len(b1) == len(b2) else "DIFFERENT")
            if c1 != c2:
                same += ", DIFFERENT cookies set"
            # Each cookie issued is work done (a cookie-less /crumb issues
            # the session's and the CSRF secret's): both must issue the same.
            good = s1 == s2 == 200 and b'"result":true' in b1 and len(b1) == len(b2) and c1 == c2
            ok = ok and good
            if b1 != b2 and r.path == "/api/user":
                at = next((i for i, (x, y) in enumerate(zip(b1, b2)) if x != y), min(len(b1), len(b2)))
                print("    first difference at byte %d: ours %r, reference %r" % (at, b1[at - 40:at + 40],
                                                                                b2[at - 40:at + 40]))
            print("  %-40s %d %6d %s / %d %6d %s  %s" % (r.name, s1, len(b1), ",".join(c1) or "-", s2, len(b2),
                                                        ",".join(c2) or "-", same))
        if not ok:
            raise RuntimeError("the reference does not answer as the program does")

    def session_rows(self):
        conn = sqlite3.connect(os.path.join(self.work, "session.db"), timeout=10)
        try:
            return conn.execute("SELECT COUNT(*) FROM sessions").fetchone()[0]
        finally:
            conn.close()

    def anonymous_crumbs(self, n=10000):
        before = self.session_rows()
        conn = http.client.HTTPConnection("127.0.0.1", self.ours.port, timeout=30)
        session_cookies = 0
        name = self.ours_cookie_name()
        for _ in range(n):
            conn.request("GET", "/crumb")
            res = conn.getresponse()
            res.read()
            for v in res.headers.get_all("Set-Cookie") or []:
                if v.startswith(name + "="):
                    session_cookies += 1
        conn.close()
        after = self.session_rows()
        verdict = "unchanged" if before == after else "CHANGED"
        print("%d cookie-less GET /crumb: session rows %d before, %d after (%s); session cookies issued: %d"
              % (n, before, after, verdict, session_cookies))
        return before == after

    def ours_cookie_name(self):
        for name in self.admin.cookies:
            if not name.endswith("_csrf"):
                return name
        return ""

    def idle_cpu(self, seconds=10):
        time.sleep(3)
        c0 = cpu_seconds(self.ours.pid)
        time.sleep(seconds)
        c1 = cpu_seconds(self.ours.pid)
        used = c1 - c0
        print("Idle CPU of the program over %d s: %.3f s (%.2f%% of one core); threads %d"
              % (seconds, used, 100 * used / seconds, proc_status(self.ours.pid, "Threads")))
        return used

    def routes_part(self):
        self.start_reference()
        self.start_bare()
        self.compare_replies()
        empty_ok = self.anonymous_crumbs()
        print("\nReference: %s; uvicorn --workers %d --loop uvloop --http httptools --no-access-log "
              "--no-server-header --no-date-header --no-proxy-headers --log-level warning" % (
                  reference_versions(), self.ref_workers))
        print("Layout: %s" % (
            "the three servers on CPUs %s (taskset), wrk on CPUs %s" % (SERVER_PIN[2], CLIENT_PIN[2])
            if SERVER_PIN else "unpinned: every process may run on all %d CPUs" % len(os.sched_getaffinity(0))))
        print("Reference mode: %s" % (
            "cached (REF_CACHES=1): it keeps in memory what the program keeps: sessions, decoded session and "
            "CSRF cookies, verified access tokens, user standing, the user reply's texts (user, settings, rule "
            "paths), the endpoint switches against the WAL index header, API keys with their opened secrets, "
            "the effective rate limit; key last-use stamps at most once a second" if self.reference_caches
            else "uncached (REF_CACHES=0, --no-reference-caches): it reads sessions, user standing, settings, "
                 "rules, the endpoint row, the key row and the rate limit and decodes cookies, tokens and the "
                 "key's secret per request"))
        print("\nLoads: wrk -t%d -c%d -d%ds --latency, one after the other (load average %s)"
              % (THREADS, CONNS, self.seconds, load_average()))
        bare = wrk("http://127.0.0.1:%d/hello" % self.bare_port, self.seconds)
        # The same request as our /crumb with cookies: what reading it costs
        # is the transport's on both sides.
        bare_cookies = wrk("http://127.0.0.1:%d/hello" % self.bare_port, self.seconds, headers=self.routes[1].headers)
        # The transport's ceiling for a reply as large as our GET /api/user.
        bare_big = wrk("http://127.0.0.1:%d/bytes/%d" % (self.bare_port, self.user_bytes), self.seconds)
        results = []
        for r in self.routes:
            ours = r.load(self.ours.port, self.seconds, self.secret, self.key)
            ended = self.ours.ended()
            if ended:
                raise RuntimeError("during %s: %s" % (r.name, ended))
            ref = r.load(self.ref_port, self.seconds, self.secret, self.key)
            results.append((r, ours, ref))
        # The other servers go before the idle measurement and the later parts.
        for p in (self.ref_proc, self.bare_proc):
            p.send_signal(signal.SIGTERM)
            p.wait(15)
        self.ref_proc = self.bare_proc = None

        print()
        print("%-40s %10s %8s %8s %10s %8s %8s %9s" % ("route", "ours r/s", "p50 ms", "p99 ms",
                                                       "ref r/s", "p50 ms", "p99 ms", "ours/ref"))
        for r, ours, ref in results:
            print("%-40s %10.0f %8.2f %8.2f %10.0f %8.2f %8.2f %8.2fx" % (
                r.name, ours["rps"], ours["p50"], ours["p99"], ref["rps"], ref["p50"], ref["p99"],
                ours["rps"] / ref["rps"] if ref["rps"] else float("nan")))
            for side, res in (("ours", ours), ("reference", ref)):
                if res["errors"]:
                    print("    %s: %s" % (side, res["errors"]))
        print("%-40s %10.0f %8.2f %8.2f" % ("bare Beast GET /hello", bare["rps"], bare["p50"], bare["p99"]))
        print("%-40s %10.0f %8.2f %8.2f" % ("bare Beast GET /hello (browser's cookies)", bare_cookies["rps"],
                                            bare_cookies["p50"], bare_cookies["p99"]))
        print("%-40s %10.0f %8.2f %8.2f" % ("bare Beast GET /bytes/%d" % self.user_bytes, bare_big["rps"],
                                            bare_big["p50"], bare_big["p99"]))

        crumb, crumb_cookies, signed_in, user, key = (x[1] for x in results)
        ratio = lambda a, b: a["rps"] / b["rps"] if b["rps"] else float("nan")
        print()
        print("/crumb : bare Beast            %.2f" % ratio(crumb, bare))
        print("/crumb with cookies : bare Beast with the same cookies  %.2f (without them %.2f)"
              % (ratio(crumb_cookies, bare_cookies), ratio(crumb_cookies, bare)))
        print("/api/user/crumb : /crumb       %.2f" % ratio(signed_in, crumb))
        print("GET /api/user : /crumb         %.2f" % ratio(user, crumb))
        print("GET /api/user : bare Beast of its size  %.2f" % ratio(user, bare_big))
        print("signed key : /crumb            %.2f" % ratio(key, crumb))

        goals = [
            ("/crumb >= 0.8x bare Beast", ratio(crumb, bare) >= 0.8),
            ("/crumb with a browser's cookies >= 0.8x bare Beast (same cookies)",
             ratio(crumb_cookies, bare_cookies) >= 0.8),
            ("GET /api/user >= 0.9x bare Beast of its size", ratio(user, bare_big) >= 0.9),
            ("/crumb p99 within 2x bare Beast's", crumb["p99"] <= 2 * bare["p99"]),
            ("/crumb p99 < 5 ms at %d connections" % CONNS, crumb["p99"] < 5),
            ("/api/user/crumb >= 0.5x /crumb", ratio(signed_in, crumb) >= 0.5),
            ("GET /api/user >= 0.6x /crumb", ratio(user, crumb) >= 0.6),
            ("GET /api/user p99 < 10 ms", user["p99"] < 10),
            ("signed key >= 0.5x /crumb", ratio(key, crumb) >= 0.5),
        ]
        for r, ours, ref in results:
            goals.append(("%s >= 5x reference (%s)" % (r.name, "cached" if self.reference_caches else "uncached"),
                          ratio(ours, ref) >= 5))
        goals.append(("cookie-less /crumb leaves the session table unchanged", empty_ok))
        print()
        for name, met in goals:
            print("  %-60s %s" % (name, "met" if met else "NOT met"))
        if self.perf_record:
            print()
            for name, route in (("crumb-cookies", self.routes[1]), ("api-user", self.routes[3])):
                out = os.path.join(self.perf_record, name + ".data")
                perf = subprocess.Popen(["perf", "record", "-g", "-o", out, "-p", str(self.ours.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)  # perf attaches before the load
                try:
                    res = route.load(self.ours.port, self.seconds)
                finally:
                    perf.send_signal(signal.SIGINT)
                    perf.wait(60)
                print("perf record of %s (%.0f req/s under perf): %s" % (route.name, res["rps"], out))
        if self.perf_stat:
            self.start_bare()
            print()
            self.cpu_per_answer(self.routes[1])
            self.bare_proc.send_signal(signal.SIGTERM)
            self.bare_proc.wait(15)
            self.bare_proc = None
        print()
        self.idle_cpu()

    def counted_load(self, pid, url, headers=()):
        """wrk against url while perf stat counts the server's CPU: the
        wrk result and the counters (event name -> value)."""
        out = os.path.join(self.work, "perf-stat.csv")
        perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out, "-e", "task-clock,context-switches",
                                 "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches before the load
        u0, s0 = cpu_times(pid)
        try:
            res = wrk(url, self.seconds, headers=headers)
        finally:
            u1, s1 = cpu_times(pid)
            perf.send_signal(signal.SIGINT)
            perf.wait(30)
        counters = {}
        with open(out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0] and not line.startswith("#"):
                    try:
                        counters[fields[2]] = float(fields[0])
                    except ValueError:
                        pass
        # The split between user and system time, from the kernel's
        # accounting over the same load (in seconds).
        counters["user"], counters["system"] = u1 - u0, s1 - s0
        return res, counters

    def cpu_per_answer(self, route):
        # task-clock is in ms; user and system in s.
        rows = []
        bare_url = "http://127.0.0.1:%d/hello" % self.bare_port
        for name, pid, url, headers in (
                ("ours " + route.name, self.ours.pid, "http://127.0.0.1:%d%s" % (self.ours.port, route.path),
                 route.headers),
                ("bare Beast GET /hello, same cookies", self.bare_proc.pid, bare_url, route.headers),
                ("bare Beast GET /hello", self.bare_proc.pid, bare_url, ())):
            res, c = self.counted_load(pid, url, headers)
            n = res["requests"] or 1
            rows.append((name, res, c.get("task-clock", 0) * 1000 / n, c["user"] * 1e6 / n, c["system"] * 1e6 / n,
                         c.get("context-switches", 0) / n))
        print("CPU per answer (perf stat -p during wrk -t%d -c%d -d%ds; load average %s)"
              % (THREADS, CONNS, self.seconds, load_average()))
        print("%-44s %10s %10s %10s %10s %10s" % ("server", "r/s", "CPU us", "user us", "sys us", "cs/answer"))
        for name, res, cpu, usr, sys_, cs in rows:
            print("%-44s %10.0f %10.2f %10.2f %10.2f %10.3f" % (name, res["rps"], cpu, usr, sys_, cs))
        ours = rows[0]
        q = lambda a, b: a / b if b else float("nan")
        for label, bare in (("bare with the same cookies", rows[1]), ("bare without them", rows[2])):
            print("  CPU per answer ours : %s  %.2f%s; user %.2f, system %.2f" % (
                label, q(ours[2], bare[2]), "  (goal <= 1.25)" if bare is rows[1] else "", q(ours[3], bare[3]),
                q(ours[4], bare[4])))

    def wait_part(self, rps=60, conns=500):
        raise_nofile()
        db = sqlite3.connect(os.path.join(self.work, "terminal.db"), timeout=10)
        endpoint_id = db.execute("SELECT id FROM external_api_endpoints WHERE app_scope = 'meta' AND method = 'GET' "
                                 "AND path = '/key'").fetchone()[0]
        db.close()

        def override(r, burst):
            status, data = self.admin.send("POST", "/api/external_api/ratelimit/override", json.dumps(
                {"endpointId": endpoint_id, "rps": r, "burst": burst, "scope": "api_key",
                 "defaultRps": 30, "defaultBurst": 60, "defaultScope": "api_key"}))
            if status != 200 or b'"result":true' not in data:
                raise RuntimeError("rate-limit override: %d %r" % (status, data))

        self.admin.crumb()
        override(rps, 1)
        status, _, _ = self.fetch(self.ours.port, self.routes[4])
        if status != 200:
            raise RuntimeError("signed probe after the override: %d" % status)
        time.sleep(1)  # the bucket is full again

        crumb_url = "http://127.0.0.1:%d/crumb" % self.ours.port
        quiet = wrk(crumb_url, 5, threads=2, conns=16)
        pid = self.ours.pid
        before = proc_status(pid, "Threads")
        ts = int(time.time())
        raw = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: %s\r\nX-Timestamp: %d\r\nX-Signature: %s\r\n\r\n"
               % (KEY_PATH, self.key, ts, sign(self.secret, ts))).encode()
        socks = []
        for i in range(conns):
            s = socket.socket()
            # Spread over loopback addresses: the listener caps connections
            # per client address.
            s.bind(("127.0.%d.%d" % (1 + i // 250, 1 + i % 250), 0))
            s.connect(("127.0.0.1", self.ours.port))
            s.sendall(raw)
            socks.append(s)
        sent_at = time.time()
        peak = [proc_status(pid, "Threads")]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], proc_status(pid, "Threads"))
                stop.wait(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        time.sleep(1)
        during = proc_status(pid, "Threads")
        crumb = wrk(crumb_url, 5, threads=2, conns=16)
        measured_by = time.time() - sent_at
        answered = 0
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1, socket.MSG_PEEK):
                    answered += 1
            except BlockingIOError:
                pass
        stop.set()
        sampler.join()
        for s in socks:
            s.close()
        time.sleep(3)
        after = proc_status(pid, "Threads")
        print("Wait test: limit %d/s burst 1 on the signed route, %d signed requests waiting for a token" % (rps, conns))
        for label, res in (("before, no request waiting", quiet), ("while the %d wait" % conns, crumb)):
            print("  /crumb from another client (wrk -t2 -c16 -d5s), %s: %d requests, %.0f req/s, p50 %.2f ms, "
                  "p99 %.2f ms%s" % (label, res["requests"], res["rps"], res["p50"], res["p99"],
                                     ("  [" + res["errors"] + "]") if res["errors"] else ""))
        print("  answered of the %d when the measurement ended (%.1f s after sending): %d" % (conns, measured_by, answered))
        print("  threads: before %d, during %d (highest seen %d), after closing %d" % (before, during, peak[0], after))
        override(1e9, 1000000000)

    def arenas_part(self, settings=(None, 1, 2, 4, 8, 16), idle=15, runs=1):
        crumb, user = self.routes[0], self.routes[3]
        rows = {a: [] for a in settings}
        # Round after round over all settings, so that a change in the
        # machine's load spreads over them instead of hitting one.
        for run in range(runs):
            for arenas in settings:
                self.ours.stop()
                self.ours.start(arenas)
                c = crumb.load(self.ours.port, self.seconds)
                u = user.load(self.ours.port, self.seconds)
                ended = self.ours.ended()
                if ended:
                    print("    MALLOC_ARENA_MAX=%s, round %d: %s" % (arenas, run + 1, ended))
                    continue
                rss_load = proc_status(self.ours.pid, "VmRSS")
                time.sleep(idle)
                rss_idle = proc_status(self.ours.pid, "VmRSS")
                rows[arenas].append((c, u, rss_load, rss_idle))
                for res in (c, u):
                    if res["errors"]:
                        print("    MALLOC_ARENA_MAX=%s: %s" % (arenas, res["errors"]))
            print("  round %d of %d done (load average %s)" % (run + 1, runs, load_average()), flush=True)
        med = lambda xs: sorted(xs)[len(xs) // 2]
        print()
        print("%s%-18s %12s %8s %14s %8s %14s %16s" % (
            "median of %d rounds\n" % runs if runs > 1 else "", "MALLOC_ARENA_MAX", "/crumb r/s", "p99 ms",
            "/api/user r/s", "p99 ms", "RSS after MiB", "after %d s MiB" % idle))
        for arenas in settings:
            rs = rows[arenas]
            if not rs:
                print("%-18s the program ended in every round" % ("unset (4)" if arenas is None else arenas))
                continue
            print("%-18s %12.0f %8.2f %14.0f %8.2f %14.1f %16.1f" % (
                "unset (4)" if arenas is None else arenas, med([r[0]["rps"] for r in rs]),
                med([r[0]["p99"] for r in rs]), med([r[1]["rps"] for r in rs]), med([r[1]["p99"] for r in rs]),
                med([r[2] for r in rs]) / 1024, med([r[3] for r in rs]) / 1024))


    def footprint_part(self, burst=100000, idle=30):
        self.ours.stop()
        self.ours.start()
        pid = self.ours.pid
        time.sleep(5)
        rss0, th0 = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")
        conns = 16
        res = wrk("http://127.0.0.1:%d/crumb" % self.ours.port, 60, script=BURST_LUA,
                  script_args=[str(burst // conns)], threads=conns, conns=conns)
        rss1, th1 = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")
        time.sleep(idle)
        rss2, th2 = proc_status(pid, "VmRSS"), proc_status(pid, "Threads")
        print("Footprint (load average %s):" % load_average())
        print("  5 s after the first answer:          RSS %6.1f MiB, %d threads" % (rss0 / 1024, th0))
        # wrk rates a burst over its whole -d window, so no rate is shown.
        print("  right after %d /crumb requests (%d answered%s): RSS %6.1f MiB, %d threads"
              % (burst, res["requests"], ", " + res["errors"] if res["errors"] else "", rss1 / 1024, th1))
        print("  %d s after the burst:                RSS %6.1f MiB, %d threads" % (idle, rss2 / 1024, th2))


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build", nargs="?", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--only", default="routes,wait,arenas,footprint")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--no-reference-caches", dest="reference_caches", action="store_false",
                    help="the reference reads sessions, cookies, user standing, settings listings and each "
                         "role's rule paths per request (by default it keeps them in memory, as the program does)")
    ap.add_argument("--pin", help="CPUs for the servers (taskset list, e.g. 10-11); wrk runs on the others")
    ap.add_argument("--wrk-pin", help="CPUs for wrk (taskset list, e.g. 12-13; with --pin, default: the others)")
    ap.add_argument("--perf-stat", action="store_true",
                    help="CPU time per /crumb answer of the program and of bare Beast, counted with perf stat")
    ap.add_argument("--perf-record", metavar="DIR",
                    help="perf record -g of the program during a /crumb (browser's cookies) and a GET /api/user "
                         "load, into DIR/crumb-cookies.data and DIR/api-user.data")
    ap.add_argument("--arena-rounds", type=int, default=1, help="rounds over the arena settings (median shown)")
    args = ap.parse_args()
    parts = set(args.only.split(","))
    if args.wrk_pin and not args.pin:
        sys.exit("--wrk-pin goes with --pin")
    if args.pin:
        servers = parse_cpus(args.pin)
        clients = parse_cpus(args.wrk_pin) if args.wrk_pin else os.sched_getaffinity(0) - servers
        if not servers or not clients:
            sys.exit("--pin must leave CPUs for wrk")
        if servers & clients:
            sys.exit("--pin and --wrk-pin share CPUs %s" % cpu_list(servers & clients))
        SERVER_PIN[:] = ["taskset", "-c", cpu_list(servers)]
        CLIENT_PIN[:] = ["taskset", "-c", cpu_list(clients)]
    if (args.perf_stat or args.perf_record) and shutil.which("perf") is None:
        sys.exit("--perf-stat and --perf-record need perf (Debian package linux-perf)")
    if args.perf_record:
        os.makedirs(args.perf_record, exist_ok=True)
    b = Bench(args.build, args.seconds, args.reference_caches, args.perf_stat,
              os.path.abspath(args.perf_record) if args.perf_record else None)
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    print("%d cores; load average %s; %s; tree at %s, program built %s" % (
        os.cpu_count(), load_average(), time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        head.stdout.strip() or "?", time.strftime("%H:%M UTC", time.gmtime(os.path.getmtime(b.bin)))))
    try:
        b.prepare()
        if "routes" in parts:
            print("\n== routes ==")
            b.routes_part()
        if "wait" in parts:
            print("\n== wait ==")
            b.wait_part()
        if "arenas" in parts:
            print("\n== arenas ==")
            b.arenas_part(runs=args.arena_rounds)
        if "footprint" in parts:
            print("\n== footprint ==")
            b.footprint_part()
    finally:
        b.cleanup()
    print("\nload average at the end: %s" % load_average())


if __name__ == "__main__":
    main()
