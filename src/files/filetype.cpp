#include "files/filetype.hpp"

#include <fcntl.h>
#include <magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "global/format.hpp"

namespace files {

namespace {

// libmagic's handles may not be used by two threads at once, and each one
// loaded the usual way maps the whole compiled database (8 MB) for itself:
// one per worker thread made most of the process's resident memory. So the
// process maps the database once, read-only, and a few handles read from
// that one mapping; a sniff takes a free handle or waits the fraction of a
// millisecond one takes. Each handle also keeps the patterns it compiled
// (about 2 MB once it has seen text), hence few of them: measured, one
// handle behind a lock serves about 4,500 sniffs a second in all, four
// about 17,000 with four threads.
constexpr std::size_t kMagicHandles = 4;

// The first four bytes of a compiled database, in this machine's order.
constexpr std::uint32_t kCompiledMagic = 0xF11E041C;

struct Mapping {
  void* data = MAP_FAILED;
  std::size_t size = 0;
};

bool IsCompiled(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint32_t head = 0;
  return in.read(reinterpret_cast<char*>(&head), sizeof head) && head == kCompiledMagic;
}

// Whether a text source of rules holds any rule (a line that is neither
// blank nor a comment); a directory counts when it holds any file.
bool HoldsRules(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_regular_file(ec)) return true;
    }
    return false;
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto first = std::find_if(line.begin(), line.end(), [](unsigned char c) { return !std::isspace(c); });
    if (first != line.end() && *first != '#') return true;
  }
  return false;
}

class MagicPool {
 public:
  ~MagicPool() {
    for (magic_t m : idle_) magic_close(m);
    for (const Mapping& m : maps_) ::munmap(m.data, m.size);
  }

  global::Result<std::string> Sniff(std::string_view head) {
    auto handle = Take();
    if (!handle.ok()) return handle.error();
    magic_t m = *handle;
    const char* mime = magic_buffer(m, head.data(), head.size());
    global::Result<std::string> out = mime ? global::Result<std::string>(std::string(mime))
                                           : global::Error::New(magic_error(m) ? magic_error(m) : "unknown type");
    Give(m);
    return out;
  }

 private:
  global::Result<magic_t> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || made_ < kMagicHandles; });
    if (!idle_.empty()) {
      magic_t m = idle_.back();
      idle_.pop_back();
      return m;
    }
    if (auto err = LoadLocked()) return err;
    auto m = OpenLocked();
    if (m.ok()) ++made_;
    return m;
  }

  void Give(magic_t m) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(m);
    }
    cv_.notify_one();
  }

  // Maps the compiled databases on libmagic's search path, once. A text
  // source that holds rules of its own (a local addition) cannot be shared
  // this way: then each handle loads the search path as libmagic does, so
  // the answers stay the same.
  global::Error LoadLocked() {
    if (loaded_) return {};
    const char* path = magic_getpath(nullptr, 0);
    if (path == nullptr) return global::Error::New("no magic database on the search path");
    std::vector<Mapping> maps;
    bool rules = false;
    std::string_view list(path);
    while (!list.empty()) {
      const auto colon = list.find(':');
      const std::string entry(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
      if (entry.empty()) continue;
      const std::string compiled = entry.ends_with(".mgc") ? entry : entry + ".mgc";
      std::string source;
      if (IsCompiled(compiled)) {
        source = compiled;
      } else if (IsCompiled(entry)) {
        source = entry;
      } else {
        rules = rules || HoldsRules(entry);
        continue;
      }
      const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
        if (fd >= 0) ::close(fd);
        for (const Mapping& m : maps) ::munmap(m.data, m.size);
        return global::Errorf("cannot read the magic database %s: %s", source, std::strerror(errno));
      }
      Mapping m{.data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0),
                .size = static_cast<std::size_t>(st.st_size)};
      ::close(fd);
      if (m.data == MAP_FAILED) {
        for (const Mapping& done : maps) ::munmap(done.data, done.size);
        return global::Errorf("cannot map the magic database %s: %s", source, std::strerror(errno));
      }
      maps.push_back(m);
    }
    if (maps.empty() && !rules) return global::Errorf("no magic database on the search path %s", path);
    if (rules) {
      for (const Mapping& m : maps) ::munmap(m.data, m.size);
      maps.clear();
    }
    maps_ = std::move(maps);
    own_load_ = rules;
    loaded_ = true;
    return {};
  }

  global::Result<magic_t> OpenLocked() {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (!m) return global::Error::New("magic_open failed");
    int rc = 0;
    if (own_load_) {
      rc = magic_load(m, nullptr);
    } else {
      std::vector<void*> buffers;
      std::vector<std::size_t> sizes;
      for (const Mapping& map : maps_) {
        buffers.push_back(map.data);
        sizes.push_back(map.size);
      }
      rc = magic_load_buffers(m, buffers.data(), sizes.data(), buffers.size());
    }
    if (rc != 0) {
      std::string why = magic_error(m) ? magic_error(m) : "magic_load failed";
      magic_close(m);
      return global::Error::New(why);
    }
    return m;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool loaded_ = false;
  bool own_load_ = false;
  std::vector<Mapping> maps_;  // shared by every handle; they read it in place
  std::size_t made_ = 0;
  std::vector<magic_t> idle_;
};

// The process's one pool, kept out of services::Services on purpose: it is
// a cache of handles over the installed magic database, which no server
// configures or writes, so every Services would load the same; and libmagic
// keeps reading the mapping until the handles are closed at exit.
MagicPool& Pool() {
  static MagicPool pool;
  return pool;
}

}  // namespace

global::Result<std::string> SniffMIME(std::string_view head) { return Pool().Sniff(head); }

std::string SafeExtension(std::string_view filename) {
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = filename.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "";
  if (!std::all_of(ext.begin(), ext.end(), [](unsigned char ch) { return std::isalnum(ch); })) return "";
  return "." + std::string(ext);
}

global::Error WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return global::Errorf("failed to create %s", path);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (done != data.size() || !closed) {
    std::remove(path.c_str());
    return global::Errorf("failed to write %s", path);
  }
  return {};
}

}  // namespace files
