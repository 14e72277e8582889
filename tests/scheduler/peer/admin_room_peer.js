// An administrator's browser on the npm "ws" library: it opens the socket
// with a signed-in session's cookie, joins the namespace and the room
// "admin", asks the server to run a task now (POST /api/scheduler/tasks/run
// with the session's CSRF token) and prints one JSON line: the route's
// answer and the first `count` "scheduler-task-status-changed" pushes of
// that task.
//
//   node admin_room_peer.js '{"base":"http://127.0.0.1:1234","cookie":"...","taskId":"x","count":2}'
'use strict';

const http = require('http');
const WebSocket = require('ws');

const cfg = JSON.parse(process.argv[2]);

setTimeout(() => {
  console.log(JSON.stringify({ error: 'timed out' }));
  process.exit(2);
}, 15000).unref();

function request(method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(cfg.base + path, { method, headers: { Cookie: cfg.cookie, ...headers } }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function fail(what) {
  console.log(JSON.stringify({ error: what }));
  process.exit(1);
}

async function main() {
  const crumb = await request('GET', '/crumb', {});
  const token = JSON.parse(crumb.body).data.crumb;
  const ws = new WebSocket(cfg.base.replace(/^http/, 'ws') + '/echo', { headers: { Cookie: cfg.cookie } });
  ws.once('unexpected-response', (_req, res) => fail('upgrade refused: ' + res.statusCode));
  ws.once('error', (err) => fail(String(err)));
  const result = { run: null, events: [] };
  let step = 0;
  ws.once('open', () => ws.send('M'));
  ws.on('message', async (data) => {
    const text = data.toString();
    if (step === 0) {
      step = 1;
      ws.send('1;default;;_OnNamespaceConnect;0;0;');
      return;
    }
    if (step === 1) {
      step = 2;
      ws.send('2;default;admin;_OnRoomJoin;0;0;');
      return;
    }
    if (step === 2) {
      if (text !== '2;;;;;;') fail('room join refused: ' + text);
      step = 3;
      const body = JSON.stringify({ taskId: cfg.taskId });
      const run = await request('POST', '/api/scheduler/tasks/run',
                                { 'Content-Type': 'application/json', 'X-CSRF-Token': token }, body);
      result.run = run.body;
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
    if (msg.event !== 'scheduler-task-status-changed' || msg.data.taskID !== cfg.taskId) return;
    result.events.push(msg.data);
    if (result.events.length === cfg.count) {
      // The route's answer may still be on its way.
      const until = Date.now() + 5000;
      while (result.run === null && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
      console.log(JSON.stringify(result));
      ws.close();
      process.exit(0);
    }
  });
}

main().catch((err) => fail(String(err)));
