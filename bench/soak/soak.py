#!/usr/bin/python3
"""Hostile load against a running `terminal serve`, from outside.

    bench/soak/soak.py --bin build/src/terminal [--only idle,bodies,deep,stop]

Starts the program in a temporary directory (its own databases, data
directory and credential store) for each scenario and prints one line of
figures per scenario; exits 1 when a figure misses its goal.

  idle    20,000 connections from 127.0.0.1 that send nothing; meanwhile
          /crumb from another client address must answer within 50 ms, the
          log must stay bounded, and the server's descriptors must return to
          their idle count once the connections close. --spread opens them
          from many loopback addresses instead.
  bodies  128 concurrent unauthenticated 16 MB POSTs to /signup/email: peak
          RSS under 300 MB, and idle RSS after the burst within 1.5x of the
          idle RSS before it.
  deep    150 requests of 100,000-deep JSON: the same memory goals.
  stop    SIGTERM while signed-in writes are in flight: every answer before
          the stop is 2xx (none 401), and every acknowledged write is in the
          database after a restart.
"""

import argparse
import http.client
import json
import os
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

MIB = 1 << 20
SPREAD = False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    """One `terminal serve` in its own temporary directory."""

    def __init__(self, binary, work=None):
        self.binary = binary
        self.work = work or tempfile.mkdtemp(prefix="soak-")
        self.port = free_port()
        self.proc = None

    def start(self):
        env = dict(os.environ, HOME=self.work, KVT_CREDENTIAL_DIR=os.path.join(self.work, "cred"))
        self.log = open(os.path.join(self.work, "out.log"), "ab")
        self.proc = subprocess.Popen(
            [self.binary, "serve", "--address", "127.0.0.1:%d" % self.port,
             "--db-path", os.path.join(self.work, "terminal.db"),
             "--session-db-path", os.path.join(self.work, "session.db"),
             "--data-dir", os.path.join(self.work, "appdata")],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the server ended at start; see %s/out.log" % self.work)
            try:
                status, _, _ = self.request("GET", "/crumb", timeout=1)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("the server did not come up")

    def stop(self, sig=signal.SIGTERM, wait=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(wait)
        self.log.close()

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def status_kb(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def rss(self):
        return self.status_kb("VmRSS") * 1024

    def peak_rss(self):
        return self.status_kb("VmHWM") * 1024

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def log_lines(self):
        self.log.flush()
        with open(os.path.join(self.work, "out.log"), "rb") as f:
            return f.read().count(b"\n")

    def request(self, method, path, body=None, headers=None, timeout=10, source="127.0.0.1"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, res.read(), res
        finally:
            conn.close()

    def idle(self, seconds=6):
        """RSS after the server had `seconds` to settle (the trimmer runs every 10 s)."""
        time.sleep(seconds)
        return self.rss()


class Session:
    """A cookie jar and CSRF token against one server."""

    def __init__(self, server):
        self.server = server
        self.cookies = {}
        self.csrf = ""

    def send(self, method, path, body=None, timeout=30):
        headers = {"Content-Type": "application/json"}
        if self.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        if self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        status, data, res = self.server.request(method, path, body=body, headers=headers, timeout=timeout)
        for value in res.headers.get_all("Set-Cookie") or []:
            pair = value.split(";", 1)[0]
            name, _, val = pair.partition("=")
            if val:
                self.cookies[name] = val
        return status, data

    def crumb(self):
        status, data = self.send("GET", "/crumb")
        assert status == 200, data
        self.csrf = json.loads(data)["data"]["crumb"]

    def sign_up_and_in(self, email, username, password):
        self.crumb()
        body = json.dumps({"email": email, "username": username, "password": password,
                           "dateFormat": "yyyy-MM-dd", "timeFormat": "HH:mm"})
        status, data = self.send("POST", "/signup/email", body)
        assert status == 200, data
        status, data = self.send("POST", "/signin/email", json.dumps({"email": email, "password": password}))
        assert status == 200 and b'"result":true' in data, data
        self.crumb()


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def scenario_idle(binary, report):
    limit = raise_nofile()
    want = min(20000, limit - 200)
    srv = Server(binary)
    srv.start()
    try:
        time.sleep(1)
        fds_idle = srv.fds()
        lines_before = srv.log_lines()
        socks = []
        opened = 0
        # From one client address (127.0.0.1); with --spread over many
        # loopback addresses, as a distributed flood would come.
        for i in range(want):
            s = socket.socket()
            s.setblocking(False)
            try:
                if SPREAD:
                    s.bind(("127.0.%d.%d" % (1 + (i // 250) % 200, 1 + i % 250), 0))
                s.connect_ex(("127.0.0.1", srv.port))
                socks.append(s)
                opened += 1
            except OSError:
                s.close()
                break
        time.sleep(2)
        worst = 0.0
        failures = 0
        for _ in range(20):
            t0 = time.time()
            try:
                status, _, _ = srv.request("GET", "/crumb", timeout=5, source="127.255.0.1")
                if status != 200:
                    failures += 1
            except OSError:
                failures += 1
            worst = max(worst, time.time() - t0)
            time.sleep(0.1)
        fds_loaded = srv.fds()
        time.sleep(5)
        lines = srv.log_lines() - lines_before
        for s in socks:
            s.close()
        time.sleep(3)
        fds_after = srv.fds()
        ok = worst < 0.05 and failures == 0 and lines < 200 and fds_after <= fds_idle + 2
        report("idle", ok, "%d connections opened; /crumb worst %.1f ms, %d failed; log +%d lines; "
               "descriptors idle %d, loaded %d, after %d" % (opened, worst * 1000, failures, lines, fds_idle,
                                                          fds_loaded, fds_after))
    finally:
        srv.stop()
        srv.cleanup()


def burst(srv, count, make_request):
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], srv.rss())
            time.sleep(0.02)

    w = threading.Thread(target=watch)
    w.start()
    statuses = {}
    lock = threading.Lock()

    def one(i):
        try:
            status = make_request(i)
        except OSError as e:
            status = type(e).__name__
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    w.join()
    return max(peak[0], srv.rss()), statuses


def memory_scenario(name, binary, report, count, make_request):
    srv = Server(binary)
    srv.start()
    try:
        if make_request is deep_json:
            signed_in(srv)
        before = srv.idle()
        peak, statuses = burst(srv, count, lambda i: make_request(srv, i))
        after = srv.idle(12)
        ok = peak < 300 * MIB and after <= 1.5 * before
        report(name, ok, "%d requests, answers %s; idle RSS before %.1f MiB, peak %.1f MiB, idle after %.1f MiB "
               "(%.2fx)" % (count, statuses, before / MIB, peak / MIB, after / MIB, after / before))
    finally:
        srv.stop()
        srv.cleanup()


def big_post(srv, i):
    body = b"{" + b'"pad":"' + b"a" * (16 * 1000 * 1000) + b'"}'
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=60)
    try:
        conn.putrequest("POST", "/signup/email")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        try:
            for off in range(0, len(body), 1 << 20):
                conn.send(body[off:off + (1 << 20)])
        except OSError:
            pass  # refused early: the server may close before reading it all
        return conn.getresponse().status
    finally:
        conn.close()


_signed_in = {}
_signed_in_lock = threading.Lock()


def signed_in(srv):
    """One signed-in administrator per server, shared by the requests."""
    with _signed_in_lock:
        if srv.port not in _signed_in:
            sess = Session(srv)
            sess.sign_up_and_in("deep@example.com", "deepuser", "Deep-Test-1234")
            _signed_in[srv.port] = sess
        return _signed_in[srv.port]


def deep_json(srv, i):
    # Signed in, so the body passes the cheap checks and reaches the JSON
    # reader of a route without a per-client limiter.
    depth = 100000
    status, _ = signed_in(srv).send("POST", "/api/roles/create", b"[" * depth + b"]" * depth, timeout=60)
    return status


def scenario_stop(binary, report):
    srv = Server(binary)
    srv.start()
    writes = 0
    refused_401 = 0
    other = {}
    try:
        sess = Session(srv)
        sess.sign_up_and_in("soak@example.com", "soakuser", "Soak-Test-1234")
        acknowledged = []
        lock = threading.Lock()
        stop_at = time.time() + 3
        stopped = threading.Event()

        def writer(n):
            nonlocal refused_401
            i = 0
            while not stopped.is_set():
                name = "soak-%d-%d" % (n, i)
                i += 1
                try:
                    status, data = sess.send("POST", "/api/roles/create", json.dumps({"name": name}), timeout=15)
                except OSError:
                    continue  # after the stop: the connection is refused
                with lock:
                    if 200 <= status < 300 and b'"result":true' in data:
                        acknowledged.append(name)
                    elif status == 401:
                        refused_401 += 1
                    else:
                        other[status] = other.get(status, 0) + 1

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        time.sleep(max(0, stop_at - time.time()))
        srv.proc.send_signal(signal.SIGTERM)
        srv.proc.wait(30)
        stopped.set()
        for t in threads:
            t.join()
        srv.log.close()
        # Restart on the same files and look for every acknowledged write.
        again = Server(binary, srv.work)
        again.port = free_port()
        again.start()
        again.stop()
        db = sqlite3.connect(os.path.join(srv.work, "terminal.db"))
        names = {row[0] for row in db.execute("SELECT name FROM roles")}
        db.close()
        missing = [n for n in acknowledged if n not in names]
        writes = len(acknowledged)
        ok = refused_401 == 0 and not missing and not other
        report("stop", ok, "%d writes acknowledged, %d missing after restart; 401 answers %d; other answers %s"
               % (writes, len(missing), refused_401, other))
    finally:
        srv.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/src/terminal")
    ap.add_argument("--only", default="idle,bodies,deep,stop")
    ap.add_argument("--spread", action="store_true",
                    help="idle: open the connections from many loopback addresses instead of one")
    args = ap.parse_args()
    global SPREAD
    SPREAD = args.spread
    failed = []

    def report(name, ok, text):
        print("%-7s %s  %s" % (name, "ok  " if ok else "MISS", text), flush=True)
        if not ok:
            failed.append(name)

    scenarios = {
        "idle": lambda: scenario_idle(args.bin, report),
        "bodies": lambda: memory_scenario("bodies", args.bin, report, 128, big_post),
        "deep": lambda: memory_scenario("deep", args.bin, report, 150, deep_json),
        "stop": lambda: scenario_stop(args.bin, report),
    }
    for name in args.only.split(","):
        scenarios[name]()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
