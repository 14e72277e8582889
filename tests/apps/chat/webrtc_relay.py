#!/usr/bin/env python3
"""Two headless Chromium pages connect a data channel through a TURN server
with iceTransportPolicy "relay"; prints their states and candidate types.

usage: webrtc_relay.py <ice servers JSON>
"""
import asyncio, fcntl, json, os, shutil, subprocess, sys, tempfile, time, urllib.request

import websockets

sys.dont_write_bytecode = True  # no cache beside the sources
from browser_pages import cdp, evaluate

PAGE_JS = r"""
(async (iceServers) => {
  const pc = new RTCPeerConnection({iceServers, iceTransportPolicy: 'relay'});
  window.pc = pc;
  window.cands = [];
  pc.onicecandidate = (e) => { if (e.candidate) window.cands.push(e.candidate.toJSON()); };
  return 'ok';
})
"""

# The candidates gathered since the last call.
TAKE_JS = "window.cands.splice(0)"


async def main():
    ice = json.loads(sys.argv[1])
    prof = tempfile.mkdtemp(prefix="webrtc-relay-")
    port_file = os.path.join(prof, "DevToolsActivePort")
    proc = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--user-data-dir=" + prof, "--remote-debugging-port=0", "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # A loaded machine can take many seconds to start a browser.
        for _ in range(1200):
            if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                break
            time.sleep(0.05)
        port = int(open(port_file).read().split("\n")[0])
        pages = []
        for _ in range(2):
            req = urllib.request.Request("http://127.0.0.1:%d/json/new?about:blank" % port, method="PUT")
            info = json.loads(urllib.request.urlopen(req).read())
            ws, call = await cdp(info["webSocketDebuggerUrl"])
            await evaluate(call, PAGE_JS + "(%s)" % json.dumps(ice))
            pages.append((ws, call))
        (_, a), (_, b) = pages
        offer = await evaluate(a, """(async () => { window.dc = pc.createDataChannel('x');
            window.got = ''; const o = await pc.createOffer(); await pc.setLocalDescription(o);
            return pc.localDescription.toJSON(); })()""")
        answer = await evaluate(b, """(async (o) => { pc.ondatachannel = (e) => { e.channel.onmessage = (m) => { window.got = m.data; e.channel.send('pong'); }; };
            await pc.setRemoteDescription(o); const a = await pc.createAnswer(); await pc.setLocalDescription(a);
            return pc.localDescription.toJSON(); })(%s)""" % json.dumps(offer))
        await evaluate(a, "(async (s) => { await pc.setRemoteDescription(s); dc.onmessage = (m) => { window.got = m.data; }; return 1; })(%s)" % json.dumps(answer))
        deadline = time.time() + 60
        sent = False
        while time.time() < deadline:
            # Each page's new candidates are taken and cleared in one step:
            # one gathered between a read and a later clear would be lost.
            ca = await evaluate(a, TAKE_JS)
            cb = await evaluate(b, TAKE_JS)
            for c in ca:
                await evaluate(b, "pc.addIceCandidate(%s).then(() => 1)" % json.dumps(c))
            for c in cb:
                await evaluate(a, "pc.addIceCandidate(%s).then(() => 1)" % json.dumps(c))
            sa = await evaluate(a, "pc.connectionState")
            sb = await evaluate(b, "pc.connectionState")
            if sa == "connected" and sb == "connected":
                if not sent:
                    await evaluate(a, "new Promise((r) => { const go = () => { if (dc.readyState === 'open') { dc.send('ping'); r(1); } else setTimeout(go, 50); }; go(); })")
                    sent = True
                if await evaluate(a, "window.got") == "pong":
                    break
            await asyncio.sleep(0.2)
        out = {}
        for name, call in (("a", a), ("b", b)):
            out[name] = await evaluate(call, """(async () => { const s = await pc.getStats(); let pair = null; const c = {};
                s.forEach((r) => { if (r.type === 'local-candidate' || r.type === 'remote-candidate') c[r.id] = r;
                                   if (r.type === 'transport' && r.selectedCandidatePairId) pair = r.selectedCandidatePairId; });
                let local = null, remote = null;
                s.forEach((r) => { if (r.id === pair) { local = c[r.localCandidateId]; remote = c[r.remoteCandidateId]; } });
                return {state: pc.connectionState, got: window.got,
                        local: local && local.candidateType, remote: remote && remote.candidateType,
                        localTypes: Object.values(c).filter((x) => x.type === 'local-candidate').map((x) => x.candidateType)}; })()""")
        print(json.dumps(out))
        # Closing the connections gives their relays back to the server.
        for _, call in pages:
            try:
                await evaluate(call, "pc.close(); 1")
            except Exception:
                pass
        await asyncio.sleep(0.3)
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except Exception:
            proc.kill()
        # Chromium's helper processes can still write into the profile for a
        # moment after the browser ended; the removal is tried a few times
        # and never prints, since stdout carries the result.
        for _ in range(10):
            shutil.rmtree(prof, ignore_errors=True)
            if not os.path.exists(prof):
                break
            time.sleep(0.1)


# The WebRTC browser tests take turns: two pairs of browsers checking
# candidates at once on a loaded machine miss their checks' timers.
with open(os.path.join(tempfile.gettempdir(), "terminal-webrtc-browsers.lock"), "w") as turn:
    fcntl.flock(turn, fcntl.LOCK_EX)
    asyncio.run(main())
