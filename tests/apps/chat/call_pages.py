#!/usr/bin/env python3
"""Two headless Chromium pages in one call, each page a user of its own
instance: every offer, answer and candidate travels through the chat app's
routes and comes back as a pushed frame. In a channel call ("server" given)
they go through the call's signal route as call_signal frames; in a
direct-message call (a "dm" for each side) through the conversation's call
frame route as dm_call_signal frames. Page "a" makes the offer. Prints the
pages' ICE connection states and how many signals each side received.

usage: call_pages.py <json: {"server", "call", "a": {url, cookie, key[, dm]}, "b": {...}}>
"""
import asyncio, fcntl, json, os, shutil, subprocess, sys, tempfile, time, urllib.request

import websockets

sys.dont_write_bytecode = True  # no cache beside the sources
from browser_pages import cdp, evaluate

PAGE_JS = r"""
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  window.pc = pc;
  window.cands = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.toJSON()); };
  let media = 'none';
  try {
    const s = await navigator.mediaDevices.getUserMedia({audio: true, video: true});
    s.getTracks().forEach((t) => pc.addTrack(t, s));
    media = 'camera';
  } catch (e) {
    window.dc = pc.createDataChannel('x');
    media = 'data';
  }
  return media;
})()
"""


class Side:
    """One user: the instance's routes and the user's browser socket."""

    def __init__(self, cfg, server, call):
        self.url, self.cookie, self.key = cfg["url"], cfg["cookie"], cfg["key"]
        self.server, self.call = server, call
        self.dm = cfg.get("dm")
        self.signals = asyncio.Queue()
        self.ready = asyncio.Event()
        self.received = 0
        self.forwarded = 0
        req = urllib.request.Request(self.url + "/crumb", headers={"Cookie": self.cookie})
        self.crumb = json.loads(urllib.request.urlopen(req).read())["data"]["crumb"]

    async def listen(self):
        ws_url = self.url.replace("http://", "ws://") + "/echo"
        self.ws = await websockets.connect(ws_url, extra_headers={"Cookie": self.cookie}, origin=self.url,
                                           max_size=None)
        await self.ws.send("1;default;;_OnNamespaceConnect;0;0;")
        self.ready.set()
        async for text in self.ws:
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
            if data.get("type") == ("dm_call_signal" if self.dm else "call_signal"):
                if self.dm and data.get("callId") != self.call:
                    continue
                self.received += 1
                if self.dm:
                    data = dict(data, **{"from": data.get("senderPubkey")})
                await self.signals.put(data)

    def signal(self, target, data):
        if self.dm:
            # The conversation names the partner: no target in the frame.
            path = "/api/chat/dms/%s/call/frame" % self.dm
            body = {"type": "dm_call_signal", "callId": self.call, "data": data}
        else:
            path = "/api/chat/servers/%s/call/%s/signal" % (self.server, self.call)
            body = {"target": target, "data": data}
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Cookie": self.cookie, "X-CSRF-Token": self.crumb,
                                              "Content-Type": "application/json"})
        reply = json.loads(urllib.request.urlopen(req).read())
        if not reply.get("result"):
            raise RuntimeError("signal refused: %s" % reply)
        if isinstance(reply.get("data"), dict) and reply["data"].get("forwarded"):
            self.forwarded += 1

