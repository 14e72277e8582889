// The shared pieces of the client's pages, used as a user would:
//
//   node ui_e2e.mjs --terminal <binary> --deps <deps/node-browser> --out <screenshot dir>
//                   --frontend <frontend dir> --esbuild <esbuild>
//
// the backend log's filter groups against the server's own list route; the
// confirm button on the user list (a press alone sends nothing); and, on a
// page of this walk's own (bundled here from the pieces' sources and served
// beside the real server, so the pieces call its routes), the dialog's
// focus, an upload cancelled half way (nothing stored) and one finished,
// the charts and a 10,000-row table that keeps few rows in
// the page and turns into cards on a phone.
// Exit 0 when every step passed, 1 on the first failure, 77 when Chromium
// cannot start here.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { DESKTOP, PHONE, Walk, apiGet, heading, pageUntil, parseArgs, post, settles, signIn, signUpAndIn } from './walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out', 'frontend', 'esbuild']);

// ---- the page of the pieces, bundled from their sources ----
const tree = fs.mkdtempSync(path.join(os.tmpdir(), 'ui-walk-'));
process.on('exit', () => fs.rmSync(tree, { recursive: true, force: true }));
const ui = path.join(args.frontend, 'src', 'ui');
fs.writeFileSync(path.join(tree, 'entry.js'), `
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { html } from ${JSON.stringify(path.join(ui, 'html.js'))};
import { Dialog, Form, Upload } from ${JSON.stringify(path.join(ui, 'components.js'))};
import { post } from ${JSON.stringify(path.join(args.frontend, 'src', 'shell', 'api.js'))};
import { DataTable } from ${JSON.stringify(path.join(ui, 'table.js'))};
import { CandleChart, SeriesChart } from ${JSON.stringify(path.join(ui, 'charts.js'))};
import { CodeField } from ${JSON.stringify(path.join(ui, 'code.js'))};

const day = 86400;
const candles = Array.from({ length: 120 }, (_, i) => {
  const open = 100 + 10 * Math.sin(i / 8);
  const close = open + (i % 2 ? 2.5 : -2.5);
  return { time: 1700000000 + i * day, open: open.toFixed(2), high: (Math.max(open, close) + 1).toFixed(2),
    low: (Math.min(open, close) - 1).toFixed(2), close: close.toFixed(2), volume: String(1000 + (i % 7) * 300) };
});
const markers = [{ time: 1700000000 + 60 * day, position: 'belowBar', shape: 'arrowUp', color: '#2962ff', text: 'Buy' }];
const series = [Array.from({ length: 50 }, (_, i) => 1700000000 + i * day), Array.from({ length: 50 }, (_, i) => 1000 + i * 10)];
const ROWS = Array.from({ length: 10000 }, (_, i) => ({ id: i + 1, name: 'Row ' + (i + 1), qty: (i * 0.25).toFixed(2) }));

// A member's own trades through the journal's routes: a form whose refusals
// the server words, and a list the server pages and filters.
const FILLED_AT = '2026-12-01T10:00:00Z';
const POSITION_FIELDS = [
  { name: 'accountLabel', label: 'Account' },
  { name: 'symbol', label: 'Symbol' },
  { name: 'direction', label: 'Direction', type: 'select', options: [{ value: 'long', label: 'Long' }, { value: 'short', label: 'Short' }] },
  { name: 'amount', label: 'Amount', decimal: true },
  { name: 'price', label: 'Price', decimal: true },
];
const POSITION_FILTERS = [
  { key: 'symbol', label: 'Symbol', type: 'text', operators: ['LIKE', '='] },
  { key: 'direction', label: 'Direction', type: 'choice', operators: ['IN'], options: [{ value: 'long' }, { value: 'short' }] },
];
const newPosition = (v) => post('/api/journal/positions/manual-create', {
  accountLabel: v.accountLabel || '', symbol: v.symbol || '', direction: v.direction || 'long',
  fills: [{ side: v.direction === 'short' ? 'sell' : 'buy', amount: v.amount || '', price: v.price || '', executedAt: FILLED_AT }],
});
const positions = (q) => post('/api/journal/positions/list', { ...q, orderBy: q.orderBy || 'symbol', orderDir: q.orderDir || 'asc' })
  .then((r) => (r.ok ? { ok: true, data: { data: r.data.items || [], totalCount: r.data.totalCount || 0 } } : r));

function MemberPieces() {
  const [round, setRound] = useState(0);
  const [saved, setSaved] = useState('');
  return html\`<section aria-label="Positions piece" class="stack">
    <\${Form} label="New position" submitLabel="Add position" fields=\${POSITION_FIELDS} initial=\${{ direction: 'long' }}
      submit=\${newPosition} onDone=\${(d, v) => { setSaved(v.symbol + ' is added.'); setRound((n) => n + 1); }} />
    <p role="status">\${saved}</p>
    <\${DataTable} label="Positions" reloadOn=\${round} height=\${300} filterFields=\${POSITION_FILTERS} load=\${positions}
      columns=\${[{ key: 'symbol', label: 'Symbol' }, { key: 'direction', label: 'Direction' }, { key: 'accountLabel', label: 'Account' }]} />
  </section>\`;
}

function Pieces() {
  const [open, setOpen] = useState(false);
  const [saved, setSaved] = useState('');
  const [code, setCode] = useState('');
  const [language, setLanguage] = useState('javascript');
  return html\`<main class="page">
    <h1>Shared pieces</h1>
    \${new URLSearchParams(location.search).has('member') ? html\`<\${MemberPieces} />\` : null}
    <section aria-label="Dialog piece">
      <button type="button" onClick=\${() => setOpen(true)}>Open dialog</button>
      <p role="status">\${saved}</p>
      \${open ? html\`<\${Dialog} title="Rename" onClose=\${() => setOpen(false)}>
        <label>New name <input name="name" /></label>
        <button type="button" onClick=\${() => { setSaved('Saved'); setOpen(false); }}>Save name</button>
      <//>\` : null}
    </section>
    <section aria-label="Upload piece">
      <\${Upload} url="/api/user/profile-picture" label="Picture" accept="image/png" />
    </section>
    <section aria-label="Candle piece"><\${CandleChart} candles=\${candles} markers=\${markers} height=\${300} label="Candles" /></section>
    <section aria-label="Series piece"><\${SeriesChart} data=\${series} series=\${[{ label: 'Equity', color: '#e91e63' }]} label="Equity curve" /></section>
    <section aria-label="Code piece">
      <label>Language <select value=\${language} onChange=\${(e) => setLanguage(e.currentTarget.value)}>
        <option value="javascript">JavaScript</option><option value="json">JSON</option></select></label>
      <\${CodeField} label="Script" value=\${code} language=\${language} onChange=\${setCode} />
      <output aria-label="Script text">\${code}</output>
    </section>
    <section aria-label="Table piece">
      <\${DataTable} label="Many rows" pageSize=\${10000} height=\${400}
        columns=\${[{ key: 'id', label: 'ID' }, { key: 'name', label: 'Name' }, { key: 'qty', label: 'Quantity' }]}
        load=\${(q) => Promise.resolve({ ok: true, data: { data: ROWS.slice(0, q.pageSize), totalCount: ROWS.length, page: 1, pageSize: q.pageSize, totalPages: 1 } })} />
    </section>
  </main>\`;
}
render(html\`<\${Pieces} />\`, document.getElementById('root'));
`);
execFileSync(args.esbuild, [path.join(tree, 'entry.js'), '--bundle', '--format=esm', '--splitting', '--target=es2020',
  `--outdir=${path.join(tree, 'out')}`, '--log-level=warning'], { env: { ...process.env, NODE_PATH: path.join(args.frontend, 'node_modules') } });
fs.writeFileSync(path.join(tree, 'out', 'index.html'), `<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Shared pieces</title>
<link rel="stylesheet" href="/assets/app.css"></head><body><div id="root"></div>
<script type="module" src="/walk-pieces/entry.js"></script></body></html>`);

const w = await Walk.start(args);
const { base } = w;
const admin = { email: 'ui.admin@example.com', username: 'ui.admin', password: 'Ui-Adm1n-Secret!' };

/** Serves this walk's page under /walk-pieces/ of the real server's origin. */
async function servePieces(page) {
  await page.route(`${base}/walk-pieces/**`, (route) => {
    const name = new URL(route.request().url()).pathname.replace('/walk-pieces/', '') || 'index.html';
    const file = path.join(tree, 'out', path.normalize(name));
    if (!file.startsWith(path.join(tree, 'out')) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: file.endsWith('.html') ? 'text/html' : 'text/javascript', body: fs.readFileSync(file) });
  });
}

async function noSeriousViolations(p, what) {
  assert.deepEqual(await w.axeViolations(p), [], `axe on ${what}`);
}

async function noSidewaysScroll(p, what) {
  const wide = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(wide <= 1, `${what} scrolls sideways by ${wide}px`);
}

// This walk's own page is served by a route of the browser; the shell's
// service worker would answer for it instead.
const page = await w.page({ ...DESKTOP, serviceWorkers: 'block' }, 'desktop');
await servePieces(page);

await w.step('the administrator filters the backend log with nested groups; the server gets them as built', async () => {
  await signUpAndIn(page, base, admin);
  // The server stores its lines in batches: wait for the start-up's last.
  await pageUntil(page, async () => {
    const crumb = (await (await fetch('/crumb')).json()).data.crumb;
    const count = async (search) => {
      const r = await fetch('/api/logging/records', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb },
        body: JSON.stringify({ query: { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 1 }, search }),
      });
      const body = await r.json();
      return body.result ? body.data.totalCount : 0;
    };
    return (await count(['listening on', 'http:'])) > 0 && (await count([])) > 1;
  }, null, { polling: 250, timeout: 60000 });
  const status = page.locator('.data-table .table-tools [role="status"]');
  let all = 0;
  for (let i = 0; i < 60 && all < 2; i += 1) {
    if (i) await page.waitForTimeout(500);
    await page.goto(`${base}/views/admin/log`);
    await heading(page, 'Backend log');
    await status.filter({ hasText: /in all$/ }).waitFor();
    all = Number((await status.textContent()).split(' ')[0]);
  }
  assert.ok(all > 1, 'more than one stored line');
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/logging/records') && r.method() === 'POST') sent.push(JSON.parse(r.postData())); });

  await page.getByText('Filters', { exact: true }).click();
  const form = page.getByRole('form', { name: 'Filters of log lines' });
  // An unfinished condition is named beside itself and nothing is sent.
  await form.getByRole('button', { name: 'Add condition', exact: true }).click();
  await form.getByLabel('Field of condition 1', { exact: true }).selectOption('app_id');
  await form.getByRole('button', { name: 'Apply filters' }).click();
  const err = form.locator('.filter-row .field-error');
  await err.filter({ hasText: 'Enter one or more values, separated by commas.' }).waitFor();
  assert.equal(await form.getByLabel('Value of condition 1', { exact: true }).getAttribute('aria-invalid'), 'true');
  assert.equal(sent.length, 0, 'an unfinished filter is not sent');
  await noSeriousViolations(page, 'backend log filters');
  await w.screenshot(page, 'log-filter-error');

  // Level is INFO, and (message contains "listening on" or contains a text no line has).
  await form.getByLabel('Field of condition 1', { exact: true }).selectOption('level');
  assert.equal(await err.count(), 0, 'a changed condition drops its old reason');
  await form.getByRole('checkbox', { name: 'INFO' }).check();
  await form.getByRole('button', { name: 'Add group', exact: true }).click();
  await form.getByRole('button', { name: 'Add condition to group 1' }).click();
  await form.getByRole('button', { name: 'Add condition to group 1' }).click();
  await form.getByLabel('Field of condition 1.1', { exact: true }).selectOption('message');
  await form.getByLabel('Field of condition 1.2', { exact: true }).selectOption('message');
  await form.getByLabel('Value of condition 1.1', { exact: true }).fill('listening on http');
  await form.getByLabel('Value of condition 1.2', { exact: true }).fill('no line says 50% of *this*');
  assert.equal(await form.getByLabel('Match in group 1').inputValue(), 'OR');
  await form.getByRole('button', { name: 'Apply filters' }).click();
  await status.filter({ hasText: /^1 in all$/ }).waitFor();
  assert.match(await page.locator('.table-scroll tbody tr:not(.spacer) td[data-label="Message"]').first().textContent(), /listening on/);
  assert.equal(await err.count(), 0);
  assert.deepEqual(sent.at(-1).query.filterGroup, {
    filters: [{ field: 'level', operator: 'IN', value: ['INFO'] }],
    groups: [{
      filters: [{ field: 'message', operator: 'LIKE', value: '*listening on http*' },
        { field: 'message', operator: 'LIKE', value: '*no line says 50% of \\*this\\**' }],
      logic: 'OR',
    }],
    logic: 'AND',
  });
  assert.equal(sent.at(-1).query.page, 1);
  // "All of these" in the group: no line says both.
  await form.getByLabel('Match in group 1').selectOption('AND');
  await form.getByRole('button', { name: 'Apply filters' }).click();
  await page.getByRole('heading', { name: 'No log lines' }).waitFor();
  // A time after every stored line leaves none; cleared, every line is back.
  await form.getByRole('button', { name: 'Clear filters' }).click();
  await page.waitForFunction((n) => {
    const t = document.querySelector('.data-table .table-tools [role="status"]').textContent;
    return /^\d+ in all$/.test(t) && Number(t.split(' ')[0]) >= n;
  }, all);
  assert.deepEqual(sent.at(-1).query.filterGroup, { filters: [], logic: 'AND' });
  await w.screenshot(page, 'log-filtered');
});

