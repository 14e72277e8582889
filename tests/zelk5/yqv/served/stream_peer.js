'use strict';
// A browser socket of the trigger owner on the npm ws client: joins the
// default namespace and writes "JOINED" to OUT, then writes every
// "ohlcv-update" push as one JSON line (its data) and closes the socket
// after the push whose candle closes at STOP (120 s at most).
//
//   node stream_peer.js ws://127.0.0.1:N/echo "<cookie header>" STOP OUT
const fs = require('fs');
const path = require('path');
const peer = require(path.join(__dirname, '../../../support/peer/browser_peer.js'));

const [url, cookie, stop, out] = process.argv.slice(2);
const write = (line) => fs.appendFileSync(out, line + '\n');
peer.exitAfter(120000);

peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => write('JOINED'),
    onPush: (body, close) => {
      if (body.event !== 'ohlcv-update') return;
      write(JSON.stringify(body.data));
      if (body.data && body.data.data && body.data.data.close === stop) close();
    },
  }),
);
