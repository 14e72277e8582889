// The service worker makes the server installable as an app and lets the
// client's own files load when the network is briefly gone. Only GET
// requests for /assets/ are kept; API answers, pages, uploads and the
// socket are never cached. A page that cannot be fetched at all is answered
// with the kept offline page, so the installed app never shows the
// browser's own error.
//
// The build writes its name and the shell's files into the two constants
// below. Bundles under /assets/bundles/ carry their content's hash in their
// names, so a kept copy is always the right one and is served from the
// cache; every other file is fetched fresh first. A new program brings a
// new build name, hence a new worker, which drops the old build's cache; the
// index page is never cached, so the next load asks for the new bundles.
const CLIENT_BUILD = 'source';
const PRECACHE = [];
const CACHE = `terminal-client-${CLIENT_BUILD}`;
const OFFLINE = '/assets/offline.html';

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll([...new Set([OFFLINE, '/assets/app.css', ...PRECACHE])]);
    await self.skipWaiting();
  })());
});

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

function isPage(request) {
  return request.mode === 'navigate' && request.method === 'GET' &&
    new URL(request.url).origin === self.location.origin;
}

self.addEventListener('fetch', (event) => {
  if (isPage(event.request)) {
    event.respondWith((async () => {
      try {
        return await fetch(event.request);
      } catch (err) {
        const page = await caches.match(OFFLINE);
        if (page) return page;
        throw err;
      }
    })());
    return;
  }
  if (!cacheable(event.request)) return;
  const hashed = new URL(event.request.url).pathname.startsWith('/assets/bundles/');
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    if (hashed) {
      const kept = await cache.match(event.request);
      if (kept) return kept;
    }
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