async def main():
    cfg = json.loads(sys.argv[1])
    a = Side(cfg["a"], cfg.get("server"), cfg["call"])
    b = Side(cfg["b"], cfg.get("server"), cfg["call"])
    listeners = [asyncio.create_task(a.listen()), asyncio.create_task(b.listen())]
    await asyncio.wait_for(asyncio.gather(a.ready.wait(), b.ready.wait()), 60)
    prof = tempfile.mkdtemp(prefix="call-pages-")
    port_file = os.path.join(prof, "DevToolsActivePort")
    proc = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                             "--disable-features=WebRtcHideLocalIpsWithMdns",
                             "--user-data-dir=" + prof, "--remote-debugging-port=0", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = {}
    try:
        # A loaded machine can take many seconds to start a browser.
        for _ in range(1200):
            if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                break
            time.sleep(0.05)
        port = int(open(port_file).read().split("\n")[0])
        pages = {}
        for name, side in (("a", a), ("b", b)):
            # A page of the user's own instance: a secure context on loopback.
            req = urllib.request.Request("http://127.0.0.1:%d/json/new?%s/crumb" % (port, side.url), method="PUT")
            info = json.loads(urllib.request.urlopen(req).read())
            _, call = await cdp(info["webSocketDebuggerUrl"])
            # Until the page has loaded there may be no context to run in, and
            # the blank page a new tab starts with reads "complete" too: the
            # peer connection made there would go with the navigation.
            want = side.url + "/crumb"
            for _ in range(400):
                try:
                    state = await evaluate(call, "[document.readyState, location.href]")
                    if state and state[0] == "complete" and state[1] == want:
                        break
                except RuntimeError:
                    pass
                await asyncio.sleep(0.1)
            out[name + "_media"] = await evaluate(call, PAGE_JS)
            pages[name] = call
        pa, pb = pages["a"], pages["b"]

        offer = await evaluate(pa, "(async () => { const o = await pc.createOffer(); await pc.setLocalDescription(o);"
                                   " return pc.localDescription.toJSON(); })()")
        a.signal(b.key, {"kind": "sdp", "description": offer})
        got = await asyncio.wait_for(b.signals.get(), 60)
        if got.get("from") != a.key:
            raise RuntimeError("offer from %s" % got.get("from"))
        answer = await evaluate(pb, "(async (o) => { await pc.setRemoteDescription(o); const a = await pc.createAnswer();"
                                    " await pc.setLocalDescription(a); return pc.localDescription.toJSON(); })(%s)"
                                % json.dumps(got["data"]["description"]))
        b.signal(a.key, {"kind": "sdp", "description": answer})
        got = await asyncio.wait_for(a.signals.get(), 60)
        await evaluate(pa, "pc.setRemoteDescription(%s).then(() => 1)" % json.dumps(got["data"]["description"]))

        deadline = time.time() + 60
        while time.time() < deadline:
            for me, other, page in ((a, b, pa), (b, a, pb)):
                cands = await evaluate(page, "(() => { const c = window.cands; window.cands = []; return c; })()")
                if cands:
                    me.signal(other.key, {"kind": "candidates", "list": cands})
            for me, page in ((a, pa), (b, pb)):
                while not me.signals.empty():
                    s = me.signals.get_nowait()
                    for c in s["data"].get("list", []):
                        await evaluate(page, "pc.addIceCandidate(%s).then(() => 1)" % json.dumps(c))
            sa = await evaluate(pa, "pc.iceConnectionState")
            sb = await evaluate(pb, "pc.iceConnectionState")
            if sa in ("connected", "completed") and sb in ("connected", "completed"):
                break
            await asyncio.sleep(0.2)
        for name, page in (("a", pa), ("b", pb)):
            out[name] = await evaluate(page, "pc.iceConnectionState")
            out[name + "_pair"] = await evaluate(page, """(async () => { const s = await pc.getStats(); let pair = null; const c = {};
                s.forEach((r) => { if (r.type === 'local-candidate' || r.type === 'remote-candidate') c[r.id] = r;
                                   if (r.type === 'transport' && r.selectedCandidatePairId) pair = r.selectedCandidatePairId; });
                let l = null, r2 = null;
                s.forEach((r) => { if (r.id === pair) { l = c[r.localCandidateId]; r2 = c[r.remoteCandidateId]; } });
                return [l && l.candidateType, r2 && r2.candidateType, l && l.address]; })()""")
        out["a_received"], out["b_received"] = a.received, b.received
        out["a_forwarded"], out["b_forwarded"] = a.forwarded, b.forwarded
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


# The WebRTC browser tests take turns: two pairs of browsers checking
# candidates at once on a loaded machine miss their checks' timers.
with open(os.path.join(tempfile.gettempdir(), "terminal-webrtc-browsers.lock"), "w") as turn:
    fcntl.flock(turn, fcntl.LOCK_EX)
    asyncio.run(main())
