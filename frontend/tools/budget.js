// The size budget of the client's bundles, kept apart from the build so
// that it can be tested on its own.

/**
 * Every output file that loading `file` fetches before it runs: the file
 * and, transitively, the chunks it imports statically. `outputs` maps a
 * file to { imports: [file...] }.
 */
export function closure(outputs, file) {
  const seen = new Set();
  const todo = [file];
  while (todo.length) {
    const f = todo.pop();
    if (seen.has(f)) continue;
    if (!outputs[f]) throw new Error(`unknown bundle file ${f}`);
    seen.add(f);
    todo.push(...outputs[f].imports);
  }
  return seen;
}

/**
 * The bundles over their budget, one sentence each. `bundles` maps an entry
 * ("shell/main.js", "apps/chat/index.js") to { gzip: bytes }; `budgets` maps
 * an entry, or "default" for every other one, to kilobytes (1024 bytes).
 */
export function budgetFailures(bundles, budgets) {
  const out = [];
  for (const [entry, b] of Object.entries(bundles)) {
    const kb = Object.hasOwn(budgets, entry) ? budgets[entry] : budgets.default;
    if (typeof kb !== 'number' || !(kb > 0)) {
      out.push(`${entry} has no budget`);
      continue;
    }
    if (b.gzip > kb * 1024) out.push(`${entry} is ${(b.gzip / 1024).toFixed(1)} KB gzip, over its ${kb} KB`);
  }
  return out;
}
