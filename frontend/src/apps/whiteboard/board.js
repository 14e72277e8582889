// The editor's copy of one board: every element record it knows (deletion
// markers included, so an old record arriving late cannot bring an element
// back), the local edits with their undo and redo, and the merge of records
// from the server by the conflict rule.
import { compareRenderOrder } from './core/render/render-order.js';
import { bump, reconcile } from './scene.js';

/** How many edits undo reaches back. */
export const HISTORY_DEPTH = 200;

export class BoardDoc {
  constructor(records = [], rev = 0) {
    this.records = new Map();
    this.rev = rev;
    this.undoStack = [];
    this.redoStack = [];
    this.seq = 0;
    for (const r of records) if (r && typeof r.id === 'string') this.setRecord(r.id, r);
  }

  setRecord(id, r) {
    this.records.set(id, r);
    this.liveCache = null;
  }

  get(id) {
    const r = this.records.get(id);
    return r && !r.isDeleted ? r : null;
  }

  /** The live records in drawing order (a new list only after a change). */
  live() {
    if (!this.liveCache) this.liveCache = [...this.records.values()].filter((r) => !r.isDeleted).sort(compareRenderOrder);
    return this.liveCache;
  }

  /** A map of the live records by id. */
  liveById() {
    return new Map(this.live().map((r) => [r.id, r]));
  }

  /**
   * Takes local edits (whole records, already bumped) into the board and
   * onto the undo stack. Returns { records, token }: the records to send
   * and the token that names this edit when the server refuses it.
   */
  change(records, { undoable = true } = {}) {
    const before = new Map();
    const after = new Map();
    for (const r of records) {
      if (!before.has(r.id)) before.set(r.id, this.records.get(r.id) || null);
      after.set(r.id, r);
      this.setRecord(r.id, r);
    }
    this.seq += 1;
    const token = this.seq;
    if (undoable && after.size) {
      this.undoStack.push({ token, before, after });
      if (this.undoStack.length > HISTORY_DEPTH) this.undoStack.shift();
      this.redoStack = [];
    }
    return { records: [...after.values()], token, before };
  }

  /** Records from the server (a push, a catch-up, a winning stored record): the ids that changed here. */
  merge(records) {
    const changed = [];
    for (const r of records || []) {
      if (!r || typeof r.id !== 'string') continue;
      if (reconcile(this.records.get(r.id), r) === 'accept') {
        this.setRecord(r.id, r);
        changed.push(r.id);
      }
    }
    return changed;
  }

  /**
   * Puts back what a refused edit replaced, where the board still holds the
   * refused record (a later edit of the same element stays), and drops the
   * edit from the undo history.
   */
  revert(token, sent, before) {
    for (const r of sent) {
      const now = this.records.get(r.id);
      if (now !== r) continue;
      const was = before.get(r.id);
      if (was) this.setRecord(r.id, was);
      else { this.records.delete(r.id); this.liveCache = null; }
    }
    this.undoStack = this.undoStack.filter((e) => e.token !== token);
    this.redoStack = this.redoStack.filter((e) => e.token !== token);
  }

  /** Undoes the last local edit; returns change()'s answer for the records to send, or null. */
  undo() {
    return this.step(this.undoStack, this.redoStack, 'before');
  }

  redo() {
    return this.step(this.redoStack, this.undoStack, 'after');
  }

  get canUndo() { return this.undoStack.length > 0; }
  get canRedo() { return this.redoStack.length > 0; }

  step(from, to, side) {
    const entry = from.pop();
    if (!entry) return null;
    const out = [];
    for (const [id, target] of entry[side]) {
      const cur = this.records.get(id);
      // An element the edit created goes away on undo; every other one
      // takes the content it had, as a new edit above its current version.
      const base = cur || target;
      const content = target || { ...cur, isDeleted: true };
      const stamp = bump(base);
      out.push({ ...withoutStamp(content), version: stamp.version, versionNonce: stamp.versionNonce, updated: stamp.updated });
    }
    const applied = this.change(out, { undoable: false });
    to.push({ token: applied.token, before: entry.before, after: entry.after });
    return applied;
  }
}

// A record's fields other than its version stamp.
function withoutStamp(r) {
  const { version, versionNonce, updated, ...rest } = r;
  return rest;
}
