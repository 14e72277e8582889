#!/usr/bin/env python3
"""Instructions per answer, counted by callgrind: a route of the program
with a signed-in browser's cookies against bare Beast's answer of the same
kind with the same cookies, over one kept-alive connection. Unlike the
request rates in routes.py, the count does not move with the machine's
load, so a change of a few hundred instructions on the request path shows
in one run.

    python3 bench/server/instructions.py [build-dir] [--requests 2000]
        [--pair crumb|api-user] [--path /crumb] [--profile]

The pairs: "crumb" (the default) counts the program's /crumb (or --path)
against bare Beast's /hello; "api-user" counts the administrator's
GET /api/user against bare Beast's /bytes/N, N being the length of the
program's answer (the transport's least work for a reply of that size).

Needs valgrind. Each server starts uninstrumented, answers 300 requests to
warm up, and is counted over the next --requests answers (all its threads).
--profile prints the program's twenty costliest functions (exclusive).
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import routes  # noqa: E402  (the bench's server and browser helpers)

WARM_UP = 300


def load(port, path, cookie, n):
    """Sends `n` requests one after another on one connection, reading each
    answer whole before the next; returns the last answer's status and body
    length."""
    s = socket.create_connection(("127.0.0.1", port))
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n" % (path, port, cookie)).encode()
    buf = b""
    status = length = 0
    try:
        for _ in range(n):
            s.sendall(req)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", buf[:end + 2])
                    length = int(m.group(1)) if m else 0
                    if len(buf) >= end + 4 + length:
                        status = int(buf[9:12])
                        buf = buf[end + 4 + length:]
                        break
                data = s.recv(1 << 20)
                if not data:
                    raise RuntimeError("the server closed the connection")
                buf += data
    finally:
        s.close()
    return status, length


def wait_port(port, proc, timeout=600):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("the server ended with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.5)
    raise RuntimeError("no answer on port %d" % port)


def count(argv, port, path, cookie, n, out, env):
    """Instructions per answer of the server `argv` listening on `port`, the
    dump and the length of its last answer's body."""
    with open(out + ".log", "w") as log:
        proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                 "--callgrind-out-file=" + out] + argv,
                                stdout=subprocess.DEVNULL, stderr=log, env=env)
    try:
        wait_port(port, proc)
        status, _ = load(port, path, cookie, WARM_UP)
        if status != 200:
            raise RuntimeError("%s answered %d" % (path, status))
        subprocess.run(["callgrind_control", "-i", "on", str(proc.pid)], check=True, capture_output=True)
        _, length = load(port, path, cookie, n)
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True, capture_output=True)
        subprocess.run(["callgrind_control", "-i", "off", str(proc.pid)], check=True, capture_output=True)
    finally:
        proc.terminate()
        proc.wait(60)
    dump = out + ".1"  # the dump asked for above; the exit writes another
    with open(dump, errors="replace") as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1]) / n, dump, length
    raise RuntimeError("no summary in %s" % dump)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--requests", type=int, default=2000)
    p.add_argument("--pair", choices=("crumb", "api-user"), default="crumb")
    p.add_argument("--path", help="the program's route of the crumb pair (default /crumb)")
    p.add_argument("--profile", action="store_true")
    args = p.parse_args()
    if args.pair == "api-user" and args.path:
        p.error("--path goes with the crumb pair")
    route = "/api/user" if args.pair == "api-user" else args.path or "/crumb"
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed")
    build = os.path.abspath(args.build)
    terminal = os.path.join(build, "src", "terminal")
    bare = os.path.join(build, "bench", "web", "web_bare_server")
    for path in (terminal, bare):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s (build terminal and web_bare_server)" % path)
    work = tempfile.mkdtemp(prefix="instructions-")
    try:
        ours = routes.Terminal(terminal, work)
        ours.start()
        browser = routes.Browser(ours)
        browser.sign_up_and_in("admin@example.com", "admin", "Bench-Pass-2026!")
        cookie = browser.cookie_header()
        ours.stop()
        port = routes.free_port()
        argv = [terminal, "serve", "--address", "127.0.0.1:%d" % port,
                "--db-path", os.path.join(work, "terminal.db"),
                "--session-db-path", os.path.join(work, "session.db"),
                "--data-dir", os.path.join(work, "appdata")]
        per_ours, dump, length = count(argv, port, route, cookie, args.requests, os.path.join(work, "ours"), ours.env)
        bare_path = "/bytes/%d" % length if args.pair == "api-user" else "/hello"
        bport = routes.free_port()
        per_bare, _, bare_length = count([bare, "127.0.0.1:%d" % bport], bport, bare_path, cookie, args.requests,
                                         os.path.join(work, "bare"), ours.env)
        if args.pair == "api-user" and bare_length != length:
            raise RuntimeError("bare Beast answered %d bytes, not %d" % (bare_length, length))
        print("program %s with cookies: %.0f instructions per answer" % (route, per_ours))
        print("bare Beast %s with the same cookies: %.0f instructions per answer" % (bare_path, per_bare))
        print("program : bare = %.3f" % (per_ours / per_bare))
        if args.profile:
            r = subprocess.run(["callgrind_annotate", "--inclusive=no", dump], capture_output=True, text=True)
            rows = [l for l in r.stdout.splitlines() if re.match(r"^\s*[0-9,]+ \(", l)]
            for l in rows[1:21]:
                print(re.sub(r" \[/[^]]*\]$", "", l)[:180])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
