// The core's one entry for hosts that run it as a script: wbCore.call(name,
// argumentJson) answers {"result": ...} or {"error": {name, message, ...}}
// as JSON text.
import { recordsToAes } from "./ai/aes-read.js";
import { aesToRecords } from "./ai/aes-create.js";
import { arrangeElements } from "./ai/arrange.js";
import { createDiagram } from "./ai/diagram.js";
import { applyAesUpdates, deleteElements } from "./ai/aes-update.js";
import { findElements } from "./ai/find.js";
import { lintBoard } from "./ai/lint.js";
import { formatOutline, formatSummary } from "./ai/outline.js";
import { getCommonBounds, getElementBounds } from "./geometry/bounds.js";
import { EditSet, makeRunEnv, stampNew } from "./model/edit-set.js";
import { keyAfter, keyBetween } from "./model/fractional-index.js";
import { idMakerFrom, seededRandom } from "./model/ids.js";
import { normalizeLink } from "./model/links.js";
import { deepCopy, isPlainObject, parseRecord } from "./model/schema.js";
import { validateRecord } from "./model/validate.js";
import { compareRenderOrder } from "./render/render-order.js";
import { layoutContainerLabel } from "./text/label-layout.js";
import { newLabel } from "./model/new-label.js";
import { lineHeightOf } from "./text/font-metadata.js";
import { measureText } from "./text/measure.js";
import { wrapText } from "./text/wrap.js";

const CONTAINER_TYPES = new Set(["rectangle", "diamond", "ellipse", "note", "arrow", "line"]);

// "seed" in ctx gives a seeded random source and id maker; the rest of ctx
// is passed on unchanged.
export function seededContext(ctx) {
  if (!isPlainObject(ctx) || typeof ctx.seed !== "number") return ctx ?? {};
  const random = seededRandom(ctx.seed);
  return { ...ctx, random, newId: idMakerFrom(random) };
}

