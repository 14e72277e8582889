// The web client end to end in headless Chromium against `terminal serve`
// in a temporary directory:
//
//   node client_e2e.mjs --terminal <binary> --deps <deps/node-browser>
//                       --assets <frontend-dist> --out <screenshot dir>
//
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here (the test is then reported as skipped).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
for (const k of ['terminal', 'deps', 'assets', 'out']) {
  if (!args[k]) { console.error(`missing --${k}`); process.exit(2); }
  args[k] = path.resolve(args[k]);
}
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

const requireDep = createRequire(path.join(args.deps, 'package.json'));
let chromium, OTPAuth, jsQR, axe;
try {
  ({ chromium } = requireDep('playwright-core'));
  OTPAuth = requireDep('otpauth');
  jsQR = requireDep('jsqr');
  axe = requireDep('axe-core');
} catch (err) {
  console.error(`the npm packages of this test are missing under ${args.deps} (run scripts/install-deps.sh): ${err.message}`);
  process.exit(1);
}

// ---- the server ----

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'client-e2e-'));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const serverLog = fs.openSync(path.join(dir, 'server.log'), 'a');
const server = spawn(args.terminal, [
  'serve', '--addr', `127.0.0.1:${port}`,
  '--db-path', path.join(dir, 'terminal.db'),
  '--session-db-path', path.join(dir, 'session.db'),
  '--data-dir', path.join(dir, 'appdata'),
], {
  cwd: dir,
  env: {
    ...process.env,
    KVT_CREDENTIAL_DIR: path.join(dir, 'cred'),
    // Sign-ups seed markets from a product list; nothing listens on the
    // discard port, so no request leaves the machine.
    KVT_TERMINAL_MARKETS_BASE_URL: 'http://127.0.0.1:9',
  },
  stdio: ['ignore', serverLog, serverLog],
});
let serverExit = null;
server.on('exit', (code, signal) => { serverExit = { code, signal }; });

let browser = null;
async function cleanup() {
  if (browser) await browser.close().catch(() => {});
  if (serverExit === null) {
    server.kill('SIGTERM');
    await new Promise((resolve) => {
      const t = setTimeout(() => { server.kill('SIGKILL'); resolve(); }, 20000);
      server.once('exit', () => { clearTimeout(t); resolve(); });
    });
  }
}

function serverLogTail() {
  const text = fs.readFileSync(path.join(dir, 'server.log'), 'utf8');
  return text.split('\n').slice(-40).join('\n');
}

async function fail(err) {
  console.error(`FAIL: ${err && err.stack ? err.stack : err}`);
  console.error(`---- server log (last lines; all of it in ${dir}/server.log) ----\n${serverLogTail()}`);
  await cleanup();
  process.exit(1);
}
process.on('unhandledRejection', fail);

