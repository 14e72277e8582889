'use strict';
// The user's pushes as the browser gets them, one line each:
// "<event> <data as JSON>", after a first line "JOINED".
//
//   node push_listener.js ws://127.0.0.1:N/echo "<cookie header>"
const path = require('path');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

peer.listenFromArgs((body) => {
  if (body.event) console.log(`${body.event} ${JSON.stringify(body.data === undefined ? null : body.data)}`);
});
