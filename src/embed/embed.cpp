#include "embed/embed.hpp"

#include <mutex>

#include "crypto/digest.hpp"
#include "crypto/hex.hpp"
#include "global/format.hpp"

namespace embed {

namespace {

std::string ETagOf(std::string_view data) {
  return "\"" + crypto::HexEncode(crypto::Sha256(data).substr(0, 16)) + "\"";
}

}  // namespace

struct FS::Entry::Validator {
  std::once_flag once;
  std::string etag;
};

FS::Entry::Entry(std::string_view bytes) : data(bytes), validator_(std::make_shared<Validator>()) {}

const std::string& FS::Entry::ETag() const {
  std::call_once(validator_->once, [this] { validator_->etag = ETagOf(data); });
  return validator_->etag;
}

FS FS::Program() {
  static const FS kProgram = Of(Files());
  return kProgram;
}

FS FS::Of(std::span<const File> files) {
  auto map = std::make_shared<Map>();
  for (const File& f : files) map->insert_or_assign(std::string(f.path), Entry(f.data));
  return FS(std::move(map));
}

global::Result<FS> FS::Sub(std::string_view dir) const {
  std::string prefix(dir);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  auto map = std::make_shared<Map>();
  for (auto it = files_->lower_bound(prefix); it != files_->end() && it->first.starts_with(prefix); ++it) {
    map->emplace(it->first.substr(prefix.size()), it->second);
  }
  if (map->empty()) return global::Errorf("no embedded files below %q", dir);
  return FS(std::move(map));
}

const FS::Entry* FS::Open(std::string_view path) const {
  auto it = files_->find(path);
  return it == files_->end() ? nullptr : &it->second;
}

std::size_t FS::Size() const { return files_->size(); }

}  // namespace embed
