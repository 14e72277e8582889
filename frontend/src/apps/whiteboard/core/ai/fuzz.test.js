// Random AES input never breaks the core: 10,000 seeded cases answer
// records that pass the record rules, or fail with an AesError.
import assert from "node:assert/strict";
import { test } from "node:test";

import { runAesFuzz } from "./aes-fuzz.js";
import { validateRecord } from "../model/validate.js";

test("10,000 random inputs answer valid records or one AesError", () => {
  const { created, refused } = runAesFuzz((r) => assert.equal(validateRecord(r), null, JSON.stringify(r)));
  assert.ok(created > 2000 && refused > 2000, `${created} created, ${refused} refused`);
});
