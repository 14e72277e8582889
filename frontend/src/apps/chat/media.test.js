import test from 'node:test';
import assert from 'node:assert/strict';

import {
  CHUNK_REQUEST_CAP, CHUNK_TRIES, OVERHEAD, OpenedFiles, chunkPlan, imageSize, importKey, initBody, mediaBody, mediaItem, newKey, oneShotLimit, open, retryable, seal, thumbSize,
  tooLarge, uploadSealed, withRetries,
} from './media.js';

/** The server's geometry rule: the smallest whole number of pieces that holds the size. */
const geometryHolds = (size, c, n) => c * n >= size && c * (n - 1) < size;

test('a file is cut into contiguous pieces the server\'s geometry rule accepts', () => {
  for (const [size, chunk, want] of [
    [10, 4, [[0, 4], [4, 8], [8, 10]]],
    [8, 4, [[0, 4], [4, 8]]],
    [1, 4, [[0, 1]]],
    [4, 4, [[0, 4]]],
    [5 * 1024 * 1024 + 1, 1024 * 1024, null],
  ]) {
    const p = chunkPlan(size, chunk);
    if (want) assert.deepEqual(p.ranges, want, `${size}/${chunk}`);
    assert.equal(p.totalChunks, p.ranges.length);
    assert.ok(geometryHolds(size, p.chunkSize, p.totalChunks), `${size}/${chunk}`);
    assert.equal(p.ranges[0][0], 0);
    assert.equal(p.ranges.at(-1)[1], size);
    for (let i = 1; i < p.ranges.length; i += 1) assert.equal(p.ranges[i][0], p.ranges[i - 1][1]);
  }
  // The default piece, sealed and in its form, stays under the route's cap.
  assert.ok(chunkPlan(1).chunkSize + OVERHEAD + 1024 < CHUNK_REQUEST_CAP);
});

test('the one-shot limit is the smaller of the user\'s value and the host\'s ceiling, defaults filling the gaps', () => {
  const s = (value, isUserSpecific) => ({ appId: 'brimel_chat', key: 'chat.oneShotMaxKB', value, isUserSpecific });
  for (const [list, kb] of [
    [[], 10240],
    [null, 10240],
    [[s(64, false)], 64],
    [[s(64, true)], 64],
    [[s(64, false), s(500, true)], 64],
    [[s(5000, false), s(500, true)], 500],
    [[{ appId: 'brimel_chat', key: 'oneShotMaxKB', value: 7, isUserSpecific: false }], 7],
    [[s(0, false), s('x', true)], 10240],
    [[{ key: 'chat.videoMaxSizeMb', value: 1, isUserSpecific: false }], 10240],
  ]) assert.equal(oneShotLimit(list), kb * 1024, JSON.stringify(list));
});

test('only the server\'s size refusal sends a file in pieces; only a broken line or server is retried', () => {
  for (const [r, big] of [
    [{ ok: false, code: 1009, data: 'File too large: 5000 bytes exceeds the 1 KB limit.' }, true],
    [{ ok: false, code: 1009, data: 'Daily media quota exceeded: 1 of 2 bytes already used today.' }, false],
    [{ ok: false, code: 1009, data: null }, false],
    [{ ok: true, code: 0, data: { blobId: 'b' } }, false],
  ]) assert.equal(tooLarge(r), big, JSON.stringify(r));
  for (const [r, again] of [
    [{ ok: false, status: 0 }, true],
    [{ ok: false, status: 502 }, true],
    [{ ok: false, status: 0, cancelled: true }, false],
    [{ ok: false, status: 200, code: 1009, data: 'Chunk out of order: expected 1, got 2' }, false],
    [{ ok: false, status: 413 }, false],
    [{ ok: true, status: 200 }, false],
  ]) assert.equal(retryable(r), again, JSON.stringify(r));
});

