#!/usr/bin/env python3
"""Drives the agent-helper program over pipes and checks its answers.

Usage: helper_driver.py HELPER WORKDIR

Builds a small home directory under WORKDIR, starts HELPER --serve with a
minimal environment, and runs the case tables below. Each failure is printed;
the last line is "N passed, M failed" and the exit status is 0 only when
nothing failed.
"""

import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import time

HELPER, WORK = sys.argv[1], sys.argv[2]
passed, failed = 0, 0


def check(name, cond, detail=""):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name}: {detail}")


class Helper:
    def __init__(self, env):
        self.p = subprocess.Popen([HELPER, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 0
        self.hello = self.read()

    def read(self):
        head = self.p.stdout.read(4)
        if len(head) < 4:
            return None
        n = struct.unpack(">I", head)[0]
        return json.loads(self.p.stdout.read(n))

    def call(self, op, params):
        req = {"id": self.next_id, "op": op, "params": params}
        self.next_id += 1
        body = json.dumps(req).encode()
        self.p.stdin.write(struct.pack(">I", len(body)) + body)
        self.p.stdin.flush()
        resp = self.read()
        if resp is None or resp.get("id") != req["id"]:
            raise RuntimeError(f"bad answer to {op}: {resp}")
        return resp

    def close(self):
        self.p.stdin.close()
        return self.p.wait(timeout=10)


def ok(resp):
    return resp.get("ok") is True


def err(resp):
    return resp.get("error", "")


def mode_of(path):
    return subprocess.run(["stat", "-c", "%a", path], capture_output=True, text=True).stdout.strip()


def write_file(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def tmp_files(root):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.join(d, n) for n in names if n.startswith(".brimel-tmp-")]
    return out


# ---- the tree -----------------------------------------------------------
shutil.rmtree(WORK, ignore_errors=True)
HOME = os.path.join(WORK, "home")
P = os.path.join(HOME, "p")
write_file(f"{P}/src/a.txt", b"alpha\n")
write_file(f"{P}/src/b.txt", b"beta\n")
write_file(f"{P}/src/c.md", b"gamma\n")
write_file(f"{HOME}/p2/x", b"sibling\n")
write_file(f"{HOME}/.brimel-agent/helper", b"not really\n")
os.symlink("/etc", f"{P}/out")
os.symlink(f"{P}/src", f"{P}/srclink")

h = Helper({"HOME": HOME, "PATH": "/usr/bin:/bin", "A": "own"})
check("hello", h.hello == {"protocolVersion": 1, "binaryVersion": "0.2.0", "features": h.hello.get("features")},
      h.hello)
check("register", ok(h.call("scope.register", {"sessionID": "s", "base": P, "roots": [P]})))
check("register home", ok(h.call("scope.register", {"sessionID": "home", "base": HOME, "roots": [HOME]})))
check("register /", ok(h.call("scope.register", {"sessionID": "all", "base": "/", "roots": ["/"]})))
for sess in ("sh1", "sh2"):
    check(f"register {sess}", ok(h.call("scope.register", {"sessionID": sess, "base": P})))

# ---- scope rules (stat) ---------------------------------------------------
OUTSIDE = "path outside the session's registered roots"
DENIED = "path is on a scope-denied tree"
for sess, path, want_ok, want_text in [
    ("s", "src/a.txt", True, ""),
    ("s", "../x", False, OUTSIDE),
    ("s", f"{HOME}/p2/x", False, OUTSIDE),
    ("s", "out/passwd", False, OUTSIDE),
    ("s", "missing.txt", False, "no such file or directory"),
    ("s", "", False, OUTSIDE),
    ("home", f"{HOME}/.brimel-agent/helper", False, DENIED),
    ("all", "/proc/self/environ", False, DENIED),
    ("all", "/etc/hostname", True, ""),
    ("zz", "x", False, 'session "zz" is not registered (send scope.register first)'),
]:
    r = h.call("stat", {"sessionID": sess, "path": path})
    check(f"stat {sess} {path!r}", ok(r) == want_ok and want_text in err(r), r)
r = h.call("stat", {"sessionID": "s", "path": "src/a.txt"})["result"]
check("stat record", list(r) == ["name", "path", "isDir", "isSymlink", "size", "mtimeUnix"] and r["name"] == "a.txt"
      and r["path"] == f"{P}/src/a.txt" and r["size"] == 6 and r["mtimeUnix"] == int(os.stat(f"{P}/src/a.txt").st_mtime),
      r)
r = h.call("stat", {"sessionID": "s", "path": "srclink"})["result"]
check("stat link", r["isDir"] and r["isSymlink"] and r["path"] == f"{P}/srclink", r)
check("register nothing", err(h.call("scope.register", {"sessionID": "n", "roots": []})) == "scope: no base and no roots")
check("register missing root",
      err(h.call("scope.register", {"sessionID": "n", "roots": [f"{HOME}/gone"]})).startswith(f"scope root {HOME}/gone: "))
check("missing params", err(h.call("stat", None)) == "missing params")

# ---- write -------------------------------------------------------------
def b64(data):
    return base64.b64encode(data).decode()


r = h.call("write", {"sessionID": "s", "path": "new/dir/f.txt", "data": b64(b"hi\n"), "mode": 0})
check("write new", ok(r) and r["result"] == {"ok": True}, r)
check("write modes", [mode_of(f"{P}/new"), mode_of(f"{P}/new/dir"), mode_of(f"{P}/new/dir/f.txt")] ==
      ["755", "755", "644"], [mode_of(f"{P}/new"), mode_of(f"{P}/new/dir/f.txt")])
check("write content", open(f"{P}/new/dir/f.txt", "rb").read() == b"hi\n")
check("write exec", ok(h.call("write", {"sessionID": "s", "path": "run.sh", "data": b64(b"#!/bin/sh\n"), "mode": 0o755}))
      and mode_of(f"{P}/run.sh") == "755")
check("write drops set-user-ID", ok(h.call("write", {"sessionID": "s", "path": "suid", "data": b64(b"x"), "mode": 0o4755}))
      and mode_of(f"{P}/suid") == "755", mode_of(f"{P}/suid"))
write_file(f"{P}/target.txt", b"keep\n")
os.symlink(f"{P}/target.txt", f"{P}/lnk")
check("write over link", ok(h.call("write", {"sessionID": "s", "path": "lnk", "data": b64(b"new\n"), "mode": 0})))
check("link replaced, target kept", not os.path.islink(f"{P}/lnk") and open(f"{P}/target.txt", "rb").read() == b"keep\n")
os.symlink("/tmp", f"{P}/tmplink")
for path, want in [
    ("out/x.txt", OUTSIDE),
    ("tmplink/x.txt", OUTSIDE),
    (f"{HOME}/.brimel-agent/helper", OUTSIDE),  # outside the root p
    ("src", "rename"),  # a directory is not replaced
]:
    r = h.call("write", {"sessionID": "s", "path": path, "data": b64(b"x"), "mode": 0})
    check(f"write refused {path}", not ok(r) and want in err(r), r)
check("no temporary file", tmp_files(HOME) == [], tmp_files(HOME))
check("src untouched", os.path.isdir(f"{P}/src"))

# ---- read --------------------------------------------------------------
CAP = 8 << 20
write_file(f"{P}/big/ok.bin", b"a" * 6_000_000)
write_file(f"{P}/big/cap.bin", b"a" * CAP)
write_file(f"{P}/big/over.bin", b"a" * (CAP + 1))
r = h.call("read", {"sessionID": "s", "path": "big/ok.bin"})
check("read 6 MB", ok(r) and base64.b64decode(r["result"]["data"]) == b"a" * 6_000_000, err(r))
r = h.call("read", {"sessionID": "s", "path": "big/over.bin"})
check("read over cap", err(r) == f"{P}/big/over.bin: file exceeds read cap ({CAP + 1} bytes)", r)
r = h.call("read", {"sessionID": "s", "path": "big/cap.bin"})
check("read at cap is no cap error but too big a frame", not ok(r) and "read cap" not in err(r) and "frame" in err(r), r)
r = h.call("read", {"sessionID": "s", "path": "src"})
check("read dir", err(r) == f"{P}/src: not a regular file", r)

# ---- list, glob --------------------------------------------------------
r = h.call("list", {"sessionID": "s", "path": "src/a.txt"})
check("list file", err(r) == f"{P}/src/a.txt: not a directory", r)
r = h.call("list", {"sessionID": "s", "path": "."})["result"]
names = [e["name"] for e in r]
check("list sorted", names == sorted(names) and "srclink" in names, names)
link = next(e for e in r if e["name"] == "srclink")
check("list link", link["isSymlink"] and not link["isDir"] and link["path"] == f"{P}/srclink", link)
os.makedirs(f"{P}/empty")
check("list empty", h.call("list", {"sessionID": "s", "path": "empty"})["result"] == [])
for pattern, want in [
    ("src/*.txt", [f"{P}/src/a.txt", f"{P}/src/b.txt"]),
    ("src/?.md", [f"{P}/src/c.md"]),
    ("src/[ab].txt", [f"{P}/src/a.txt", f"{P}/src/b.txt"]),
    ("*/a.txt", None),
    ("src/*.none", None),
]:
    r = h.call("glob", {"sessionID": "s", "pattern": pattern})
    check(f"glob {pattern}", ok(r) and r.get("result") == want, r)
check("glob bracket", not ok(h.call("glob", {"sessionID": "s", "pattern": "src/["})))
check("glob empty", err(h.call("glob", {"sessionID": "s", "pattern": ""})) == "empty glob pattern")

# ---- grep --------------------------------------------------------------
write_file(f"{P}/g1/x.txt", b"hit one\nmiss\nhit two\n")
write_file(f"{P}/g2/y.txt", b"hit three\nhit four\n")
write_file(f"{P}/g2/bin.dat", b"hit\0binary\n")
write_file(f"{P}/g3/one.txt", b"one\n")
write_file(f"{P}/g4/many.txt", b"hit\n" * 1500)
write_file(f"{P}/g5/huge.txt", b"hit\n" + b"x" * (4 << 20))
r = h.call("grep", {"sessionID": "s", "pattern": "hit", "paths": ["g1", "g2"], "maxMatches": 3})["result"]
check("grep budget over paths", [(m["path"], m["line"]) for m in r] ==
      [(f"{P}/g1/x.txt", 1), (f"{P}/g1/x.txt", 3), (f"{P}/g2/y.txt", 1)], r)
r = h.call("grep", {"sessionID": "s", "pattern": "^$", "paths": ["g3/one.txt"]})["result"]
check("grep empty last line", r == [{"path": f"{P}/g3/one.txt", "line": 2, "text": ""}], r)
r = h.call("grep", {"sessionID": "s", "pattern": "HIT", "paths": ["g2"], "ignoreCase": True})["result"]
check("grep ignore case, binary skipped", [m["text"] for m in r] == ["hit three", "hit four"], r)
check("grep default budget", len(h.call("grep", {"sessionID": "s", "pattern": "hit", "paths": ["g4"]})["result"]) == 1000)
check("grep skips big files", h.call("grep", {"sessionID": "s", "pattern": "hit", "paths": ["g5"]}).get("result") is None)
check("grep invalid", err(h.call("grep", {"sessionID": "s", "pattern": "("})).startswith("invalid pattern: "))
check("grep through link not followed",
      h.call("grep", {"sessionID": "s", "pattern": "root", "paths": ["."], "maxMatches": 5}).get("result") is None)

# ---- snapshot ----------------------------------------------------------
R = f"{P}/repo"
subprocess.run(["git", "init", "-q", R], check=True)
write_file(f"{R}/.gitignore", b"build/\n*.tmp\n")
write_file(f"{R}/plain.txt", b"plain\n")
write_file(f"{R}/build/out.o", b"obj\n")
write_file(f"{R}/x.tmp", b"tmp\n")
write_file(f"{R}/sub/.gitignore", b"*.log\n!keep.log\n")
write_file(f"{R}/sub/x.log", b"log\n")
write_file(f"{R}/sub/keep.log", b"keep\n")
write_file(f"{R}/other/x.log", b"other\n")
write_file(f"{R}/large.bin", b"z" * (6 << 20))
os.symlink(f"{R}/plain.txt", f"{R}/plain.lnk")


def all_files(root):
    out = []
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x != ".git"]
        out += [os.path.join(d, n) for n in names if not os.path.islink(os.path.join(d, n))]
    return sorted(out)


def not_ignored(path):
    return subprocess.run(["git", "-C", R, "check-ignore", "-q", path]).returncode == 1


def sha256sum(path):
    return subprocess.run(["sha256sum", path], capture_output=True, text=True).stdout.split()[0]


snap = h.call("snapshot", {"sessionID": "s", "roots": ["repo"], "includeIgnored": False})["result"]
want = [f for f in all_files(R) if not_ignored(f)]
check("snapshot prunes as git", sorted(snap) == want, (sorted(snap), want))
check("snapshot digest", snap[f"{R}/plain.txt"]["sha256"] == sha256sum(f"{R}/plain.txt"), snap.get(f"{R}/plain.txt"))
st = os.stat(f"{R}/large.bin")
check("snapshot stamp", snap[f"{R}/large.bin"]["sha256"] == f"s:{6 << 20}:{st.st_mtime_ns}", snap[f"{R}/large.bin"])
snap = h.call("snapshot", {"sessionID": "s", "roots": ["repo"], "includeIgnored": True})["result"]
check("snapshot with ignored", sorted(snap) == all_files(R), sorted(snap))
check("snapshot digests all", all(v["sha256"] == sha256sum(k) for k, v in snap.items() if v["size"] <= 5 << 20))

# ---- exec and shell ----------------------------------------------------
write_file(f"{P}/noexec.sh", b"#!/bin/sh\necho x\n", 0o644)
write_file(f"{P}/garbage", b"\x01\x02\x03\x04 not a program", 0o755)
for argv, code in [(["no-such-program"], 127), ([f"{P}/missing"], 127), ([f"{P}/noexec.sh"], 126), ([f"{P}/garbage"], 126)]:
    r = h.call("exec", {"sessionID": "s", "argv": argv})
    check(f"exec {argv[0]}", ok(r) and r["result"] == {"output": "", "exitCode": code, "truncated": False}, r)
r = h.call("exec", {"sessionID": "s", "argv": ["sh", "-c", "echo out; echo err >&2; exit 3"]})["result"]
check("exec output and status", r == {"output": "out\nerr\n", "exitCode": 3, "truncated": False}, r)
r = h.call("exec", {"sessionID": "s", "argv": ["sh", "-c", "printf %s \"$PATH\""], "env": ["PATH=/nowhere"]})["result"]
check("exec env PATH", r["output"] == "/nowhere" and r["exitCode"] == 0, r)
r = h.call("exec", {"sessionID": "s", "argv": ["pwd"], "cwd": "src"})["result"]
check("exec cwd", r["output"] == f"{P}/src\n", r)
check("exec cwd outside", OUTSIDE in err(h.call("exec", {"sessionID": "s", "argv": ["pwd"], "cwd": "/etc"})))
check("exec empty argv", err(h.call("exec", {"sessionID": "s", "argv": []})) == "empty argv")

r = h.call("exec", {"sessionID": "s", "argv": ["sh", "-c", "head -c 5242880 /dev/zero | tr '\\0' a"]})["result"]
note = "\n[output truncated at 4 MiB]"
check("exec 5 MiB", r["truncated"] and r["output"] == "a" * (4 << 20) + note and r["exitCode"] == 0,
      (len(r["output"]), r["truncated"]))

pidfile = f"{WORK}/pids"
start = time.monotonic()
r = h.call("shell", {"sessionID": "s", "action": "run", "timeoutSec": 1,
                     "argv": ["sh", "-c", f"echo $$ > {pidfile}; sleep 30 & echo $! >> {pidfile}; echo started; wait"]})
took = time.monotonic() - start
res = r["result"]
check("timeout result", res["exitCode"] == -1 and res.get("timedOut") is True and res["output"] == "started\n", res)
check("timeout took about 1s", 0.9 <= took < 4, took)


def alive(pid):
    # A killed child whose new parent has not reaped it yet shows as a
    # zombie: it runs no more.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


time.sleep(0.3)
pids = [int(x) for x in open(pidfile).read().split()]
check("timeout leaves no child", len(pids) == 2 and not any(alive(p) for p in pids),
      [(p, open(f"/proc/{p}/stat").read() if os.path.exists(f"/proc/{p}") else "gone") for p in pids])
start = time.monotonic()
r = h.call("exec", {"sessionID": "s", "timeoutSec": 1, "argv": ["sh", "-c", "sleep 5 & exit 0"]})["result"]
took = time.monotonic() - start
check("background child holding output", r.get("exitCode") == 0 and "timedOut" not in r and 0.9 <= took < 4, (r, took))

os.makedirs(f"{P}/sub/deeper")
os.makedirs(f"{P}/other")
steps = [
    ({"action": "cd", "dir": "sub"}, None),
    ({"action": "run", "argv": ["pwd"]}, f"{P}/sub\n"),
    ({"action": "cd", "dir": "other"}, None),
    ({"action": "run", "argv": ["pwd"]}, f"{P}/other\n"),
    ({"action": "env", "key": "A", "value": "1"}, None),
    ({"argv": ["sh", "-c", "printf %s \"$A\""]}, "1"),
    ({"action": "env", "key": "A", "unset": True}, None),
    ({"argv": ["sh", "-c", "printf %s \"$A\""]}, "own"),
    ({"action": "env", "key": "B", "value": "2"}, None),
    ({"action": "reset"}, None),
    ({"argv": ["sh", "-c", "pwd; printf %s \"$B\""]}, f"{P}\n"),
]
for i, (params, want) in enumerate(steps):
    r = h.call("shell", dict(params, sessionID="sh1"))
    if want is None:
        check(f"shell step {i}", ok(r) and r["result"] == {"output": "", "exitCode": 0, "truncated": False}, r)
    else:
        check(f"shell step {i}", ok(r) and r["result"]["output"] == want, r)
check("shell cd outside", OUTSIDE in err(h.call("shell", {"sessionID": "sh1", "action": "cd", "dir": "/etc"})))
check("shell unknown", err(h.call("shell", {"sessionID": "sh1", "action": "jump"})) == 'unknown shell action "jump"')
check("shell env no key", err(h.call("shell", {"sessionID": "sh1", "action": "env"})) == "env: key is required")
h.call("shell", {"sessionID": "sh2", "action": "cd", "dir": "sub/deeper"})
os.rmdir(f"{P}/sub/deeper")
r = h.call("shell", {"sessionID": "sh2", "action": "run", "argv": ["pwd"]})
check("run in a removed directory", ok(r) and r["result"]["exitCode"] == 127 and r["result"]["output"] == "", r)

check("helper ends with its input", h.close() == 0)

# ---- an empty environment ----------------------------------------------
v = subprocess.run([HELPER, "--version"], capture_output=True, text=True, env={})
check("version", v.returncode == 0 and v.stdout.strip() == "0.2.0", v)
e = Helper({})
check("hello with an empty environment", e.hello and e.hello["protocolVersion"] == 1, e.hello)
check("empty environment: register", ok(e.call("scope.register", {"base": P})))
r = e.call("exec", {"argv": ["no-such-program"]})
check("empty environment: exec", ok(r) and r["result"]["exitCode"] == 127, r)
check("empty environment ends", e.close() == 0)

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