// The run context of the AI functions: seeded when asked, with the board's
// records completed.
function aiContext(ctx) {
  const run = { ...seededContext(isPlainObject(ctx) ? ctx : {}) };
  run.existing = listOf(run.existing).filter(isPlainObject).map(parseRecord);
  return run;
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

function topIndex(records) {
  let top = null;
  for (const r of records) if (typeof r.index === "string" && (top === null || r.index > top)) top = r.index;
  return top;
}

function checked(record, fn) {
  const bad = validateRecord(record);
  if (bad) throw new Error(`${fn} built an invalid record: ${bad.message}`);
  return record;
}

const FUNCTIONS = {
  completeRecords({ records }) {
    return { records: listOf(records).map(parseRecord) };
  },

  validateRecords({ records }) {
    const problems = [];
    listOf(records).forEach((r, index) => {
      const bad = validateRecord(r);
      if (bad) problems.push({ index, ...bad });
    });
    return { problems };
  },

  // New records from partial ones: completed, given ids, stamped, stacked
  // above the board's records, with their labels laid out.
  newRecords({ records, ctx }) {
    const env = makeRunEnv(seededContext(ctx));
    let top = topIndex(env.live);
    const out = [];
    const ids = [];
    for (const partial of listOf(records)) {
      if (!isPlainObject(partial)) throw new Error("parseRecord: record must be an object");
      const { label, ...fields } = partial;
      const record = parseRecord({ ...deepCopy(env.currentStyle), ...fields, id: env.newId() });
      stampNew(record, env);
      top = top === null ? keyBetween(null, null) : keyAfter(top);
      record.index = top;
      out.push(record);
      ids.push(record.id);
      if (typeof label === "string" && label !== "" && CONTAINER_TYPES.has(record.type)) {
        const text = newLabel(record, label, partial.font ?? {}, env);
        top = keyAfter(top);
        text.index = top;
        out.push(text);
      }
    }
    return { records: out.map((r) => checked(r, "newRecords")), ids };
  },

  // Field changes to the board's records; records left as they were are
  // not answered.
  editRecords({ edits, ctx }) {
    const env = makeRunEnv(seededContext(ctx));
    const set = new EditSet(env.live);
    for (const { id, set: fields } of listOf(edits)) {
      if (!set.has(id)) continue;
      Object.assign(set.edit(id), deepCopy(fields));
    }
    return {
      records: set.changedRecords(env).map((r) => checked(r, "editRecords")),
      lockedChanges: set.lockedChanges(),
    };
  },

  fractionalKeys({ keys }) {
    return {
      keys: listOf(keys).map((k) => {
        try {
          return { key: "after" in k ? keyAfter(k.after) : keyBetween(k.lower ?? null, k.upper ?? null) };
        } catch (e) {
          return { error: e.message };
        }
      }),
    };
  },

  normalizeLinks({ links }) {
    return { links: listOf(links).map(normalizeLink) };
  },

  elementBounds({ records }) {
    const live = listOf(records).filter((r) => isPlainObject(r) && !r.isDeleted).map(parseRecord);
    return { bounds: live.map(getElementBounds), common: getCommonBounds(live) };
  },

  measureTexts({ texts }) {
    return {
      texts: listOf(texts).map((t) => {
        const fontSize = t.fontSize ?? 20;
        const wrapped = wrapText(t.text ?? "", t.fontFamily, fontSize, t.maxWidth);
        return { text: wrapped, ...measureText(wrapped, t.fontFamily, fontSize, t.lineHeight ?? lineHeightOf(t.fontFamily)) };
      }),
    };
  },

  // The size of every live text record of a board, in drawing order.
  measureRecords({ records }) {
    const texts = listOf(records)
      .filter((r) => isPlainObject(r) && !r.isDeleted && r.type === "text")
      .map(parseRecord)
      .sort(compareRenderOrder);
    return {
      sizes: texts.map((r) => ({ id: r.id, ...measureText(r.text, r.fontFamily, r.fontSize, r.lineHeight) })),
    };
  },

  aesToRecords({ elements, ctx }) {
    const run = aiContext(ctx);
    return aesToRecords(elements, run, makeRunEnv(run));
  },

  createDiagram({ input, ctx }) {
    const run = aiContext(ctx);
    return createDiagram(input, run, makeRunEnv(run));
  },

  arrangeElements({ input, ctx }) {
    const run = aiContext(ctx);
    return arrangeElements(isPlainObject(input) ? input : {}, run, makeRunEnv(run));
  },

  applyAesUpdates({ updates, ctx }) {
    const run = aiContext(ctx);
    return applyAesUpdates(updates, run, makeRunEnv(run));
  },

  deleteElements({ ids, ctx }) {
    const run = aiContext(ctx);
    return deleteElements(ids, run, makeRunEnv(run));
  },

  formatOutline({ board, records, options }) {
    return formatOutline(board ?? {}, listOf(records), options ?? {});
  },

  formatSummary({ board, records }) {
    return formatSummary(board ?? {}, listOf(records));
  },

  findElements({ records, query }) {
    return findElements(listOf(records), query ?? {});
  },

  lintBoard({ records, options }) {
    const { pairwise, ...rest } = isPlainObject(options) ? options : {};
    return lintBoard(listOf(records), rest);
  },

  recordsToAes({ records, options }) {
    return { elements: recordsToAes(listOf(records), options ?? {}) };
  },

  // The label layout of every live label whose container is on the board.
  layoutLabels({ records }) {
    const live = listOf(records).filter((r) => isPlainObject(r) && !r.isDeleted).map(parseRecord);
    const byId = new Map(live.map((r) => [r.id, r]));
    const layouts = [];
    for (const r of live) {
      const container = r.type === "text" && r.containerId ? byId.get(r.containerId) : undefined;
      if (container) layouts.push({ id: r.id, ...layoutContainerLabel(container, r) });
    }
    return { layouts };
  },
};

function errorAnswer(e) {
  if (e instanceof Error && e.name === "AesError") {
    return { name: "AesError", message: e.message, problems: listOf(e.problems) };
  }
  if (e instanceof Error) return { name: e.name, message: e.message, stack: e.stack ?? "" };
  return { name: "Error", message: String(e) };
}

export function call(name, argumentJson) {
  try {
    if (!Object.prototype.hasOwnProperty.call(FUNCTIONS, name)) {
      throw new Error(`wb-core has no function '${name}'`);
    }
    const args = JSON.parse(argumentJson);
    return JSON.stringify({ result: FUNCTIONS[name](isPlainObject(args) ? args : {}) });
  } catch (e) {
    return JSON.stringify({ error: errorAnswer(e) });
  }
}

globalThis.wbCore = { call };
