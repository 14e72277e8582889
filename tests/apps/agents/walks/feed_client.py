"""A key holder's client of the agents' live feed on Debian's python3-websockets.

It signs the upgrade as a key holder does (apiKey, timestamp and signature in
the query; the signature the lowercase hex HMAC-SHA256 with the key's secret
over timestamp, "GET", the path and an empty body).

  feed_client.py follow URL KEY SECRET OUT
      prints "ready" once the hello came, then writes every frame to OUT
      (one JSON line each, the first the hello exactly as received) until
      "run_completed" and "desktop_notification" were both seen.
  feed_client.py limit URL KEY SECRET
      opens connections one after another: prints how many were let in
      before one was refused.
"""

import asyncio
import hashlib
import hmac
import json
import sys
import time
import urllib.parse

import websockets

PATH = "/extapi/agents/v1/ws"


def signed_url(base, key, secret):
    ts = str(int(time.time()))
    sig = hmac.new(secret.encode(), (ts + "GET" + PATH).encode(), hashlib.sha256).hexdigest()
    query = urllib.parse.urlencode({"apiKey": key, "timestamp": ts, "signature": sig})
    return f"{base}{PATH}?{query}"


async def follow(base, key, secret, out):
    async with websockets.connect(signed_url(base, key, secret), max_size=None) as ws:
        first = await asyncio.wait_for(ws.recv(), 60)
        seen = set()
        with open(out, "w", encoding="utf-8") as f:
            f.write(first + "\n")
            f.flush()
            print("ready", flush=True)
            while not {"run_completed", "desktop_notification"} <= seen:
                frame = await asyncio.wait_for(ws.recv(), 120)
                f.write(frame + "\n")
                f.flush()
                seen.add(json.loads(frame).get("type"))


async def limit(base, key, secret):
    held = []
    try:
        for _ in range(10):
            try:
                ws = await websockets.connect(signed_url(base, key, secret))
            except websockets.exceptions.InvalidHandshake:
                break
            try:
                hello = await asyncio.wait_for(ws.recv(), 20)
            except websockets.exceptions.ConnectionClosed:
                break
            if json.loads(hello) != {"type": "hello"}:
                raise SystemExit(f"unexpected first frame {hello!r}")
            held.append(ws)
        print(len(held), flush=True)
    finally:
        for ws in held:
            await ws.close()


def main():
    mode, base, key, secret = sys.argv[1:5]
    if mode == "follow":
        asyncio.run(follow(base, key, secret, sys.argv[5]))
    elif mode == "limit":
        asyncio.run(limit(base, key, secret))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
