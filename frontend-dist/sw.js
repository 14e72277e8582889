// The service worker makes the server installable as an app and lets the
// client's own files load when the network is briefly gone. Only GET
// requests for /assets/ are kept, always fetched fresh first; API answers,
// pages, uploads and the socket are never cached or touched.
const CACHE = 'terminal-assets-v1';

self.addEventListener('install', () => { self.skipWaiting(); });

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) if (name !== CACHE) await caches.delete(name);
    await self.clients.claim();
  })());
});

function cacheable(request) {
  if (request.method !== 'GET') return false;
  const url = new URL(request.url);
  return url.origin === self.location.origin && url.pathname.startsWith('/assets/') &&
    url.pathname !== '/assets/sw.js' && !request.headers.has('Range');
}

self.addEventListener('fetch', (event) => {
  if (!cacheable(event.request)) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const res = await fetch(event.request);
      if (res.ok && res.status === 200) await cache.put(event.request, res.clone());
      return res;
    } catch (err) {
      const kept = await cache.match(event.request);
      if (kept) return kept;
      throw err;
    }
  })());
});
