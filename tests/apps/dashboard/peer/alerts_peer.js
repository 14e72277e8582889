// A user's browser on the npm "ws" library: it opens the socket with a
// signed-in session's cookie, joins the namespace, writes the file
// cfg.ready once it listens, and after cfg.waitMs more milliseconds prints
// one JSON line: every pushed {"event","data"} whose event is cfg.event.
//
//   node alerts_peer.js '{"base":"http://127.0.0.1:1234","cookie":"...","event":"x","ready":"/tmp/r","waitMs":1500}'
'use strict';

const fs = require('fs');
const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(2);
}, 20000).unref();

function fail(what) {
  console.log(JSON.stringify({ error: what }));
  process.exit(1);
}

const ws = new WebSocket(cfg.base.replace(/^http/, 'ws') + '/echo', { headers: { Cookie: cfg.cookie } });
ws.once('unexpected-response', (_req, res) => fail('upgrade refused: ' + res.statusCode));
ws.once('error', (err) => fail(String(err)));
const events = [];
let step = 0;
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
    fs.writeFileSync(cfg.ready, 'ready');
    setTimeout(() => {
      console.log(JSON.stringify({ events }));
      ws.close();
      process.exit(0);
    }, cfg.waitMs);
    return;
  }
  const at = text.indexOf('{');
  if (at < 0) return;
  let msg;
  try {
    msg = JSON.parse(text.slice(at));
  } catch (e) {
    return;
  }
  if (msg.event === cfg.event) events.push(msg);
});
