// The metrics page of a browser built on the npm "ws" library: it signs in,
// joins the socket room "metrics", has the server take two samples (the
// second after a gauge was registered) and prints one JSON report of the
// pushes it saw. The C++ test asserts on the report.
//
//   node metrics_peer.js '{"base":"http://127.0.0.1:1234","role":1,"token":"..."}'
'use strict';

const http = require('http');
const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(2);
}, 15000).unref();

function request(method, path, { cookie } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (cookie) headers.Cookie = cookie;
    const req = http.request(cfg.base + path, { method, headers }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  const signin = await request('GET', `/test/signin?user=1&role=${cfg.role}&device=node&token=${cfg.token}`);
  const cookie = (signin.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
  if (signin.status !== 200 || !cookie) throw new Error('sign-in failed: ' + signin.status);

  const ws = new WebSocket(cfg.base.replace(/^http/, 'ws') + '/echo', { headers: { Cookie: cookie } });
  const queue = [];
  const waiters = [];
  ws.on('message', (data) => {
    const text = data.toString();
    const w = waiters.shift();
    if (w) w(text);
    else queue.push(text);
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r)));
  const ask = (frame) => {
    ws.send(frame);
    return next();
  };
  await ask('M');
  await ask('1;default;;_OnNamespaceConnect;0;0;');
  const joined = await ask('2;default;metrics;_OnRoomJoin;0;0;');

  const prefix = ';default;metrics;msg;0;0;';
  const pushes = [];
  const take = async () => {
    const frame = await next();
    if (!frame.startsWith(prefix)) throw new Error('unexpected frame ' + frame);
    pushes.push(JSON.parse(frame.slice(prefix.length)));
  };
  await request('POST', '/test/sample');
  await take();
  await request('POST', '/test/sample?gauge=1');
  await take();
  ws.close();
  console.log(JSON.stringify({ joined, pushes }));
}

main().catch((err) => {
  console.log(JSON.stringify({ error: String(err) }));
  process.exit(1);
});
