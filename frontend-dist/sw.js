// The service worker makes the server installable as an app. It keeps
// nothing: every request goes to the network, and API answers are never
// cached.
self.addEventListener('install', (event) => { self.skipWaiting(); });
self.addEventListener('activate', (event) => { event.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', () => {});
