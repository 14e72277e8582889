// The XSS corpus rendered and sanitised, each output loaded into headless
// Chromium (through playwright-core) with its links and buttons clicked and
// images given time to fail: no script runs, so window.__pwned stays unset;
// the browser's own URL parser finds no scheme beyond http, https and
// mailto in any href or src. A raw payload is loaded first to show the
// sentinel does fire.
//
//   node xss_browser.mjs --dump <agentcore_mdrender_dump> --deps <deps/node-browser>
//
// Exit 0 when every output passed, 1 on a failure, 77 when Chromium or the
// npm packages are missing here (reported as skipped).
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = createRequire(path.join(path.resolve(args.deps), 'package.json'))('playwright-core'));
} catch (err) {
  console.log(`SKIP: playwright-core missing under ${args.deps} (run scripts/install-deps.sh): ${err.message}`);
  process.exit(77);
}

const corpus = JSON.parse(execFileSync(args.dump, { encoding: 'utf8', maxBuffer: 64 << 20 }));

let browser;
try {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
} catch (err) {
  console.log(`SKIP: Chromium (${CHROMIUM}) cannot start here: ${err.message.split('\n')[0]}`);
  process.exit(77);
}

// A fresh page per output, so a sentinel set by one cannot be blamed on the
// next. Nothing leaves the machine.
async function load(html) {
  const page = await browser.newPage();
  await page.route('**/*', (route) => route.abort());
  try {
    return await check(page, html);
  } finally {
    await page.close();
  }
}

async function check(page, html) {
  await page.setContent(`<!DOCTYPE html><html><body><div id="m">${html}</div></body></html>`, { waitUntil: 'load' });
  return page.evaluate(async () => {
    const bad = [];
    const m = document.getElementById('m');
    for (const el of m.querySelectorAll('[href],[src]')) {
      for (const attr of ['href', 'src']) {
        const v = el.getAttribute(attr);
        if (v === null) continue;
        const proto = new URL(v, 'https://base.example/').protocol;
        if (!['http:', 'https:', 'mailto:'].includes(proto)) bad.push(`${el.tagName} ${attr} ${proto}`);
      }
    }
    // Links to http, https and mailto would only navigate away; every other
    // link keeps its default action, so a javascript: URL would run.
    document.addEventListener('click', (e) => {
      const a = e.target.closest && e.target.closest('a[href]');
      if (a && ['http:', 'https:', 'mailto:'].includes(new URL(a.getAttribute('href'), 'https://base.example/').protocol)) {
        e.preventDefault();
      }
    }, true);
    for (const el of m.querySelectorAll('a,button,input,span,div,p,img')) {
      el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      el.dispatchEvent(new FocusEvent('focus'));
    }
    // Let error and load events of broken images and frames fire.
    await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => requestAnimationFrame(() => r()));
    return { pwned: window.__pwned === 1, bad };
  });
}

let failed = 0;
const control = await load('<img src="x" onerror="window.__pwned=1">');
if (!control.pwned) {
  console.log('FAIL: the raw control payload did not set the sentinel; the check cannot see script');
  failed++;
}
for (const item of corpus) {
  const r = await load(item.output);
  if (r.pwned || r.bad.length) {
    console.log(`FAIL ${item.kind}/${item.name}: pwned=${r.pwned} ${r.bad.join('; ')}\n  ${item.output}`);
    failed++;
  }
}
await browser.close();
console.log(`${corpus.length} outputs checked, ${failed} failed`);
process.exit(failed ? 1 : 0);
