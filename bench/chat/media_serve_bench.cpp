// A 200 MB media blob served by the chat app's media route to curl, whole
// and in 1 MiB ranges, against web::Ctx::SendFile of the same file on a bare
// route of a web::App in this process. The test edition runs as a process
// of its own on SQLite; the blob is uploaded as a chunked session.
//   bench_chat_media_serve [rounds]
// Prints MiB/s per path (best of the rounds, the paths alternating) and the
// ratios, and the requests per second of 16 KiB ranges, where the work of
// each request outweighs the bytes; exits 1 when the whole-blob ratio is
// below 0.9.

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/running_server.hpp"
#include "support/served_instance.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

constexpr std::int64_t kMiB = 1048576;
constexpr int kChunks = 200;
constexpr std::int64_t kWire = kMiB + 32;

std::string Form(const std::string& index, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"chunkIndex\"\r\n\r\n" + index +
         "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c\"\r\nContent-Type: "
         "application/octet-stream\r\n\r\n" +
         data + "\r\n--XyZ--\r\n";
}

J Post(testsupport::RawClient& c, const std::string& path, const J& body) {
  auto r = c.Send("POST", path, body.dump());
  return J::parse(r.body, nullptr, false);
}

// Seconds curl takes for `args` (several transfers joined with --next); a
// negative number when a transfer failed. (No exit here: the instance must
// be stopped by its destructor.)
double Curl(const std::string& args) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "curl -s -S -f " + args + " > /dev/null";
  if (const int rc = std::system(cmd.c_str()); rc != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", rc, cmd.substr(0, 300).c_str());
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Ranges(const std::string& url, const std::string& header, std::int64_t size) {
  std::string out;
  for (std::int64_t from = 0; from < size; from += kMiB) {
    if (!out.empty()) out += " --next -s -f ";
    out += header + " -r " + std::to_string(from) + "-" + std::to_string(std::min(size, from + kMiB) - 1) +
           " -o /dev/null '" + url + "'";
  }
  return out;
}

// kSmallRanges ranges of 16 KiB spread over the blob: the cost of each
// request shows, not of the bytes. (One shell command holds them all.)
constexpr int kSmallRanges = 200;
std::string SmallRanges(const std::string& url, const std::string& header, std::int64_t size) {
  std::string out;
  for (int i = 0; i < kSmallRanges; ++i) {
    const std::int64_t from = size / kSmallRanges * i;
    if (!out.empty()) out += " --next -s -f ";
    out += header + " -r " + std::to_string(from) + "-" + std::to_string(from + 16383) + " -o /dev/null '" + url + "'";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("chat-media-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  testsupport::ServedInstance inst({.program = TERMINAL_BIN, .dir = dir / "a"});
  if (!inst.Unavailable().empty() || !inst.WaitReady()) {
    std::fprintf(stderr, "instance did not start: %s\n", inst.Log().c_str());
    return 2;
  }
  testsupport::RawClient ann(inst.Port());
  ann.SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
  if (Post(ann, "/api/apps/enable", {{"appId", "brimel_chat"}})["result"] != true ||
      Post(ann, "/api/chat/identity", {{"handle", "ann"}})["result"] != true) {
    std::fprintf(stderr, "chat app not ready\n");
    return 2;
  }
  const J made = Post(ann, "/api/chat/servers", {{"name", "Bench"}});
  const std::string server = made["data"]["id"];
  const J channels = J::parse(ann.Send("GET", "/api/chat/servers/" + server + "/channels").body);
  const std::string channel = channels["data"][0]["id"];
  const J init = Post(ann, "/api/chat/media/upload/init",
                         {{"serverId", server}, {"channelId", channel}, {"totalSize", kChunks * kMiB},
                          {"chunkSize", kMiB}, {"totalChunks", kChunks}, {"mimeType", "video/mp4"}});
  if (init["result"] != true) {
    std::fprintf(stderr, "init: %s\n", init.dump().c_str());
    return 2;
  }
  const std::string blob = init["data"]["blobId"];
  std::string chunk(static_cast<std::size_t>(kWire), '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kChunks; ++i) {
    for (char& ch : chunk) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = static_cast<char>(x);
    }
    auto r = ann.Send("POST", "/api/chat/media/" + blob + "/upload-chunk", Form(std::to_string(i), chunk),
                      "multipart/form-data; boundary=XyZ");
    if (J::parse(r.body, nullptr, false).value("result", false) != true) {
      std::fprintf(stderr, "chunk %d: %s\n", i, r.body.c_str());
      return 2;
    }
  }
  if (Post(ann, "/api/chat/media/" + blob + "/finalize", J::object())["result"] != true) return 2;
  const std::int64_t size = kChunks * kWire;
  std::string path;
  for (const auto& e : fs::recursive_directory_iterator(dir / "a")) {
    if (e.is_regular_file() && static_cast<std::int64_t>(e.file_size()) == size &&
        e.path().parent_path().filename() == server) {
      path = e.path().string();
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "blob file not found\n");
    return 2;
  }

  web::App bare;
  bare.Get("/f", [&](web::Ctx& c) { (void)c.SendFile(path); });
  auto port = bare.Listen("127.0.0.1:0");
  if (!port.ok()) {
    std::fprintf(stderr, "%s\n", port.error().Text().c_str());
    return 2;
  }
  const std::string media_url = inst.URL() + "/api/chat/media/" + blob;
  const std::string bare_url = "http://127.0.0.1:" + std::to_string(*port) + "/f";
  const std::string cookie = "-H 'Cookie: " + ann.CookieHeader() + "'";

  double media_whole = 1e9, bare_whole = 1e9, media_ranges = 1e9, bare_ranges = 1e9, media_small = 1e9,
         bare_small = 1e9;
  bool failed = false;
  auto best = [&failed](double& into, double took) {
    if (took < 0) failed = true;
    into = std::min(into, took);
  };
  for (int r = 0; r < rounds && !failed; ++r) {
    best(media_whole, Curl(cookie + " -o /dev/null '" + media_url + "'"));
    best(bare_whole, Curl("-o /dev/null '" + bare_url + "'"));
    best(media_ranges, Curl(Ranges(media_url, cookie, size)));
    best(bare_ranges, Curl(Ranges(bare_url, "", size)));
    best(media_small, Curl(SmallRanges(media_url, cookie, size)));
    best(bare_small, Curl(SmallRanges(bare_url, "", size)));
  }
  if (failed) {
    (void)bare.Shutdown(std::chrono::seconds(5));
    return 2;
  }
  const double mib = static_cast<double>(size) / kMiB;
  std::printf("blob %lld bytes, best of %d rounds\n", static_cast<long long>(size), rounds);
  std::printf("| path | whole MiB/s | 1 MiB ranges MiB/s |\n|---|---:|---:|\n");
  std::printf("| chat media route | %.0f | %.0f |\n", mib / media_whole, mib / media_ranges);
  std::printf("| bare SendFile route | %.0f | %.0f |\n", mib / bare_whole, mib / bare_ranges);
  std::printf("| 16 KiB ranges: chat media route | %.0f requests/s |\n| 16 KiB ranges: bare SendFile route | %.0f "
              "requests/s |\n",
              kSmallRanges / media_small, kSmallRanges / bare_small);
  const double whole_ratio = bare_whole / media_whole, range_ratio = bare_ranges / media_ranges;
  std::printf("ratio whole %.2fx, ranges %.2fx (goal at least 0.9x), 16 KiB ranges %.2fx; per 16 KiB request "
              "%.0f us against %.0f us\n",
              whole_ratio, range_ratio, bare_small / media_small, media_small / kSmallRanges * 1e6,
              bare_small / kSmallRanges * 1e6);
  (void)bare.Shutdown(std::chrono::seconds(5));
  fs::remove_all(dir);
  return whole_ratio >= 0.9 ? 0 : 1;
}
