// A browser-like peer of /echo on the npm "ws" library: it opens the socket
// with a signed-in session's cookie, joins the namespace, prints "ready",
// then collects the data of every "backend-log-added" push until one whose
// message is `until`, and prints them as one JSON line.
//
//   node log_stream_peer.js '{"url":"ws://127.0.0.1:1234/echo","cookie":"...","until":"last line"}'
'use strict';

const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);
const seen = [];

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out', seen }));
  process.exit(2);
}, 20000).unref();

const ws = new WebSocket(cfg.url, { headers: { Cookie: cfg.cookie } });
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
  if (body.event !== 'backend-log-added') return;
  seen.push(body.data);
  if (body.data.message === cfg.until) {
    console.log(JSON.stringify(seen));
    ws.close();
    process.exit(0);
  }
});
