// An administrator's browser built on the npm "ws" library: it signs in,
// joins the socket room "admin", has a job started and finished by its
// owner, removes it through POST /api/bgjobs/remove, and prints one JSON
// report of the pushes it saw. The C++ test asserts on the report.
//
//   node admin_peer.js '{"base":"http://127.0.0.1:1234","adminRole":1,"token":"...","job":"snapshot:1"}'
'use strict';

const http = require('http');
const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(2);
}, 15000).unref();

function request(method, path, { cookie, body, role } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (cookie) headers.Cookie = cookie;
    if (role !== undefined) headers['X-Role'] = String(role);
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = http.request(cfg.base + path, { method, headers }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
}

async function main() {
  const signin = await request('GET', `/test/signin?user=1&role=${cfg.adminRole}&device=node&token=${cfg.token}`);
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
  const joined = await ask('2;default;admin;_OnRoomJoin;0;0;');

  const prefix = ';default;admin;msg;0;0;';
  const events = [];
  const take = async (n) => {
    for (let i = 0; i < n; i++) {
      const frame = await next();
      if (!frame.startsWith(prefix)) throw new Error('unexpected frame ' + frame);
      const body = JSON.parse(frame.slice(prefix.length));
      const seen = { event: body.event, id: body.data.id, status: body.data.status };
      if (body.data.cleanupEndsAt !== undefined) seen.cleanupEndsAt = body.data.cleanupEndsAt;
      events.push(seen);
    }
  };

  const id = encodeURIComponent(cfg.job);
  await request('POST', `/test/jobs/start?id=${id}`, { cookie });
  await take(1);
  await request('POST', `/test/jobs/complete?id=${id}`, { cookie });
  await take(2);
  const removed = await request('POST', '/api/bgjobs/remove', { cookie, role: cfg.adminRole, body: { id: cfg.job } });
  await take(1);
  ws.close();
  console.log(JSON.stringify({ joined, remove: removed.body, events }));
}

main().catch((err) => {
  console.log(JSON.stringify({ error: String(err) }));
  process.exit(1);
});
