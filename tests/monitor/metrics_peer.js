// The metrics page of a browser built on the npm "ws" library: it signs in,
// joins the socket room "metrics", has the server take two samples (the
// second after a gauge was registered) and prints one JSON report of the
// pushes it saw. The C++ test asserts on the report.
//
//   node metrics_peer.js '{"base":"http://127.0.0.1:1234","role":1,"token":"..."}'
'use strict';

const path = require('path');
const peer = require(path.join(__dirname, '../support/peer/browser_peer.js'));

const cfg = JSON.parse(process.argv[2]);
peer.exitAfter(15000);

peer.run(async () => {
  const cookie = await peer.signIn(cfg.base, { role: cfg.role, token: cfg.token });
  const room = await peer.joinRoom(cfg.base, cookie, 'metrics');
  const pushes = [];
  await peer.request(cfg.base, 'POST', '/test/sample');
  pushes.push(await room.push());
  await peer.request(cfg.base, 'POST', '/test/sample?gauge=1');
  pushes.push(await room.push());
  room.close();
  console.log(JSON.stringify({ joined: room.joined, pushes }));
});
