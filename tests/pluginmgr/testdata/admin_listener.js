'use strict';
// An administrator's browser socket in the room "admin" on the npm ws
// client (tests/support/peer): prints "JOINED", then the data of the first
// push named EVENT whose JSON contains NEEDLE, and exits (2 after 20 s).
//
//   node admin_listener.js http://127.0.0.1:N "<cookie header>" EVENT NEEDLE
const path = require('path');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

const [base, cookie, event, needle] = process.argv.slice(2);
peer.exitAfter(20000);

peer.run(async () => {
  const room = await peer.joinRoom(base, cookie, 'admin');
  if (!room.joined.startsWith('2;')) throw new Error('not joined: ' + room.joined);
  console.log('JOINED');
  for (;;) {
    const body = await room.push();
    const data = JSON.stringify(body.data);
    if (body.event === event && data.includes(needle)) {
      console.log(data);
      room.close();
      return;
    }
  }
});