test('a session\'s init names the plain size and geometry, a DM or a channel', () => {
  const file = { name: 'clip.webm', type: 'video/webm', size: 10 };
  const plan = chunkPlan(10, 4);
  assert.deepEqual(initBody({ serverId: 's', channelId: 'c' }, file, plan),
    { serverId: 's', channelId: 'c', mimeType: 'video/webm', totalSize: 10, fileName: 'clip.webm', chunkSize: 4, totalChunks: 3 });
  assert.deepEqual(initBody({ dmId: 'dm1' }, file, plan),
    { dmId: 'dm1', mimeType: 'video/webm', totalSize: 10, fileName: 'clip.webm', chunkSize: 4, totalChunks: 3 });
});

test('a file\'s entry in its message keeps the fields in order and leaves the empty ones out', () => {
  const full = mediaItem({ height: 24, width: 48, totalChunks: 3, chunkSize: 4, formatVersion: 2, sizeBytes: 10, mime: 'image/png', fileName: 'a.png', decryptionKey: 'k', thumbnailBlobId: 't', blobId: 'b' });
  assert.deepEqual(Object.keys(full), ['blobId', 'thumbnailBlobId', 'decryptionKey', 'fileName', 'mime', 'sizeBytes', 'formatVersion', 'chunkSize', 'totalChunks', 'width', 'height']);
  assert.deepEqual(mediaItem({ blobId: 'b', thumbnailBlobId: '', chunkSize: 0, width: undefined, formatVersion: 1 }), { blobId: 'b', formatVersion: 1 });
  assert.deepEqual(mediaBody([{ blobId: 'b' }], '  hi '), { text: 'hi', items: [{ blobId: 'b' }] });
  assert.deepEqual(mediaBody([{ blobId: 'b' }], '   '), { items: [{ blobId: 'b' }] });
});

test('a thumbnail keeps the picture\'s shape within its edge and never enlarges it', () => {
  for (const [w, h, want] of [
    [1280, 640, { width: 320, height: 160 }],
    [640, 1280, { width: 160, height: 320 }],
    [48, 24, { width: 48, height: 24 }],
    [100000, 10, { width: 320, height: 1 }],
  ]) assert.deepEqual(thumbSize(w, h), want, `${w}x${h}`);
});

/** Bytes from hex and text pieces. */
const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)));
const be32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const le16 = (n) => [n & 255, n >>> 8];
const le24 = (n) => [n & 255, (n >>> 8) & 255, n >>> 16];

test('a picture\'s declared size is read from its header without decoding it', () => {
  const vp8l = (w, h) => { const v = (w - 1) | ((h - 1) << 14); return [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, (v >>> 24) & 255]; };
  for (const [name, b, want] of [
    ['png', bytes([0x89], 'PNG\r\n\x1a\n', be32(13), 'IHDR', be32(48), be32(24), [8, 2, 0, 0, 0]), { width: 48, height: 24 }],
    ['huge png', bytes([0x89], 'PNG\r\n\x1a\n', be32(13), 'IHDR', be32(100000), be32(100000), [8, 2, 0, 0, 0]), { width: 100000, height: 100000 }],
    ['gif', bytes('GIF89a', le16(640), le16(480), [0, 0, 0]), { width: 640, height: 480 }],
    // A JPEG whose frame header follows an APP0 segment and a 0xff fill byte.
    ['jpeg', bytes([0xff, 0xd8, 0xff, 0xe0], [0, 16], 'JFIF\0', new Array(9).fill(0), [0xff, 0xff, 0xc0, 0, 17, 8], [1, 0x2c], [3, 0x20], new Array(12).fill(0)), { width: 800, height: 300 }],
    ['webp extended', bytes('RIFF', be32(0), 'WEBPVP8X', be32(10), [0, 0, 0, 0], le24(4095), le24(2047), [0, 0]), { width: 4096, height: 2048 }],
    ['webp lossless', bytes('RIFF', be32(0), 'WEBPVP8L', be32(10), [0x2f], vp8l(300, 200), new Array(8).fill(0)), { width: 300, height: 200 }],
    ['webp lossy', bytes('RIFF', be32(0), 'WEBPVP8 ', be32(10), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(320), le16(240), [0, 0]), { width: 320, height: 240 }],
    ['text', bytes('hello, this is not a picture at all'), null],
    ['short png', bytes([0x89], 'PNG'), null],
    ['jpeg without a frame', bytes([0xff, 0xd8, 0xff, 0xe0], [0, 4], [0, 0], [0x12, 0x34], new Array(8).fill(0)), null],
  ]) assert.deepEqual(imageSize(b), want, name);
});

