#!/usr/bin/python3
"""A WebRTC peer for the conference host's interop test.

usage: aiortc_peer.py publish|subscribe SECONDS

Prints its offer as one JSON line ({"sdp": ...}), reads the answer as one
JSON line from standard input, runs for SECONDS and then prints one JSON
line: {"frames": frames received, "state": connection state}.
"""

import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack


async def main(role, seconds):
    pc = RTCPeerConnection()
    frames = 0

    @pc.on("connectionstatechange")
    def on_state():
        print("%s: connection %s" % (role, pc.connectionState), file=sys.stderr, flush=True)

    @pc.on("iceconnectionstatechange")
    def on_ice():
        print("%s: ice %s" % (role, pc.iceConnectionState), file=sys.stderr, flush=True)

    if role == "publish":
        pc.addTrack(VideoStreamTrack())
    else:
        pc.addTransceiver("video", direction="recvonly")

        @pc.on("track")
        def on_track(track):
            async def pull():
                nonlocal frames
                while True:
                    try:
                        await track.recv()
                    except Exception:
                        return
                    frames += 1

            asyncio.ensure_future(pull())

    await pc.setLocalDescription(await pc.createOffer())
    print(json.dumps({"sdp": pc.localDescription.sdp}), flush=True)
    line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=json.loads(line)["sdp"], type="answer"))
    await asyncio.sleep(seconds)
    print(json.dumps({"frames": frames, "state": pc.connectionState}), flush=True)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], float(sys.argv[2])))
