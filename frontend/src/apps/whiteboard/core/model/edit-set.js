// The run environment of a writing call and the edit set through which it
// stamps and collects its changes.
import { idMakerFrom, newId, nonceFrom, platformRandom } from "./ids.js";
import { deepCopy } from "./schema.js";

export function makeRunEnv(ctx = {}) {
  const random = typeof ctx.random === "function" ? ctx.random : platformRandom;
  const makeId = typeof ctx.newId === "function" ? ctx.newId : newId;
  const now = typeof ctx.now === "number" ? ctx.now : Date.now();
  const live = (Array.isArray(ctx.existing) ? ctx.existing : []).filter((r) => r && !r.isDeleted);
  const byId = new Map(live.map((r) => [r.id, r]));
  const marker = { runId: ctx.runId ?? "", source: ctx.source ?? "", at: now };
  return {
    random,
    now,
    live,
    byId,
    newId: makeId,
    nonce: () => nonceFrom(random),
    actor: typeof ctx.actor === "string" ? ctx.actor : "",
    marker,
    currentStyle: ctx.currentStyle ?? {},
  };
}

export function stampNew(record, env) {
  record.seed = env.nonce();
  record.versionNonce = env.nonce();
  record.version = 1;
  record.isDeleted = false;
  record.created = env.now;
  record.updated = env.now;
  record.createdBy = env.actor;
  record.updatedBy = env.actor;
  record.customData = { ai: deepCopy(env.marker) };
  return record;
}

export function deepEqual(a, b) {
  if (a === b) return true;
  if (a === null || b === null || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
}

export class EditSet {
  constructor(records) {
    this.originals = new Map(records.map((r) => [r.id, r]));
    this.copies = new Map();
  }
  has(id) {
    return this.originals.has(id);
  }
  edit(id) {
    if (!this.copies.has(id)) {
      const original = this.originals.get(id);
      if (!original) throw new Error(`edit set: no record "${id}"`);
      this.copies.set(id, { ...original });
    }
    return this.copies.get(id);
  }
  get(id) {
    return this.copies.get(id) ?? this.originals.get(id);
  }
  current() {
    return [...this.originals.keys()].map((id) => this.get(id));
  }
  lockedChanges() {
    const out = [];
    for (const [id, copy] of this.copies) {
      const original = this.originals.get(id);
      if (original.locked && !deepEqual(original, copy)) out.push(id);
    }
    return out;
  }
  changedRecords(env) {
    const out = [];
    for (const [id, copy] of this.copies) {
      if (deepEqual(this.originals.get(id), copy)) continue;
      out.push({
        ...copy,
        version: (copy.version ?? 1) + 1,
        versionNonce: env.nonce(),
        updated: env.now,
        updatedBy: env.actor,
      });
    }
    return out;
  }
}