const join = (list) => { const out = new Uint8Array(list.reduce((n, p) => n + p.length, 0)); let at = 0; for (const p of list) { out.set(p, at); at += p.length; } return out; };
/** The sealed pieces of `plain` cut at `chunk` plain bytes (one piece when 0). */
async function sealPieces(key, plain, chunk) {
  const plan = chunkPlan(plain.length, chunk || plain.length);
  const out = [];
  for (const [i, [from, to]] of plan.ranges.entries()) out.push(await seal(key, i, i === plan.totalChunks - 1, plain.subarray(from, to)));
  return out;
}
/** Ways a stored file can be spoiled, each of which must fail to open: [why, bytes]. */
function spoiled(pieces) {
  const whole = join(pieces);
  const flip = (at) => { const b = whole.slice(); b[at] ^= 0x20; return b; };
  const cases = [
    ['a changed byte in the IV', flip(3)],
    ['a changed byte in the ciphertext', flip(16)],
    ['a changed byte in the last tag', flip(whole.length - 1)],
    ['cut by one byte', whole.subarray(0, whole.length - 1)],
    ['cut inside the IV', whole.subarray(0, whole.length - pieces.at(-1).length + 10)],
  ];
  if (pieces.length > 1) {
    cases.push(['swapped pieces', join([pieces[1], pieces[0], ...pieces.slice(2)])]);
    cases.push(['the last piece dropped', join(pieces.slice(0, -1))]);
    cases.push(['a middle piece dropped', join([pieces[0], ...pieces.slice(2)])]);
  }
  return cases;
}

test('a sealed file opens only whole, in order and with its key; each piece is exactly 32 bytes longer', async () => {
  const { key } = await newKey();
  const plain = Uint8Array.from({ length: 10 }, (_, i) => i * 7);
  const plan = chunkPlan(10, 4);
  const pieces = [];
  for (const [i, [from, to]] of plan.ranges.entries()) pieces.push(await seal(key, i, i === plan.totalChunks - 1, plain.subarray(from, to)));
  assert.deepEqual(pieces.map((p) => p.length), [4 + OVERHEAD, 4 + OVERHEAD, 2 + OVERHEAD]);
  assert.deepEqual(await open(key, join(pieces), 4), plain);
  // One piece (a one-shot file).
  assert.deepEqual(await open(key, await seal(key, 0, true, plain)), plain);
  const other = (await newKey()).key;
  const tampered = join(pieces); tampered[40] ^= 1;
  for (const [why, blob, k, chunk] of [
    ['swapped pieces', join([pieces[1], pieces[0], pieces[2]]), key, 4],
    ['the last piece dropped', join(pieces.slice(0, 2)), key, 4],
    ['another key', join(pieces), other, 4],
    ['a flipped byte', tampered, key, 4],
    ['read as one piece', join(pieces), key, 0],
    ['cut inside the IV', join(pieces).subarray(0, 2 * (4 + OVERHEAD) + 10), key, 4],
  ]) await assert.rejects(open(k, blob, chunk), undefined, why);
});

