// What the test peers built on the npm "ws" library share: HTTP requests
// against the server, a sign-in through the test edition's sign-in route,
// the browser socket joined to one room and read frame by frame, and the
// pushes to a signed-in user.
// NODE_PATH names the directory that holds the ws package.
'use strict';

const http = require('http');
const WebSocket = require('ws');

// One JSON line {"error": ...} and exit 2 once `ms` have passed.
function exitAfter(ms) {
  setTimeout(() => {
    console.log(JSON.stringify({ error: 'timed out' }));
    process.exit(2);
  }, ms).unref();
}

// Runs `main`; a failure prints {"error": ...} and exits 1.
function run(main) {
  main().catch((err) => {
    console.log(JSON.stringify({ error: String(err) }));
    process.exit(1);
  });
}

// {status, headers, body} of one request; a `body` is sent as JSON.
function request(base, method, path, { cookie, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const all = { ...headers };
    if (cookie) all.Cookie = cookie;
    if (body !== undefined) all['Content-Type'] = 'application/json';
    const req = http.request(base + path, { method, headers: all }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
}

// The cookie header of a session made by GET /test/signin.
async function signIn(base, { user = 1, role, token }) {
  const res = await request(base, 'GET', `/test/signin?user=${user}&role=${role}&device=node&token=${token}`);
  const cookie = (res.headers['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
  if (res.status !== 200 || !cookie) throw new Error('sign-in failed: ' + res.status);
  return cookie;
}

// Opens the browser socket with `cookie`, joins the namespace and `room`.
// Returns {joined: the join answer, push(): the JSON of the next message
// pushed to the room, close()}.
async function joinRoom(base, cookie, room) {
  const ws = new WebSocket(base.replace(/^http/, 'ws') + '/echo', { headers: { Cookie: cookie } });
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
  const joined = await ask(`2;default;${room};_OnRoomJoin;0;0;`);
  const prefix = `;default;${room};msg;0;0;`;
  const push = async () => {
    const frame = await next();
    if (!frame.startsWith(prefix)) throw new Error('unexpected frame ' + frame);
    return JSON.parse(frame.slice(prefix.length));
  };
  return { joined, push, close: () => ws.close() };
}

// Opens the browser socket with `cookie` (a whole ws:// URL), joins the
// default namespace and calls `onJoined()`, then `onPush(body, close)` with
// the JSON of every push to the user (pushes to the user come without a
// room); `close()` ends the socket. Resolves once the socket has closed.
function userPushes(url, cookie, { onJoined, onPush }) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers: { Cookie: cookie } });
    const close = () => ws.close();
    ws.once('error', reject);
    ws.once('close', resolve);
    ws.once('open', () => ws.send('M'));
    ws.on('message', (buf) => {
      const frame = buf.toString();
      if (frame.startsWith('A')) {
        ws.send('1;default;;_OnNamespaceConnect;0;0;');
        return;
      }
      if (frame === '1;;;;;;') {
        onJoined();
        return;
      }
      const at = frame.indexOf('{');
      if (at < 0) return;
      let body;
      try {
        body = JSON.parse(frame.slice(at));
      } catch (e) {
        return;
      }
      onPush(body, close);
    });
  });
}

// The main of a listener script run as
//   node <script> ws://127.0.0.1:N/echo "<cookie header>"
// userPushes on those, printing "JOINED" once joined and handing every push
// to `onPush`; ends when killed (2 after 120 s).
function listenFromArgs(onPush) {
  const [url, cookie] = process.argv.slice(2);
  exitAfter(120000);
  run(() => userPushes(url, cookie, { onJoined: () => console.log('JOINED'), onPush }));
}

module.exports = { exitAfter, run, request, signIn, joinRoom, userPushes, listenFromArgs };