await w.step('the confirm button: one press only asks, Escape takes it back and nothing is sent; two presses delete', async () => {
  const other = { email: 'second@example.com', username: 'second.user', password: 'Sec0nd-Secret-Pass!' };
  const p2 = await w.page(DESKTOP, 'second');
  await signUpAndIn(p2, base, other);
  await p2.context().close();
  w.pages.splice(w.pages.indexOf(p2), 1);
  // A context of its own: its clock is the page's fake one, and the later
  // steps' frames and timers are to be the browser's own.
  const cp = await w.page(DESKTOP, 'confirm');
  await signIn(cp, base, admin);
  const deletes = [];
  cp.on('request', (r) => { if (r.url().endsWith('/api/user/admin/delete')) deletes.push(r.postData()); });
  // The page's clock stands still here, so the question is taken back by
  // the key and the focus alone, never by its own time running out.
  await cp.clock.install();
  await cp.goto(`${base}/views/admin/users`);
  await heading(cp, 'Users');
  // Paused a second ahead of the page's own clock; a time already past is
  // refused, and a loaded machine can take longer than that to pass the
  // call on, so a refused pause is asked again from the page's new time.
  for (let tries = 1; ; tries += 1) {
    try {
      await cp.clock.pauseAt((await cp.evaluate(() => Date.now())) + 1000);
      break;
    } catch (err) {
      if (tries === 5 || !/to the past/.test(err.message)) throw err;
    }
  }
  const row = cp.locator('tr', { has: cp.getByText('second.user', { exact: true }) });
  const button = row.getByRole('button', { name: 'Delete', exact: true });
  await button.click();
  const armed = row.getByRole('button', { name: 'Delete second.user? Press again' });
  await armed.waitFor();
  await cp.keyboard.press('Escape');
  await button.waitFor();
  // Armed again, then the focus goes elsewhere: taken back as well.
  await button.click();
  await armed.waitFor();
  await row.getByRole('checkbox').focus();
  await button.waitFor();
  assert.deepEqual(deletes, [], 'no delete without the second press');
  assert.equal(await row.count(), 1);
  await button.click();
  await armed.click();
  await row.waitFor({ state: 'detached' });
  assert.equal(deletes.length, 1);
  const list = await apiGet(cp, '/api/user/admin/list');
  assert.ok(!list.body.data.some((u) => u.username === 'second.user'), 'the user is gone on the server');
  await cp.context().close();
  w.pages.splice(w.pages.indexOf(cp), 1);
});

