'use strict';
// An external program's live-push socket on the npm ws client: signs its
// upgrade with the key's secret (query parameters apiKey, timestamp and
// signature), writes every frame it receives to OUT as one JSON line, and
// closes once a line of the file STOP appears (or after 120 s).
//
//   node ext_peer.js ws://127.0.0.1:N /extapi/zelk5_yqv/v1/ws KEY SECRET OUT STOP
const crypto = require('crypto');
const fs = require('fs');
const WebSocket = require('ws');

const [base, path, key, secret, out, stop] = process.argv.slice(2);
const write = (line) => fs.appendFileSync(out, line + '\n');
setTimeout(() => process.exit(2), 120000).unref();

const timestamp = String(Math.floor(Date.now() / 1000));
const signature = crypto.createHmac('sha256', secret).update(timestamp + 'GET' + path).digest('hex');
const ws = new WebSocket(base + path + '?' + new URLSearchParams({ apiKey: key, timestamp, signature }).toString(),
  { perMessageDeflate: false });
ws.on('unexpected-response', (req, res) => {
  write(JSON.stringify({ refused: res.statusCode }));
  process.exit(0);
});
ws.on('message', (data) => write(String(data)));
ws.on('open', () => {
  // A frame from the client changes nothing and gets no answer.
  ws.send('{"action":"subscribe"}');
  const timer = setInterval(() => {
    if (fs.existsSync(stop)) {
      clearInterval(timer);
      ws.close(1000);
    }
  }, 50);
});
ws.on('close', () => process.exit(0));
ws.on('error', (err) => {
  write(JSON.stringify({ error: String(err) }));
  process.exit(1);
});
