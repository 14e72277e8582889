// A browser-like peer of /echo on the npm "ws" library: it opens the socket
// with a signed-in session's cookie, joins the namespace, prints "ready" and
// then one JSON line with the data of the first `count` pushes of `event`.
//
//   node tool_use_peer.js '{"url":"ws://127.0.0.1:1234/echo","cookie":"...","event":"datasrc-stream-chunk","count":2}'
'use strict';

const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(2);
}, 15000).unref();

const ws = new WebSocket(cfg.url, { headers: { Cookie: cfg.cookie } });
const seen = [];
let step = 0;

ws.once('unexpected-response', (_req, res) => {
  console.log(JSON.stringify({ error: 'upgrade refused: ' + res.statusCode }));
  process.exit(1);
});
ws.once('error', (err) => {
  console.log(JSON.stringify({ error: String(err) }));
  process.exit(1);
});
ws.once('open', () => ws.send('M'));
ws.on('message', (data) => {
  const text = data.toString();
  if (step === 0) {
    step = 1;
    ws.send('1;default;;_OnNamespaceConnect;0;0;');
    return;
  }
  if (step === 1) {
    step = 2;
    console.log('ready');
    return;
  }
  const at = text.indexOf('{');
  if (at < 0) return;
  let body;
  try {
    body = JSON.parse(text.slice(at));
  } catch (e) {
    return;
  }
  if (body.event !== cfg.event) return;
  seen.push(body.data);
  if (seen.length === cfg.count) {
    console.log(JSON.stringify(seen));
    ws.close();
    process.exit(0);
  }
});
