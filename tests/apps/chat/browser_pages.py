"""What the headless Chromium page scripts share: the DevTools connection
of a tab, a user's browser socket with the call signals it receives from
the conference server, a tab that publishes the fake camera and microphone,
and one Chromium for a run, taken in turns with the other browser tests.

    with browser_pages.turn(), browser_pages.Chromium() as port:
        page = browser_pages.Page({"url": ..., "cookie": ...}, server, call)
        asyncio.create_task(page.listen())
        await browser_pages.open_tab(port, page, browser_pages.publish_js(0))
        await page.offer()
"""
import asyncio, fcntl, json, os, shutil, subprocess, tempfile, time, urllib.request
from contextlib import contextmanager

import websockets

WAIT_S = 60


def publish_js(receive_slots):
    """A page that sends its camera and microphone to the conference server
    and has room for the tracks of `receive_slots` other publishers."""
    return r"""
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
  for (let i = 0; i < %d; i++) {
    pc.addTransceiver('audio', {direction: 'recvonly'});
    pc.addTransceiver('video', {direction: 'recvonly'});
  }
  return 'camera';
})()
""" % receive_slots


OFFER_JS = ("(async () => { const o = await pc.createOffer(); await pc.setLocalDescription(o);"
            " return pc.localDescription.toJSON(); })()")

# The bytes sent so far on the page's outbound video and audio streams.
SENT_JS = r"""
(async () => { const s = await pc.getStats(); let video = 0, audio = 0;
  s.forEach((r) => { if (r.type !== 'outbound-rtp') return;
    if (r.kind === 'video') video += r.bytesSent || 0;
    if (r.kind === 'audio') audio += r.bytesSent || 0; });
  return [video, audio]; })()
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
    """One user: the instance's routes, the user's browser socket and tab.
    Call frames other than the conference server's signals are kept in
    `frames` in the order they came."""

    def __init__(self, cfg, server, call):
        self.url, self.cookie = cfg["url"], cfg["cookie"]
        self.server, self.call = server, call
        self.ready = asyncio.Event()
        self.renegotiate = 0
        self.answers = 0
        self.tab = None
        self.frames = []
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
                self.frames.append(data)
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

    def post(self, path, body):
        """POSTs `body` to the instance as this user's browser does; the
        decoded answer."""
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Cookie": self.cookie, "X-CSRF-Token": self.crumb,
                                              "Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req).read())

    def signal(self, data):
        reply = self.post("/api/chat/servers/%s/call/%s/signal" % (self.server, self.call),
                          {"target": "sfu", "data": data})
        if not reply.get("result") or isinstance(reply.get("data"), str):
            raise RuntimeError("signal refused: %s" % reply)


async def open_tab(port, page, js):
    """Opens a tab of the user's own instance (a secure context on
    loopback) for `page` and runs `js` in it; what `js` answered."""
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
    return await evaluate(call, js)


async def until(check, what, wait_s=WAIT_S):
    deadline = time.time() + wait_s
    while time.time() < deadline:
        if await check():
            return
        await asyncio.sleep(0.2)
    raise RuntimeError("no %s within %d s" % (what, wait_s))


class Chromium:
    """A headless Chromium with fake media devices; the value of the
    `with` is its DevTools port."""

    def __enter__(self):
        self.prof = tempfile.mkdtemp(prefix="browser-pages-")
        port_file = os.path.join(self.prof, "DevToolsActivePort")
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
             "--disable-features=WebRtcHideLocalIpsWithMdns", "--autoplay-policy=no-user-gesture-required",
             "--user-data-dir=" + self.prof, "--remote-debugging-port=0", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(WAIT_S * 20):
                if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                    break
                time.sleep(0.05)
            return int(open(port_file).read().split("\n")[0])
        except Exception:
            self.__exit__(None, None, None)
            raise

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
        for _ in range(10):
            shutil.rmtree(self.prof, ignore_errors=True)
            if not os.path.exists(self.prof):
                break
            time.sleep(0.1)
        return False


@contextmanager
def turn():
    """The WebRTC browser tests take turns: two sets of browsers checking
    candidates at once on a loaded machine miss their checks' timers."""
    with open(os.path.join(tempfile.gettempdir(), "terminal-webrtc-browsers.lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield
