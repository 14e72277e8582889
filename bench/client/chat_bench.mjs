// Figures of a chat channel with a long history, printed, not judged: a
// channel of 10,000 messages is written through the send route, then
//   1. the channel opens from another channel of the server: the time from
//      the click to its last message drawn in view;
//   2. the user scrolls back through 2,000 messages: the longest gap
//      between two frames while earlier pages come in;
//   3. another tab of the user sends 50 messages a second for five
//      seconds: how far behind the open channel is when the last one is
//      answered, and the longest frame gap meanwhile.
//
//   node bench/client/chat_bench.mjs --terminal <terminal_testedition> --deps <deps/node-browser> --out <dir>

import { DESKTOP, Walk, parseArgs, post, signIn, signUpAndIn, turnOnApp } from '../../tests/frontend/browser/walk.mjs';

const args = parseArgs(['terminal', 'deps', 'out']);
const w = await Walk.start(args);
const page = await w.page(DESKTOP, 'bench');
const COUNT = 10000;

/** Starts counting frame gaps in the page; stop() answers the longest, in ms. */
const frameWatch = {
  start: (p) => p.evaluate(() => {
    window.benchGap = 0;
    let last = performance.now();
    const tick = (t) => { window.benchGap = Math.max(window.benchGap, t - last); last = t; window.benchRaf = requestAnimationFrame(tick); };
    window.benchRaf = requestAnimationFrame(tick);
  }),
  stop: (p) => p.evaluate(() => { cancelAnimationFrame(window.benchRaf); return Math.round(window.benchGap); }),
};

await w.step('a channel of 10,000 messages opens at its end, scrolls back and stays live', async () => {
  const user = { email: 'chat.bench@example.com', username: 'chat.bench', password: 'B3nch-Chat-Pass!' };
  await signUpAndIn(page, w.base, user);
  await turnOnApp(page, 'Chat');
  const server = (await post(page, '/api/chat/servers', { name: 'Bench' })).body.data;
  const base = `/api/chat/servers/${server.id}`;
  await post(page, `${base}/settings/save`, { key: 'maxSendsPerMinute', value: 0, type: 'int' });
  const channels = await page.evaluate(async (u) => (await (await fetch(u)).json()).data, `${base}/channels`);
  const general = channels.find((c) => c.name === 'general');
  const other = (await post(page, `${base}/channels/create`, { name: 'quiet' })).body.data;
  const seeded = Date.now();
  const sent = await page.evaluate(async ([url, count]) => {
    const crumb = (await (await fetch('/crumb')).json()).data.crumb;
    let next = 0;
    let ok = 0;
    const worker = async () => {
      while (next < count) {
        next += 1;
        const n = next;
        const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: JSON.stringify({ kind: 'message', body: { text: `Message number ${n}` } }) });
        if ((await res.json()).result) ok += 1;
      }
    };
    await Promise.all(Array.from({ length: 8 }, worker));
    return ok;
  }, [`${base}/channels/${general.id}/messages/send`, COUNT]);
  if (sent !== COUNT) throw new Error(`only ${sent} of ${COUNT} messages were taken`);
  console.log(`seeded ${COUNT} messages in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);

  await page.goto(`${w.base}/views/chat/s/${server.id}/c/${other.id}`);
  await page.getByLabel('Message #quiet', { exact: true }).waitFor();
  const lastText = `Message number ${COUNT}`;
  const clicked = Date.now();
  await page.getByRole('navigation', { name: 'Channels of Bench' }).getByRole('link', { name: /general/ }).click();
  await page.waitForFunction((t) => {
    const log = document.querySelector('.chat-log');
    const rows = document.querySelectorAll('.chat-msg .chat-text');
    const row = rows[rows.length - 1];
    if (!log || !row || row.textContent !== t) return false;
    const a = log.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.bottom <= a.bottom + 1 && b.top >= a.top - 1;
  }, lastText, { timeout: 30000, polling: 'raf' });
  const opened = Date.now() - clicked;

  await frameWatch.start(page);
  const scrolled = Date.now();
  const rowsBack = await page.evaluate(async (target) => {
    const log = document.querySelector('.chat-log');
    const count = () => Number(log.dataset.loaded);
    for (let i = 0; i < 200 && count() < target; i += 1) {
      const before = count();
      log.scrollTop = 0;
      log.dispatchEvent(new Event('scroll'));
      for (let k = 0; k < 200 && count() === before; k += 1) await new Promise((r) => requestAnimationFrame(r));
    }
    return count();
  }, 2000);
  const scrollGap = await frameWatch.stop(page);
  const scrollMs = Date.now() - scrolled;
  console.log(`channel of ${COUNT} messages: last message in view ${opened} ms after the click`);
  const drawn = await page.evaluate(() => document.querySelectorAll('.chat-msg').length);
  console.log(`scroll back: ${rowsBack} rows loaded in ${(scrollMs / 1000).toFixed(1)} s (${drawn} drawn), longest frame gap ${scrollGap} ms`);

  // Back at the end, a second tab sends 50 messages a second.
  await page.evaluate(() => { const log = document.querySelector('.chat-log'); log.scrollTop = log.scrollHeight; log.dispatchEvent(new Event('scroll')); });
  const sender = await w.page(DESKTOP, 'sender');
  await signIn(sender, w.base, user);
  await frameWatch.start(page);
  const live = await sender.evaluate(async (url) => {
    const crumb = (await (await fetch('/crumb')).json()).data.crumb;
    const started = performance.now();
    const waits = [];
    let refused = 0;
    for (let i = 1; i <= 250; i += 1) {
      const due = started + i * 20;
      const now = performance.now();
      if (due > now) await new Promise((r) => setTimeout(r, due - now));
      waits.push(fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': crumb }, body: JSON.stringify({ kind: 'message', body: { text: `Live ${i}` } }) })
        .then((r) => r.json()).then((b) => { if (!b.result) refused += 1; }));
    }
    await Promise.all(waits);
    return { seconds: (performance.now() - started) / 1000, refused };
  }, `${base}/channels/${general.id}/messages/send`);
  if (live.refused) throw new Error(`${live.refused} of the live sends were refused`);
  const answered = Date.now();
  await page.waitForFunction(() => [...document.querySelectorAll('.chat-msg .chat-text')].some((e) => e.textContent === 'Live 250'), null, { timeout: 30000, polling: 'raf' });
  const behind = Date.now() - answered;
  const liveGap = await frameWatch.stop(page);

  console.log(`live: 250 messages sent over ${live.seconds.toFixed(1)} s; the last shown ${behind} ms after its answer; longest frame gap ${liveGap} ms`);
});

await w.finish();
