'use strict';
// A signed-in user's browser socket on the npm ws client: joins the default
// namespace, prints "JOINED", then prints the data of the first push named
// EVENT whose JSON holds NEEDLE and exits (2 after 20 s). Pushes to the
// user come without a room.
//
//   node user_push_listener.js ws://127.0.0.1:N/echo "<cookie header>" EVENT NEEDLE
const path = require('path');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

const [url, cookie, event, needle] = process.argv.slice(2);
peer.exitAfter(20000);

peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => console.log('JOINED'),
    onPush: (body, close) => {
      const data = JSON.stringify(body.data);
      if (body.event === event && data.includes(needle)) {
        console.log(data);
        close();
      }
    },
  }),
);