await w.step('the dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back', async () => {
  await page.goto(`${base}/walk-pieces/index.html`);
  await heading(page, 'Shared pieces');
  const opener = page.getByRole('button', { name: 'Open dialog' });
  await opener.click();
  const dialog = page.getByRole('dialog', { name: 'Rename' });
  await dialog.waitFor();
  const inDialog = () => page.evaluate(() => !!document.activeElement.closest('[role="dialog"]'));
  // The dialog takes the focus once it has been drawn, a frame after it shows.
  await settles(inDialog, true, 'the focus moves into the dialog');
  const seen = new Set();
  for (let i = 0; i < 5; i += 1) {
    await page.keyboard.press('Tab');
    assert.ok(await inDialog(), `Tab ${i + 1} stays inside`);
    seen.add(await page.evaluate(() => document.activeElement.outerHTML.slice(0, 40)));
  }
  assert.equal(seen.size, 3, 'Tab visits the close button, the field and the button in turn');
  for (let i = 0; i < 4; i += 1) {
    await page.keyboard.press('Shift+Tab');
    assert.ok(await inDialog(), `Shift+Tab ${i + 1} stays inside`);
  }
  await noSeriousViolations(page, 'the dialog');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await opener.evaluate((el) => el === document.activeElement), 'the focus is back on the opener');
  assert.equal(await page.getByRole('status').filter({ hasText: 'Saved' }).count(), 0, 'Escape saves nothing');
});

const pictureOf = async () => {
  const { body } = await apiGet(page, '/api/user');
  const user = body && body.data && typeof body.data === 'object' ? body.data : body;
  return (user && (user.profilePicture || (user.user && user.user.profilePicture))) || '';
};
// The pictures stored in the server's data directory.
const storedPictures = () => fs.readdirSync(path.join(w.server.dir, 'appdata'), { recursive: true }).filter((f) => String(f).endsWith('.png'));
// A PNG big enough to take a while at the throttled speed below.
const png = Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6300010000050001' +
  '0d0a2db40000000049454e44ae426082', 'hex')]);
const bigPng = Buffer.concat([png, Buffer.alloc(3 * 1024 * 1024)]);

await w.step('an upload shows its progress, and cancelled half way it stores nothing', async () => {
  assert.equal(await pictureOf(), '');
  assert.deepEqual(storedPictures(), []);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  // About 24 s for the whole file, so the cancel lands half way even when
  // the page is slow to see the progress and to take the click.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 128 * 1024 });
  const upload = page.getByRole('region', { name: 'Upload piece' });
  await upload.getByLabel('Picture').setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: bigPng });
  const bar = upload.getByRole('progressbar', { name: 'Uploading' });
  await bar.waitFor();
  // Some bytes are out, not all: then cancel.
  await page.waitForFunction(() => { const p = document.querySelector('.upload progress'); return p && Number(p.value) > 0 && Number(p.value) < 60; }, null, { polling: 50 });
  await w.screenshot(page, 'upload-progress');
  await upload.getByRole('button', { name: 'Cancel' }).click();
  await upload.getByRole('status').filter({ hasText: 'Upload cancelled.' }).waitFor();
  await bar.waitFor({ state: 'detached' });
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  assert.equal(await pictureOf(), '', 'a cancelled upload stores no picture');
  assert.deepEqual(storedPictures(), [], 'nor any file');
  // The same piece, left to finish, stores it.
  await upload.getByLabel('Picture').setInputFiles({ name: 'small.png', mimeType: 'image/png', buffer: png });
  await upload.getByRole('status').filter({ hasText: 'small.png uploaded.' }).waitFor();
  const name = await pictureOf();
  assert.notEqual(name, '');
  assert.deepEqual(storedPictures().map((f) => path.basename(String(f))), [name]);
});

/** How many pixels of `canvas`-drawn area inside `sel` have roughly `rgb`; the bottom `band` share only when given. */
function pixels(p, sel, rgb, band = 1) {
  return p.evaluate(([s, [r, g, b], share]) => {
    let n = 0;
    for (const c of document.querySelectorAll(`${s} canvas`)) {
      if (!c.width || !c.height) continue;
      const ctx = c.getContext('2d');
      const from = Math.floor(c.height * (1 - share));
      const d = ctx.getImageData(0, from, c.width, c.height - from).data;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 200 && Math.abs(d[i] - r) < 40 && Math.abs(d[i + 1] - g) < 40 && Math.abs(d[i + 2] - b) < 40) n += 1;
    }
    return n;
  }, [sel, rgb, band]);
}

