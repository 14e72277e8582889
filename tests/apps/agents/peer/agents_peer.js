// A browser-like peer of /echo on the npm "ws" library for the agents app:
// it opens the socket with a signed-in session's cookie, joins the
// namespace, prints "ready", then collects every push whose event starts
// with "agents-" and whose data names the task, and prints them as one JSON
// line of [event, data] pairs once the event `until` has come.
//
//   node agents_peer.js '{"url":"ws://127.0.0.1:1234/echo","cookie":"...","session":"ab12","until":"agents-run-completed"}'
'use strict';

const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out', seen }));
  process.exit(2);
}, 20000).unref();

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
  if (typeof body.event !== 'string' || !body.event.startsWith('agents-')) return;
  const d = body.data || {};
  if (d.sessionID !== cfg.session) return;
  seen.push([body.event, d]);
  if (body.event === cfg.until) {
    console.log(JSON.stringify(seen));
    process.exit(0);
  }
});
