// Builds the web client's file tree, the one the program packs and serves
// under /assets:
//
//   node frontend/build.mjs --src frontend/src --static frontend-dist
//        --out <build>/frontend-dist --esbuild /usr/bin/esbuild
//        [--fonts <dir>] [--embed-cpp <file>] [--report <file>]
//
// 1. The files served by fixed name (index.html, sw.js, offline.html,
//    app.css, icons, the public chat page) are copied from --static; with
//    --fonts, that directory (the whiteboard fonts, their licences and the
//    style sheet declaring them) becomes fonts/whiteboard/.
// 2. esbuild bundles the shell (shell/main.js) and one bundle per app
//    (apps/<app>/index.js) as ES modules with code splitting, hashed names
//    and source maps into bundles/. The shell loads an app's bundle only
//    when one of its pages opens (apps/registry.js).
// 3. index.html gets the shell's script and preload links; sw.js gets this
//    build's name and the list of files it keeps for offline use.
// 4. Each bundle's gzip size is checked against budgets.json; a bundle
//    over its budget fails the build.
// 5. With --embed-cpp, the source file that packs the tree into the
//    program is written (only when it changed, so an unchanged client
//    rebuilds nothing).
//
// The tree is made beside --out and swapped in at the end, so a server
// running with --debug over --out never serves half a build.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

import { budgetFailures, closure } from './tools/budget.js';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['src', 'static', 'out', 'esbuild']) {
  if (!args[k]) {
    console.error(`build.mjs: missing --${k}`);
    process.exit(2);
  }
}
const here = path.dirname(new URL(import.meta.url).pathname);
const src = path.resolve(args.src);
const staticDir = path.resolve(args.static);
const out = path.resolve(args.out);
const work = `${out}.next`;
const bundles = path.join(work, 'bundles');

function fail(message) {
  console.error(`web client: ${message}`);
  process.exit(1);
}

if (!fs.existsSync(path.join(here, 'node_modules', 'preact'))) {
  fail(`the npm packages are missing in ${path.join(here, 'node_modules')}; run scripts/install-deps.sh (npm ci in frontend/)`);
}

// ---- 1. the fixed files ----
fs.rmSync(work, { recursive: true, force: true });
fs.cpSync(staticDir, work, { recursive: true });
// Style sheets of libraries whose scripts are bundled.
fs.mkdirSync(path.join(work, 'vendor'), { recursive: true });
fs.copyFileSync(path.join(here, 'node_modules', 'uplot', 'dist', 'uPlot.min.css'), path.join(work, 'vendor', 'uPlot.min.css'));
fs.copyFileSync(path.join(here, 'node_modules', 'diff2html', 'bundles', 'css', 'diff2html.min.css'), path.join(work, 'vendor', 'diff2html.min.css'));
if (args.fonts) {
  if (!fs.existsSync(path.join(args.fonts, 'fonts.css'))) fail(`${args.fonts} holds no fonts.css`);
  fs.cpSync(path.resolve(args.fonts), path.join(work, 'fonts', 'whiteboard'), { recursive: true });
}

// ---- 2. the bundles ----
const appsDir = path.join(src, 'apps');
const appEntries = fs.readdirSync(appsDir, { withFileTypes: true })
  .filter((d) => d.isDirectory() && fs.existsSync(path.join(appsDir, d.name, 'index.js')))
  .map((d) => path.join('apps', d.name, 'index.js'))
  .sort();
const registry = fs.readFileSync(path.join(appsDir, 'registry.js'), 'utf8');
for (const entry of appEntries) {
  const rel = `./${path.relative('apps', entry).split(path.sep).join('/')}`;
  if (!registry.includes(`'${rel}'`)) fail(`${entry} is not listed in apps/registry.js, so no page could load it`);
}
const entries = [path.join('shell', 'main.js'), ...appEntries].map((e) => path.join(src, e));
const metaFile = path.join(work, '..', `${path.basename(out)}.meta.json`);
try {
  execFileSync(args.esbuild, [
    ...entries,
    '--bundle', '--format=esm', '--splitting', '--minify', '--sourcemap', '--target=es2020', '--charset=utf8',
    '--legal-comments=linked', '--log-level=warning',
    `--outbase=${src}`, `--outdir=${bundles}`,
    '--entry-names=[dir]/[name]-[hash]', '--chunk-names=chunks/[name]-[hash]',
    `--metafile=${metaFile}`,
  ], { stdio: ['ignore', 'inherit', 'inherit'], cwd: here });
} catch (err) {
  fail(`esbuild failed (${err.status})`);
}
const meta = JSON.parse(fs.readFileSync(metaFile, 'utf8'));
fs.rmSync(metaFile);

// Output paths relative to the tree ("bundles/shell/main-XXXX.js").
const rel = (p) => path.relative(work, path.resolve(here, p)).split(path.sep).join('/');
const outputs = {};
for (const [file, info] of Object.entries(meta.outputs)) {
  if (!file.endsWith('.js')) continue;
  outputs[rel(file)] = {
    entry: info.entryPoint ? path.relative(src, path.resolve(here, info.entryPoint)).split(path.sep).join('/') : null,
    imports: info.imports.filter((i) => i.kind === 'import-statement').map((i) => rel(i.path)),
    gzip: zlib.gzipSync(fs.readFileSync(path.join(work, rel(file))), { level: 9 }).length,
  };
}
const entryFile = (entry) => Object.keys(outputs).find((f) => outputs[f].entry === entry);
const shellFile = entryFile('shell/main.js');
if (!shellFile) fail('esbuild made no shell bundle');

