// The editor's link to the board's edit path: local edits go out one batch
// at a time in the order they were made; the answer's winning records and
// the other editors' pushes merge by the conflict rule; a refused batch is
// taken back in the page with the server's reason; a batch that could not
// reach the server waits, with those after it, and goes out again when the
// connection is back; after a reconnect the board catches up from the
// last revision it saw.

/** The most records one batch carries. */
export const BATCH_LIMIT = 5000;

/** The bodies that carry `records`, in order, at most BATCH_LIMIT records each. */
export function buildBatches(records, { baseRev = 0, label = '', checkpoint = '' } = {}) {
  const out = [];
  for (let i = 0; i < records.length; i += BATCH_LIMIT) {
    out.push({
      baseRev, label, origin: 'editor', ...(checkpoint ? { checkpoint } : {}),
      records: records.slice(i, i + BATCH_LIMIT),
    });
  }
  return out;
}

/** The reason to show for a failed answer. */
export function refusalText(answer) {
  if (!answer) return 'The server did not answer.';
  if (typeof answer.data === 'string' && answer.data) return answer.data;
  if (answer.status === 0) return 'The server cannot be reached.';
  return `The change was not saved (status ${answer.status}).`;
}

export class BoardSync {
  /**
   * `doc` is the BoardDoc; `io` = { boardId, submit(tx), catchUp(since),
   * onChange(), onRefused(reason), onReload(), onOffline() }.
   */
  constructor(doc, io) {
    this.doc = doc;
    this.io = io;
    this.queue = [];
    this.running = null;
    this.offline = false;
  }

  /** Sends one local edit (BoardDoc.change's answer). */
  send(applied, label = '') {
    if (!applied || !applied.records.length) return this.idle();
    const batches = buildBatches(applied.records, { baseRev: this.doc.rev, label });
    batches.forEach((tx, i) => this.queue.push({ tx, applied, last: i === batches.length - 1 }));
    if (this.offline && this.io.onOffline) this.io.onOffline();
    this.kick();
    return this.idle();
  }

  kick() {
    if (!this.running && !this.offline) this.running = this.drain().finally(() => { this.running = null; });
  }

  /** Sends what waited for the connection (after a reconnect). */
  resume() {
    this.offline = false;
    this.kick();
    return this.idle();
  }

  /** Resolves when every edit sent so far has its answer. */
  idle() {
    return this.running || Promise.resolve();
  }

  get pending() { return this.queue.length; }

  async drain() {
    while (this.queue.length && !this.offline) {
      const { tx, applied } = this.queue[0];
      const answer = await this.io.submit(tx);
      if (answer && answer.status === 0) {
        // Not refused, only not delivered: it stays first in line.
        this.offline = true;
        if (this.io.onOffline) this.io.onOffline();
        return;
      }
      this.queue.shift();
      if (!answer || !answer.ok) {
        // The whole edit is taken back, and so are its batches not yet sent.
        this.queue = this.queue.filter((q) => q.applied !== applied);
        this.doc.revert(applied.token, applied.records, applied.before);
        this.io.onChange();
        this.io.onRefused(refusalText(answer));
        continue;
      }
      const data = answer.data || {};
      if (typeof data.rev === 'number' && data.rev > this.doc.rev) this.doc.rev = data.rev;
      const lost = (data.rejected || []).map((r) => r && r.record).filter(Boolean);
      if (this.doc.merge(lost).length) this.io.onChange();
    }
  }

  /** A "whiteboard-changes" push: merges it when it is about this board. */
  receive(data) {
    if (!data || data.boardId !== this.io.boardId) return false;
    const changed = this.doc.merge(data.records);
    if (typeof data.rev === 'number' && data.rev > this.doc.rev) this.doc.rev = data.rev;
    if (changed.length) this.io.onChange();
    return changed.length > 0;
  }

  /** Catches up from the last revision seen; asks for a full load when the server says so. */
  async catchUp() {
    const answer = await this.io.catchUp(this.doc.rev);
    if (!answer || !answer.ok || !answer.data) return false;
    if (answer.data.reload) { this.io.onReload(); return true; }
    const changed = this.doc.merge(answer.data.records || []);
    if (typeof answer.data.rev === 'number' && answer.data.rev > this.doc.rev) this.doc.rev = answer.data.rev;
    if (changed.length) this.io.onChange();
    return true;
  }
}
