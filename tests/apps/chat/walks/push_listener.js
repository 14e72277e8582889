'use strict';
// A user's browser socket on the npm ws client: the pushes as the browser
// gets them, one line each, "<ms since the epoch> <event> <data as JSON>",
// after a first line "JOINED". Ends when killed (or after ten minutes).
//
//   node push_listener.js ws://127.0.0.1:N/echo "<cookie header>"
const path = require('path');
const peer = require(path.join(__dirname, '../../../support/peer/browser_peer.js'));

const [url, cookie] = process.argv.slice(2);
peer.exitAfter(600000);
peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => console.log('JOINED'),
    onPush: (body) => {
      if (body.event) console.log(`${Date.now()} ${body.event} ${JSON.stringify(body.data === undefined ? null : body.data)}`);
    },
  }),
);
