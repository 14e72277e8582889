#!/usr/bin/env python3
"""Headless Chromium pages in one hosted call, each page a user of its own
instance, all of them connected to the hosting instance's conference server
only: every page publishes its fake camera and microphone and receives the
others' tracks. Offers, answers and candidates travel as call signals with
the target "sfu" and come back as pushed call_signal frames "from": "sfu";
a "renegotiate" from the server makes the page offer again.

The first two pages start together; once each receives the other's video
and audio, the third page (when given) joins, and the first two are given
a minute to be asked to renegotiate. Prints one JSON line: for each page
its ICE state, the first and a later reading of its subscriber's
framesDecoded and audio totalSamplesReceived, how many "renegotiate" it got
before and after the third page came and how many video streams it decodes.

usage: conference_pages.py <json: {"server", "call", "pages": [{url, cookie}, ...]}>
"""
import asyncio, fcntl, json, os, shutil, subprocess, sys, tempfile, time, urllib.request

import websockets

WAIT_S = 60

PAGE_JS = r"""
(async () => {
  const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
  window.pc = pc;
  // Received audio is only decoded while something plays it.
  window.players = [];
  pc.ontrack = (e) => {
    if (e.track.kind !== 'audio') return;
    const a = new Audio();
    a.srcObject = new MediaStream([e.track]);
    a.play().catch(() => {});
    window.players.push(a);
  };
  const s = await navigator.mediaDevices.getUserMedia({audio: true, video: {width: 640, height: 480}});
  s.getTracks().forEach((t) => pc.addTransceiver(t, {direction: 'sendonly', streams: [s]}));
  // Room for the tracks of two other publishers.
  for (let i = 0; i < 2; i++) {
    pc.addTransceiver('audio', {direction: 'recvonly'});
    pc.addTransceiver('video', {direction: 'recvonly'});
  }
  return 'camera';
})()
"""

OFFER_JS = ("(async () => { const o = await pc.createOffer(); await pc.setLocalDescription(o);"
            " return pc.localDescription.toJSON(); })()")

# The largest framesDecoded and totalSamplesReceived over the page's
# inbound streams.
STATS_JS = r"""
(async () => { const s = await pc.getStats(); let frames = 0, samples = 0;
  s.forEach((r) => { if (r.type !== 'inbound-rtp') return;
    if (r.kind === 'video') frames = Math.max(frames, r.framesDecoded || 0);
    if (r.kind === 'audio') samples = Math.max(samples, r.totalSamplesReceived || 0); });
  return [frames, samples]; })()
"""

# How many received video streams decode.
VIDEOS_JS = r"""
(async () => { const s = await pc.getStats(); let n = 0;
  s.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video' && r.framesDecoded > 0) n++; });
  return n; })()
"""


async def cdp(ws_url):
    ws = await websockets.connect(ws_url, max_size=None)
    n = [0]
    lock = asyncio.Lock()

    async def call(method, **params):
        async with lock:
            n[0] += 1
            my = n[0]
            await ws.send(json.dumps({"id": my, "method": method, "params": params}))
            while True:
                msg = json.loads(await ws.recv())
                if msg.get("id") == my:
                    if "error" in msg:
                        raise RuntimeError(msg["error"])
                    return msg["result"]
    return ws, call


async def evaluate(call, expr):
    r = await call("Runtime.evaluate", expression=expr, awaitPromise=True, returnByValue=True)
    if "exceptionDetails" in r:
        raise RuntimeError(json.dumps(r["exceptionDetails"]))
    return r["result"].get("value")


class Page:
    """One user: the instance's routes, the user's browser socket and tab."""

    def __init__(self, cfg, server, call):
        self.url, self.cookie = cfg["url"], cfg["cookie"]
        self.server, self.call = server, call
        self.ready = asyncio.Event()
        self.renegotiate = 0
        self.answers = 0
        self.tab = None
        req = urllib.request.Request(self.url + "/crumb", headers={"Cookie": self.cookie})
        self.crumb = json.loads(urllib.request.urlopen(req).read())["data"]["crumb"]

    async def listen(self):
        ws_url = self.url.replace("http://", "ws://") + "/echo"
        ws = await websockets.connect(ws_url, extra_headers={"Cookie": self.cookie}, origin=self.url, max_size=None)
        await ws.send("1;default;;_OnNamespaceConnect;0;0;")
        self.ready.set()
        async for text in ws:
            parts = text.split(";", 6)
            if len(parts) < 7:
                continue
            try:
                body = json.loads(parts[6])
            except ValueError:
                continue
            data = body.get("data") if isinstance(body, dict) else None
            if body.get("event") != "chat-call-event" or not isinstance(data, dict):
                continue
            if data.get("type") != "call_signal" or data.get("from") != "sfu" or data.get("callId") != self.call:
                continue
            await self.on_sfu(data.get("data") or {})

    async def on_sfu(self, msg):
        kind = msg.get("type")
        if kind == "answer":
            await evaluate(self.tab, "pc.setRemoteDescription(%s).then(() => 1)" % json.dumps(msg["sdp"]))
            self.answers += 1
        elif kind == "candidate":
            await evaluate(self.tab, "pc.addIceCandidate(%s).then(() => 1)" % json.dumps(msg["candidate"]))
        elif kind == "renegotiate":
            self.renegotiate += 1
            await self.offer()

    async def offer(self):
        o = await evaluate(self.tab, OFFER_JS)
        self.signal({"type": "offer", "sdp": o})

    def signal(self, data):
        body = json.dumps({"target": "sfu", "data": data}).encode()
        req = urllib.request.Request("%s/api/chat/servers/%s/call/%s/signal" % (self.url, self.server, self.call),
                                     data=body, method="POST",
                                     headers={"Cookie": self.cookie, "X-CSRF-Token": self.crumb,
                                              "Content-Type": "application/json"})
        reply = json.loads(urllib.request.urlopen(req).read())
        if not reply.get("result") or isinstance(reply.get("data"), str):
            raise RuntimeError("signal refused: %s" % reply)

    async def stats(self):
        return await evaluate(self.tab, STATS_JS)