test('WebCrypto and the bundled cipher seal the same bytes; each opens what the other sealed, whole, and neither a spoiled file', async () => {
  const { text } = await newKey();
  const web = await importKey(text, globalThis.crypto.subtle);
  const script = await importKey(text, null);
  // Byte for byte: the same IV and additional data give the same ciphertext and tag.
  const iv = Uint8Array.from({ length: 16 }, (_, i) => 200 - i);
  const ad = Uint8Array.of(0, 0, 0, 2, 1);
  for (const size of [0, 1, 15, 16, 17, 1000]) {
    const plain = Uint8Array.from({ length: size }, (_, i) => (i * 13 + 5) & 255);
    const a = await web.seal(iv, ad, plain);
    assert.equal(a.length, size + 16, `${size}: ciphertext and tag`);
    assert.deepEqual(await script.seal(iv, ad, plain), a, `${size} bytes`);
  }
  const plain = Uint8Array.from({ length: 10 }, (_, i) => i * 7 + 1);
  const other = await importKey((await newKey()).text, null);
  for (const [from, sealer, opener] of [['WebCrypto', web, script], ['the bundled cipher', script, web]]) {
    for (const [layout, chunk] of [['one piece', 0], ['three pieces', 4]]) {
      const pieces = await sealPieces(sealer, plain, chunk);
      assert.deepEqual(pieces.map((p) => p.length - OVERHEAD), chunk ? [4, 4, 2] : [10], `${from}, ${layout}`);
      assert.deepEqual(await open(opener, join(pieces), chunk), plain, `sealed by ${from}, ${layout}`);
      assert.deepEqual(await open(sealer, join(pieces), chunk), plain, `opened by ${from} itself, ${layout}`);
      for (const [why, blob] of spoiled(pieces)) {
        for (const k of [opener, sealer]) await assert.rejects(open(k, blob, chunk), undefined, `sealed by ${from}, ${layout}: ${why}`);
      }
      await assert.rejects(open(other, join(pieces), chunk), undefined, `sealed by ${from}, ${layout}: another key`);
      if (chunk) await assert.rejects(open(opener, join(pieces), 0), undefined, `sealed by ${from}: three pieces read as one`);
    }
  }
});

test('a page without WebCrypto seals with the bundled cipher, and its file opens where WebCrypto is', async () => {
  const subtle = globalThis.crypto.subtle;
  Object.defineProperty(globalThis.crypto, 'subtle', { value: undefined, configurable: true });
  let sealed;
  let text;
  try {
    assert.equal(globalThis.crypto.subtle, undefined, 'WebCrypto is gone for this test');
    ({ text } = await newKey());
    const key = await importKey(text);
    sealed = join(await sealPieces(key, Uint8Array.from('plain http'.split(''), (c) => c.charCodeAt(0)), 3));
    assert.equal(new TextDecoder().decode(await open(await importKey(text), sealed, 3)), 'plain http');
  } finally {
    delete globalThis.crypto.subtle;
  }
  assert.equal(globalThis.crypto.subtle, subtle);
  assert.equal(new TextDecoder().decode(await open(await importKey(text), sealed, 3)), 'plain http');
  assert.equal(sealed.length, 'plain http'.length + 4 * OVERHEAD);
});

test('a piece is sent again while the line fails, at most a few times, and a refusal at once', async () => {
  for (const [answers, sends, ok] of [
    [[{ ok: true }], 1, true],
    [[{ ok: false, status: 0 }, { ok: false, status: 503 }, { ok: true }], 3, true],
    [Array(CHUNK_TRIES + 2).fill({ ok: false, status: 0 }), CHUNK_TRIES, false],
    [[{ ok: false, status: 200, code: 1009, data: 'Upload session is not pending' }, { ok: true }], 1, false],
    [[{ ok: false, status: 0, cancelled: true }, { ok: true }], 1, false],
  ]) {
    let n = 0;
    const pauses = [];
    const r = await withRetries(async () => answers[n++], async (k) => { pauses.push(k); });
    assert.equal(n, sends, JSON.stringify(answers));
    assert.equal(r.ok, ok);
    assert.deepEqual(pauses, Array.from({ length: sends - 1 }, (_, i) => i + 1), 'a pause before each new send');
  }
});

