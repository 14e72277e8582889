#!/usr/bin/env python3
"""Headless Chromium pages in one hosted call, each page a user of its own
instance, all of them connected to the hosting instance's conference server
only: every page publishes its fake camera and microphone and receives the
others' tracks. Offers, answers and candidates travel as call signals with
the target "sfu" and come back as pushed call_signal frames "from": "sfu";
a "renegotiate" from the server makes the page offer again.

A page has at most one offer out: a "renegotiate" that comes while it
waits for an answer makes it offer again once that answer is applied, as a
browser client must (two offers in flight would pair an answer with the
wrong offer).

The first two pages start together; once each receives the other's video
and audio, the third page (when given) joins: the first two must be asked
to renegotiate, offer again and decode the third page's video (its
framesDecoded rising). Then the third page leaves: the first two must be
asked again and, after their next offer, receive only each other's
tracks. Prints one JSON line: for each page its ICE state, the first and a
later reading of its subscriber's framesDecoded and audio
totalSamplesReceived, how many "renegotiate" it got, the third page's
video track as it saw it (two readings of its framesDecoded), and the
tracks it receives after the leave; "errors" lists anything a page's
signalling failed on.

usage: conference_pages.py <json: {"server", "call", "pages": [{url, cookie}, ...]}>
"""
import asyncio, fcntl, json, os, shutil, subprocess, sys, tempfile, time, urllib.request

sys.dont_write_bytecode = True  # no cache beside the sources

import websockets

from browser_pages import cdp, evaluate

WAIT_S = 90

# SIMULCAST: the camera goes out in three layers, "q" a quarter, "h" half
# and "f" the full 640x480, its resolution kept when the machine is busy
# (content hint "detail"; the browser runs with no layer limit by
# resolution, which would leave out "f" at this size).
PAGE_JS = r"""
(async () => {
  const simulcast = SIMULCAST;
  const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
  window.pc = pc;
  // Received audio is only decoded while something plays it.
  window.players = [];
  // Received track ID -> its stream ID (the publisher's key).
  window.streamOf = {};
  pc.ontrack = (e) => {
    if (e.streams.length) window.streamOf[e.track.id] = e.streams[0].id;
    if (e.track.kind !== 'audio') return;
    const a = new Audio();
    a.srcObject = new MediaStream([e.track]);
    a.play().catch(() => {});
    window.players.push(a);
  };
  const s = await navigator.mediaDevices.getUserMedia({audio: true, video: {width: 640, height: 480}});
  s.getTracks().forEach((t) => {
    const init = {direction: 'sendonly', streams: [s]};
    if (simulcast && t.kind === 'video') {
      t.contentHint = 'detail';
      init.sendEncodings = [{rid: 'q', scaleResolutionDownBy: 4}, {rid: 'h', scaleResolutionDownBy: 2},
                            {rid: 'f'}];
    }
    pc.addTransceiver(t, init);
  });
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

# framesDecoded of each received video track that the answer still sends,
# by track ID.
TRACK_FRAMES_JS = r"""
(async () => { const live = new Set(pc.getTransceivers()
    .filter((t) => t.currentDirection === 'recvonly' || t.currentDirection === 'sendrecv')
    .map((t) => t.receiver.track.id));
  const s = await pc.getStats(); const out = {};
  s.forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'video' && live.has(r.trackIdentifier))
    out[r.trackIdentifier] = r.framesDecoded || 0; });
  return out; })()
"""

# The decoded width of one received video track.
TRACK_WIDTH_JS = r"""
(async () => { const s = await pc.getStats(); let w = 0;
  s.forEach((r) => { if (r.type === 'inbound-rtp' && r.trackIdentifier === %s) w = r.frameWidth || 0; });
  return w; })()
"""

# A simulcast publisher's layers: rid -> [encoded width, PLIs received,
# frames encoded, why the browser limits the layer].
LAYERS_JS = r"""
(async () => { const s = await pc.getStats(); const out = {};
  s.forEach((r) => { if (r.type === 'outbound-rtp' && r.kind === 'video' && r.rid)
    out[r.rid] = [r.frameWidth || 0, r.pliCount || 0, r.framesEncoded || 0, r.qualityLimitationReason || '']; });
  return out; })()
"""

# Where a page stands, for a failure's report: its transceivers and what
# each received stream got.
DUMP_JS = r"""
(async () => { const s = await pc.getStats(); const inbound = [];
  s.forEach((r) => { if (r.type === 'inbound-rtp') inbound.push([r.kind, r.trackIdentifier, r.ssrc,
    r.packetsReceived, r.framesDecoded, r.keyFramesDecoded, r.pliCount]); });
  return {transceivers: pc.getTransceivers().map((t) => [t.mid, t.direction, t.currentDirection,
    t.receiver.track.kind, t.receiver.track.id]), inbound}; })()
