// The live connection to /echo. After the upgrade the client sends "M" and
// the server answers "A<connection id>". Every other frame has seven
// fields joined by ';' (wait token, namespace, room, event, error flag,
// no-op flag, body); the body is the rest of the frame. Server pushes are
// the event "msg" with a {"event", "data"} body.

import { reconnectDelay } from './backoff.js';

const NS = 'default';

/** Splits a frame into its seven fields; null when it has fewer. */
export function parseFrame(text) {
  const parts = [];
  let at = 0;
  for (let i = 0; i < 6; i += 1) {
    const next = text.indexOf(';', at);
    if (next < 0) return null;
    parts.push(text.slice(at, next));
    at = next + 1;
  }
  const unescape = (s) => s.split('@%!semicolon@%!').join(';');
  return {
    wait: parts[0], ns: unescape(parts[1]), room: unescape(parts[2]), event: unescape(parts[3]),
    isError: parts[4] === '1', isNoop: parts[5] === '1', body: text.slice(at),
  };
}

export class LiveSocket {
  constructor() {
    this.handlers = new Map();
    this.ws = null;
    this.closed = true;
    this.attempt = 0;
    this.wait = 0;
    this.pingTimer = null;
    this.rooms = [];
    this.extraRooms = new Map();
    this.connId = '';
  }

  /**
   * Joins `room` now (when connected) and again after every reconnect;
   * returns the function that leaves it. Joins of one room are counted.
   */
  join(room) {
    const n = this.extraRooms.get(room) || 0;
    this.extraRooms.set(room, n + 1);
    if (n === 0 && this.connId) this.send(room, '_OnRoomJoin');
    let left = false;
    return () => {
      if (left) return;
      left = true;
      const k = (this.extraRooms.get(room) || 1) - 1;
      if (k > 0) { this.extraRooms.set(room, k); return; }
      this.extraRooms.delete(room);
      if (this.connId) this.send(room, '_OnRoomLeave');
    };
  }

  /** Calls `fn(data)` for every push of `event`. */
  on(event, fn) {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event).add(fn);
  }

  /** Like on(); returns the function that stops the calls. */
  subscribe(event, fn) {
    this.on(event, fn);
    return () => { const set = this.handlers.get(event); if (set) set.delete(fn); };
  }

  emit(event, data) {
    const set = this.handlers.get(event);
    if (set) set.forEach((fn) => { try { fn(data); } catch (e) { console.error(e); } });
  }

  /** Opens the socket; `rooms` are joined once the namespace is connected. */
  open(rooms = []) {
    this.rooms = rooms;
    this.closed = false;
    this.connect();
  }

  close() {
    this.closed = true;
    this.connId = '';
    clearInterval(this.pingTimer);
    if (this.ws) this.ws.close();
    this.ws = null;
  }

  send(room, event) {
    this.wait += 1;
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(`${this.wait};${NS};${room};${event};0;0;`);
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/echo`);
    this.ws = ws;
    ws.addEventListener('open', () => { this.attempt = 0; ws.send('M'); });
    ws.addEventListener('message', (ev) => this.receive(String(ev.data)));
    ws.addEventListener('close', () => {
      clearInterval(this.pingTimer);
      if (this.ws === ws) this.connId = '';
      this.emit('_state', 'closed');
      if (this.closed || this.ws !== ws) return;
      setTimeout(() => { if (!this.closed && this.ws === ws) this.connect(); }, reconnectDelay(this.attempt));
      this.attempt += 1;
    });
  }

  receive(text) {
    if (text.startsWith('A')) {
      // The server's id of this connection, which requests name to be left
      // out of their own pushes.
      this.connId = text.slice(1);
      this.send('', '_OnNamespaceConnect');
      this.rooms.forEach((room) => this.send(room, '_OnRoomJoin'));
      this.extraRooms.forEach((_, room) => this.send(room, '_OnRoomJoin'));
      clearInterval(this.pingTimer);
      this.pingTimer = setInterval(() => this.send('', 'ping'), 25000);
      this.emit('_state', 'open');
      return;
    }
    const f = parseFrame(text);
    if (!f || f.event !== 'msg' || f.isError) return;
    let msg;
    try { msg = JSON.parse(f.body); } catch (e) { return; }
    if (msg && typeof msg.event === 'string') this.emit(msg.event, msg.data);
  }
}
