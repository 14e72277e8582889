'use strict';
// A signed-in user's browser socket on the npm ws client: joins the default
// namespace, prints "JOINED", then prints one line per "pipe-signal-trace"
// push, "<source node>.<port>><destination node>.<port>=<data as JSON>", and
// one line "EVENT <name> <data as JSON>" for every other push. Ends when
// killed (2 after 120 s).
//
//   node trace_listener.js ws://127.0.0.1:N/echo "<cookie header>"
const path = require('path');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

peer.listenFromArgs((body) => {
  if (body.event === 'pipe-signal-trace' && body.data && body.data.trace) {
    const t = body.data.trace;
    console.log(`${t.sourceNodeID}.${t.sourcePort}>${t.destNodeID}.${t.destPort}=${JSON.stringify(t.data)}`);
  } else if (body.event) {
    console.log(`EVENT ${body.event} ${JSON.stringify(body.data === undefined ? null : body.data)}`);
  }
});
