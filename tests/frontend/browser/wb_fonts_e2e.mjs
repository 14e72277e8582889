// The whiteboard core's text widths against the browser's: a page of a
// `terminal serve` of its own loads the whiteboard fonts the program serves
// (/assets/fonts/whiteboard/fonts.css and its font files), measures a table
// of strings in each shipped family and size with canvas measureText, and
// every width must be within 0.5 px of the core's measureLineWidth. Exit
// code 77 (skipped) only when Chromium cannot start.
//
//   node wb_fonts_e2e.mjs --terminal <terminal> --deps <deps/node-browser>
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { Server, parseArgs } from './walk.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const coreText = path.resolve(here, '../../../frontend/src/apps/whiteboard/core/text');
const { measureLineWidth } = await import(pathToFileURL(path.join(coreText, 'measure.js')));
const { fontFamily } = await import(pathToFileURL(path.join(coreText, 'font-metadata.js')));

const args = parseArgs(['terminal', 'deps']);
const TOLERANCE = 0.5;
const SIZES = [16, 20, 28, 36];

// Strings every shipped family covers, then each family's own: accents of
// the faces it has, long words that the measuring sums over many advances,
// kerning pairs, and CJK, which no shipped face holds and the browser takes
// from a system font (one em a character, as the core counts it).
const COMMON = [
  'Hello, World!',
  'The quick brown fox jumps over the lazy dog',
  'AV To WA Ty Yo LT P. F, \u201cA\u201d',
  '0123456789 +-*/=()[]{}<>?!@#$%&',
  'Cr\u00e8me br\u00fbl\u00e9e \u00e0 la fa\u00e7on de \u00c5ngstr\u00f6m, na\u00efve \u00d8resund',
  'Donaudampfschifffahrtsgesellschaftskapit\u00e4nswitwe',
  'Cafe\u0301 nai\u0308ve, combining marks',
  'supercalifragilisticexpialidocious and pneumonoultramicroscopicsilicovolcanoconiosis, twice: ' +
    'supercalifragilisticexpialidocious pneumonoultramicroscopicsilicovolcanoconiosis',
  '\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8',
  'Label \u6f22\u5b57 mixed \ud55c\uad6d\uc5b4 text',
];
const OWN = {
  hand: [],
  normal: [
    '\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u0401\u0436\u0438\u043a',
    'Ti\u1ebfng Vi\u1ec7t c\u00f3 d\u1ea5u: \u0111\u01b0\u1eddng ph\u1ed1',
    '\u0141\u00f3d\u017a \u017b\u00f3\u0142w \u0160koda \u0158\u00edjen \u0130stanbul',
  ],
  code: [
    'const x = (a, b) => a + b; // \u03bb',
    '\u041f\u0440\u0438\u0432\u0435\u0442 \u0141\u00f3d\u017a \u0160koda',
  ],
};
const FAMILIES = ['hand', 'normal', 'code'];

const requireDep = createRequire(path.join(args.deps, 'package.json'));
let chromium;
try {
  ({ chromium } = requireDep('playwright-core'));
} catch (err) {
  console.error(`playwright-core is missing under ${args.deps} (run scripts/install-deps.sh): ${err.message}`);
  process.exit(1);
}
const server = await Server.create(args.terminal);
await server.start();
let browser;
try {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
} catch (err) {
  console.log(`SKIP: Chromium cannot start here: ${err.message.split('\n')[0]}`);
  await server.stop();
  process.exit(77);
}

const PAGE = '<!doctype html><html><head><meta charset="utf-8">' +
  '<link rel="stylesheet" href="/assets/fonts/whiteboard/fonts.css"></head><body><canvas></canvas></body></html>';

let failed = 0;
let passed = 0;
const fail = (what) => {
  failed++;
  console.log(`FAIL ${what}`);
};
try {
  const page = await browser.newPage();
  const fonts = new Map();
  page.on('response', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/assets/fonts/whiteboard/')) fonts.set(p, { status: r.status(), type: r.headers()['content-type'] });
  });
  // A page of the program's origin, so the fonts load as the client's own.
  await page.goto(`${server.base}/assets/offline.html`);
  await page.setContent(PAGE);

  const cases = [];
  for (const family of FAMILIES) {
    for (const text of [...COMMON, ...OWN[family]]) {
      for (const size of SIZES) cases.push({ family, font: fontFamily(family).font, text, size });
    }
  }
  const measured = await page.evaluate(async (list) => {
    const ctx = document.querySelector('canvas').getContext('2d');
    const out = [];
    for (const c of list) {
      const cssFont = `${c.size}px "${c.font}"`;
      await document.fonts.load(cssFont, c.text);
      ctx.font = cssFont;
      // check() also answers true for a family no rule declares, so the
      // family must have a face that loaded.
      const loaded = [...document.fonts].some((f) => f.family.replace(/^["']|["']$/g, '') === c.font && f.status === 'loaded');
      out.push({ width: ctx.measureText(c.text).width, loaded });
    }
    return out;
  }, cases);

  const sheet = fonts.get('/assets/fonts/whiteboard/fonts.css');
  if (!sheet || sheet.status !== 200 || !String(sheet.type).startsWith('text/css')) fail(`fonts.css: ${JSON.stringify(sheet)}`);
  for (const family of FAMILIES) {
    const face = fontFamily(family).font;
    const files = [...fonts].filter(([p]) => p.startsWith(`/assets/fonts/whiteboard/${family}/`));
    if (!files.length) fail(`${family}: the page loaded no font file of "${face}"`);
    for (const [p, r] of files) {
      const want = p.endsWith('.woff2') ? 'font/woff2' : 'font/woff';
      if (r.status !== 200 || !String(r.type).startsWith(want)) fail(`${p}: ${r.status} ${r.type}`);
    }
  }
  cases.forEach((c, i) => {
    const core = measureLineWidth(c.text, c.family, c.size);
    const { width, loaded } = measured[i];
    const diff = Math.abs(core - width);
    const what = `${c.family} ${c.size}px ${JSON.stringify(c.text.slice(0, 40))}`;
    if (!loaded || !(diff <= TOLERANCE)) {
      fail(`${what}: browser ${width.toFixed(3)}, core ${core.toFixed(3)} (${loaded ? 'off by ' + diff.toFixed(3) : 'font not loaded'})`);
    } else {
      passed++;
    }
  });
} finally {
  await browser.close();
  await server.stop();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
