// Writes every record that the core's seeded fuzz run of AES inputs creates
// or updates, one JSON line each ({"case", "record"}), for the change path's
// validator; prints {"created", "refused", "records"}.
//
//   node fuzz_records.mjs <out.jsonl>
import { writeFileSync } from "node:fs";

import { runAesFuzz } from "../../../../frontend/src/apps/whiteboard/core/ai/aes-fuzz.js";

const [outPath] = process.argv.slice(2);
const lines = [];
const counts = runAesFuzz((record, c) => lines.push(JSON.stringify({ case: c, record })));
writeFileSync(outPath, lines.join("\n") + "\n");
console.log(JSON.stringify({ ...counts, records: lines.length }));
