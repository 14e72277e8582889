'use strict';
// A signed-in user's browser socket on the npm ws client: joins the default
// namespace, prints "JOINED", then prints one JSON line {"event", "data"}
// for each push whose event starts with "staking-" and exits after COUNT of
// them (2 after 30 s). Pushes to the user come without a room.
//
//   node staking_listener.js ws://127.0.0.1:N/echo "<cookie header>" COUNT
const path = require('path');
const peer = require(path.join(__dirname, '../../../support/peer/browser_peer.js'));

const [url, cookie, count] = process.argv.slice(2);
let seen = 0;
peer.exitAfter(30000);

peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => console.log('JOINED'),
    onPush: (body, close) => {
      if (typeof body.event !== 'string' || !body.event.startsWith('staking-')) return;
      console.log(JSON.stringify({ event: body.event, data: body.data }));
      if (++seen === Number(count)) close();
    },
  }),
);
