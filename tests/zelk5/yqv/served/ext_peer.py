# An external program's live-push socket on Debian's python3-websockets:
# signs its upgrade with the key's secret (query parameters apiKey,
# timestamp and signature), writes every frame it receives to OUT as one
# JSON line, and closes once the file STOP exists (or after 120 s). A
# refused upgrade writes {"refused": <status>}.
#
#   python3 ext_peer.py ws://127.0.0.1:N /extapi/zelk5_yqv/v1/ws KEY SECRET OUT STOP
import asyncio
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.parse

import websockets

base, path, key, secret, out, stop = sys.argv[1:7]


def write(line):
    with open(out, "a") as f:
        f.write(line + "\n")


async def main():
    timestamp = str(int(time.time()))
    signature = hmac.new(secret.encode(), (timestamp + "GET" + path).encode(), hashlib.sha256).hexdigest()
    query = urllib.parse.urlencode({"apiKey": key, "timestamp": timestamp, "signature": signature})
    try:
        ws = await websockets.connect(base + path + "?" + query, compression=None, open_timeout=20)
    except websockets.exceptions.InvalidStatusCode as e:
        write(json.dumps({"refused": e.status_code}))
        return 0
    try:
        # A frame from the client changes nothing and gets no answer.
        await ws.send('{"action":"subscribe"}')
        deadline = time.monotonic() + 120
        while not os.path.exists(stop):
            if time.monotonic() > deadline:
                return 2
            try:
                frame = await asyncio.wait_for(ws.recv(), 0.05)
            except asyncio.TimeoutError:
                continue
            write(frame if isinstance(frame, str) else frame.decode())
    finally:
        await ws.close(1000)
    return 0


sys.exit(asyncio.run(main()))
