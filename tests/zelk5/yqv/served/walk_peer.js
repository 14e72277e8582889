'use strict';
// A trader's browser socket on the npm ws client for the strategy walk:
// joins the default namespace and writes "JOINED" to OUT, then writes every
// push of the strategy app ("yqv_..." and "zelk5_yqv....") as one JSON line
// {"event", "data"}. It exits once both a "zelk5_yqv.triggers-updated" push
// and a strategy state update to "live" have come (2 after 120 s).
//
//   node walk_peer.js ws://127.0.0.1:N/echo "<cookie header>" OUT
const fs = require('fs');
const path = require('path');
const peer = require(path.join(__dirname, '../../../support/peer/browser_peer.js'));

const [url, cookie, out] = process.argv.slice(2);
const write = (line) => fs.appendFileSync(out, line + '\n');
peer.exitAfter(120000);

let updated = false;
let live = false;
peer.run(() =>
  peer.userPushes(url, cookie, {
    onJoined: () => write('JOINED'),
    onPush: (body, close) => {
      if (typeof body.event !== 'string') return;
      if (!body.event.startsWith('yqv_') && !body.event.startsWith('zelk5_yqv.')) return;
      const data = body.data === undefined ? null : body.data;
      write(JSON.stringify({ event: body.event, data }));
      if (body.event === 'zelk5_yqv.triggers-updated') updated = true;
      if (body.event === 'yqv_strat_state_update' && data && data.executionState === 'live') live = true;
      if (updated && live) close();
    },
  }),
);
