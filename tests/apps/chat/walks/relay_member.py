#!/usr/bin/python3
"""A member instance's side of the relay, on Debian's python3-websockets and
python3-cryptography: it makes an identity of its own, redeems an invite
for it, signs the relay's upgrade itself (X-API-Key, X-Timestamp and the
lowercase hex HMAC-SHA256 with the member key's secret over timestamp,
"GET", the path and an empty body) and prints one JSON line per step:

  {"step": "mismatch", "frame": ...}      the answer to a register with a foreign pubkey
  {"step": "registered", "frame": ...}    the answer to its own register
  {"step": "members", "frame": ...}       the roster that follows
  {"step": "limit", "opened": n, "refused": bool}
                                          further connections of the key until one is refused

It stays connected until the file <done> exists.

usage: relay_member.py <base http url> <invite code> <handle> <server id> <done>
"""
import asyncio
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.request

import websockets
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
PATH = "/extapi/chat/v1/relay"


def ed_text(key):
    return "ed25519_" + key.public_key().public_bytes(**RAW).hex()


def say(**line):
    print(json.dumps(line), flush=True)


def redeem(base, code, ed, x, handle):
    body = json.dumps({"identityPubkey": ed, "x25519Pubkey": x, "handle": handle, "client": "python-peer",
                       "dmsEnabled": True, "friendReqEnabled": False}).encode()
    req = urllib.request.Request(f"{base}/extapi/chat/v1/invite/{code}/redeem", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        d = json.load(r)
    if d.get("result") is not True:
        raise SystemExit(f"redeem refused: {d}")
    return d["data"]["apiKey"], d["data"]["apiSecret"]


def headers(key, secret):
    ts = str(int(time.time()))
    sig = hmac.new(secret.encode(), (ts + "GET" + PATH).encode(), hashlib.sha256).hexdigest()
    return {"X-API-Key": key, "X-Timestamp": ts, "X-Signature": sig}


async def next_frame(ws, kind=None, wait=20):
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            f = json.loads(await asyncio.wait_for(ws.recv(), left))
        except asyncio.TimeoutError:
            return None
        if kind is None or f.get("type") == kind:
            return f


async def main():
    base, code, handle = sys.argv[1:4]
    ed_key, x_key = Ed25519PrivateKey.generate(), X25519PrivateKey.generate()
    ed = ed_text(ed_key)
    x = "x25519_" + x_key.public_key().public_bytes(**RAW).hex()
    key, secret = redeem(base, code, ed, x, handle)
    url = base.replace("http://", "ws://") + PATH
    async with websockets.connect(url, extra_headers=headers(key, secret)) as ws:
        foreign = ed_text(Ed25519PrivateKey.generate())
        await ws.send(json.dumps({"type": "register", "pubkey": foreign, "serverId": sys.argv[4]}))
        say(step="mismatch", frame=await next_frame(ws))
        await ws.send(json.dumps({"type": "register", "pubkey": ed, "handle": handle, "x25519Pubkey": x,
                                  "serverId": sys.argv[4]}))
        say(step="registered", frame=await next_frame(ws, "registered"))
        say(step="members", frame=await next_frame(ws, "members"))
        more, refused = [], False
        try:
            for _ in range(20):
                try:
                    more.append(await websockets.connect(url, extra_headers=headers(key, secret)))
                except websockets.exceptions.InvalidHandshake:
                    refused = True
                    break
            say(step="limit", opened=1 + len(more), refused=refused)
            # Online until the walk has looked: it makes the file.
            deadline = time.monotonic() + 120
            while not os.path.exists(sys.argv[5]) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
        finally:
            for m in more:
                await m.close()


if __name__ == "__main__":
    asyncio.run(main())
