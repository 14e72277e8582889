'use strict';
// A signed-in user's browser socket on the npm ws client: joins the default
// namespace, prints "JOINED", then prints the data of the first push named
// EVENT whose JSON holds NEEDLE and exits (2 after 20 s). Pushes to the
// user come without a room.
//
//   node user_push_listener.js ws://127.0.0.1:N/echo "<cookie header>" EVENT NEEDLE
const path = require('path');
const WebSocket = require('ws');
const peer = require(path.join(__dirname, '../../support/peer/browser_peer.js'));

const [url, cookie, event, needle] = process.argv.slice(2);
peer.exitAfter(20000);

peer.run(
  () =>
    new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { headers: { Cookie: cookie } });
      ws.once('error', reject);
      ws.once('open', () => ws.send('M'));
      ws.on('message', (buf) => {
        const frame = buf.toString();
        if (frame.startsWith('A')) {
          ws.send('1;default;;_OnNamespaceConnect;0;0;');
          return;
        }
        if (frame === '1;;;;;;') {
          console.log('JOINED');
          return;
        }
        const at = frame.indexOf('{');
        if (at < 0) return;
        let body;
        try {
          body = JSON.parse(frame.slice(at));
        } catch (e) {
          return;
        }
        const data = JSON.stringify(body.data);
        if (body.event === event && data.includes(needle)) {
          console.log(data);
          ws.close();
          resolve();
        }
      });
    }),
);
