#include "apps/chat/public_sw.hpp"

#include <fstream>
#include <sstream>

#include "apps/chat/chat.hpp"
#include "crypto/digest.hpp"
#include "embed/embed.hpp"

namespace chat {
namespace {

constexpr std::string_view kWorker = R"JS(// The chat join page's service worker.
const BUILD_ID = '__BUILD_ID__';
const CACHE = 'brimel-chat-public-' + BUILD_ID;
const SHELL = '/public/chat/join';
const PRECACHE = [SHELL, '/assets/apps/chat/public/chat-public.js'];

function reload(url) {
  return new Request(url, {cache: 'reload'});
}

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches.open(CACHE).then((cache) =>
      Promise.all(PRECACHE.map((url) => cache.add(reload(url)).catch(() => undefined)))
    ).then(() => self.skipWaiting())
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys().then((names) => Promise.all(
      names.filter((n) => n.startsWith('brimel-chat-public-') && n !== CACHE).map((n) => caches.delete(n))
    )).then(() => self.clients.claim())
  );
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin || url.pathname.startsWith('/extapi/')) return;
  if (req.mode === 'navigate' && url.pathname === SHELL) {
    event.respondWith(
      fetch(reload(req.url)).then((res) => {
        const copy = res.clone();
        caches.open(CACHE).then((cache) => cache.put(SHELL, copy));
        return res;
      }).catch(() => caches.open(CACHE).then((cache) => cache.match(SHELL)).then((hit) => hit || Response.error()))
    );
    return;
  }
  if (url.pathname.startsWith('/assets/')) {
    event.respondWith(
      caches.open(CACHE).then((cache) => cache.match(req, {ignoreSearch: true}).then((hit) => hit ||
        fetch(reload(req.url)).then((res) => {
          if (res.ok) cache.put(req, res.clone());
          return res;
        })))
    );
  }
});
)JS";

}  // namespace

std::optional<std::string> ReadPublicAsset(std::string_view path) {
  std::ifstream in("frontend-dist/" + std::string(path), std::ios::binary);
  if (in) {
    std::ostringstream out;
    out << in.rdbuf();
    if (in.good() || in.eof()) return out.str();
  }
  auto tree = embed::FS::Program().Sub("frontend-dist");
  if (!tree.ok()) return std::nullopt;
  const embed::FS::Entry* e = tree->Open(path);
  if (!e) return std::nullopt;
  return std::string(e->data);
}

std::string PublicSWBuildID() {
  crypto::Sha256Stream h;
  for (std::string_view path : {kJoinScriptPath, kJoinPagePath}) {
    auto bytes = ReadPublicAsset(path);
    h.Update(bytes ? std::string_view(*bytes) : path);
  }
  return h.FinishHex().substr(0, 16);
}

std::string PublicSWScript() {
  std::string script(kWorker);
  const std::size_t at = script.find("__BUILD_ID__");
  if (at != std::string::npos) script.replace(at, 12, PublicSWBuildID());
  return script;
}

void ChatApp::ServePublicJoinPage(web::Ctx& c) {
  c.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  auto page = ReadPublicAsset(kJoinPagePath);
  if (!page) {
    c.Status(404);
    return;
  }
  c.Send(std::move(*page), "text/html; charset=utf-8");
}

void ChatApp::ServePublicSW(web::Ctx& c) {
  c.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  c.Send(PublicSWScript(), "application/javascript");
}

}  // namespace chat
