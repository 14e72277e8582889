// An administrator's browser built on the npm "ws" library: it signs in,
// joins the socket room "admin", has a job started and finished by its
// owner, removes it through POST /api/bgjobs/remove, and prints one JSON
// report of the pushes it saw. The C++ test asserts on the report.
//
//   node admin_peer.js '{"base":"http://127.0.0.1:1234","adminRole":1,"token":"...","job":"snapshot:1"}'
'use strict';

const path = require('path');
const peer = require(path.join(__dirname, '../support/peer/browser_peer.js'));

const cfg = JSON.parse(process.argv[2]);
peer.exitAfter(15000);

peer.run(async () => {
  const cookie = await peer.signIn(cfg.base, { role: cfg.adminRole, token: cfg.token });
  const room = await peer.joinRoom(cfg.base, cookie, 'admin');
  const events = [];
  const take = async (n) => {
    for (let i = 0; i < n; i++) {
      const body = await room.push();
      const seen = { event: body.event, id: body.data.id, status: body.data.status };
      if (body.data.cleanupEndsAt !== undefined) seen.cleanupEndsAt = body.data.cleanupEndsAt;
      events.push(seen);
    }
  };

  const id = encodeURIComponent(cfg.job);
  await peer.request(cfg.base, 'POST', `/test/jobs/start?id=${id}`, { cookie });
  await take(1);
  await peer.request(cfg.base, 'POST', `/test/jobs/complete?id=${id}`, { cookie });
  await take(2);
  const removed = await peer.request(cfg.base, 'POST', '/api/bgjobs/remove',
                                     { cookie, headers: { 'X-Role': String(cfg.adminRole) }, body: { id: cfg.job } });
  await take(1);
  room.close();
  console.log(JSON.stringify({ joined: room.joined, remove: removed.body, events }));
});
