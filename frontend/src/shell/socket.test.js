import test from 'node:test';
import assert from 'node:assert/strict';
import { LiveSocket } from './socket.js';

globalThis.WebSocket = globalThis.WebSocket || { OPEN: 1 };

// A socket whose connection is a recorder of the frames it would send.
function recorded() {
  const s = new LiveSocket();
  const sent = [];
  s.ws = { readyState: WebSocket.OPEN, send: (f) => sent.push(f), close() {} };
  const events = () => sent.map((f) => f.split(';').slice(2, 4).join(' '));
  return { s, sent, events };
}

test('a room joined before the connection is ready is joined once it is, and again after a reconnect', () => {
  const { s, sent, events } = recorded();
  s.join('whiteboard:B1');
  assert.deepEqual(sent, [], 'nothing goes out before the server names the connection');
  s.receive('Aconn-1');
  assert.equal(s.connId, 'conn-1');
  assert.deepEqual(events(), [' _OnNamespaceConnect', 'whiteboard:B1 _OnRoomJoin']);
  sent.length = 0;
  s.receive('Aconn-2');
  assert.equal(s.connId, 'conn-2');
  assert.deepEqual(events(), [' _OnNamespaceConnect', 'whiteboard:B1 _OnRoomJoin']);
  s.close();
});

test('joins of one room are counted: the room is left when the last page leaves it', () => {
  const { s, sent, events } = recorded();
  s.receive('Ac');
  sent.length = 0;
  const leaveA = s.join('r');
  const leaveB = s.join('r');
  assert.deepEqual(events(), ['r _OnRoomJoin']);
  leaveA();
  leaveA();
  assert.deepEqual(events(), ['r _OnRoomJoin'], 'one leave per join, however often it is called');
  leaveB();
  assert.deepEqual(events(), ['r _OnRoomJoin', 'r _OnRoomLeave']);
  sent.length = 0;
  s.receive('Ac2');
  assert.deepEqual(events(), [' _OnNamespaceConnect'], 'a room left is not joined again');
  s.close();
  assert.equal(s.connId, '');
});
