// The Bot API of npm telegram-test-api for the notification node's
// confirmations, with one simulated user in chat 4242.
//
// Usage: node telegram_confirm_peer.js MODULE_DIR PORT TOKEN
// Prints "ready" once listening, then answers one line per command read
// from standard input:
//   messages  waits (up to 5 s) for the bot's messages to the chat and
//             prints them as one JSON array of {text, buttons}, buttons
//             being [text, callback_data] pairs of the inline keyboard
// Stops when standard input closes.
'use strict';
const path = require('path');
const readline = require('readline');

const TelegramServer = require(path.join(process.argv[2], 'node_modules', 'telegram-test-api'));
const port = Number(process.argv[3]);
const token = process.argv[4];

// The keyboard as the bot sent it: an object, or its JSON text in a form.
function buttons(message) {
  let markup = message.reply_markup;
  if (typeof markup === 'string') markup = JSON.parse(markup);
  const rows = (markup && markup.inline_keyboard) || [];
  return [].concat(...rows).map((b) => [b.text, b.callback_data]);
}

(async () => {
  const server = new TelegramServer({port, host: '127.0.0.1', storage: 'RAM', storeTimeout: 60});
  await server.start();
  const client = server.getClient(token, {chatId: 4242, timeout: 5000, interval: 50});
  console.log('ready');
  const rl = readline.createInterface({input: process.stdin});
  for await (const line of rl) {
    try {
      if (line === 'messages') {
        const u = await client.getUpdates();
        console.log(JSON.stringify(u.result.map((m) => ({text: m.message.text, buttons: buttons(m.message)}))));
      }
    } catch (e) {
      console.log('error ' + String(e && e.message));
    }
  }
  await server.stop();
  process.exit(0);
})();
