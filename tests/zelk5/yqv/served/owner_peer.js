'use strict';
// The trigger owner's browser socket on the npm ws client: joins the default
// namespace and writes "JOINED" to OUT, then writes every push whose event
// starts with "yqv_" as one JSON line {"event", "data"} and exits once COUNT
// pushes named EVENT have come (2 after 120 s). Lines are written as they
// come, so a test can wait for the join.
//
//   node owner_peer.js ws://127.0.0.1:N/echo "<cookie header>" EVENT COUNT OUT
const fs = require('fs');
const path = require('path');
const peer = require(path.join(__dirname, '../../../support/peer/browser_peer.js'));

const [url, cookie, event, count, out] = process.argv.slice(2);
const write = (line) => fs.appendFileSync(out, line + '\n');
peer.exitAfter(120000);

let seen = 0;
peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => write('JOINED'),
    onPush: (body, close) => {
      if (typeof body.event !== 'string' || !body.event.startsWith('yqv_')) return;
      write(JSON.stringify({ event: body.event, data: body.data }));
      if (body.event === event && ++seen >= Number(count)) close();
    },
  }),
);
