// The Bot API of npm telegram-test-api for the bot's smoke test, with one
// simulated user (ID 77, user name "ann") in private chat 4242.
//
// Usage: node telegram_peer.js MODULE_DIR PORT TOKEN
// Prints "ready" once listening, then answers one line per command read
// from standard input:
//   say TEXT  the user sends TEXT (a command when it starts with "/");
//             prints "sent"
//   updates   waits (up to 20 s) for the bot's messages to the chat and
//             prints them as one JSON array of texts
// Stops when standard input closes.
'use strict';
const path = require('path');
const readline = require('readline');

const TelegramServer = require(path.join(process.argv[2], 'node_modules', 'telegram-test-api'));
const port = Number(process.argv[3]);
const token = process.argv[4];

(async () => {
  const server = new TelegramServer({port, host: '127.0.0.1', storage: 'RAM', storeTimeout: 60});
  await server.start();
  const client = server.getClient(token, {chatId: 4242, userId: 77, userName: 'ann', firstName: 'Ann',
                                          type: 'private', timeout: 20000, interval: 50});
  console.log('ready');
  const rl = readline.createInterface({input: process.stdin});
  for await (const line of rl) {
    try {
      if (line.startsWith('say ')) {
        const text = line.slice(4);
        if (text.startsWith('/')) {
          await client.sendCommand(client.makeCommand(text));
        } else {
          await client.sendMessage(client.makeMessage(text));
        }
        console.log('sent');
      } else if (line === 'updates') {
        const u = await client.getUpdates();
        console.log(JSON.stringify(u.result.map((m) => m.message.text)));
      }
    } catch (e) {
      console.log('error ' + String(e && e.message));
    }
  }
  await server.stop();
  process.exit(0);
})();
