import assert from 'node:assert/strict';
import { test } from 'node:test';

import { linkState } from './downloads.js';

test('a link says whether it still works, and how often it was fetched', () => {
  const now = Date.parse('2026-12-30T12:00:00Z');
  const link = { downloadCount: 1, maxDownloads: 2, expiresAt: '2026-12-31T12:00:00.123456789Z', revokedAt: null };
  for (const [name, l, open, text] of [
    ['open', link, true, /^Open until .* · 1 download of 2$/],
    ['unlimited', { ...link, maxDownloads: 0, downloadCount: 3 }, true, / · 3 downloads$/],
    ['used up', { ...link, downloadCount: 2 }, false, /^Used up · 2 downloads of 2$/],
    ['ended', { ...link, expiresAt: '2026-12-30T11:59:59.5Z' }, false, /^Ended /],
    ['revoked first', { ...link, downloadCount: 2, revokedAt: '2026-12-30T10:00:00Z' }, false, /^Revoked /],
  ]) {
    const st = linkState(l, now);
    assert.equal(st.open, open, name);
    assert.match(st.text, text, name);
  }
});
