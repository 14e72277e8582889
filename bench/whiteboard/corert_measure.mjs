// The reference of the core pool's benchmark: the same measuring call on
// the same bundle under node, the JSON both ways included. Prints the median
// nanoseconds of one call.
//
//   node corert_measure.mjs <bundle.js> <args.json> <calls>
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const [bundle, argsPath, callsText] = process.argv.slice(2);
createRequire(import.meta.url)(bundle);
const args = JSON.parse(readFileSync(argsPath, "utf8"));
const calls = Number(callsText);
const once = () => JSON.parse(globalThis.wbCore.call("measureRecords", JSON.stringify(args)));
for (let i = 0; i < 10; i++) once();
const times = [];
for (let i = 0; i < calls; i++) {
  const start = process.hrtime.bigint();
  const answer = once();
  times.push(Number(process.hrtime.bigint() - start));
  if (!answer.result) throw new Error("the call failed");
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)]);