/**
 * A server keeping sessions as the real one does: pieces in strict order
 * under the request cap, each at most 32 bytes over its plain range; a
 * one-shot body over `limit` refused as too large. `faults` makes the
 * given sends of piece i fail on the line.
 */
function fakeServer({ limit, faults = {}, finalizeRefusal = '' }) {
  const s = { blobs: new Map(), log: [], discarded: [] };
  const answer = (data) => ({ ok: true, data, code: 0, status: 200 });
  const refuse = (data) => ({ ok: false, data, code: 1009, status: 200 });
  const tries = {};
  s.t = {
    oneShot: async (blob) => {
      s.log.push(['oneShot', blob.size]);
      if (blob.size + 200 > limit) return refuse(`File too large: ${blob.size + 200} bytes exceeds the ${limit / 1024} KB limit.`);
      const id = `blob_${s.blobs.size}`;
      s.blobs.set(id, { bytes: new Uint8Array(await blob.arrayBuffer()), done: true });
      return answer({ blobId: id, sizeBytes: blob.size });
    },
    init: async (b) => {
      s.log.push(['init', b]);
      assert.ok(geometryHolds(b.totalSize, b.chunkSize, b.totalChunks));
      const id = `blob_${s.blobs.size}`;
      s.blobs.set(id, { init: b, parts: [], done: false });
      return answer({ blobId: id });
    },
    chunk: async (id, i, blob, onProgress) => {
      const k = `${i}`;
      tries[k] = (tries[k] || 0) + 1;
      s.log.push(['chunk', i]);
      if ((faults[k] || 0) >= tries[k]) return { ok: false, data: null, code: 0, status: 0 };
      const row = s.blobs.get(id);
      assert.equal(i, row.parts.length, 'pieces come in strict order');
      assert.ok(blob.size + 1024 <= CHUNK_REQUEST_CAP, 'a piece\'s request stays under the cap');
      const plain = Math.min(row.init.chunkSize, row.init.totalSize - i * row.init.chunkSize);
      assert.equal(blob.size, plain + OVERHEAD, 'a piece is exactly 32 bytes over its plain range');
      onProgress(1);
      row.parts.push(new Uint8Array(await blob.arrayBuffer()));
      return answer({ received: row.parts.length, written: blob.size });
    },
    finalize: async (id) => {
      s.log.push(['finalize']);
      const row = s.blobs.get(id);
      if (row.parts.length !== row.init.totalChunks) return refuse(`Incomplete upload: ${row.parts.length}/${row.init.totalChunks} chunks received`);
      if (finalizeRefusal) return refuse(finalizeRefusal);
      row.done = true;
      row.bytes = new Uint8Array(await new Blob(row.parts).arrayBuffer());
      return answer({ blobId: id, sizeBytes: row.bytes.length });
    },
    discard: (id) => { s.discarded.push(id); },
    pause: async () => {},
    cancelled: () => false,
  };
  return s;
}

const fileOf = (n, name = 'clip.webm', type = 'video/webm') => {
  const b = new Blob([Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 255)], { type });
  return Object.assign(b, { name });
};

test('a small file goes in one request, a large one in pieces that open back to the file, with progress to the end', async () => {
  const where = { serverId: 's', channelId: 'c' };
  for (const [size, limit, chunk, want] of [
    [100, 64 * 1024, 40, { formatVersion: 1, sends: ['oneShot'] }],
    [100, 1024, 40, { formatVersion: 2, chunkSize: 40, totalChunks: 3, sends: ['init', 'chunk', 'chunk', 'chunk', 'finalize'] }],
    // The limit the page read was too generous: the server's size refusal turns it into a session.
    [3000, 64 * 1024, 1024, { formatVersion: 2, chunkSize: 1024, totalChunks: 3, sends: ['oneShot', 'init', 'chunk', 'chunk', 'chunk', 'finalize'] }],
  ]) {
    const srv = fakeServer({ limit: limit === 64 * 1024 && size === 3000 ? 2048 : limit });
    const file = fileOf(size);
    const { key } = await newKey();
    const progress = [];
    const r = await uploadSealed(srv.t, where, file, key, limit, (p) => progress.push(p), chunk);
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(srv.log.map((x) => x[0]), want.sends);
    assert.equal(r.formatVersion, want.formatVersion);
    assert.equal(r.chunkSize, want.chunkSize);
    assert.equal(r.totalChunks, want.totalChunks);
    const stored = srv.blobs.get(r.blobId);
    assert.equal(stored.done, true);
    assert.deepEqual(await open(key, stored.bytes, r.chunkSize || 0), new Uint8Array(await file.arrayBuffer()));
    if (r.formatVersion === 2) {
      assert.equal(progress.at(-1), 1);
      for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i] >= progress[i - 1], 'progress never goes back');
      const init = srv.log.find((x) => x[0] === 'init')[1];
      assert.equal(init.totalSize, size, 'the session declares the plain size');
    }
  }
});

