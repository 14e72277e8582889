import assert from 'node:assert/strict';
import { test } from 'node:test';

import { History, dialogLine, splitAnswer } from './webcli.js';

test('an answer: dialog markers are taken out and parsed; anything else is printed as it came', () => {
  const sql = '{"type":"sql","title":"Execute SQL Query","submitCmd":"db sql-exec"}';
  const cases = [
    [`#!dialog:${sql}`, '', 1],
    ['one\ntwo\n', 'one\ntwo\n', 0],
    ['#!dialog:{broken', '#!dialog:{broken', 0],
    ['#!dialog:{"type":"sql"}', '#!dialog:{"type":"sql"}', 0],
    [`before\n#!dialog:${sql}\nafter`, 'before\nafter', 1],
    ['  #!dialog: not at the start', '  #!dialog: not at the start', 0],
  ];
  for (const [answer, text, count] of cases) {
    const got = splitAnswer(answer);
    assert.equal(got.text, text, answer);
    assert.equal(got.dialogs.length, count, answer);
  }
  assert.equal(splitAnswer(`#!dialog:${sql}`).dialogs[0].submitCmd, 'db sql-exec');
});

// The server's splitting inside double quotes: \\ gives \, \" gives ",
// \n gives a line feed; the line must bring back exactly the typed text.
function serverUnquote(line, cmd) {
  const body = line.slice(cmd.length + 2, -1);
  return body.replace(/\\([\\"nt$])/g, (_, c) => ({ n: '\n', t: '\t' }[c] || c));
}

test('a dialog text goes back quoted so that quotes, backslashes and dollars arrive unchanged', () => {
  const texts = [
    'SELECT 1',
    'SELECT "name" FROM "users"',
    "SELECT 'a\\nb' AS x",
    'SELECT \'$HOME\' AS x',
    'C:\\path\\"odd"',
    '',
  ];
  for (const t of texts) {
    const line = dialogLine('db sql-exec', t);
    assert.ok(line.startsWith('db sql-exec "') && line.endsWith('"'), line);
    assert.equal(serverUnquote(line, 'db sql-exec'), t, line);
  }
});

test('the history: up walks back, down walks forward and ends at the draft; repeats are kept once', () => {
  const h = new History();
  for (const l of ['help', 'db sql', 'db sql', '', 'db backup']) h.push(l);
  assert.deepEqual(h.lines, ['help', 'db sql', 'db backup']);
  assert.equal(h.up('half typed'), 'db backup');
  assert.equal(h.up('db backup'), 'db sql');
  assert.equal(h.up('db sql'), 'help');
  assert.equal(h.up('help'), 'help', 'stays at the oldest line');
  assert.equal(h.down('help'), 'db sql');
  assert.equal(h.down('db sql'), 'db backup');
  assert.equal(h.down('db backup'), 'half typed', 'the draft comes back');
  assert.equal(h.down('half typed'), 'half typed');
  h.push('help');
  assert.equal(h.up(''), 'help', 'a new line restarts the walk from the newest');
  assert.equal(new History().up('x'), 'x', 'an empty history keeps what was typed');
});
