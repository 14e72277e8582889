// What the browser walks share: a `terminal serve` of their own (free
// loopback port, temporary directory, stop and start again), headless
// Chromium through playwright-core, and pages that fail the walk on a
// console error, an uncaught exception or a request that failed.
//
//   const w = await Walk.start(args);   // args: terminal, deps, out
//   const page = await w.page({ width: 1280, height: 800 });
//   await w.step('name', async () => { ... });
//   await w.finish();

import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const DESKTOP = { viewport: { width: 1280, height: 800 } };
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

export function parseArgs(required) {
  const args = {};
  for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
  for (const k of required) {
    if (!args[k]) { console.error(`missing --${k}`); process.exit(2); }
    args[k] = path.resolve(args[k]);
  }
  return args;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

/** One `terminal serve` over a directory of its own; stop() and start() keep port and data. */
export class Server {
  constructor(binary, dir, port) {
    this.binary = binary;
    this.dir = dir;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.proc = null;
    this.exit = null;
  }

  static async create(binary) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'client-walk-'));
    return new Server(binary, dir, await freePort());
  }

  async start() {
    const log = fs.openSync(path.join(this.dir, 'server.log'), 'a');
    this.exit = null;
    this.proc = spawn(this.binary, [
      'serve', '--addr', `127.0.0.1:${this.port}`,
      '--db-path', path.join(this.dir, 'terminal.db'),
      '--session-db-path', path.join(this.dir, 'session.db'),
      '--data-dir', path.join(this.dir, 'appdata'),
    ], {
      cwd: this.dir,
      env: {
        ...process.env,
        KVT_CREDENTIAL_DIR: path.join(this.dir, 'cred'),
        // Sign-ups seed markets from a product list; nothing listens on the
        // discard port, so no request leaves the machine.
        KVT_TERMINAL_MARKETS_BASE_URL: 'http://127.0.0.1:9',
      },
      stdio: ['ignore', log, log],
    });
    const proc = this.proc;
    proc.on('exit', (code, signal) => { if (this.proc === proc) this.exit = { code, signal }; });
    for (let i = 0; i < 600; i += 1) {
      if (this.exit) throw new Error(`terminal serve ended early: ${JSON.stringify(this.exit)}`);
      try {
        if ((await fetch(`${this.base}/crumb`)).ok) return;
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('terminal serve did not answer /crumb within 60 s');
  }

  async stop() {
    const proc = this.proc;
    if (!proc || this.exit) return;
    const gone = new Promise((resolve) => proc.once('exit', resolve));
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 20000);
    await gone;
    clearTimeout(t);
  }

  logTail() {
    try {
      return fs.readFileSync(path.join(this.dir, 'server.log'), 'utf8').split('\n').slice(-40).join('\n');
    } catch { return ''; }
  }
}

