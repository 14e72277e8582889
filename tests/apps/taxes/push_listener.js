'use strict';
// A signed-in user's browser socket on the npm ws client: joins the default
// namespace, prints "JOINED", then one line per push to the user,
// "<event> <data as JSON>". Ends when killed (2 after 120 s).
//
//   node push_listener.js ws://127.0.0.1:N/echo "<cookie header>"
const path = require('path');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

const [url, cookie] = process.argv.slice(2);
peer.exitAfter(120000);

peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => console.log('JOINED'),
    onPush: (body) => {
      if (body.event) console.log(`${body.event} ${JSON.stringify(body.data === undefined ? null : body.data)}`);
    },
  }),
);
