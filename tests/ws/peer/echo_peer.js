// A browser-like peer of /echo built on the npm "ws" library. It signs in
// through the test routes, opens several sockets, joins rooms, triggers a
// user message and a room broadcast, and prints one JSON report of what it
// saw. The C++ test asserts on the report.
//
//   node echo_peer.js '{"base":"http://127.0.0.1:1234","tokens":{"10":"..."}}'
'use strict';

const http = require('http');
const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);
const wsBase = cfg.base.replace(/^http/, 'ws') + '/echo';

// The whole run is bounded; a hang reports what is missing.
setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(2);
}, 15000).unref();

function request(method, path, { cookie, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (cookie) headers.Cookie = cookie;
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

async function signIn(user, role, device) {
  const token = cfg.tokens[String(user)];
  const res = await request('GET', `/test/signin?user=${user}&role=${role}&device=${device}&token=${token}`);
  const cookie = (res.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
  if (res.status !== 200 || !cookie) throw new Error(`sign-in of ${user} failed: ${res.status}`);
  return { cookie, token };
}

// One socket with a queue of incoming frames.
class Peer {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    ws.on('message', (data) => {
      const text = data.toString();
      const w = this.waiters.shift();
      if (w) w(text);
      else this.queue.push(text);
    });
  }
  next() {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  ask(frame) {
    this.ws.send(frame);
    return this.next();
  }
}

// Opens a socket; the token goes in the header or the query, or nowhere
// (then the session's own token is the only source).
function open(session, via) {
  return new Promise((resolve, reject) => {
    const headers = { Cookie: session.cookie };
    let url = wsBase;
    if (via === 'header') headers.Authorization = 'Bearer ' + session.token;
    if (via === 'query') url += '?token=' + encodeURIComponent(session.token);
    const ws = new WebSocket(url, { headers });
    ws.once('open', () => resolve(new Peer(ws)));
    ws.once('unexpected-response', (_req, res) => reject(new Error('upgrade refused: ' + res.statusCode)));
    ws.once('error', reject);
  });
}

// The upgrade status of a request that should be refused.
function refusedStatus(headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(wsBase, { headers });
    ws.once('open', () => {
      ws.close();
      resolve(101);
    });
    ws.once('unexpected-response', (_req, res) => {
      res.resume();
      resolve(res.statusCode);
    });
    ws.once('error', () => resolve(-1));
  });
}

async function connect(peer, report, name) {
  const hello = await peer.ask('M');
  report.ids[name] = hello.startsWith('A') && hello.length > 1 ? 'ok' : hello;
  report.connect[name] = await peer.ask('1;default;;_OnNamespaceConnect;0;0;');
}

async function main() {
  const report = { ids: {}, connect: {}, joins: {}, user: {}, rooms: {} };

  report.noToken = await refusedStatus({});
  report.forgedToken = await refusedStatus({ Authorization: 'Bearer forged.token.here' });

  const a = await signIn(10, cfg.userRole, 'dev-a');
  const b = await signIn(10, cfg.userRole, 'dev-b');
  const c = await signIn(11, cfg.userRole, 'dev-c');
  const admin = await signIn(1, cfg.adminRole, 'dev-z');
  report.foreignOrigin = await refusedStatus({
    Cookie: a.cookie,
    Authorization: 'Bearer ' + a.token,
    Origin: 'https://evil.example',
  });

  const peers = {
    a1: await open(a, 'header'),
    a2: await open(a, 'query'), // a second tab of the same browser
    b: await open(b, 'session'),
    c: await open(c, 'header'),
    admin: await open(admin, 'header'),
  };
  for (const [name, p] of Object.entries(peers)) await connect(p, report, name);

  report.joins.cAdmin = await peers.c.ask('2;default;admin;_OnRoomJoin;0;0;');
  report.joins.cMetrics = await peers.c.ask('3;default;metrics;_OnRoomJoin;0;0;');
  report.joins.cBoard = await peers.c.ask('4;default;board-1;_OnRoomJoin;0;0;');
  report.joins.adminAdmin = await peers.admin.ask('5;default;admin;_OnRoomJoin;0;0;');
  report.pong = await peers.a1.ask(';default;;ping;0;0;');

  // A user message caused by a request of tab a1's browser.
  const push = await request('POST', '/test/push', {
    cookie: a.cookie,
    body: { users: [10, 11], event: 'tags-updated', data: { n: 1 }, withSender: true },
  });
  report.pushReply = push.body;
  for (const name of ['a1', 'a2', 'b', 'c']) report.user[name] = await peers[name].next();

  // "admin" first: c must not see it, so its next frame is the board's.
  await request('POST', '/test/broadcast', { body: { room: 'admin', event: 'metrics-sample', data: 7 } });
  await request('POST', '/test/broadcast', { body: { room: 'board-1', event: 'whiteboard-changes', data: 8 } });
  report.rooms.admin = await peers.admin.next();
  report.rooms.c = await peers.c.next();

  for (const p of Object.values(peers)) p.ws.close();
  console.log(JSON.stringify(report));
}

main().then(
  () => process.exit(0),
  (err) => {
    console.log(JSON.stringify({ error: String(err && err.message ? err.message : err) }));
    process.exit(1);
  },
);