/** Waits until `pixels` finds more than `least`; a chart paints on a frame of its own, later on a loaded machine. */
async function drawn(p, sel, rgb, least, what, band = 1) {
  const until = Date.now() + 60000;
  let n = 0;
  while ((n = await pixels(p, sel, rgb, band)) <= least && Date.now() < until) await p.waitForTimeout(100);
  assert.ok(n > least, `${what}: ${n} pixels`);
}

await w.step('the charts draw candles, volume, a marker and a uPlot series, and follow the page to phone width', async () => {
  const candle = '[aria-label="Candles"]';
  await page.locator(`${candle} canvas`).first().waitFor();
  await page.waitForFunction((s) => [...document.querySelectorAll(`${s} canvas`)].some((c) => c.width > 0), candle);
  await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
  await drawn(page, candle, [0x26, 0xa6, 0x9a], 50, 'rising candles drawn');
  await drawn(page, candle, [0xef, 0x53, 0x50], 50, 'falling candles drawn');
  await drawn(page, candle, [0x26, 0xa6, 0x9a], 20, 'volume bars along the bottom', 0.05);
  await drawn(page, candle, [0x29, 0x62, 0xff], 5, 'the trade marker drawn');
  const equity = '[aria-label="Equity curve"]';
  await page.locator(`${equity} .u-legend`).getByText('Equity').waitFor();
  await drawn(page, equity, [0xe9, 0x1e, 0x63], 20, 'the series line drawn');
  await page.setViewportSize({ width: 390, height: 844 });
  for (const s of [candle, equity]) {
    await page.waitForFunction((sel) => {
      const box = document.querySelector(sel).getBoundingClientRect();
      const widest = Math.max(...[...document.querySelectorAll(`${sel} canvas`)].map((c) => c.getBoundingClientRect().right));
      return box.width <= 390 && widest <= box.right + 1;
    }, s);
  }
  await noSidewaysScroll(page, 'the charts at phone width');
  await w.screenshot(page, 'charts');
  await page.setViewportSize(DESKTOP.viewport);
});

await w.step('a table of 10,000 rows keeps few of them in the page while it scrolls to the end', async () => {
  const table = page.getByRole('region', { name: 'Many rows' });
  await table.waitFor();
  await page.locator('.table-tools [role="status"]', { hasText: '10000 in all' }).waitFor();
  const rows = table.locator('tbody tr:not(.spacer)');
  let most = 0;
  const height = await table.evaluate((el) => el.scrollHeight);
  assert.ok(height > 10000 * 30, 'the scroll area is as tall as every row');
  for (const share of [0, 0.1, 0.37, 0.5, 0.83, 1]) {
    await table.evaluate((el, s) => { el.scrollTop = s * (el.scrollHeight - el.clientHeight); }, share);
    const want = share === 1 ? '10000' : null;
    if (want) await table.locator('td[data-label="ID"]', { hasText: /^10000$/ }).waitFor();
    else await page.waitForFunction(() => true);
    most = Math.max(most, await rows.count());
  }
  assert.ok(most > 5 && most < 100, `rows in the page while scrolling: ${most}`);
  assert.equal(await table.locator('tbody tr:not(.spacer)').last().getAttribute('aria-rowindex'), '10001');
  await noSeriousViolations(page, 'the pieces at desk size');
  await w.screenshot(page, 'pieces');
});

await w.step('at phone size the rows are cards with their labels, and nothing scrolls sideways', async () => {
  const phone = await w.page({ ...PHONE, serviceWorkers: 'block' }, 'phone');
  await servePieces(phone);
  await signIn(phone, base, admin);
  await phone.goto(`${base}/walk-pieces/index.html`);
  await heading(phone, 'Shared pieces');
  const table = phone.getByRole('region', { name: 'Many rows' });
  await table.locator('table.cards').waitFor();
  const cell = table.locator('tbody tr:not(.spacer)').first().locator('td[data-label="Quantity"]');
  await cell.waitFor();
  assert.equal(await cell.getAttribute('data-label'), 'Quantity');
  const rowsShown = await table.locator('tbody tr:not(.spacer)').count();
  assert.ok(rowsShown < 60, `cards in the page: ${rowsShown}`);
  await table.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await table.locator('td[data-label="ID"]', { hasText: /^10000$/ }).waitFor();
  await noSidewaysScroll(phone, 'the pieces at phone size');
  await noSeriousViolations(phone, 'the pieces at phone size');
  await w.screenshot(phone, 'pieces');
  await phone.goto(`${base}/views/admin/log`);
  await heading(phone, 'Backend log');
  await phone.getByText('Filters', { exact: true }).click();
  await phone.getByRole('button', { name: 'Add condition', exact: true }).click();
  await noSidewaysScroll(phone, 'the log filters at phone size');
  await noSeriousViolations(phone, 'the log filters at phone size');
  await w.screenshot(phone, 'log-filters');
});