async function waitForServer() {
  for (let i = 0; i < 600; i += 1) {
    if (serverExit) throw new Error(`terminal serve ended early: ${JSON.stringify(serverExit)}`);
    try {
      const res = await fetch(`${base}/crumb`);
      if (res.ok) return;
    } catch (e) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('terminal serve did not answer /crumb within 60 s');
}

// ---- helpers ----

let stepNo = 0;
let desktop = null;
async function step(name, fn) {
  stepNo += 1;
  const started = Date.now();
  // The server limits sign-in attempts per client address (five, then one a
  // minute). Each step speaks as another client behind the loopback proxy,
  // whose X-Real-IP the server believes, so the steps do not share a budget.
  if (desktop) await desktop.setExtraHTTPHeaders({ 'X-Real-IP': `10.20.0.${stepNo}` });
  try {
    await fn();
  } catch (err) {
    err.message = `step ${stepNo} "${name}": ${err.message}`;
    throw err;
  }
  console.log(`ok ${stepNo} - ${name} (${Date.now() - started} ms)`);
}

async function heading(page, text) {
  await page.getByRole('heading', { level: 1, name: text }).waitFor({ timeout: 60000 });
}

// A form's answer can take long on a loaded machine: turning on the second
// factor hashes ten recovery codes with the password hash.
async function statusText(page, text) {
  await page.locator('.form-status', { hasText: text }).first().waitFor({ timeout: 60000 });
}

/** The second-factor code of `uri` now. */
function totpNow(uri) { return OTPAuth.URI.parse(uri).generate(); }

/** Serious and critical accessibility violations on the page as it is now. */
async function axeViolations(page) {
  await page.evaluate(axe.source);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

async function signIn(page, email, password, uri) {
  await page.goto(`${base}/signin`);
  await heading(page, 'Sign in');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  if (uri) {
    await heading(page, 'Two-factor sign-in');
    await page.getByLabel('Verification code').fill(totpNow(uri));
    await page.getByRole('button', { name: 'Verify' }).click();
  }
  await heading(page, 'Apps');
}

async function signOut(page) {
  await page.getByRole('button', { name: 'Sign out' }).click();
  await heading(page, 'Sign in');
}

/** An /api answer fetched inside the page (its cookies). */
function apiGet(page, p) {
  return page.evaluate(async (url) => {
    const res = await fetch(url, { cache: 'no-store' });
    const text = await res.text();
    let body = null;
    try { body = JSON.parse(text); } catch (e) { /* not JSON */ }
    return { status: res.status, body };
  }, p);
}

/** A state-changing JSON request inside the page, with the CSRF token. */
function apiPost(page, p, data) {
  return page.evaluate(async ({ url, payload }) => {
    const crumb = (await (await fetch('/crumb')).json()).data.crumb;
    const res = await fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: JSON.stringify(payload),
    });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, { url: p, payload: data });
}

/**
 * The recovery codes shown in `scope`, each checked to sit on one line of
 * its own in a monospace font: one box per code (a wrapped inline element
 * has several), and every code below the one before it.
 */
async function codesOnOwnLines(scope) {
  const shown = await scope.locator('.codes li code').evaluateAll((els) => els.map((el) => {
    const rects = el.getClientRects();
    const style = getComputedStyle(el);
    return {
      text: el.textContent, boxes: rects.length, top: rects.length ? rects[0].top : 0,
      right: rects.length ? rects[rects.length - 1].right : 0, font: style.fontFamily,
      viewport: document.documentElement.clientWidth,
    };
  }));
  assert.ok(shown.length > 0, 'codes are shown');
  shown.forEach((c, i) => {
    assert.equal(c.boxes, 1, `code ${c.text} is broken across ${c.boxes} lines`);
    assert.match(c.font, /mono/i, `code ${c.text} in ${c.font}`);
    assert.ok(c.right <= c.viewport, `code ${c.text} ends at ${c.right} px, past the ${c.viewport} px screen`);
    if (i > 0) assert.ok(c.top > shown[i - 1].top, `code ${c.text} is on the line of ${shown[i - 1].text}`);
  });
  return shown.map((c) => c.text);
}

/** The text file the "Download as text" button of `scope` saves. */
async function downloadedCodes(pg, scope) {
  const [download] = await Promise.all([
    pg.waitForEvent('download'),
    scope.getByRole('button', { name: 'Download as text' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /recovery-codes\.txt$/);
  return fs.readFileSync(await download.path(), 'utf8');
}

/** Whether `locator` lies wholly inside the page's viewport, as a finger needs it. */
async function onScreen(pg, locator, what) {
  const box = await locator.boundingBox();
  const width = pg.viewportSize().width;
  assert.ok(box, `${what} is shown`);
  assert.ok(box.x >= 0 && box.x + box.width <= width, `${what} spans ${Math.round(box.x)}-${Math.round(box.x + box.width)} px of a ${width} px screen`);
  // Nothing covers its middle (a scrolled-away table cell would be hidden).
  // Only the page scrolls, and only up or down, to bring it into view.
  const hit = await locator.evaluate((el) => {
    const before = el.getBoundingClientRect();
    window.scrollBy(0, before.top - window.innerHeight / 2);
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top === el || el.contains(top);
  });
  assert.ok(hit, `${what} can be tapped`);
}

/** Makes new password recovery codes on the account page; their region. */
async function newRecoveryCodes(pg, password) {
  await pg.goto(`${base}/views/account`);
  await heading(pg, 'Account');
  const recovery = pg.getByRole('form', { name: 'New password recovery codes' });
  await recovery.getByLabel('Password').fill(password);
  await recovery.getByRole('button', { name: 'Make new recovery codes' }).click();
  await statusText(pg, 'New codes made; the old ones no longer work.');
  return pg.getByRole('region', { name: 'Password recovery codes' });
}

/** Makes an API key named `name` on the API keys page; the key shown. */
async function createKey(pg, name) {
  await pg.goto(`${base}/views/apikeys`);
  await heading(pg, 'API keys');
  const form = pg.getByRole('form', { name: 'New API key' });
  await form.getByLabel('Name').fill(name);
  await form.getByLabel('Verification code').fill(totpNow(otpURI));
  await form.getByRole('button', { name: 'Create key' }).click();
  await statusText(pg, `Key ${name} created.`);
  return (await pg.locator('code.api-key').textContent()).trim();
}

async function screenshot(page, name) {
  await page.screenshot({ path: path.join(args.out, `${name}.png`), fullPage: true });
}

// ---- the scenario ----

try {
  await waitForServer();
} catch (err) {
  await fail(err);
}

try {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
} catch (err) {
  console.log(`SKIP: Chromium (${CHROMIUM}) cannot start here: ${err.message.split('\n')[0]}`);
  await cleanup();
  process.exit(77);
}

fs.mkdirSync(args.out, { recursive: true });
const email = 'trader@example.com';
const username = 'trader.one';
const pw1 = 'First-pass-1';
const pw2 = 'Second-pass-2';
const pw3 = 'Third-pass-3';
let passwordCodes = [];
let twoFactorCodes = [];
let otpURI = '';

desktop = await browser.newContext({ viewport: { width: 1280, height: 800 } });
// Waits are for what the user sees; the bound is wide because the suite
// runs beside many other tests on a loaded machine.
desktop.setDefaultTimeout(60000);
const page = await desktop.newPage();
const consoleErrors = [];
let second = null;
page.on('pageerror', (err) => consoleErrors.push(String(err)));

try {
  await step('an unknown page address opens the client, which sends a visitor to sign-in', async () => {
    await page.goto(`${base}/views/settings`);
    await heading(page, 'Sign in');
    assert.equal(new URL(page.url()).pathname, '/signin');
    assert.equal(new URL(page.url()).searchParams.get('next'), '/views/settings');
    // Nobody has an account yet: the first visitor learns what the first
    // account is and where registration is closed.
    const notice = page.getByRole('note', { name: 'First account' });
    await notice.waitFor();
    assert.match(await notice.textContent(), /first account created becomes the administrator/);
    assert.match(await notice.textContent(), /Settings → Registration/);
    await screenshot(page, 'desktop-signin');
  });

  await step('sign-up shows the ten password recovery codes once', async () => {
    await page.getByRole('link', { name: 'Create an account' }).click();
    await heading(page, 'Create an account');
    // A password of one kind of character is refused by the server, and the
    // refusal is shown.
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('User name').fill(username);
    await page.getByLabel('Password').fill('onlylowercase');
    await page.getByRole('button', { name: 'Create account' }).click();
    await statusText(page, 'Password needs six or more characters with three of');
    await page.getByLabel('Password').fill(pw1);
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('heading', { name: 'Your account is ready' }).waitFor();
    passwordCodes = await page.locator('.codes li code').allTextContents();
    assert.equal(passwordCodes.length, 10);
    assert.equal(new Set(passwordCodes).size, 10);
    for (const c of passwordCodes) assert.match(c, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){3}$/i);
    assert.deepEqual(await codesOnOwnLines(page), passwordCodes);
    assert.deepEqual((await downloadedCodes(page, page)).trim().split('\n').slice(-10), passwordCodes);
    await screenshot(page, 'desktop-signup-codes');
    await page.getByRole('link', { name: 'Continue to sign in' }).click();
    await heading(page, 'Sign in');
    assert.equal(await page.getByRole('note', { name: 'First account' }).count(), 0, 'gone once an account exists');
    await page.reload();
    await heading(page, 'Sign in');
    assert.equal(await page.getByRole('note', { name: 'First account' }).count(), 0, 'the server says so too');
  });

  await step('sign in, sign out, sign in again', async () => {
    await signIn(page, email, pw1);
    assert.equal((await apiGet(page, '/api/user')).body.data.user.email, email);
    await signOut(page);
    assert.equal((await apiGet(page, '/api/user')).status, 401, 'the session ends with sign-out');
    // A wrong password is refused in the form.
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Password').fill('Wrong-pass-9');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.form-status.fail').waitFor();
    await signIn(page, email, pw1);
  });

  await step('two-factor setup: the QR code carries the same key as the text, a code from it turns it on', async () => {
    await page.getByRole('link', { name: 'Account' }).click();
    await heading(page, 'Account');
    await page.getByRole('button', { name: 'Set up two-factor sign-in' }).click();
    const canvas = page.locator('canvas.qr');
    await canvas.waitFor();
    const img = await canvas.evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      return { w: c.width, h: c.height, data: Array.from(d.data) };
    });
    const decoded = jsQR(Uint8ClampedArray.from(img.data), img.w, img.h);
    assert.ok(decoded, 'jsqr reads the QR code');
    otpURI = decoded.data;
    assert.match(otpURI, /^otpauth:\/\/totp\//);
    const shownKey = (await page.locator('code.secret').textContent()).trim();
    assert.equal(new URL(otpURI).searchParams.get('secret'), shownKey);
    assert.equal(decodeURIComponent(new URL(otpURI).pathname).includes(username), true);
    // One product name: the authenticator's issuer, the tab title and the
    // installed app's manifest all say the edition's.
    const product = await page.evaluate(() => window.__BRANDING.productName);
    assert.ok(product);
    assert.equal(new URL(otpURI).searchParams.get('issuer'), product);
    assert.equal(decodeURIComponent(new URL(otpURI).pathname), `/${product}:${username}`);
    assert.ok((await page.title()).endsWith(` · ${product}`), await page.title());
    const manifestURL = await page.locator('link[rel="manifest"]').getAttribute('href');
    const manifest = await (await fetch(base + manifestURL)).json();
    assert.equal(manifest.name, product);
    // A wrong code leaves it off.
    await page.getByLabel('Code from the app').fill('000000' === totpNow(otpURI) ? '111111' : '000000');
    await page.getByRole('button', { name: 'Turn on' }).click();
    await statusText(page, 'Invalid verification code');
    await page.getByLabel('Code from the app').fill(totpNow(otpURI));
    await page.getByRole('button', { name: 'Turn on' }).click();
    await statusText(page, 'Two-factor sign-in is on.');
    twoFactorCodes = await page.locator('.codes li code').allTextContents();
    assert.equal(twoFactorCodes.length, 10);
    assert.deepEqual(await codesOnOwnLines(page), twoFactorCodes);
    assert.equal((await apiGet(page, '/api/user')).body.data.user.totpEnabled, true);
    await screenshot(page, 'desktop-2fa-codes');
  });

  await step('sign-in asks for the second factor and refuses a wrong code', async () => {
    await signOut(page);
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Password').fill(pw1);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await heading(page, 'Two-factor sign-in');
    assert.equal((await apiGet(page, '/api/user')).status, 401, 'a pending second factor is no sign-in');
    const wrong = totpNow(otpURI) === '123456' ? '654321' : '123456';
    await page.getByLabel('Verification code').fill(wrong);
    await page.getByRole('button', { name: 'Verify' }).click();
    await statusText(page, 'Invalid verification code');
    await page.getByLabel('Verification code').fill(totpNow(otpURI));
    await page.getByRole('button', { name: 'Verify' }).click();
    await heading(page, 'Apps');
  });

  await step('password change (with the second factor), then reset by a recovery code that works once', async () => {
    await page.getByRole('link', { name: 'Account' }).click();
    await heading(page, 'Account');
    const form = page.getByRole('form', { name: 'Change password' });
    await form.getByLabel('Current password').fill('Not-the-pass-1');
    await form.getByLabel('New password').fill(pw2);
    await form.getByLabel('Verification code').fill(totpNow(otpURI));
    await form.getByRole('button', { name: 'Change password' }).click();
    await statusText(page, 'Current password wrong');
    await form.getByLabel('Current password').fill(pw1);
    await form.getByLabel('Verification code').fill(totpNow(otpURI));
    await form.getByRole('button', { name: 'Change password' }).click();
    await statusText(page, 'Password changed.');
    await signOut(page);

    await page.getByRole('link', { name: 'Forgot your password?' }).click();
    await heading(page, 'Reset your password');
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Recovery code').fill(passwordCodes[3]);
    await page.getByLabel('New password').fill(pw3);
    await page.getByRole('button', { name: 'Reset password' }).click();
    await statusText(page, 'Password reset successfully.');
    // The same code a second time: refused.
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Recovery code').fill(passwordCodes[3]);
    await page.getByLabel('New password').fill(pw1);
    await page.getByRole('button', { name: 'Reset password' }).click();
    await statusText(page, 'Invalid email or recovery code.');

    // The changed password no longer works; the reset one does.
    await page.goto(`${base}/signin`);
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Password').fill(pw2);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.form-status.fail').waitFor();
    await signIn(page, email, pw3, otpURI);
  });

  await step('profile picture upload: stored, served back byte for byte, shown in the header', async () => {
    await page.getByRole('link', { name: 'Account' }).click();
    await heading(page, 'Account');
    const picture = path.join(args.assets, 'icons', 'icon-192.png');
    await page.getByLabel('Picture file').setInputFiles(picture);
    await page.getByRole('button', { name: 'Upload picture' }).click();
    await statusText(page, 'Picture uploaded.');
    const user = (await apiGet(page, '/api/user')).body.data.user;
    assert.ok(user.profilePicture, 'the user names a picture');
    const src = await page.locator('header img.avatar').getAttribute('src');
    assert.equal(src, `/api/user/profile-picture/${encodeURIComponent(user.profilePicture)}`);
    const served = await page.evaluate(async (url) => {
      const res = await fetch(url);
      return { type: res.headers.get('Content-Type'), bytes: Array.from(new Uint8Array(await res.arrayBuffer())) };
    }, src);
    assert.match(served.type, /^image\/png/);
    const want = fs.readFileSync(picture);
    assert.equal(crypto.createHash('sha256').update(Buffer.from(served.bytes)).digest('hex'),
      crypto.createHash('sha256').update(want).digest('hex'));
    await screenshot(page, 'desktop-account');
  });

  await step('turning the welcome app on updates a second tab\'s launcher live', async () => {
    second = await desktop.newPage();
    second.on('pageerror', (err) => consoleErrors.push(String(err)));
    await second.goto(`${base}/views/apps`);
    await heading(second, 'Apps');
    await second.locator('#live-state[data-state="open"]').waitFor();
    await second.evaluate(() => { window.notReloaded = true; });
    // Chromium slows animation frames of a tab in the background, and
    // Playwright waits for frames before it clicks.
    await page.bringToFront();
    await page.getByRole('link', { name: 'Apps' }).click();
    await heading(page, 'Apps');
    const card = (p) => p.locator('li.app-card[data-app-id="brimel_welcome"]');
    await card(page).waitFor();
    const wasOn = (await card(page).getByRole('button', { name: /^Turn (on|off)/ }).getAttribute('aria-pressed')) === 'true';
    if (wasOn) {
      await card(page).getByRole('button', { name: /^Turn off/ }).click();
      await card(second).getByRole('button', { name: /^Turn on/ }).waitFor({ timeout: 60000 });
    }
    await card(page).getByRole('button', { name: /^Turn on/ }).click();
    await card(second).getByRole('button', { name: /^Turn off/ }).waitFor({ timeout: 60000 });
    assert.equal(await card(second).getByRole('button', { name: /^Turn (on|off)/ }).getAttribute('aria-pressed'), 'true');
    assert.equal(await second.evaluate(() => window.notReloaded), true, 'the second tab changed without a reload');
    const listed = (await apiGet(page, '/api/apps/list')).body.data.find((a) => a.id === 'brimel_welcome');
    assert.equal(listed.enabled, true);
    // The app's page is reachable from its card.
    await card(page).getByRole('link').click();
    await page.waitForURL(`${base}/views/${listed.apiPrefix}`);
    await screenshot(second, 'desktop-apps');
  });

  await step('settings: a dependency hides a field until its switch is on; a save reaches the other tab', async () => {
    await second.goto(`${base}/views/settings/appearance`);
    await heading(second, 'Settings');
    await page.bringToFront();
    await page.goto(`${base}/views/settings/security`);
    await heading(page, 'Settings');
    const recipient = page.getByLabel('Recipient', { exact: true });
    const toggle = page.getByLabel('Enable Sign-In Notification');
    await toggle.waitFor();
    assert.equal(await toggle.isChecked(), false);
    assert.equal(await recipient.isVisible(), false, 'hidden while the notification is off');
    await toggle.check();
    assert.equal(await recipient.isVisible(), true, 'shown once the notification is switched on');
    await toggle.uncheck();
    assert.equal(await recipient.isVisible(), false);

    await page.getByRole('link', { name: 'Appearance' }).click();
    const numbers = page.getByLabel('Number Format');
    await numbers.selectOption('de');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await statusText(page, 'Saved 1 setting.');
    const stored = (await apiGet(page, '/api/settings/app')).body.data.find((s) => s.key === 'app.appearance.numberFormat');
    assert.equal(stored.value, 'de');
    // The other tab showed "en" and follows the push.
    await second.waitForFunction(() => {
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent === 'Number Format');
      return label && document.getElementById(label.htmlFor).value === 'de';
    }, null, { timeout: 60000 });
    await screenshot(page, 'desktop-settings');
  });

  await step('settings: personal and instance-wide apart, each label once with its unit once, JSON checked as typed, help texts without raw marks', async () => {
    await page.goto(`${base}/views/settings/profile`);
    await heading(page, 'Settings');
    const everyone = page.getByRole('region', { name: 'For everyone on this instance' });
    await everyone.getByLabel('Max Size (KB)', { exact: true }).waitFor();
    assert.equal(await page.getByText('(KB) (KB)').count(), 0);
    const tabs = await page.locator('nav.tabs a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.ok(tabs.length > 3, tabs.join(' '));
    for (const href of tabs) {
      await page.goto(base + href);
      await page.locator('form.settings-form').waitFor();
      const seen = await page.locator('section.settings-scope').evaluateAll((sections) => sections.map((sec) => ({
        scope: sec.querySelector('h2').textContent,
        labels: [...sec.querySelectorAll('.field > label, .field > .label, .field > button')].map((l) => l.textContent.trim()),
        hints: [...sec.querySelectorAll('.hint')].map((p) => p.textContent),
      })));
      for (const { scope, labels, hints } of seen) {
        const twice = labels.filter((l, i) => labels.indexOf(l) !== i);
        assert.deepEqual(twice, [], `${href}, ${scope}: labels shown twice`);
        for (const l of labels) assert.doesNotMatch(l, /\(([^)]+)\) \(\1\)$/, `${href}: ${l}`);
        for (const t of hints) assert.doesNotMatch(t, /\*\*|`|\]\(/, `${href}, ${scope}: raw Markdown in "${t}"`);
      }
    }

    await page.goto(`${base}/views/settings/notifications`);
    await heading(page, 'Settings');
    const chats = page.getByLabel('Telegram Chat IDs', { exact: true });
    await chats.waitFor();
    assert.equal(await chats.evaluate((el) => el.tagName), 'TEXTAREA');
    const example = await page.locator('.field', { has: chats }).locator('.hint code').textContent();
    assert.deepEqual(Object.keys(JSON.parse(example)).length, 1, 'the example is a JSON object');
    await chats.fill('{"desk": 12345');
    assert.equal(await chats.getAttribute('aria-invalid'), 'true');
    await page.locator('.field', { has: chats }).locator('.field-error', { hasText: 'Not valid JSON' }).waitFor();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await statusText(page, 'Telegram Chat IDs: not a valid value.');
    await chats.fill('{"desk": "12345"}');
    assert.equal(await chats.getAttribute('aria-invalid'), 'false');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await statusText(page, 'Saved 1 setting.');
    const stored = (await apiGet(page, '/api/settings')).body.data.find((x) => x.key.endsWith('notifications.telegram.chatIds'));
    assert.deepEqual(stored.value, { desk: '12345' });
    await screenshot(page, 'desktop-settings-json');
    await page.goto(`${base}/views/settings/appearance`);
    await heading(page, 'Settings');
  });

  await step('a custom theme applies through the CSS object model and its name stays text', async () => {
    const hostile = '<img src=x onerror="window.pwned=1">';
    const saved = await apiPost(page, '/api/themes/custom/save', {
      id: 0, themeId: 'harbour', name: hostile, variables: '--bg: #203040; --accent: #ffcc00;',
    });
    assert.equal(saved.body && saved.body.result, true, JSON.stringify(saved.body));
    await page.reload();
    await heading(page, 'Settings');
    const select = page.getByLabel('Active Theme');
    const optionText = await select.locator('option[value="harbour"]').textContent();
    assert.equal(optionText, hostile, 'the theme name is shown as text');
    await select.selectOption('harbour');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await statusText(page, 'Saved 1 setting.');
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '#203040');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'harbour');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(32, 48, 64)');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    // Back to the built-in theme: the custom variables go away.
    await select.selectOption('blackcherry');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await statusText(page, 'Saved 1 setting.');
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--bg') === '');
  });

  await step('the logo picked in the settings replaces the public logo', async () => {
    await page.goto(`${base}/views/settings/appearance`);
    await heading(page, 'Settings');
    const logo = path.join(args.assets, 'icons', 'icon-512.png');
    await page.getByLabel('Logo', { exact: true }).setInputFiles(logo);
    await page.getByRole('button', { name: 'Upload', exact: true }).click();
    await statusText(page, 'Uploaded.');
    const res = await fetch(`${base}/public/logo.svg`);
    assert.match(res.headers.get('content-type'), /^image\/png/);
    assert.equal(Buffer.compare(Buffer.from(await res.arrayBuffer()), fs.readFileSync(logo)), 0);
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await statusText(page, 'Removed.');
    const back = await fetch(`${base}/public/logo.svg`);
    assert.match(back.headers.get('content-type'), /^image\/svg\+xml/);
  });

  await step('an API key made in the client signs requests until its secret is renewed, it is switched off or deleted', async () => {
    const key = await createKey(page, 'desk script');
    const secret = (await page.locator('code.api-secret').textContent()).trim();
    assert.ok(key && secret);
    await page.getByRole('cell', { name: key }).waitFor();
    await screenshot(page, 'desktop-apikeys');

    const signed = async (sec) => {
      const p = '/extapi/meta/v1/apps';
      const ts = String(Math.floor(Date.now() / 1000));
      const sig = crypto.createHmac('sha256', sec).update(ts + 'GET' + p + '').digest('hex');
      const res = await fetch(base + p, { headers: { 'X-API-Key': key, 'X-Timestamp': ts, 'X-Signature': sig } });
      return { status: res.status, body: await res.json().catch(() => null) };
    };
    const refused = (answer, what) => {
      assert.ok(answer.status !== 200 || (answer.body && answer.body.result === false), `${what}: ${JSON.stringify(answer)}`);
      assert.ok(!(answer.body && Array.isArray(answer.body.data)), `${what} gets no app list`);
    };
    const good = await signed(secret);
    assert.equal(good.status, 200, JSON.stringify(good.body));
    assert.equal(good.body.result, true);
    const welcome = good.body.data.find((a) => a.id === 'brimel_welcome');
    assert.equal(welcome && welcome.enabled, true, 'the key sees the app switched on above');
    refused(await signed(`${secret}x`), 'a wrong signature');

    // A new secret: the old one stops working, the new one works.
    await page.getByLabel('Verification code for key changes').fill(totpNow(otpURI));
    await page.getByRole('button', { name: 'New secret for key desk script' }).click();
    await statusText(page, 'Key desk script has a new secret.');
    const renewed = (await page.locator('code.api-secret').textContent()).trim();
    assert.notEqual(renewed, secret);
    refused(await signed(secret), 'the replaced secret');
    assert.equal((await signed(renewed)).body.result, true);

    // Switched off: refused; deleted: gone from the list and refused.
    await page.getByRole('button', { name: 'Turn off key desk script' }).click();
    await statusText(page, 'Key desk script is off.');
    refused(await signed(renewed), 'a key switched off');
    page.once('dialog', (d) => d.accept());
    await page.getByRole('button', { name: 'Delete key desk script' }).click();
    await statusText(page, 'Key desk script deleted.');
    await page.getByText('You have no API keys.').waitFor();
    refused(await signed(renewed), 'a deleted key');
  });

  await step('installable: the manifest\'s PNG icons have their stated sizes', async () => {
    const href = await page.locator('link[rel="manifest"]').getAttribute('href');
    const manifest = await (await fetch(base + href)).json();
    const pngs = manifest.icons.filter((i) => i.type === 'image/png');
    assert.deepEqual(pngs.map((i) => i.sizes).sort(), ['192x192', '512x512']);
    for (const icon of pngs) {
      const res = await fetch(base + icon.src);
      assert.equal(res.status, 200, icon.src);
      const png = Buffer.from(await res.arrayBuffer());
      assert.equal(png.subarray(1, 4).toString(), 'PNG', icon.src);
      // The IHDR chunk: width and height, big-endian, at bytes 16 and 20.
      assert.equal(`${png.readUInt32BE(16)}x${png.readUInt32BE(20)}`, icon.sizes, icon.src);
    }
  });

  await step('the service worker controls the origin and keeps no /api answer', async () => {
    const info = await page.evaluate(async () => {
      const reg = await navigator.serviceWorker.ready;
      await fetch('/api/user');
      await fetch('/assets/app.css');
      const keys = [];
      for (const name of await caches.keys()) {
        for (const req of await (await caches.open(name)).keys()) keys.push(new URL(req.url).pathname);
      }
      return { scope: reg.scope, keys };
    });
    assert.equal(info.scope, `${base}/`);
    assert.ok(info.keys.length > 0, 'client files are kept');
    assert.deepEqual(info.keys.filter((k) => !k.startsWith('/assets/')), []);
  });

  await step('axe finds no serious or critical violation on the signed-in pages', async () => {
    for (const p of ['/views/apps', '/views/account', '/views/settings/appearance', '/views/apikeys']) {
      await page.goto(base + p);
      await page.locator('h1').waitFor();
      await page.waitForLoadState('networkidle');
      assert.deepEqual(await axeViolations(page), [], p);
    }
  });

  await step('keyboard only: sign-in and the second factor without the mouse', async () => {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, extraHTTPHeaders: { 'X-Real-IP': '10.30.0.1' } });
    const kb = await ctx.newPage();
    await kb.goto(`${base}/signin`);
    for (const [p, title] of [['/signup', 'Create an account'], ['/reset', 'Reset your password']]) {
      await kb.goto(base + p);
      await heading(kb, title);
      assert.deepEqual(await axeViolations(kb), [], p);
      await screenshot(kb, `desktop-${p.slice(1)}`);
    }
    await kb.goto(`${base}/signin`);
    await heading(kb, 'Sign in');
    assert.deepEqual(await axeViolations(kb), [], '/signin');
    const focused = () => kb.evaluate(() => {
      const el = document.activeElement;
      return el ? (el.getAttribute('name') || el.textContent.trim()) : '';
    });
    await kb.keyboard.press('Tab');
    assert.equal(await focused(), 'Skip to content');
    await kb.keyboard.press('Tab');
    assert.equal(await focused(), 'email');
    await kb.keyboard.type(email);
    await kb.keyboard.press('Tab');
    assert.equal(await focused(), 'password');
    await kb.keyboard.type(pw3);
    await kb.keyboard.press('Enter');
    await heading(kb, 'Two-factor sign-in');
    assert.deepEqual(await axeViolations(kb), [], '/signin/code');
    await screenshot(kb, 'desktop-2fa-signin');
    await kb.keyboard.press('Tab');
    assert.equal(await focused(), 'code');
    await kb.keyboard.type(totpNow(otpURI));
    await kb.keyboard.press('Enter');
    await heading(kb, 'Apps');
    // The main navigation is reachable by Tab and opens with Enter.
    for (let i = 0; i < 30 && (await focused()) !== 'Settings'; i += 1) await kb.keyboard.press('Tab');
    assert.equal(await focused(), 'Settings');
    await kb.keyboard.press('Enter');
    await heading(kb, 'Settings');
    await ctx.close();
  });

  await step('phone width (390 px): every page of the account without serious axe violations, a recovery code typed on the phone signs in, no sideways scrolling, codes on their lines, key actions in reach', async () => {
    const phone = await browser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
      extraHTTPHeaders: { 'X-Real-IP': '10.30.0.2' },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    const ph = await phone.newPage();
    ph.on('pageerror', (err) => consoleErrors.push(String(err)));
    for (const [p, title] of [['/signup', 'Create an account'], ['/reset', 'Reset your password'], ['/signin', 'Sign in']]) {
      await ph.goto(base + p);
      await heading(ph, title);
      const width = await ph.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `${p} is ${width} px wide`);
      assert.deepEqual(await axeViolations(ph), [], `${p} at phone size`);
      await screenshot(ph, `phone-${p.slice(1)}`);
    }
    await ph.getByLabel('E-mail').fill(email);
    await ph.getByLabel('Password').fill(pw3);
    await ph.getByRole('button', { name: 'Sign in' }).click();
    await heading(ph, 'Two-factor sign-in');
    assert.deepEqual(await axeViolations(ph), [], '/signin/code at phone size');
    // A recovery code has letters: the phone keyboard must offer them, and
    // what it capitalises (or not) must not matter.
    const codeField = ph.getByLabel('Verification code');
    assert.notEqual(await codeField.getAttribute('inputmode'), 'numeric', 'a digits-only keyboard cannot type a recovery code');
    await codeField.tap();
    await ph.keyboard.type(twoFactorCodes[1].toLowerCase());
    assert.equal(await codeField.inputValue(), twoFactorCodes[1].toLowerCase());
    await screenshot(ph, 'phone-2fa-recovery-code');
    await ph.getByRole('button', { name: 'Verify' }).tap();
    await heading(ph, 'Apps');
    for (const [p, name] of [['/views/apps', 'apps'], ['/views/account', 'account'], ['/views/settings/appearance', 'settings'], ['/views/apikeys', 'apikeys']]) {
      await ph.goto(base + p);
      await ph.locator('h1').waitFor();
      await ph.waitForLoadState('networkidle');
      const width = await ph.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `${p} is ${width} px wide`);
      assert.deepEqual(await axeViolations(ph), [], `${p} at phone size`);
      await screenshot(ph, `phone-${name}`);
    }

    // New password recovery codes on the phone: one per line, downloadable.
    const section = await newRecoveryCodes(ph, pw3);
    const phoneCodes = await codesOnOwnLines(section);
    assert.equal(phoneCodes.length, 10);
    const file = await downloadedCodes(ph, section);
    for (const c of phoneCodes) assert.ok(file.split('\n').includes(c), `${c} is a line of the file`);
    await section.scrollIntoViewIfNeeded();
    await ph.screenshot({ path: path.join(args.out, 'phone-recovery-codes.png'), fullPage: true });

    // A key made on the phone: shortened with a copy button, and every
    // action on the screen without sideways scrolling.
    const key = await createKey(ph, 'phone key');
    const row = ph.getByRole('row', { name: /phone key/ });
    await row.waitFor();
    const shortText = await row.locator('code.key-short [aria-hidden="true"]').textContent();
    assert.ok(shortText.length < key.length, `the key is shortened (${shortText})`);
    for (const name of ['Copy key phone key', 'Turn off key phone key', 'New secret for key phone key', 'Delete key phone key']) {
      await onScreen(ph, ph.getByRole('button', { name }), name);
    }
    await screenshot(ph, 'phone-apikeys-list');
    await ph.getByRole('button', { name: 'Copy key phone key' }).tap();
    await statusText(ph, 'Copied.');
    assert.equal(await ph.evaluate(() => navigator.clipboard.readText()), key);
    await ph.getByLabel('Verification code for key changes').fill(totpNow(otpURI));
    await ph.getByRole('button', { name: 'Turn off key phone key' }).tap();
    await statusText(ph, 'Key phone key is off.');
    ph.once('dialog', (d) => d.accept());
    await ph.getByRole('button', { name: 'Delete key phone key' }).tap();
    await statusText(ph, 'Key phone key deleted.');
    await phone.close();
  });

  await step('new password recovery codes replace the old set; a two-factor recovery code turns the second factor off; a new user name reaches the other tab', async () => {
    await page.bringToFront();
    const section = await newRecoveryCodes(page, pw3);
    const fresh = await section.locator('.codes li code').allTextContents();
    assert.equal(fresh.length, 10);
    assert.deepEqual(fresh.filter((c) => passwordCodes.includes(c)), []);

    const off = page.getByRole('form', { name: 'Turn off two-factor sign-in' });
    await off.getByLabel('Verification code').fill(twoFactorCodes[0]);
    await off.getByRole('button', { name: 'Turn off two-factor sign-in' }).click();
    await statusText(page, 'Two-factor sign-in is off.');
    assert.equal((await apiGet(page, '/api/user')).body.data.user.totpEnabled, false);

    // A new user name reaches the other tab's header through "user-updated".
    const profile = page.getByRole('form', { name: 'Profile' });
    await profile.getByLabel('User name').fill('trader.two');
    await profile.getByRole('button', { name: 'Save profile' }).click();
    await statusText(page, 'Profile saved.');
    await second.locator('header .who', { hasText: 'trader.two' }).waitFor();
    await signOut(page);

    await page.goto(`${base}/reset`);
    await heading(page, 'Reset your password');
    await page.getByLabel('E-mail').fill(email);
    await page.getByLabel('Recovery code').fill(passwordCodes[5]);
    await page.getByLabel('New password').fill(pw1);
    await page.getByRole('button', { name: 'Reset password' }).click();
    await statusText(page, 'Invalid email or recovery code.');
    await page.getByLabel('Recovery code').fill(fresh[0]);
    await page.getByRole('button', { name: 'Reset password' }).click();
    await statusText(page, 'Password reset successfully.');
    // No second factor any more: the password alone signs in.
    await signIn(page, email, pw1);
  });

  await step('with the server stopped, a save says the server cannot be reached and the installed app opens its offline page', async () => {
    await page.bringToFront();
    await page.goto(`${base}/views/settings/appearance`);
    await heading(page, 'Settings');
    // A fresh page holds no CSRF token yet: its first save must fetch one.
    const numbers = page.getByLabel('Number Format');
    await numbers.waitFor();
    await page.waitForLoadState('networkidle');
    await numbers.selectOption((await numbers.inputValue()) === 'de' ? 'en' : 'de');
    server.kill('SIGTERM');
    await new Promise((resolve) => { if (serverExit) resolve(); else server.once('exit', resolve); });
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.locator('.form-status.fail', { hasText: 'The server cannot be reached.' }).waitFor();
    await screenshot(page, 'desktop-server-stopped');
    await page.goto(`${base}/views/apps`);
    await heading(page, 'The server cannot be reached.');
    assert.equal(await page.title(), 'Offline');
    await screenshot(page, 'desktop-offline-page');
  });

  await step('no script error on any page', async () => {
    assert.deepEqual(consoleErrors, []);
  });
} catch (err) {
  try { await screenshot(page, 'failure'); } catch (e) { /* the page may be gone */ }
  await fail(err);
}

await cleanup();
fs.rmSync(dir, { recursive: true, force: true });
console.log(`all ${stepNo} steps passed; screenshots in ${args.out}`);