export class Walk {
  static async start(args) {
    const w = new Walk();
    w.args = args;
    const requireDep = createRequire(path.join(args.deps, 'package.json'));
    let chromium;
    try {
      ({ chromium } = requireDep('playwright-core'));
      w.axe = requireDep('axe-core');
    } catch (err) {
      console.error(`the npm packages of this walk are missing under ${args.deps} (run scripts/install-deps.sh): ${err.message}`);
      process.exit(1);
    }
    fs.mkdirSync(args.out, { recursive: true });
    w.server = await Server.create(args.terminal);
    process.on('unhandledRejection', (err) => w.fail(err));
    await w.server.start();
    w.base = w.server.base;
    try {
      w.browser = await chromium.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
      });
    } catch (err) {
      console.log(`SKIP: Chromium cannot start here: ${err.message.split('\n')[0]}`);
      await w.server.stop();
      process.exit(77);
    }
    w.problems = [];
    w.offline = false;
    w.stepNo = 0;
    w.pages = [];
    return w;
  }

  /** A page in a context of its own; every error it shows fails the walk. */
  async page(options = DESKTOP, name = 'page') {
    const ctx = await this.browser.newContext({ ...options, extraHTTPHeaders: { 'X-Real-IP': `10.40.0.${this.pages.length + 1}` } });
    const page = await ctx.newPage();
    // Waits are for what the user sees; the bound is wide because the suite
    // runs the walks beside thousands of other tests on a loaded machine.
    page.setDefaultTimeout(60000);
    this.watch(page, name);
    this.pages.push(page);
    return page;
  }

  watch(page, name) {
    page.on('pageerror', (err) => this.problems.push(`${name}: uncaught ${err}`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      // While the server is stopped on purpose, the browser itself reports
      // the socket's and the fetches' failed connections.
      if (this.offline && /ERR_CONNECTION_REFUSED|WebSocket connection/.test(msg.text())) return;
      // Chromium repeats every answer of status 400 or more as a console
      // line, including those the page expects and handles (the 401 of
      // /api/user before sign-in, a refused form); answers are judged by
      // the response check below instead.
      if (/^Failed to load resource: the server responded with a status of/.test(msg.text())) return;
      if (this.offline && /^Failed to load resource/.test(msg.text())) return;
      this.problems.push(`${name}: console error ${msg.text()}`);
    });
    page.on('requestfailed', (req) => {
      const why = req.failure() ? req.failure().errorText : '';
      // A fetch cut short by leaving its page is no failure of the page.
      if (why === 'net::ERR_ABORTED') return;
      if (this.offline) return;
      this.problems.push(`${name}: request failed ${req.method()} ${req.url()} ${why}`);
    });
    // A server fault, or a file of the client itself that is missing.
    page.on('response', (res) => {
      const url = new URL(res.url());
      const missing = res.status() >= 400 && url.pathname.startsWith('/assets/');
      if (res.status() >= 500 || missing) this.problems.push(`${name}: ${res.status()} from ${res.request().method()} ${res.url()}`);
    });
  }

  async step(name, fn) {
    this.stepNo += 1;
    const started = Date.now();
    try {
      await fn();
      assert.deepEqual(this.problems, [], 'errors the pages showed');
    } catch (err) {
      err.message = `step ${this.stepNo} "${name}": ${err.message}`;
      for (const [i, p] of this.pages.entries()) {
        await this.screenshot(p, `failure-${this.stepNo}-${i}`).catch(() => {});
      }
      await this.fail(err);
    }
    console.log(`ok ${this.stepNo} - ${name} (${Date.now() - started} ms)`);
  }

  async screenshot(page, name) {
    const w = page.viewportSize().width;
    await page.screenshot({ path: path.join(this.args.out, `${name}-${w}.png`), fullPage: true });
  }

  /** Serious and critical accessibility violations on the page as it is now. */
  async axeViolations(page) {
    await page.evaluate(this.axe.source);
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }

  async fail(err) {
    console.error(`FAIL: ${err && err.stack ? err.stack : err}`);
    console.error(`---- server log (last lines; all of it in ${this.server.dir}/server.log) ----\n${this.server.logTail()}`);
    if (this.browser) await this.browser.close().catch(() => {});
    await this.server.stop();
    process.exit(1);
  }

  async finish() {
    await this.browser.close();
    await this.server.stop();
    fs.rmSync(this.server.dir, { recursive: true, force: true });
    console.log(`all ${this.stepNo} steps passed; screenshots in ${this.args.out}`);
  }
}

/** Waits for the page's heading, as long as any other wait of a walk. */
export async function heading(page, text) {
  await page.getByRole('heading', { level: 1, name: text }).waitFor();
}

/**
 * For reads that do not wait (a value, a count, a list of texts): reads
 * again until `read()` gives `want`, then fails with the last reading once
 * `ms` have passed. The page may still be fetching or drawing what the read
 * checks.
 */
export async function settles(read, want, message, ms = 60000) {
  const until = Date.now() + ms;
  let got = await read();
  while (!isDeepStrictEqual(got, want) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
    got = await read();
  }
  assert.deepEqual(got, want, message);
}

/**
 * Evaluates `fn(arg)` in the page, which may be async (a fetch), until it
 * gives a truthy value; fails once `timeout` ms have passed. Playwright's
 * waitForFunction takes the promise an async function returns for a truthy
 * value at once, so a wait on a fetch goes through here. A reading cut by
 * a navigation is read again.
 */
