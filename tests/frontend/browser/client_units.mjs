// The web client's pure parts under node, case tables each:
//   node client_units.mjs <frontend/src/shell>
// the socket frame reader and the frames the client sends, the theme
// variable filter (the only way server text reaches style), the settings
// dependency rule, the full-key rule, and the failure texts of answers.

import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const dist = path.resolve(process.argv[2] || path.join(path.dirname(new URL(import.meta.url).pathname), '../../../frontend/src/shell'));
const load = (p) => import(pathToFileURL(path.join(dist, p)).href);
const { parseFrame, LiveSocket } = await load('socket.js');
const { parseVariables } = await load('theme.js');
const { dependencyMet, fullKey, labelText, parseJSONObject, jsonExample, parseIntText } = await load('pages/settings.js');
const { failureText, request, post } = await load('api.js');
const { inlineMarkdown } = await load('../ui/markdown.js');
const { setupFailure, moveInOrder } = await load('pages/apps.js');

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    failures += 1;
    console.error(`FAIL - ${name}\n${err.message}`);
  }
}

await check('frames: seven fields, the body keeps its semicolons, escaped names come back', () => {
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

await check('socket: the handshake frames, pushes reach their handlers, other frames do not', () => {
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

await check('theme variables: only "--name: value" pairs, nothing that ends a block or opens markup', () => {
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

await check('dependencies: met by the value, by one of the values, or when the other setting is unknown', () => {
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

await check('full keys: listings carry the app ID, pushes do not', () => {
  const cases = [
    [{ appId: 'app', key: 'app.appearance.theme.active' }, 'app.appearance.theme.active'],
    [{ appId: 'app', key: 'appearance.theme.active' }, 'app.appearance.theme.active'],
    [{ appId: 'brimel_welcome', key: 'app.x' }, 'brimel_welcome.app.x'],
    [{ appId: 'app', key: 'apple' }, 'app.apple'],
  ];
  for (const [s, want] of cases) assert.equal(fullKey(s), want, JSON.stringify(s));
});

await check('failure texts: the server sentence, validation lists, and plain statuses', () => {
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

await check('no network: every request, the first state change too, answers "The server cannot be reached."', async () => {
  const realFetch = globalThis.fetch;
  const seen = [];
  // The first POST of a page has no CSRF token yet, so it asks /crumb first:
  // that fetch fails as well and must end in the same answer, not a throw.
  globalThis.fetch = async (url) => { seen.push(String(url)); throw new TypeError('Failed to fetch'); };
  try {
    const cases = [
      ['POST', '/api/settings', [{ key: 'k', value: 1 }]],
      ['GET', '/api/user', undefined],
      ['POST', '/api/apps/enable', { appId: 'a' }],
    ];
    for (const [method, p, body] of cases) {
      const answer = await request(method, p, body);
      assert.deepEqual(answer, { ok: false, data: 'The server cannot be reached.', code: 0, status: 0 }, `${method} ${p}`);
      assert.equal(failureText(answer), 'The server cannot be reached.', `${method} ${p}`);
    }
    assert.deepEqual(seen, ['/crumb', '/api/user', '/crumb']);
    // Once the network is back, the next state change fetches its token.
    globalThis.fetch = async (url) => {
      seen.push(String(url));
      const body = String(url) === '/crumb' ? '{"result":true,"data":{"crumb":"c1"},"code":0}' : '{"result":true,"data":null,"code":0}';
      return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } });
    };
    assert.equal((await post('/api/settings', [])).ok, true);
    assert.deepEqual(seen.slice(3), ['/crumb', '/api/settings']);
  } finally {
    globalThis.fetch = realFetch;
  }
});

await check('whole-number settings typed as text: digits only, empty is no value, the rest is refused', () => {
  const cases = [['250', 250], [' -3 ', -3], ['+7', 7], ['', null], ['  ', null], ['1.5', undefined], ['1e3', undefined],
    ['0x10', undefined], ['12a', undefined], ['9999999999999999', undefined]];
  for (const [text, want] of cases) assert.equal(parseIntText(text), want, JSON.stringify(text));
});

await check('menu order: one place up or down, nothing past either end, an unknown app moves nothing', () => {
  const ids = ['a', 'b', 'c', 'd'];
  const cases = [['b', -1, ['b', 'a', 'c', 'd']], ['b', 1, ['a', 'c', 'b', 'd']], ['a', -1, ids], ['d', 1, ids], ['x', 1, ids], ['d', -1, ['a', 'b', 'd', 'c']]];
  for (const [id, delta, want] of cases) assert.deepEqual(moveInOrder(ids, id, delta), want, `${id} ${delta}`);
  assert.deepEqual(ids, ['a', 'b', 'c', 'd'], 'the given list is left alone');
});

await check('setting labels: the unit once, whether or not the label already names it', () => {
  const cases = [
    [{ label: 'Max Size (KB)', options: { unit: 'KB' } }, 'Max Size (KB)'],
    [{ label: 'Max Size', options: { unit: 'KB' } }, 'Max Size (KB)'],
    [{ label: 'Timeout in seconds', options: { unit: 'seconds' } }, 'Timeout in seconds'],
    [{ label: 'Retention (days)', options: { unit: 'Days' } }, 'Retention (days)'],
    [{ label: 'Backups', options: { unit: 's' } }, 'Backups (s)'],
    [{ label: 'Rate', options: { unit: 'req/s' } }, 'Rate (req/s)'],
    [{ label: 'Rate (req/s)', options: { unit: 'req/s' } }, 'Rate (req/s)'],
    [{ label: 'Plain' }, 'Plain'],
    [{ key: 'app.x', options: {} }, 'app.x'],
  ];
  for (const [s, want] of cases) assert.equal(labelText(s), want, JSON.stringify(s));
});

await check('JSON settings: objects only, with a sentence for the rest, and an example from the options', () => {
  const cases = [
    ['{"a": 1}', { value: { a: 1 } }],
    ['  ', { value: {} }],
    ['{"a": [1, {"b": null}]}', { value: { a: [1, { b: null }] } }],
    ['[1, 2]', { error: 'Must be a JSON object: { "name": value, ... }.' }],
    ['null', { error: 'Must be a JSON object: { "name": value, ... }.' }],
    ['"text"', { error: 'Must be a JSON object: { "name": value, ... }.' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseJSONObject(text), want, text);
  for (const bad of ['{"a": 1', "{'a': 1}", '{a: 1}']) assert.match(parseJSONObject(bad).error, /^Not valid JSON: /, bad);
  assert.equal(jsonExample({ options: { keyPlaceholder: 'Label for the Chat', valuePlaceholder: 'Chat ID' } }), '{"Label for the Chat":"Chat ID"}');
  assert.equal(jsonExample({ options: { example: { x: 1 } } }), '{"x":1}');
  assert.equal(jsonExample({}), '{"name":"value"}');
  for (const s of [{ options: { example: { x: 1 } } }, { options: { keyLabel: 'K', valueLabel: 'V' } }, {}]) {
    assert.ok(!parseJSONObject(jsonExample(s)).error, 'the example itself is accepted');
  }
});

await check('help texts: inline Markdown becomes pieces; links only to http(s); loose marks stay text', () => {
  const cases = [
    ['Plain text.', [{ type: 'text', text: 'Plain text.' }]],
    ['Default: `https://api.example`', [{ type: 'text', text: 'Default: ' }, { type: 'code', text: 'https://api.example' }]],
    ['You will be **asked** each time.', [{ type: 'text', text: 'You will be ' }, { type: 'strong', text: 'asked' }, { type: 'text', text: ' each time.' }]],
    ['See [the docs](https://docs.example/x).', [{ type: 'text', text: 'See ' }, { type: 'link', text: 'the docs', href: 'https://docs.example/x' }, { type: 'text', text: '.' }]],
    ['[click](javascript:alert(1))', [{ type: 'text', text: 'click)' }]],
    ['an *em* and _em_ word', [{ type: 'text', text: 'an ' }, { type: 'em', text: 'em' }, { type: 'text', text: ' and ' }, { type: 'em', text: 'em' }, { type: 'text', text: ' word' }]],
    ['a * b * c and snake_case_name and 2**3', [{ type: 'text', text: 'a * b * c and snake_case_name and 2**3' }]],
    ['<b>not markup</b>', [{ type: 'text', text: '<b>not markup</b>' }]],
    ['', []],
    [null, []],
  ];
  for (const [text, want] of cases) assert.deepEqual(inlineMarkdown(text), want, String(text));
});

await check('apps: a failed set-up is a sentence, anything else none', () => {
  const cases = [
    [{ id: 'a', setupError: "Failed to setup app 'A'" }, "Failed to setup app 'A'. The app cannot work until an administrator fixes it; the server log says why."],
    [{ id: 'a' }, ''],
    [{ id: 'a', setupError: '' }, ''],
    [{ id: 'a', setupError: { x: 1 } }, ''],
    [null, ''],
  ];
  for (const [entry, want] of cases) assert.equal(setupFailure(entry), want, JSON.stringify(entry));
});

if (failures) {
  console.error(`${failures} failed`);
  process.exit(1);
}
