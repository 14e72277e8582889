#!/usr/bin/python3
"""The reader of bench/externalapi/run_feed_stream.sh, on Debian's
python3-websockets: one connection that takes frames as fast as they come.

  feed_stream_reader.py feed URL KEY SECRET SESSION OUT
      opens the agents' live feed with the signed query, prints "ready" once
      the hello came, then reads until the task's "run_completed"; writes
      the task's "stream_chunk" frames to OUT as received, one a line, and
      prints one JSON line: their count and the seconds from the first to
      the last.
  feed_stream_reader.py bare URL COUNT
      opens URL and reads COUNT frames; prints the same JSON line over them.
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
    return base + PATH + "?" + urllib.parse.urlencode({"apiKey": key, "timestamp": ts, "signature": sig})


def report(count, first, last):
    print(json.dumps({"frames": count, "seconds": last - first}), flush=True)


async def feed(base, key, secret, session, out):
    async with websockets.connect(signed_url(base, key, secret), max_size=None, max_queue=None) as ws:
        await asyncio.wait_for(ws.recv(), 60)
        print("ready", flush=True)
        frames, first, last = [], None, None
        while True:
            text = await asyncio.wait_for(ws.recv(), 120)
            frame = json.loads(text)
            if frame.get("sessionID") != session:
                continue
            if frame.get("type") == "stream_chunk" and "delta" in frame:
                last = time.perf_counter()
                first = first or last
                frames.append(text)
            elif frame.get("type") == "run_completed":
                break
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(frames) + "\n")
    report(len(frames), first, last)


async def bare(url, count):
    async with websockets.connect(url, max_size=None, max_queue=None) as ws:
        first = last = None
        for _ in range(count):
            await asyncio.wait_for(ws.recv(), 120)
            last = time.perf_counter()
            first = first or last
    report(count, first, last)


def main():
    mode = sys.argv[1]
    if mode == "feed":
        asyncio.run(feed(*sys.argv[2:6], sys.argv[6]))
    elif mode == "bare":
        asyncio.run(bare(sys.argv[2], int(sys.argv[3])))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
