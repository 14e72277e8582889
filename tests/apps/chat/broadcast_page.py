#!/usr/bin/env python3
"""A server owner's headless Chromium page in a hosted call that is
broadcast: the page publishes its fake camera and microphone to the
conference server, then the owner starts the broadcast to the given
destinations, waits for "live" on the owner's browser socket and for the
sink's FLV file to grow past the given size, and stops it. Prints one JSON
line: the answers of start and stop, every broadcast state the socket saw
for the first destination in order, the SDP files of the broadcast directory
while live, the milliseconds the stop took to answer and the bytes the page
had sent.

usage: broadcast_page.py <json: {"server", "call", "page": {url, cookie}, "destinationIds": [...],
                                 "flv", "minBytes", "sdpDir"}>
"""
import asyncio, json, os, sys, time

sys.dont_write_bytecode = True  # no cache beside the sources

import browser_pages as bp


# The page's transports and candidate pairs, for a run that failed.
TRANSPORT_JS = r"""
(async () => { const s = await pc.getStats(); const out = [];
  s.forEach((r) => { if (r.type === 'transport') out.push(['transport', r.dtlsState, r.iceState, r.dtlsRole || '']);
    if (r.type === 'candidate-pair') out.push(['pair', r.state, r.nominated, r.bytesSent, r.bytesReceived]);
    if (r.type === 'remote-candidate') out.push(['remote', r.address, r.port, r.protocol]); });
  return out; })()
"""


def states(page, dest):
    out = []
    for f in page.frames:
        if f.get("type") != "call_broadcast_status":
            continue
        for s in f.get("statuses") or []:
            if s.get("destinationId") == dest:
                out.append(s.get("state"))
    return out


async def main():
    cfg = json.loads(sys.argv[1])
    page = bp.Page(cfg["page"], cfg["server"], cfg["call"])
    dest = cfg["destinationIds"][0]
    base = "/api/chat/servers/%s/call/%s/broadcast" % (cfg["server"], cfg["call"])
    listener = asyncio.create_task(page.listen())
    await asyncio.wait_for(page.ready.wait(), bp.WAIT_S)
    out = {}
    with bp.Chromium() as port:
        try:
            await bp.open_tab(port, page, bp.publish_js(0))
            await page.offer()

            async def sending():
                out["sent"] = await bp.evaluate(page.tab, bp.SENT_JS)
                return out["sent"][0] > 0 and out["sent"][1] > 0
            await bp.until(sending, "media sent")
            out["start"] = page.post(base + "/start", {"destinationIds": cfg["destinationIds"]})

            async def live():
                return "live" in states(page, dest)
            await bp.until(live, "live broadcast", 120)
            out["sdp"] = sorted(os.listdir(cfg["sdpDir"]))

            async def received():
                try:
                    return os.path.getsize(cfg["flv"]) >= cfg["minBytes"]
                except OSError:
                    return False
            await bp.until(received, "FLV data at the sink", 120)
            began = time.monotonic()
            out["stop"] = page.post(base + "/stop", {"destinationIds": []})
            out["stopMs"] = int((time.monotonic() - began) * 1000)

            async def idle():
                return "idle" in states(page, dest)
            await bp.until(idle, "idle broadcast")
            out["sent"] = await bp.evaluate(page.tab, bp.SENT_JS)
        except Exception as e:  # what came so far, why it stopped and where the page was
            out["error"] = repr(e)
            out["answers"] = page.answers
            out["frames"] = page.frames[-20:]
            if page.tab:
                try:
                    out["pc"] = await bp.evaluate(
                        page.tab, "[pc.iceConnectionState, pc.connectionState, pc.signalingState]")
                    out["transport"] = await bp.evaluate(page.tab, TRANSPORT_JS)
                except Exception as e2:
                    out["pc"] = repr(e2)
        finally:
            listener.cancel()
            out["states"] = states(page, dest)
    print(json.dumps(out))


with bp.turn():
    asyncio.run(main())