await w.step('a member uses the pieces open to members on their own data, and finds no administrator page', async () => {
  // New accounts' role grants the journal; the administrator keeps a trade
  // of their own the member must never see.
  const roles = (await apiGet(page, '/api/roles/list')).body.data;
  const userRole = roles.find((r) => r.name === 'User');
  assert.equal((await post(page, '/api/roles/apps/set', { roleId: userRole.id, appIds: ['brimel_journal'] })).body.result, true);
  assert.equal((await post(page, '/api/apps/enable', { appId: 'brimel_journal' })).body.result, true);
  const fill = { side: 'buy', amount: '1', price: '10', executedAt: '2026-11-01T10:00:00Z' };
  const mine = await post(page, '/api/journal/positions/manual-create', { accountLabel: 'Desk', symbol: 'ADMIN/USDT', direction: 'long', fills: [fill] });
  assert.equal(mine.body.result, true, JSON.stringify(mine.body));
  const adminPicture = await pictureOf();

  const member = { email: 'member@example.com', username: 'member.user', password: 'Memb3r-Secret-Pass!' };
  const mp = await w.page({ ...DESKTOP, serviceWorkers: 'block' }, 'member');
  await servePieces(mp);
  await signUpAndIn(mp, base, member);
  assert.equal((await post(mp, '/api/apps/enable', { appId: 'brimel_journal' })).body.result, true);
  await mp.goto(`${base}/walk-pieces/index.html?member`);
  await heading(mp, 'Shared pieces');
  const piece = mp.getByRole('region', { name: 'Positions piece' });
  const status = piece.locator('.table-tools [role="status"]');
  await status.filter({ hasText: /^0 in all$/ }).waitFor();
  await piece.getByText('Nothing here yet.').waitFor();

  // The server's refusals: a missing field beside it, a sentence above the
  // button; what was typed stays.
  const form = piece.getByRole('form', { name: 'New position' });
  const submit = form.getByRole('button', { name: /^(Add position|Try again)$/ });
  await form.getByLabel('Account').fill('Main');
  await form.getByLabel('Amount').fill('2');
  await form.getByLabel('Price').fill('100.50');
  await submit.click();
  await form.locator('.field-error').filter({ hasText: 'This field is required.' }).waitFor();
  assert.equal(await form.getByLabel('Symbol').getAttribute('aria-invalid'), 'true');
  assert.equal(await form.getByLabel('Account').getAttribute('aria-invalid'), 'false');
  assert.equal(await form.getByLabel('Amount').inputValue(), '2');
  await form.getByLabel('Symbol').fill('BTC/USDT');
  await form.getByLabel('Amount').fill('-2');
  await submit.click();
  await form.getByRole('alert').filter({ hasText: 'invalid fill amount: -2' }).waitFor();
  assert.equal(await form.locator('.field-error').count(), 0, 'a changed field drops its old reason');
  await noSeriousViolations(mp, 'a refused form');
  await w.screenshot(mp, 'member-form-refused');
  await form.getByLabel('Amount').fill('2');
  await submit.click();
  await piece.getByRole('status').filter({ hasText: 'BTC/USDT is added.' }).waitFor();
  for (const [symbol, direction] of [['ETH/USDT', 'short'], ['ETHBTC', 'long']]) {
    await form.getByLabel('Symbol').fill(symbol);
    await form.getByLabel('Direction').selectOption(direction);
    await form.getByRole('button', { name: 'Add position' }).click();
    await piece.getByRole('status').filter({ hasText: `${symbol} is added.` }).waitFor();
  }
  const symbols = () => piece.getByRole('region', { name: 'Positions' }).locator('tbody tr:not(.spacer) td[data-label="Symbol"]').allTextContents();
  await status.filter({ hasText: /^3 in all$/ }).waitFor();
  // The member's three, never the administrator's.
  assert.deepEqual(await symbols(), ['BTC/USDT', 'ETH/USDT', 'ETHBTC']);

  // Filters built on the page, applied by the server to this member's rows.
  const sent = [];
  mp.on('request', (r) => { if (r.url().endsWith('/api/journal/positions/list')) sent.push(JSON.parse(r.postData())); });
  await piece.getByText('Filters', { exact: true }).click();
  const filters = piece.getByRole('form', { name: 'Filters of positions' });
  await filters.getByRole('button', { name: 'Add condition', exact: true }).click();
  await filters.getByLabel('Field of condition 1', { exact: true }).selectOption('symbol');
  await filters.getByLabel('Value of condition 1', { exact: true }).fill('ETH');
  await filters.getByRole('button', { name: 'Add condition', exact: true }).click();
  await filters.getByLabel('Field of condition 2', { exact: true }).selectOption('direction');
  await filters.getByRole('checkbox', { name: 'long' }).check();
  await filters.getByRole('button', { name: 'Apply filters' }).click();
  await status.filter({ hasText: /^1 in all$/ }).waitFor();
  assert.deepEqual(await symbols(), ['ETHBTC']);
  assert.deepEqual(sent.at(-1).filterGroup, {
    filters: [{ field: 'symbol', operator: 'LIKE', value: '*ETH*' }, { field: 'direction', operator: 'IN', value: ['long'] }],
    logic: 'AND',
  });
  await filters.getByRole('button', { name: 'Clear filters' }).click();
  await status.filter({ hasText: /^3 in all$/ }).waitFor();

  // The profile picture through the upload piece: the member's own.
  const upload = mp.getByRole('region', { name: 'Upload piece' });
  await upload.getByLabel('Picture').setInputFiles({ name: 'member.png', mimeType: 'image/png', buffer: png });
  await upload.getByRole('status').filter({ hasText: 'member.png uploaded.' }).waitFor();
  const { body } = await apiGet(mp, '/api/user');
  const memberUser = body && body.data && typeof body.data === 'object' ? body.data : body;
  const memberPicture = memberUser.profilePicture || (memberUser.user && memberUser.user.profilePicture) || '';
  assert.notEqual(memberPicture, '');
  assert.notEqual(memberPicture, adminPicture);
  assert.equal(await pictureOf(), adminPicture, "the administrator's picture is untouched");
  await noSeriousViolations(mp, 'the pieces of a member');
  await w.screenshot(mp, 'member-pieces');

  // No administrator page: none in the menu, none by address (whether the
  // shell ships it or loads it on demand); the server refuses their routes.
  await mp.goto(`${base}/views/apps`);
  await heading(mp, 'Apps');
  assert.equal(await mp.locator('header nav a[href^="/views/admin/"]').count(), 0);
  for (const href of ['/views/admin/registration', '/views/admin/requestlog', '/views/admin/cli',
    '/views/admin/users', '/views/admin/roles', '/views/admin/log', '/views/admin/access', '/views/admin/jobs']) {
    await mp.goto(`${base}${href}`);
    await heading(mp, 'Page not found');
    assert.equal(await mp.getByText(admin.username).count(), 0, `nothing of the administrator at ${href}`);
  }
  await noSeriousViolations(mp, 'not found for a member');
  for (const [method, route, sentBody] of [['GET', '/api/user/admin/list'], ['GET', '/api/roles/list'],
    ['POST', '/api/logging/records', { query: { filterGroup: { filters: [], logic: 'AND' }, page: 1, pageSize: 1 } }],
    ['POST', '/api/roles/apps/set', { roleId: userRole.id, appIds: [] }]]) {
    const r = method === 'GET' ? await apiGet(mp, route) : await post(mp, route, sentBody);
    assert.equal(r.status, 403, `${method} ${route}`);
  }
  await mp.context().close();
  w.pages.splice(w.pages.indexOf(mp), 1);
});

await w.finish();
