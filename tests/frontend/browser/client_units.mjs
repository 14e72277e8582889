// The web client's pure parts under node, case tables each:
//   node client_units.mjs <frontend-dist>
// the socket frame reader and the frames the client sends, the theme
// variable filter (the only way server text reaches style), the settings
// dependency rule, the full-key rule, and the failure texts of answers.

import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const dist = path.resolve(process.argv[2] || path.join(path.dirname(new URL(import.meta.url).pathname), '../../../frontend-dist'));
const load = (p) => import(pathToFileURL(path.join(dist, p)).href);
const { parseFrame, LiveSocket } = await load('js/socket.js');
const { parseVariables } = await load('js/theme.js');
const { dependencyMet, fullKey } = await load('js/views/settings.js');
const { failureText } = await load('js/api.js');

let failures = 0;
function check(name, fn) {
  try {
    fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    failures += 1;
    console.error(`FAIL - ${name}\n${err.message}`);
  }
}

check('frames: seven fields, the body keeps its semicolons, escaped names come back', () => {
  const cases = [
    ['1;;;;;;', { wait: '1', ns: '', room: '', event: '', isError: false, isNoop: false, body: '' }],
    [';default;;msg;0;0;{"event":"x","data":"a;b"}',
      { wait: '', ns: 'default', room: '', event: 'msg', isError: false, isNoop: false, body: '{"event":"x","data":"a;b"}' }],
    ['2;default;admin;_OnRoomJoin;1;0;not allowed',
      { wait: '2', ns: 'default', room: 'admin', event: '_OnRoomJoin', isError: true, isNoop: false, body: 'not allowed' }],
    [';de@%!semicolon@%!fault;r@%!semicolon@%!1;e;0;1;',
      { wait: '', ns: 'de;fault', room: 'r;1', event: 'e', isError: false, isNoop: true, body: '' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseFrame(text), want, text);
  for (const short of ['', 'A1234', '1;default;;msg;0;0']) assert.equal(parseFrame(short), null, short);
});

check('socket: the handshake frames, pushes reach their handlers, other frames do not', () => {
  if (!globalThis.WebSocket) globalThis.WebSocket = { OPEN: 1 };
  const sock = new LiveSocket();
  const sent = [];
  sock.ws = { readyState: 1, send: (t) => sent.push(t), close: () => {} };
  sock.rooms = ['admin'];
  sock.closed = false;
  const got = [];
  sock.on('app-enabled', (d) => got.push(['app-enabled', d]));
  sock.on('setting-changed', (d) => got.push(['setting-changed', d]));
  sock.receive('Aconn1');
  assert.deepEqual(sent, ['1;default;;_OnNamespaceConnect;0;0;', '2;default;admin;_OnRoomJoin;0;0;']);
  sock.receive(';default;;msg;0;0;{"event":"app-enabled","data":{"apps":[{"id":"a;b"}]}}');
  sock.receive(';default;;msg;1;0;{"event":"app-enabled","data":1}'); // an error frame
  sock.receive(';default;;pong;0;0;'); // not a push
  sock.receive(';default;;msg;0;0;{"event":"setting-changed"'); // cut off
  sock.receive(';default;;msg;0;0;[{"appId":"app","type":"string","key":"x"}]'); // no event name
  sock.receive(';default;;msg;0;0;{"event":"setting-changed","data":[{"appId":"app","key":"k"}]}');
  assert.deepEqual(got, [['app-enabled', { apps: [{ id: 'a;b' }] }], ['setting-changed', [{ appId: 'app', key: 'k' }]]]);
  sock.close();
});

check('theme variables: only "--name: value" pairs, nothing that ends a block or opens markup', () => {
  const cases = [
    ['--bg: #203040;', [['--bg', '#203040']]],
    ['  --a : red ;color: blue; --b:1px', [['--a', 'red'], ['--b', '1px']]],
    ['--img: url(data:image/png;base64,AAAA); --c: 1', [['--img', 'url(data:image/png;base64,AAAA)'], ['--c', '1']]],
    ['--q: "a;b"; --r: \'x;\\\'y\'', [['--q', '"a;b"'], ['--r', "'x;\\'y'"]]],
    ['--x: red} body{background:url(//evil)', []],
    ['--x: red; } * { color: red', [['--x', 'red']]],
    ['--x: </style><script>alert(1)</script>', []],
    ['--bad name: 1; -single: 2; --: 3; --ok_1-2: 4', [['--ok_1-2', '4']]],
    ['--empty: ;', []],
    ['', []],
    [null, []],
    [undefined, []],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseVariables(text), want, String(text));
});

check('dependencies: met by the value, by one of the values, or when the other setting is unknown', () => {
  const values = new Map([['app.a', true], ['app.n', 3], ['app.s', 'x'], ['app.list', ['p', 'q']]]);
  const cases = [
    [{ key: 'app.a', value: true, values: [] }, true],
    [{ key: 'app.a', value: false, values: [] }, false],
    [{ key: 'app.a', value: 'true', values: [] }, false],
    [{ key: 'app.n', value: null, values: [1, 2, 3] }, true],
    [{ key: 'app.n', value: 3, values: [1, 2] }, false],
    [{ key: 'app.s', value: 'x' }, true],
    [{ key: 'app.s', value: 'y', values: null }, false],
    [{ key: 'app.list', value: ['p', 'q'] }, true],
    [{ key: 'app.list', value: ['q', 'p'] }, false],
    [{ key: 'app.unknown', value: true }, true],
  ];
  for (const [rule, want] of cases) assert.equal(dependencyMet(rule, values), want, JSON.stringify(rule));
});

check('full keys: listings carry the app ID, pushes do not', () => {
  const cases = [
    [{ appId: 'app', key: 'app.appearance.theme.active' }, 'app.appearance.theme.active'],
    [{ appId: 'app', key: 'appearance.theme.active' }, 'app.appearance.theme.active'],
    [{ appId: 'brimel_welcome', key: 'app.x' }, 'brimel_welcome.app.x'],
    [{ appId: 'app', key: 'apple' }, 'app.apple'],
  ];
  for (const [s, want] of cases) assert.equal(fullKey(s), want, JSON.stringify(s));
});

check('failure texts: the server sentence, validation lists, and plain statuses', () => {
  const cases = [
    [{ data: 'Invalid verification code', code: 1004, status: 200 }, 'Invalid verification code'],
    [{ data: [{ field: 'Password', tag: 'password' }, { field: 'Email', tag: 'email' }], code: 1009, status: 200 },
      'Password needs six or more characters with three of: a digit, a lower-case letter, an upper-case letter, a symbol. Email is not an e-mail address.'],
    [{ data: [{ field: 'OldPassword', tag: 'required' }, { field: 'Name', tag: 'oneof' }], code: 1009, status: 200 },
      'Old Password is required. Name is not valid (oneof).'],
    [{ data: null, code: 0, status: 413 }, 'The file is too large.'],
    [{ data: null, code: 0, status: 429 }, 'Too many attempts. Wait a minute and try again.'],
    [{ data: '', code: 1000, status: 500 }, 'Request failed (status 500, code 1000).'],
    [null, 'The server did not answer.'],
  ];
  for (const [answer, want] of cases) assert.equal(failureText(answer), want, JSON.stringify(answer));
});

if (failures) {
  console.error(`${failures} failed`);
  process.exit(1);
}
