// A signed plugin repository served on loopback for the walks: the test
// plugin's releases under files/, the index signed by make_repo.py under
// fix/. One file may be held back until the walk lets it go, so a download
// stays under way for as long as the walk needs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

/** Exits as skipped when the signing script cannot run here. */
export function needSigningTools() {
  try {
    execFileSync('python3', ['-c', 'import cryptography']);
  } catch {
    console.log('SKIP: python3-cryptography is missing (scripts/install-deps.sh)');
    process.exit(77);
  }
}

/**
 * Serves the repository; `hold` names a path ("/files/x.wasm") whose
 * answers wait for letGo(). Returns its address, the plugin's metadata, a
 * release maker and publish(layout), which signs the index.
 */
export async function serveSignedRepo(args, { prefix, hold = null }) {
  const dir = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), prefix));
  const files = path.join(dir, 'files');
  fs.mkdirSync(files);
  fs.copyFileSync(path.join(args.plugins, 'installable_v1.wasm'), path.join(files, 'testplug-1.0.0.wasm'));
  fs.copyFileSync(path.join(args.plugins, 'installable_v2.wasm'), path.join(files, 'testplug-2.0.0.wasm'));
  const waiting = [];
  let holding = hold !== null;
  let heldAsked;
  const asked = new Promise((resolve) => { heldAsked = resolve; });
  const send = (res, file) => {
    res.writeHead(200, { 'Content-Type': 'application/wasm' });
    res.end(fs.readFileSync(file));
  };
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, p);
    if (p.includes('..') || !fs.existsSync(file) || !fs.statSync(file).isFile()) { res.writeHead(404); res.end(); return; }
    if (holding && p === hold) {
      waiting.push(() => send(res, file));
      heldAsked();
      return;
    }
    send(res, file);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const meta = { pluginId: 'testplug', name: 'Test Plug', appId: 'plugins_app', category: 'probe', version: '2.0.0', description: 'A plugin of the walk.' };
  const release = (version, extra = {}) => ({
    version, file: path.join(files, `testplug-${version}.wasm`), url: `${base}/files/testplug-${version}.wasm`,
    releaseDate: '2026-12-01', changelog: `Release ${version}`, signWith: 'alice', ...extra,
  });
  const publish = (layout) => {
    fs.writeFileSync(path.join(dir, 'layout.json'), JSON.stringify(layout));
    execFileSync('python3', [path.join(args.src, 'tests/pluginmgr/testdata/make_repo.py'), path.join(dir, 'layout.json'), path.join(dir, 'fix')]);
  };
  const letGo = () => {
    holding = false;
    for (const answer of waiting.splice(0)) answer();
  };
  const close = () => {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const heldCount = () => waiting.length;
  return { base, url: `${base}/fix/index`, meta, release, publish, letGo, asked, heldCount, close };
}