// ---- 4. budgets ----
const budgets = JSON.parse(fs.readFileSync(path.join(here, 'budgets.json'), 'utf8'));
const report = { shell: shellFile, bundles: {} };
const shellSet = closure(outputs, shellFile);
report.bundles['shell/main.js'] = { file: shellFile, files: [...shellSet], gzip: [...shellSet].reduce((n, f) => n + outputs[f].gzip, 0) };
for (const entry of appEntries.map((e) => e.split(path.sep).join('/'))) {
  const file = entryFile(entry);
  // What opening the app costs on top of the shell already loaded.
  const own = [...closure(outputs, file)].filter((f) => !shellSet.has(f));
  report.bundles[entry] = { file, files: own, gzip: own.reduce((n, f) => n + outputs[f].gzip, 0) };
}
for (const [entry, b] of Object.entries(report.bundles)) {
  console.log(`web client: ${entry.padEnd(28)} ${(b.gzip / 1024).toFixed(1).padStart(6)} KB gzip  ${b.file}`);
}
const over = budgetFailures(report.bundles, budgets);
if (over.length) fail(`bundle over its size budget (frontend/budgets.json):\n  ${over.join('\n  ')}`);

// ---- 3. index.html and sw.js ----
const indexPath = path.join(work, 'index.html');
const MARK = '<!-- client bundles -->';
let index = fs.readFileSync(indexPath, 'utf8');
if (!index.includes(MARK)) fail(`index.html has no "${MARK}" line for the shell's script`);
const preload = [...shellSet].filter((f) => f !== shellFile)
  .map((f) => `<link rel="modulepreload" href="/assets/${f}">`);
index = index.replace(MARK, [...preload, `<script type="module" src="/assets/${shellFile}"></script>`].join('\n'));
fs.writeFileSync(indexPath, index);

const hash = crypto.createHash('sha256');
for (const f of Object.keys(outputs).sort()) hash.update(f);
hash.update(index);
hash.update(fs.readFileSync(path.join(work, 'app.css')));
const build = hash.digest('hex').slice(0, 16);
const swPath = path.join(work, 'sw.js');
let sw = fs.readFileSync(swPath, 'utf8');
const precache = ['/assets/offline.html', '/assets/app.css', ...[...shellSet].map((f) => `/assets/${f}`)];
const swBuild = "const CLIENT_BUILD = 'source';";
const swList = 'const PRECACHE = [];';
if (!sw.includes(swBuild) || !sw.includes(swList)) fail(`sw.js lacks "${swBuild}" or "${swList}"`);
sw = sw.replace(swBuild, `const CLIENT_BUILD = '${build}';`).replace(swList, `const PRECACHE = ${JSON.stringify(precache)};`);
fs.writeFileSync(swPath, sw);

if (args.report) {
  fs.mkdirSync(path.dirname(path.resolve(args.report)), { recursive: true });
  fs.writeFileSync(path.resolve(args.report), `${JSON.stringify({ build, ...report }, null, 2)}\n`);
}

// ---- swap the new tree in ----
fs.rmSync(`${out}.old`, { recursive: true, force: true });
if (fs.existsSync(out)) fs.renameSync(out, `${out}.old`);
fs.renameSync(work, out);
fs.rmSync(`${out}.old`, { recursive: true, force: true });

// ---- 5. the packing source ----
function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const p = path.join(dir, d.name);
    return d.isDirectory() ? listFiles(p, base) : [path.relative(base, p).split(path.sep).join('/')];
  });
}
if (args['embed-cpp']) {
  const files = listFiles(out).sort();
  const cstr = (s) => s.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
  let asm = '';
  let externs = '';
  let table = '';
  files.forEach((f, i) => {
    const abs = path.join(out, f);
    const digest = crypto.createHash('sha256').update(fs.readFileSync(abs)).digest('hex').slice(0, 16);
    asm += `    ".globl terminal_embedded_${i}\\n.hidden terminal_embedded_${i}\\n.balign 16\\n"\n`;
    asm += `    "terminal_embedded_${i}:\\n.incbin \\"${cstr(cstr(abs))}\\"\\n"  // ${digest}\n`;
    asm += `    ".globl terminal_embedded_${i}_end\\n.hidden terminal_embedded_${i}_end\\n"\n`;
    asm += `    "terminal_embedded_${i}_end:\\n"\n`;
    externs += `extern "C" const char terminal_embedded_${i}[];\nextern "C" const char terminal_embedded_${i}_end[];\n`;
    table += `    {"frontend-dist/${cstr(f)}", {terminal_embedded_${i}, static_cast<std::size_t>(terminal_embedded_${i}_end - terminal_embedded_${i})}},\n`;
  });
  const text = '// Made by frontend/build.mjs from the built web client; do not edit.\n' +
    '#include "embed/embed.hpp"\n\n' +
    `__asm__(\n    ".pushsection .rodata.terminal_embedded,\\"a\\"\\n"\n${asm}    ".popsection\\n");\n\n` +
    `${externs}\nnamespace embed {\n\nstd::span<const File> Files() {\n` +
    `  static const File kFiles[] = {\n${table}  };\n  return kFiles;\n}\n\n}  // namespace embed\n`;
  const cpp = path.resolve(args['embed-cpp']);
  if (!fs.existsSync(cpp) || fs.readFileSync(cpp, 'utf8') !== text) {
    fs.mkdirSync(path.dirname(cpp), { recursive: true });
    fs.writeFileSync(cpp, text);
  }
}