export async function pageUntil(page, fn, arg = null, { polling = 100, timeout = 30000 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    let got = false;
    try {
      got = await page.evaluate(fn, arg);
    } catch (err) {
      if (!/Execution context was destroyed|navigat/i.test(String(err && err.message))) throw err;
    }
    if (got) return got;
    if (Date.now() >= until) throw new Error(`pageUntil: still false after ${timeout} ms: ${String(fn).slice(0, 160)}`);
    await new Promise((r) => setTimeout(r, polling));
  }
}

/** An /api answer fetched inside the page (its cookies). */
export function apiGet(page, p) {
  return page.evaluate(async (url) => {
    const res = await fetch(url, { cache: 'no-store' });
    const text = await res.text();
    let body = null;
    try { body = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, body };
  }, p);
}

/** Signs an existing user in through the sign-in page; lands on the app list. */
export async function signIn(page, base, { email, password }) {
  await page.goto(`${base}/signin`);
  await heading(page, 'Sign in');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await heading(page, 'Apps');
}

/** Signs up through the pages and signs in; lands on the app list. */
export async function signUpAndIn(page, base, { email, username, password }) {
  await page.goto(`${base}/signup`);
  await heading(page, 'Create an account');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('User name').fill(username);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Your account is ready' }).waitFor();
  await page.getByRole('link', { name: 'Continue to sign in' }).click();
  await heading(page, 'Sign in');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await heading(page, 'Apps');
}

/** Whether a user could press the button: it lies inside its card's cell, not cut off below it. */
export async function pressable(p, button) {
  await button.scrollIntoViewIfNeeded();
  return button.evaluate((el) => {
    const cell = el.closest('td');
    const b = el.getBoundingClientRect();
    const c = cell ? cell.getBoundingClientRect() : null;
    return !!c && b.height > 0 && b.top >= c.top - 1 && b.bottom <= c.bottom + 1;
  });
}

/** A POST of the signed-in page's user with its CSRF token: { status, body }. */
export function post(p, url, body = {}) {
  return p.evaluate(async ([u, b]) => {
    const crumb = await (await fetch('/crumb', { cache: 'no-store' })).json().catch(() => ({}));
    const token = crumb && crumb.data ? crumb.data.crumb : '';
    const res = await fetch(u, { method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token }, body: JSON.stringify(b) });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, [url, body]);
}

/** Fails unless the page fits a phone's width without sideways scrolling. */
export async function fitsPhone(p) {
  const width = await p.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width} px wide at phone size`);
}

/** Switches the app `name` on in the app list the page shows, unless it is on. */
export async function turnOnApp(p, name) {
  const toggle = p.getByRole('button', { name: new RegExp(`^Turn (on|off) ${name}$`) });
  await toggle.first().waitFor();
  if ((await toggle.getAttribute('aria-pressed')) !== 'true') {
    await p.getByRole('button', { name: `Turn on ${name}` }).click();
    await p.getByRole('button', { name: `Turn off ${name}` }).waitFor();
  }
}

/**
 * A webhook's far end on loopback: `received` holds every request it got,
 * `requestTo(path, ms)` waits for the first one to `path`, `close()` ends it.
 */
export async function webhookSink() {
  const received = [];
  const waiters = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, body });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"ok":true}');
      waiters.splice(0).forEach((f) => f());
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const requestTo = (path, ms = 90000) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`the webhook ${path} got no request within ${ms / 1000} s`)), ms);
    const check = () => {
      const got = received.find((r) => r.url === path);
      if (got) { clearTimeout(t); resolve(got); } else waiters.push(check);
    };
    check();
  });
  return { base: `http://127.0.0.1:${server.address().port}`, received, requestTo, close: () => server.close() };
}

/** The administrator signed in on `admin` gives the User role exactly the apps `appIds`. */
export async function grantUserRole(admin, appIds) {
  const roles = await admin.evaluate(async () => (await (await fetch('/api/roles/list', { cache: 'no-store' })).json()).data);
  const userRole = roles.find((r) => r.name === 'User');
  assert.ok(userRole, 'the User role is listed');
  const set = await post(admin, '/api/roles/apps/set', { roleId: userRole.id, appIds });
  assert.equal(set.body && set.body.result, true, `the User role's apps: ${JSON.stringify(set.body)}`);
}
