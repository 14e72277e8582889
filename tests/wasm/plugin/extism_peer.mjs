// Runs a list of export calls under the npm Extism host and prints one JSON
// array of outcomes {ok, output, error}. The list is a JSON file:
// [{"plugin": path, "export": name, "input": text, "config": {...},
//   "mount": {guest: host}, "instance": n}]; calls with the same plugin and
// instance number share one instance, in order.
import { readFileSync } from 'node:fs';

const [modPath, casesPath] = process.argv.slice(2);
const { default: createPlugin } = await import(modPath);
const cases = JSON.parse(readFileSync(casesPath, 'utf8'));
const quiet = { log() {}, info() {}, debug() {}, warn() {}, error() {}, trace() {} };
const instances = new Map();
const out = [];
for (const c of cases) {
  const key = c.plugin + '#' + (c.instance ?? 0);
  if (!instances.has(key)) {
    instances.set(key, await createPlugin(c.plugin, {
      useWasi: true,
      config: c.config ?? {},
      allowedPaths: c.mount ?? {},
      logger: quiet,
      functions: {
        'extism:host/user': {
          shout(cp, off) {
            return cp.store(cp.read(off).text().toUpperCase());
          },
        },
      },
    }));
  }
  try {
    const res = await instances.get(key).call(c.export, c.input);
    out.push({ ok: true, output: res ? res.text() : '' });
  } catch (e) {
    out.push({ ok: false, error: String(e?.message ?? e) });
  }
}
process.stdout.write(JSON.stringify(out));
