// What the chat walks share: a second instance beside the walk's own, the
// instance's permission to reach loopback hosts, opening chat, the locators
// of a channel's composer and message rows, waiting for a sealed file that
// may not have reached the host yet, and a picture made here.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';

import { Server, Walk, heading, parseArgs, post, turnOnApp } from './walk.mjs';

/**
 * Starts a second test-edition server beside the walk's: the walk's own end
 * (success or failure) stops it too, and a failure prints its log first.
 * Returns the server (its `base` address and data `dir`).
 */
export async function secondInstance(w, terminal) {
  const other = await Server.create(terminal);
  try { await other.start(); } catch (err) { await w.fail(err); }
  const finish = w.finish.bind(w);
  const fail = w.fail.bind(w);
  w.finish = async () => { await other.stop(); fs.rmSync(other.dir, { recursive: true, force: true }); await finish(); };
  w.fail = async (err) => { console.error(`---- B's server log ----\n${other.logTail()}`); await other.stop(); await fail(err); };
  return other;
}

/**
 * A walk of the command line's arguments with a second instance beside it:
 * { args, w, a (the walk's own address), other, b (the second's address) }.
 */
export async function twoInstances() {
  const args = parseArgs(['terminal', 'deps', 'out']);
  const w = await Walk.start(args);
  const other = await secondInstance(w, args.terminal);
  return { args, w, a: w.base, other, b: other.base };
}

/** Ann, Bob and Cy of a walk, named after `tag` ("kb": kb.ann@example.com, "Kb-Ann-Secret-1!"). */
export function people(tag) {
  const cap = (t) => t[0].toUpperCase() + t.slice(1);
  const one = (name) => ({ email: `${tag}.${name}@example.com`, username: `${tag}.${name}`, password: `${cap(tag)}-${cap(name)}-Secret-1!` });
  return { ann: one('ann'), bob: one('bob'), cy: one('cy') };
}

/** Lets the instance's chat reach loopback hosts (the page's user is its administrator). */
export async function allowLoopback(p) {
  const r = await post(p, '/api/settings', [{ key: 'outbound.allowedHosts', value: ['127.0.0.0/8'], type: 'strings', appId: 'app' }]);
  assert.equal(r.body && r.body.result, true, JSON.stringify(r.body));
}

/** Turns chat on for the user and opens its home. */
export async function openChat(p) {
  await turnOnApp(p, 'Chat');
  await p.getByRole('link', { name: 'Chat', exact: true }).first().click();
  await heading(p, 'Chat');
}

/** The composer of a channel, by the channel's name. */
export const composer = (p, channel = 'general') => p.getByLabel(`Message #${channel}`, { exact: true });

/** A message row by the text it shows (quotes of it in replies do not count). */
export const message = (p, text) => p.locator('.chat-msg').filter({ has: p.locator('.chat-text', { hasText: text }) });

/** Presses "Load it again" in `row` until what `shown` names appears (the blob may not have reached the host yet). */
export async function whenLoaded(row, shown) {
  for (;;) {
    const again = row.getByRole('button', { name: 'Load it again' });
    await shown.or(again).first().waitFor({ timeout: 30000 });
    if (!(await again.count())) return;
    await again.click();
  }
}

/** A PNG of one colour (width x height), made here. */
export function png(width, height, [r, g, bl]) {
  const table = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (buf) => { let c = 0xffffffff; for (const x of buf) c = table[(c ^ x) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4); ihdr[8] = 8; ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, bl]).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

/**
 * On a signed-in page with chat open: saves the handle, makes a server of
 * `name` and an invite, and comes back to #general. Returns the server's
 * id, the id of #general and the invite's link.
 */
export async function serverWithInvite(p, { handle, name }) {
  const mine = p.getByRole('form', { name: 'Your handle' });
  await mine.getByLabel('Handle').fill(handle);
  await mine.getByRole('button', { name: 'Save handle' }).click();
  await mine.getByText(`Your handle is @${handle}.`).waitFor();
  const form = p.getByRole('form', { name: 'New server' });
  await form.getByLabel('Server name').fill(name);
  await form.getByRole('button', { name: 'Create server' }).click();
  await heading(p, new RegExp(`^${name}`));
  const serverId = new URL(p.url()).pathname.split('/')[4];
  await composer(p).waitFor();
  const nav = p.getByRole('navigation', { name: /^Channels of / });
  await nav.getByRole('link', { name: 'Invites', exact: true }).click();
  await p.getByRole('form', { name: 'New invite' }).getByRole('button', { name: 'Create invite' }).click();
  const inviteLink = (await p.locator('.chat-invite code').first().textContent()).trim();
  await nav.getByRole('link', { name: /general\b/ }).click();
  await composer(p).waitFor();
  const r = await p.evaluate(async (id) => (await fetch(`/api/chat/servers/${encodeURIComponent(id)}/channels`, { cache: 'no-store' })).json(), serverId);
  const channelId = r.data.find((c) => c.name === 'general').id;
  return { serverId, channelId, inviteLink };
}

/** On a signed-in page with chat open: joins by the invite's link and waits for the server's #general. */
export async function joinByLink(p, link, name) {
  const join = p.getByRole('form', { name: 'Join a server' });
  await join.getByLabel('Invite link').fill(link);
  await join.getByRole('button', { name: 'Join server' }).click();
  await heading(p, new RegExp(`^${name}`));
  await composer(p).waitFor();
}
