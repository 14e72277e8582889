'use strict';
// An app user's browser socket on the npm ws client: joins the default
// namespace and writes "JOINED" to OUT, then writes every push whose event
// starts with "zelk5_yqv." as one JSON line {"event", "data"} and exits once
// a push named EVENT has come (2 after 60 s).
//
//   node app_peer.js ws://127.0.0.1:N/echo "<cookie header>" EVENT OUT
const fs = require('fs');
const path = require('path');
const peer = require(path.join(__dirname, '../../../support/peer/browser_peer.js'));

const [url, cookie, event, out] = process.argv.slice(2);
const write = (line) => fs.appendFileSync(out, line + '\n');
peer.exitAfter(60000);

peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => write('JOINED'),
    onPush: (body, close) => {
      if (typeof body.event !== 'string' || !body.event.startsWith('zelk5_yqv.')) return;
      write(JSON.stringify({ event: body.event, data: body.data === undefined ? null : body.data }));
      if (body.event === event) close();
    },
  }),
);
