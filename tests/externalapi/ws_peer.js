// A WebSocket peer built on the npm package "ws", driven by
// ws_node_peer_test.cpp. It signs its upgrades itself (node's own HMAC) and
// sends the credentials as the query parameters apiKey, timestamp and
// signature. Steps:
//   1. opens two connections of one key and keeps the first one idle;
//   2. tries a third connection (over the per-key limit) and one with a
//      signature in uppercase hexadecimal, recording the HTTP answers;
//   3. waits for the server's keep-alive ping on the idle connection (the
//      library answers it with a pong by itself);
//   4. sends "hi" on that connection and waits for the endpoint's answer;
//   5. closes both connections normally.
// Prints one line "REPORT <json>" on stdout and exits 0, or the report so far
// with "error" set and exits 1 when a step fails or the deadline passes.
//
// Environment: PEER_BASE (ws://127.0.0.1:PORT), PEER_PATH (/extapi/...),
// PEER_KEY, PEER_SECRET, PEER_TIMESTAMP (Unix seconds of the server's clock),
// PEER_PING_WAIT_MS, PEER_DEADLINE_MS.
'use strict';

const crypto = require('crypto');
const WebSocket = require('ws');

const env = process.env;
const base = env.PEER_BASE;
const path = env.PEER_PATH;
const key = env.PEER_KEY;
const secret = env.PEER_SECRET;
const timestamp = env.PEER_TIMESTAMP;
const pingWaitMs = Number(env.PEER_PING_WAIT_MS || 45000);
const deadlineMs = Number(env.PEER_DEADLINE_MS || 60000);

const report = {};

function finish(error) {
  if (error) report.error = String(error && error.message ? error.message : error);
  process.stdout.write('REPORT ' + JSON.stringify(report) + '\n');
  process.exit(error ? 1 : 0);
}

setTimeout(() => finish('deadline of ' + deadlineMs + ' ms passed'), deadlineMs).unref();

function sign(ts, method, p, body) {
  return crypto.createHmac('sha256', secret).update(ts + method + p + body).digest('hex');
}

function url(signature) {
  const q = new URLSearchParams({ apiKey: key, timestamp, signature });
  return base + path + '?' + q.toString();
}

// Resolves with {ws, openedAt} once open, or with {status, retryAfter, body}
// when the server answers the upgrade with a plain HTTP reply.
function connect(signature) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url(signature), { perMessageDeflate: false });
    ws.once('open', () => resolve({ ws, openedAt: Date.now() }));
    ws.once('unexpected-response', (req, res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => {
        resolve({ status: res.statusCode, retryAfter: res.headers['retry-after'] ?? null, body });
        req.destroy();
      });
    });
    ws.once('error', (err) => reject(err));
  });
}

function nextMessage(ws, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no message within ' + ms + ' ms')), ms);
    ws.once('message', (data, isBinary) => {
      clearTimeout(timer);
      resolve(isBinary ? '<binary>' : data.toString('utf8'));
    });
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code) => resolve(code)));
}

async function main() {
  const good = sign(timestamp, 'GET', path, '');

  const first = await connect(good);
  if (!first.ws) throw new Error('first upgrade refused: ' + JSON.stringify(first));
  let firstPing = null;
  let pings = 0;
  const pinged = new Promise((resolve) => {
    first.ws.on('ping', (payload) => {
      pings += 1;
      if (firstPing === null) {
        firstPing = { afterMs: Date.now() - first.openedAt, payloadBytes: payload.length };
        resolve();
      }
    });
  });

  const second = await connect(good);
  if (!second.ws) throw new Error('second upgrade refused: ' + JSON.stringify(second));
  report.opened = 2;

  report.overLimit = await connect(good);
  if (report.overLimit.ws) {
    report.overLimit.ws.close();
    report.overLimit = { status: 101 };
  }
  report.badSignature = await connect(good.toUpperCase());
  if (report.badSignature.ws) {
    report.badSignature.ws.close();
    report.badSignature = { status: 101 };
  }

  const waited = await Promise.race([
    pinged.then(() => true),
    new Promise((resolve) => setTimeout(() => resolve(false), pingWaitMs)),
  ]);
  report.ping = firstPing;
  if (!waited) throw new Error('no ping within ' + pingWaitMs + ' ms');

  const answer = nextMessage(first.ws, 5000);
  first.ws.send('hi');
  report.echo = await answer;
  report.pings = pings;

  const ends = [closed(first.ws), closed(second.ws)];
  first.ws.close(1000);
  second.ws.close(1000);
  report.closeCodes = await Promise.all(ends);
}

main().then(() => finish(null), (err) => finish(err));
