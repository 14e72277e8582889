// The node side of the core's AI benchmark, on the same bundle and board:
// the median nanoseconds of one call of each named function (the JSON both
// ways included), then the overlap check with the spatial index against a
// check of every pair, in the same run.
//
//   node corert_ai_measure.mjs <bundle.js> <args.json> <calls> <fn>...
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { lintBoard } from "../../frontend/src/apps/whiteboard/core/ai/lint.js";

const [bundle, argsPath, callsText, ...fns] = process.argv.slice(2);
createRequire(import.meta.url)(bundle);
const args = JSON.parse(readFileSync(argsPath, "utf8"));
const calls = Number(callsText);

function median(run, n) {
  for (let i = 0; i < 5; i++) run();
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = process.hrtime.bigint();
    run();
    times.push(Number(process.hrtime.bigint() - start));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const out = {};
for (const fn of fns) {
  out[fn] = median(() => {
    const answer = JSON.parse(globalThis.wbCore.call(fn, JSON.stringify(args)));
    if (!answer.result) throw new Error(`${fn} failed: ${JSON.stringify(answer.error)}`);
  }, calls);
}
const fast = lintBoard(args.records, {});
const slow = lintBoard(args.records, { pairwise: true });
if (JSON.stringify(fast) !== JSON.stringify(slow)) throw new Error("the index and the pairwise check disagree");
out.lintIndex = median(() => lintBoard(args.records, {}), Math.max(3, Math.floor(calls / 10)));
out.lintPairwise = median(() => lintBoard(args.records, { pairwise: true }), Math.max(3, Math.floor(calls / 10)));
out.overlaps = fast.issues.filter((i) => i.kind === "overlap").length;
console.log(JSON.stringify(out));
