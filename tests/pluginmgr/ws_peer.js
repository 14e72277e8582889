// An upstream for the plugin stream tests, on the npm "ws" library: one
// plain server and, when given a certificate and key, one TLS server, both
// on 127.0.0.1. It writes {"port":N,"tlsPort":M} as one line to descriptor 3
// and then serves until killed. What a connection does is chosen by its
// path:
//
//   /echo     answers each message with the same message (same type);
//             "emit:<text>" is answered with <text> alone, "burst:<n>" with
//             the frames "n:0" ... "n:<n-1>", "bin0" with a binary frame
//             holding a zero byte, "binabc" with a binary "abc",
//             "ping:<p>" with a ping of payload <p>, "stats" with
//             {"accepted":A,"open":O} over all connections
//   /headers  sends the handshake's request headers as written, one JSON
//             array of names and values
//   /bye      closes at once with code 1000 and the reason "bye"
//   /ping     pings with the payload "hi"; each pong is reported as the text
//             "pong:<payload>"
//   /watch    reports each ping it gets as the text "ping:<ms since open>"
//   /mute     never answers pings with a pong; echoes messages
//   /big      sends one text message of 17 MiB
//   /feed     on "go:<n>" sends <n> text frames of 64 bytes, then "end"
//   /candles  a candle stream: one JSON candle frame ({"openTime":...,
//             "open":"..."}, openTime in seconds rising by 60) every 50 ms
//   /n<N>/candles  <N> such candles at once, then one "end" frame
//
// A plain GET /stats answers {"accepted":A,"open":O,"paths":{path:A}}, the
// WebSocket connections accepted (overall and by path) and open now.
//
//   node ws_peer.js [cert.pem key.pem]
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const WebSocket = require('ws');

let accepted = 0;
let open = 0;
const byPath = {};

function candle(i) {
  const p = 100 + (i % 50);
  return JSON.stringify({
    openTime: 1700000000 + i * 60,
    open: String(p),
    high: String(p + 1),
    low: String(p - 1),
    close: String(p),
    volume: '1',
  });
}

function serve(conn, req) {
  accepted++;
  open++;
  conn.on('close', () => open--);
  conn.on('error', () => {});
  const path = req.url.split('?')[0];
  byPath[path] = (byPath[path] || 0) + 1;
  const started = Date.now();
  const burst = /^\/n(\d+)\/candles$/.exec(path);
  if (burst) {
    const n = Number(burst[1]);
    for (let i = 0; i < n; i++) conn.send(candle(i));
    conn.send('end');
    return;
  }
  switch (path) {
    case '/headers':
      conn.send(JSON.stringify(req.rawHeaders));
      break;
    case '/bye':
      conn.close(1000, 'bye');
      break;
    case '/ping':
      conn.on('pong', (p) => conn.send('pong:' + p.toString()));
      conn.ping('hi');
      break;
    case '/watch':
      conn.on('ping', () => conn.send('ping:' + (Date.now() - started)));
      break;
    case '/mute':
      conn.on('message', (data, isBinary) => conn.send(data, { binary: isBinary }));
      break;
    case '/big':
      conn.send('x'.repeat(17 << 20));
      break;
    case '/candles': {
      let i = 0;
      const timer = setInterval(() => conn.send(candle(i++)), 50);
      conn.on('close', () => clearInterval(timer));
      break;
    }
    case '/feed': {
      const frame = 'f'.repeat(64);
      conn.on('message', (data) => {
        const m = /^go:(\d+)$/.exec(data.toString());
        if (!m) return;
        const n = Number(m[1]);
        for (let i = 0; i < n; i++) conn.send(frame);
        conn.send('end');
      });
      break;
    }
    default:
      conn.on('message', (data, isBinary) => {
        const text = data.toString();
        if (!isBinary && text.startsWith('emit:')) return conn.send(text.slice(5));
        if (!isBinary && text.startsWith('burst:')) {
          const n = Number(text.slice(6));
          for (let i = 0; i < n; i++) conn.send('n:' + i);
          return;
        }
        if (!isBinary && text === 'bin0') return conn.send(Buffer.from([0x61, 0x00, 0x62]), { binary: true });
        if (!isBinary && text === 'binabc') return conn.send(Buffer.from('abc'), { binary: true });
        if (!isBinary && text.startsWith('ping:')) return conn.ping(text.slice(5));
        if (!isBinary && text === 'stats') return conn.send(JSON.stringify({ accepted, open }));
        conn.send(data, { binary: isBinary });
      });
  }
}

function attach(server) {
  // /mute never answers pings; every other path does.
  const plain = new WebSocket.Server({ noServer: true, maxPayload: 64 << 20 });
  const mute = new WebSocket.Server({ noServer: true, autoPong: false });
  server.on('upgrade', (req, socket, head) => {
    const target = req.url.startsWith('/mute') ? mute : plain;
    target.handleUpgrade(req, socket, head, (conn) => serve(conn, req));
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

(async () => {
  const plain = http.createServer((req, res) => {
    if (req.url !== '/stats') {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ accepted, open, paths: byPath }));
  });
  attach(plain);
  const out = { port: await listen(plain) };
  if (process.argv.length >= 4) {
    const tls = https.createServer({ cert: fs.readFileSync(process.argv[2]), key: fs.readFileSync(process.argv[3]) });
    attach(tls);
    out.tlsPort = await listen(tls);
  }
  fs.writeSync(3, JSON.stringify(out) + '\n');
})();