"""

# The kinds of the tracks the last answer sends to the page.
RECEIVING_JS = r"""
pc.getTransceivers().filter((t) => t.currentDirection === 'recvonly' || t.currentDirection === 'sendrecv')
  .map((t) => t.receiver.track.kind).sort()
"""




class Page:
    """One user: the instance's routes, the user's browser socket and tab."""

    def __init__(self, cfg, server, call):
        self.url, self.cookie = cfg["url"], cfg["cookie"]
        self.server, self.call = server, call
        self.ready = asyncio.Event()
        self.renegotiate = 0
        self.answers = 0
        self.tab = None
        self.waiting_answer = False  # an offer is out
        self.again = False  # asked to renegotiate while it was
        self.errors = []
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
            try:
                await self.on_sfu(data.get("data") or {})
            except Exception as e:  # reported, and the page keeps listening
                self.errors.append("%s: %r" % ((data.get("data") or {}).get("type"), e))

    async def on_sfu(self, msg):
        kind = msg.get("type")
        if kind == "answer":
            if not self.waiting_answer:
                raise RuntimeError("an answer without an offer out")
            await evaluate(self.tab, "pc.setRemoteDescription(%s).then(() => 1)" % json.dumps(msg["sdp"]))
            self.answers += 1
            self.waiting_answer = False
            if self.again:
                self.again = False
                await self.offer()
        elif kind == "candidate":
            # Candidates repeat the answer's; one that the page already has
            # or cannot use yet is no failure (the server is ICE-lite and
            # learns addresses from the page's checks).
            await evaluate(self.tab, "pc.addIceCandidate(%s).then(() => 1, () => 0)" % json.dumps(msg["candidate"]))
        elif kind == "renegotiate":
            self.renegotiate += 1
            if self.waiting_answer:
                self.again = True
            else:
                await self.offer()

    async def offer(self):
        o = await evaluate(self.tab, OFFER_JS)
        self.waiting_answer = True
        await asyncio.to_thread(self.signal, {"type": "offer", "sdp": o})

    def post(self, path, body):
        req = urllib.request.Request("%s/api/chat/servers/%s/call/%s/%s" % (self.url, self.server, self.call, path),
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Cookie": self.cookie, "X-CSRF-Token": self.crumb,
                                              "Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req).read())

    def signal(self, data):
        reply = self.post("signal", {"target": "sfu", "data": data})
        if not reply.get("result") or isinstance(reply.get("data"), str):
            raise RuntimeError("signal refused: %s" % reply)

    async def stats(self):
        return await evaluate(self.tab, STATS_JS)


async def open_tab(port, page, simulcast=False):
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
    return await evaluate(call, PAGE_JS.replace("SIMULCAST", "true" if simulcast else "false"))


async def until(check, what, possible=None):
    """Waits up to WAIT_S for `check`. With `possible` (whether what is
    awaited can happen at all just now), a wait that reaches WAIT_S while
    it cannot goes on until 20 s after it last could not, up to three times
    WAIT_S in all."""
    start = time.time()
    deadline = start + WAIT_S
    while time.time() < deadline:
        if await check():
            return
        await asyncio.sleep(0.2)
        if possible is not None and time.time() >= deadline and time.time() < start + 3 * WAIT_S:
            if not await possible():
                deadline = time.time() + 20
    raise RuntimeError("no %s within %d s" % (what, time.time() - start))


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


async def layer_switches(sub, pub, track, out):
    """The subscriber asks for the publisher's "q" layer, then "f": the
    width it decodes follows, and the publisher sees a PLI on the layer
    each switch goes to. Fills `out` with the readings before and after
    each switch as it goes ("last" is the latest)."""
    publisher = await evaluate(sub.tab, "window.streamOf[%s]" % json.dumps(track))
    width_js = TRACK_WIDTH_JS % json.dumps(track)
    seen = out["last"] = {}

    async def read():
        seen["width"] = await evaluate(sub.tab, width_js)
        seen["layers"] = await evaluate(pub.tab, LAYERS_JS)
        return seen["width"], seen["layers"]

    async def on_full():
        w, layers = await read()
        return all(layers.get(r, [0])[0] > 0 for r in "fhq") and w == layers["f"][0]
    await until(on_full, "the full layer of the simulcast publisher")
    out["publisher"] = publisher
    out["start"] = dict(seen)
    for rid, narrower in (("q", True), ("f", False)):
        plis = seen["layers"][rid][1]
        await asyncio.to_thread(sub.signal, {"type": "layer", "layers": [{"publisher": publisher, "rid": rid}]})

        async def switched():
            w, layers = await read()
            other = layers["f" if narrower else "q"][0]
            return w == layers[rid][0] and (w < other if narrower else w > other) and layers[rid][1] > plis

        async def encoding():
            # The browser pauses a layer that its bandwidth estimate cannot
            # carry (a loaded machine loses packets): the switch can show
            # only once the publisher sends the layer again.
            before = (await evaluate(pub.tab, LAYERS_JS)).get(rid, [0, 0, 0])[2]
            await asyncio.sleep(1)
            return (await evaluate(pub.tab, LAYERS_JS)).get(rid, [0, 0, 0])[2] > before
        try:
            await until(switched, "the switch to layer %s" % rid, possible=encoding)
        finally:
            out[rid] = {"plis_before": plis, **seen}


async def main():
    cfg = json.loads(sys.argv[1])
    pages = [Page(p, cfg["server"], cfg["call"]) for p in cfg["pages"]]
    listeners = [asyncio.create_task(p.listen()) for p in pages]
    await asyncio.wait_for(asyncio.gather(*(p.ready.wait() for p in pages)), WAIT_S)
    prof = tempfile.mkdtemp(prefix="conference-pages-")
    port_file = os.path.join(prof, "DevToolsActivePort")
    proc = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                             "--disable-features=WebRtcHideLocalIpsWithMdns",
                             "--force-fieldtrials=WebRTC-LegacySimulcastLayerLimit/Disabled/", "--autoplay-policy=no-user-gesture-required",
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
            cy = third[0]
            known = [set((await evaluate(p.tab, TRACK_FRAMES_JS)).keys()) for p in first]
            before = [p.renegotiate for p in first]
            await open_tab(port, cy, cfg.get("simulcast", False))
            await cy.offer()
            r = await receiving(cy)
            videos = [0]

            async def decoding_all():
                # One video decoding says nothing of the other's first frame.
                videos[0] = await evaluate(cy.tab, VIDEOS_JS)
                return videos[0] >= len(first)
            try:
                await until(decoding_all, "both first pages' video on the third page")
            finally:
                out["third"] = {"ice": await evaluate(cy.tab, "pc.iceConnectionState"), "first": r,
                                "videos": videos[0]}
            # Each of the first two is asked again, offers and decodes a
            # video track it did not have: the third page's.
            for entry, p, b, k in zip(out["pages"], first, before, known):
                new = [None, None]

                async def decoding_new():
                    frames = await evaluate(p.tab, TRACK_FRAMES_JS)
                    fresh = {t: n for t, n in frames.items() if t not in k and n > 0}
                    if p.renegotiate > b and fresh:
                        new[0], new[1] = next(iter(fresh.items()))
                        return True
                    return False
                await until(decoding_new, "the third page's video on a first page")
                later = [None]

                async def new_rising():
                    later[0] = (await evaluate(p.tab, TRACK_FRAMES_JS)).get(new[0], 0)
                    return later[0] > new[1]
                await until(new_rising, "the third page's video frames rising")
                entry["renegotiate_after_third"] = p.renegotiate - b
                entry["third_video"] = [new[1], later[0]]
                entry["videos_after_third"] = await evaluate(p.tab, VIDEOS_JS)
                entry["third_track"] = new[0]
            if cfg.get("simulcast"):
                out["simulcast"] = {}
                await layer_switches(first[0], cy, out["pages"][0]["third_track"], out["simulcast"])
            # The third page leaves: the others are asked again and, after
            # their next offer, receive only each other's audio and video.
            before = [p.renegotiate for p in first]
            reply = await asyncio.to_thread(cy.post, "leave", {})
            if not reply.get("result"):
                raise RuntimeError("leave refused: %s" % reply)
            for entry, p, b in zip(out["pages"], first, before):
                got = [None]

                async def left():
                    got[0] = await evaluate(p.tab, RECEIVING_JS)
                    return p.renegotiate > b and not p.waiting_answer and got[0] == ["audio", "video"]
                try:
                    await until(left, "the third page's tracks removed after its leave")
                finally:
                    entry["renegotiate_after_leave"] = p.renegotiate - b
                    entry["receiving_after_leave"] = got[0]
    except Exception as e:  # the figures so far, why it stopped and where each page was
        out["error"] = repr(e)
        out["states"] = []
        for p in pages:
            state = None
            if p.tab:
                try:
                    state = await evaluate(p.tab, "[pc.iceConnectionState, pc.connectionState, pc.signalingState]")
                    state.append(await p.stats())
                    state.append(await evaluate(p.tab, DUMP_JS))
                except Exception as e2:
                    state = repr(e2)
            out["states"].append({"state": state, "answers": p.answers, "renegotiate": p.renegotiate})
    finally:
        out["errors"] = [e for p in pages for e in p.errors]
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
