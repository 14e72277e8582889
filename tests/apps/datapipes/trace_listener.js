'use strict';
// A signed-in user's browser socket on the npm ws client: joins the default
// namespace, prints "JOINED", then prints one line per "pipe-signal-trace"
// push, "<source node>.<port>><destination node>.<port>=<data as JSON>", and
// one line "EVENT <name> <data as JSON>" for every other push. Ends when
// killed (2 after 120 s).
//
//   node trace_listener.js ws://127.0.0.1:N/echo "<cookie header>"
const path = require('path');
const WebSocket = require('ws');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

const [url, cookie] = process.argv.slice(2);
peer.exitAfter(120000);

peer.run(
  () =>
    new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { headers: { Cookie: cookie } });
      ws.once('error', reject);
      ws.once('close', resolve);
      ws.once('open', () => ws.send('M'));
      ws.on('message', (buf) => {
        const frame = buf.toString();
        if (frame.startsWith('A')) {
          ws.send('1;default;;_OnNamespaceConnect;0;0;');
          return;
        }
        if (frame === '1;;;;;;') {
          console.log('JOINED');
          return;
        }
        const at = frame.indexOf('{');
        if (at < 0) return;
        let body;
        try {
          body = JSON.parse(frame.slice(at));
        } catch (e) {
          return;
        }
        if (body.event === 'pipe-signal-trace' && body.data && body.data.trace) {
          const t = body.data.trace;
          console.log(`${t.sourceNodeID}.${t.sourcePort}>${t.destNodeID}.${t.destPort}=${JSON.stringify(t.data)}`);
        } else if (body.event) {
          console.log(`EVENT ${body.event} ${JSON.stringify(body.data === undefined ? null : body.data)}`);
        }
      });
    }),
);