async def open_tab(port, page):
    # A page of the user's own instance: a secure context on loopback.
    req = urllib.request.Request("http://127.0.0.1:%d/json/new?%s/crumb" % (port, page.url), method="PUT")
    info = json.loads(urllib.request.urlopen(req).read())
    _, call = await cdp(info["webSocketDebuggerUrl"])
    want = page.url + "/crumb"
    for _ in range(WAIT_S * 10):
        try:
            state = await evaluate(call, "[document.readyState, location.href]")
            if state and state[0] == "complete" and state[1] == want:
                break
        except RuntimeError:
            pass
        await asyncio.sleep(0.1)
    page.tab = call
    return await evaluate(call, PAGE_JS)


async def until(check, what):
    deadline = time.time() + WAIT_S
    while time.time() < deadline:
        if await check():
            return
        await asyncio.sleep(0.2)
    raise RuntimeError("no %s within %d s" % (what, WAIT_S))


async def receiving(page):
    """Waits until the page decodes video and plays audio; the reading."""
    got = [None]

    async def check():
        got[0] = await page.stats()
        return got[0][0] > 0 and got[0][1] > 0
    await until(check, "media")
    return got[0]


async def rising(page, first):
    got = [None]

    async def check():
        got[0] = await page.stats()
        return got[0][0] > first[0] and got[0][1] > first[1]
    await until(check, "more media")
    return got[0]


async def main():
    cfg = json.loads(sys.argv[1])
    pages = [Page(p, cfg["server"], cfg["call"]) for p in cfg["pages"]]
    listeners = [asyncio.create_task(p.listen()) for p in pages]
    await asyncio.wait_for(asyncio.gather(*(p.ready.wait() for p in pages)), WAIT_S)
    prof = tempfile.mkdtemp(prefix="conference-pages-")
    port_file = os.path.join(prof, "DevToolsActivePort")
    proc = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                             "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
                             "--user-data-dir=" + prof, "--remote-debugging-port=0", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = {"pages": []}
    try:
        for _ in range(WAIT_S * 20):
            if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                break
            time.sleep(0.05)
        port = int(open(port_file).read().split("\n")[0])
        first, third = pages[:2], pages[2:]
        for p in first:
            await open_tab(port, p)
        for p in first:
            await p.offer()
        readings = []
        for p in first:
            readings.append(await receiving(p))
        for p, r in zip(first, readings):
            later = await rising(p, r)
            out["pages"].append({"ice": await evaluate(p.tab, "pc.iceConnectionState"), "first": r, "later": later,
                                 "renegotiate": p.renegotiate})
        if third:
            before = [p.renegotiate for p in first]
            await open_tab(port, third[0])
            await third[0].offer()
            r = await receiving(third[0])
            async def asked():
                return all(p.renegotiate > b for p, b in zip(first, before))
            try:
                await until(asked, "renegotiate after the third page")
            except RuntimeError:
                pass  # reported as counted below
            for p, b in zip(first, before):
                await rising(p, await p.stats())
            out["third"] = {"ice": await evaluate(third[0].tab, "pc.iceConnectionState"), "first": r,
                            "videos": await evaluate(third[0].tab, VIDEOS_JS)}
            for entry, p, b in zip(out["pages"], first, before):
                entry["renegotiate_after_third"] = p.renegotiate - b
                entry["videos_after_third"] = await evaluate(p.tab, VIDEOS_JS)
    except Exception as e:  # the figures so far, why it stopped and where each page was
        out["error"] = repr(e)
        out["states"] = []
        for p in pages:
            state = None
            if p.tab:
                try:
                    state = await evaluate(p.tab, "[pc.iceConnectionState, pc.connectionState, pc.signalingState]")
                    state.append(await p.stats())
                except Exception as e2:
                    state = repr(e2)
            out["states"].append({"state": state, "answers": p.answers, "renegotiate": p.renegotiate})
    finally:
        for t in listeners:
            t.cancel()
        proc.terminate()
        try:
            proc.wait(5)
        except Exception:
            proc.kill()
        for _ in range(10):
            shutil.rmtree(prof, ignore_errors=True)
            if not os.path.exists(prof):
                break
            time.sleep(0.1)
    print(json.dumps(out))


# The WebRTC browser tests take turns: two sets of browsers checking
# candidates at once on a loaded machine miss their checks' timers.
with open(os.path.join(tempfile.gettempdir(), "terminal-webrtc-browsers.lock"), "w") as turn:
    fcntl.flock(turn, fcntl.LOCK_EX)
    asyncio.run(main())