test('a piece that fails on the line is sent again; one that keeps failing, or a refused finalise, ends the upload and drops the session', async () => {
  const where = { serverId: 's', channelId: 'c' };
  const { key } = await newKey();
  const again = fakeServer({ limit: 1024, faults: { 1: 2 } });
  const ok = await uploadSealed(again.t, where, fileOf(100), key, 1024, () => {}, 40);
  assert.equal(ok.ok, true);
  assert.deepEqual(again.log.filter((x) => x[0] === 'chunk').map((x) => x[1]), [0, 1, 1, 1, 2]);
  assert.deepEqual(again.discarded, []);

  const broken = fakeServer({ limit: 1024, faults: { 1: 99 } });
  const lost = await uploadSealed(broken.t, where, fileOf(100), key, 1024, () => {}, 40);
  assert.equal(lost.ok, false);
  assert.equal(lost.answer.status, 0);
  assert.equal(broken.log.filter((x) => x[0] === 'chunk' && x[1] === 1).length, CHUNK_TRIES);
  assert.ok(!broken.log.some((x) => x[0] === 'finalize' || (x[0] === 'chunk' && x[1] === 2)), 'nothing is sent after the piece that failed');
  assert.deepEqual(broken.discarded, ['blob_0']);

  const full = fakeServer({ limit: 1024, finalizeRefusal: 'Daily media quota exceeded.' });
  const refused = await uploadSealed(full.t, where, fileOf(100), key, 1024, () => {}, 40);
  assert.deepEqual([refused.ok, refused.answer.data], [false, 'Daily media quota exceeded.']);

  const cancelled = fakeServer({ limit: 1024 });
  cancelled.t.cancelled = () => cancelled.log.filter((x) => x[0] === 'chunk').length >= 1;
  const stopped = await uploadSealed(cancelled.t, where, fileOf(100), key, 1024, () => {}, 40);
  assert.deepEqual([stopped.ok, stopped.answer.cancelled], [false, true]);
  assert.deepEqual(cancelled.discarded, ['blob_0'], 'a cancelled session is dropped');
});

test('opened files are kept up to their byte budget, the least recently used going first; a file over a quarter of it is not kept', () => {
  const kept = new OpenedFiles(100);
  kept.put('a', 'A', 25);
  kept.put('b', 'B', 25);
  kept.put('c', 'C', 25);
  assert.equal(kept.get('a'), 'A', 'a is used again, so b is now the oldest');
  kept.put('d', 'D', 25);
  kept.put('e', 'E', 10);
  assert.deepEqual(['a', 'b', 'c', 'd', 'e'].map((k) => kept.get(k)), ['A', null, 'C', 'D', 'E']);
  assert.ok(kept.bytes <= 100, `${kept.bytes} bytes kept`);
  kept.put('big', 'X', 26);
  assert.equal(kept.get('big'), null, 'over a quarter of the budget');
  kept.put('c', 'C2', 5);
  assert.equal(kept.get('c'), 'C2', 'a key put again holds its new value');
  assert.equal(kept.bytes, 25 + 25 + 10 + 5);
});
