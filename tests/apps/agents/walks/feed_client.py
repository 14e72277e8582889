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
  feed_client.py stream URL KEY SECRET SESSION
      prints "ready" once the hello came, then reads until the task's
      "run_completed" and prints one JSON line: the "stream_chunk" frames
      of the task and the characters of their deltas.
  feed_client.py stall URL KEY SECRET
      prints "ready" once the hello came (the walk then stops the process),
      then reads until the server ends the connection and prints one JSON
      line: the frames it still got and whether "run_completed" was among
      them.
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


async def stream(base, key, secret, session):
    async with websockets.connect(signed_url(base, key, secret), max_size=None) as ws:
        await asyncio.wait_for(ws.recv(), 60)
        print("ready", flush=True)
        chunks = chars = 0
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), 120))
            if frame.get("sessionID") != session:
                continue
            if frame.get("type") == "stream_chunk" and "delta" in frame:
                chunks += 1
                chars += len(frame["delta"])
            if frame.get("type") == "run_completed":
                break
        print(json.dumps({"chunks": chunks, "chars": chars}), flush=True)


async def stall(base, key, secret):
    ws = await websockets.connect(signed_url(base, key, secret), max_size=None)
    await asyncio.wait_for(ws.recv(), 60)
    print("ready", flush=True)
    frames, completed = 0, False
    try:
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), 120))
            frames += 1
            completed = completed or frame.get("type") == "run_completed"
    except websockets.exceptions.ConnectionClosed:
        pass
    print(json.dumps({"frames": frames, "completed": completed}), flush=True)


def main():
    mode, base, key, secret = sys.argv[1:5]
    if mode == "follow":
        asyncio.run(follow(base, key, secret, sys.argv[5]))
    elif mode == "limit":
        asyncio.run(limit(base, key, secret))
    elif mode == "stream":
        asyncio.run(stream(base, key, secret, sys.argv[5]))
    elif mode == "stall":
        asyncio.run(stall(base, key, secret))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
