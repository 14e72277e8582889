#include "apps/chat/emojis/import.hpp"

#include <sys/stat.h>
#include <webp/decode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "apps/chat/emojis/normalise.hpp"
#include "apps/chat/picture_names.hpp"
#include "archive/zip.hpp"
#include "codec/uuid.hpp"
#include "concurrency/decode_limits.hpp"
#include "crypto/digest.hpp"
#include "files/filetype.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace chat {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameMax = 32;

std::string_view Trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kSpace = " \t\n\r\v\f";

EmojiRefusal Refusal(int code, std::string sentence, global::Error cause = {}) {
  return EmojiRefusal{code, std::move(sentence), std::move(cause)};
}

std::optional<std::string> ReadWhole(const fs::path& p, std::int64_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  out.resize(static_cast<std::size_t>(max) + 1);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::pair<int, int> HeaderSize(std::string_view b, std::string_view mime) {
  int w = 0;
  int h = 0;
  if (mime == "image/webp") {
    if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), &w, &h) == 0) return {0, 0};
    return {w, h};
  }
  if (mime == "image/gif" && b.size() >= 10) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    return {p[6] | (p[7] << 8), p[8] | (p[9] << 8)};
  }
  if (mime == "image/png" && b.size() >= 24) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    auto be = [&](int o) { return int((p[o] << 24) | (p[o + 1] << 16) | (p[o + 2] << 8) | p[o + 3]); };
    return {be(16), be(20)};
  }
  return {0, 0};
}

// The files of `dir`, depth first in lexical order; links and devices are
// passed over.
void Walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    const fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      Walk(e.path(), out);
    } else if (fs::is_regular_file(st)) {
      out.push_back(e.path());
    }
  }
}

}  // namespace

void EmojiImportCandidate::Describe(rec::Record<EmojiImportCandidate>& r) {
  r.Name("chat.emojiImportCandidate");
  r.Field("ID", &EmojiImportCandidate::ID).Json("id");
  r.Field("Name", &EmojiImportCandidate::Name).Json("name");
  r.Field("Mime", &EmojiImportCandidate::Mime).Json("mime");
  r.Field("Animated", &EmojiImportCandidate::Animated).Json("animated");
  r.Field("Width", &EmojiImportCandidate::Width).Json("width");
  r.Field("Height", &EmojiImportCandidate::Height).Json("height");
  r.Field("SizeBytes", &EmojiImportCandidate::SizeBytes).Json("sizeBytes");
  r.Field("File", &EmojiImportCandidate::File).Json("file");
}

void EmojiImportManifest::Describe(rec::Record<EmojiImportManifest>& r) {
  r.Name("chat.emojiImportManifest");
  r.Field("Token", &EmojiImportManifest::Token).Json("token");
  r.Field("ServerID", &EmojiImportManifest::ServerID).Json("serverId");
  r.Field("Candidates", &EmojiImportManifest::Candidates).Json("candidates");
}

void EmojiImportSkip::Describe(rec::Record<EmojiImportSkip>& r) {
  r.Name("chat.emojiImportSkip");
  r.Field("Reason", &EmojiImportSkip::Reason).Json("reason");
  r.Field("Entry", &EmojiImportSkip::Entry).Json("entry");
}

void EmojiImportCommitRequest::Describe(rec::Record<EmojiImportCommitRequest>& r) {
  r.Name("chat.emojiImportCommit");
  r.Field("Token", &EmojiImportCommitRequest::Token).Json("token");
  r.Field("Pack", &EmojiImportCommitRequest::Pack).Json("pack");
  r.Field("IDs", &EmojiImportCommitRequest::IDs).Json("ids");
  r.Field("Names", &EmojiImportCommitRequest::Names).Json("names");
}

std::string EmojiImportEntryName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (const auto slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  if (const auto dot = p.rfind('.'); dot != std::string::npos && dot != 0) p.resize(dot);
  std::string s;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto ch = static_cast<unsigned char>(p[i]);
    if (ch >= 0x80) {
      // One "_" for the whole multi-byte character.
      std::size_t len = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
      i += len - 1;
      s += '_';
      continue;
    }
    const char lower = static_cast<char>(std::tolower(ch));
    const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_';
    s += keep ? lower : '_';
  }
  s = std::string(Trim(s, "_"));
  for (auto at = s.find("__"); at != std::string::npos; at = s.find("__")) s.replace(at, 2, "_");
  s = std::string(Trim(s, "_"));
  if (s.size() > kNameMax) s.resize(kNameMax);
  s = std::string(Trim(s, "_"));
  return s.size() >= 2 ? s : "emoji";
}

std::string UniqueImportName(const std::set<std::string>& a, const std::set<std::string>& b, std::string_view name) {
  std::string base(Trim(name, kSpace));
  if (base.size() > kNameMax) base.resize(kNameMax);
  auto free = [&](const std::string& n) { return !a.contains(n) && !b.contains(n); };
  if (free(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    std::string cut = base.substr(0, kNameMax - std::min(kNameMax, suffix.size()));
    if (free(cut + suffix)) return cut + suffix;
  }
}

bool ValidImportToken(std::string_view token) {
  return token.size() == 32 &&
         std::all_of(token.begin(), token.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

void EmojiImporter::Sweep(global::Time now) const {
  std::error_code ec;
  const auto limit = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kEmojiImportLifetime));
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (!it->is_directory(st_ec) || st_ec || it->is_symlink(st_ec)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_mtime < limit.Unix()) fs::remove_all(it->path(), st_ec);
  }
}

std::variant<EmojiImportPreview, EmojiRefusal> EmojiImporter::Preview(const std::string& server, std::string_view zip,
                                                                      const std::vector<std::string>& allowed,
                                                                      const std::set<std::string>& existing) const {
  using global::kCodeFileUnreadable;
  using global::kCodeInvalidInput;
  auto token = global::GenerateRandomHexE(16);
  if (!token.ok()) return Refusal(kCodeFileUnreadable, "Failed to create import staging directory", token.error());
  const fs::path dir = fs::path(root_) / *token;
  const fs::path extracted = dir / "extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) return Refusal(kCodeFileUnreadable, "Failed to create import staging directory", global::Error::New(ec.message()));
  // Without a candidate nothing of this import stays.
  bool keep = false;
  struct Cleanup {
    const fs::path& dir;
    const bool& keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(dir, ignored);
    }
  } cleanup{dir, keep};

  if (static_cast<std::int64_t>(zip.size()) > kEmojiImportZipMax) return Refusal(kCodeInvalidInput, "Zip too large.");
  const std::string zip_path = (dir / "pack.zip").string();
  if (auto err = files::WriteNewFile(zip_path, zip)) return Refusal(kCodeFileUnreadable, "Failed to persist zip", err);
  auto entries = archive::ListZipEntries(zip_path, 100'000);
  if (!entries.ok()) return Refusal(kCodeInvalidInput, "Not a readable zip archive.");
  std::size_t files_in = 0;
  std::uint64_t declared = 0;
  for (const std::string& name : *entries) {
    if (name.ends_with('/')) continue;
    if (++files_in > kEmojiImportFilesMax) {
      return Refusal(kCodeInvalidInput, global::Sprintf("Archive holds too many files (max %d).", kEmojiImportFilesMax));
    }
  }
  for (const std::string& name : *entries) {
    if (name.ends_with('/')) continue;
    auto r = archive::ReadFileFromZip(zip_path, name);
    if (!r.ok()) return Refusal(kCodeInvalidInput, "Not a readable zip archive.");
    declared += (*r)->Size();
    if (declared > kEmojiImportDeclaredMax) return Refusal(kCodeInvalidInput, "Archive expands past the extraction budget.");
  }
  // The limits count the bytes really inflated, so an entry that lies about
  // its size cannot get past the budget either.
  const archive::ZipLimits limits{.max_entries = 100'000, .max_entry_bytes = kEmojiImportDeclaredMax,
                                  .max_total_bytes = kEmojiImportDeclaredMax};
  if (auto err = archive::UnzipArchive(zip_path, extracted.string(), limits)) {
    return Refusal(kCodeInvalidInput, "Failed to extract the archive.", err);
  }

  EmojiImportPreview out;
  out.token = *token;
  std::set<std::string> proposed;
  std::set<std::string> hashes;
  auto skip = [&](const char* reason, const fs::path& p) {
    ++out.skipped_count;
    if (reason != nullptr && out.skipped.size() < kEmojiImportSkippedListed) {
      out.skipped.push_back({.Reason = reason, .Entry = p.filename().string()});
    }
  };
  std::vector<fs::path> walked;
  Walk(extracted, walked);
  for (const fs::path& p : walked) {
    const std::string rel = p.lexically_relative(extracted).generic_string();
    if (p.filename().string().starts_with('.') || rel.find("__MACOSX") != std::string::npos) continue;
    const auto size = fs::file_size(p, ec);
    if (ec) continue;
    if (static_cast<std::int64_t>(size) > kEmojiImportEntryMax) {
      skip("file too large", p);
      continue;
    }
    auto data = ReadWhole(p, kEmojiImportEntryMax);
    if (!data || static_cast<std::int64_t>(data->size()) > kEmojiImportEntryMax) continue;
    auto mime = files::SniffMIME(std::string_view(*data).substr(0, files::kSniffBytes));
    if (!mime.ok() || std::find(allowed.begin(), allowed.end(), *mime) == allowed.end()) {
      skip("not an image", p);
      continue;
    }
    auto norm = NormaliseEmojiImage(*data, *mime);
    if (!norm.ok()) {
      if (norm.error().Is(concurrency::kErrDecodeBusy)) {
        skip("server busy, try again", p);
      } else if (norm.error().Is(kErrEmojiPixelBudget)) {
        skip("too many frames or pixels", p);
      } else {
        skip("image dimensions too large", p);
      }
      continue;
    }
    if (!hashes.insert(crypto::Sha256Hex(norm->bytes)).second) {
      skip(nullptr, p);
      continue;
    }
    auto id = codec::NewUUIDv4();
    if (!id.ok()) return Refusal(kCodeFileUnreadable, "Failed to stage import candidates", id.error());
    const auto [w, h] = HeaderSize(norm->bytes, norm->mime);
    EmojiImportCandidate c{.ID = *id, .Name = UniqueImportName(existing, proposed, EmojiImportEntryName(rel)),
                           .Mime = norm->mime, .Animated = norm->mime == "image/gif", .Width = w, .Height = h,
                           .SizeBytes = static_cast<std::int64_t>(norm->bytes.size())};
    // An image that could not be normalised keeps its own extension.
    const std::string ext = norm->mime == "image/gif" ? ".gif" : norm->mime == "image/webp" ? ".webp" : ".img";
    c.File = *id + ext;
    if (auto err = files::WriteNewFile((dir / c.File).string(), norm->bytes)) {
      keep = !out.candidates.empty();
      return Refusal(kCodeFileUnreadable, "Failed to stage import candidates", err);
    }
    proposed.insert(c.Name);
    out.candidates.push_back(std::move(c));
  }
  fs::remove_all(extracted, ec);
  fs::remove(zip_path, ec);
  if (out.candidates.empty()) return Refusal(kCodeInvalidInput, "No importable emoji images found in the archive.");
  const EmojiImportManifest manifest{.Token = *token, .ServerID = server, .Candidates = out.candidates};
  (void)files::WriteNewFile((dir / "manifest.json").string(), rec::ToJSON(manifest));
  keep = true;
  return out;
}

std::optional<EmojiImportManifest> EmojiImporter::Manifest(const std::string& server, const std::string& token) const {
  if (!ValidImportToken(token)) return std::nullopt;
  auto text = ReadWhole(fs::path(root_) / token / "manifest.json", 16 * 1024 * 1024);
  if (!text) return std::nullopt;
  EmojiImportManifest m;
  if (rec::FromJSON(*text, m) || m.ServerID != server) return std::nullopt;
  return m;
}

std::string EmojiImporter::CandidatePath(const std::string& server, const std::string& token,
                                         const std::string& candidate) const {
  auto m = Manifest(server, token);
  if (!m) return {};
  for (const EmojiImportCandidate& c : m->Candidates) {
    if (c.ID == candidate && SafePictureName(c.File)) return (fs::path(root_) / token / c.File).string();
  }
  return {};
}

std::variant<EmojiImportCommitResult, EmojiRefusal> EmojiImporter::Commit(const std::string& server,
                                                                          const EmojiImportCommitRequest& req,
                                                                          const EmojiStore& store,
                                                                          std::int64_t cap) const {
  using global::kCodeInvalidInput;
  if (req.Token.empty() || req.IDs.empty()) return Refusal(kCodeInvalidInput, "");
  if (req.Pack.size() > kEmojiPackMax) return Refusal(kCodeInvalidInput, "Category label too long.");
  if (!ValidImportToken(req.Token)) return Refusal(kCodeInvalidInput, "Invalid import token.");
  const fs::path dir = fs::path(root_) / req.Token;
  std::error_code ec;
  if (!fs::exists(dir / "manifest.json", ec)) {
    return Refusal(kCodeInvalidInput, "Import session expired \xE2\x80\x94 scan the zip again.");
  }
  auto manifest = Manifest(server, req.Token);
  if (!manifest) return Refusal(kCodeInvalidInput, "Import session invalid.");
  std::vector<const EmojiImportCandidate*> chosen;
  std::set<std::string> taken_ids;
  for (const std::string& id : req.IDs) {
    for (const EmojiImportCandidate& c : manifest->Candidates) {
      if (c.ID == id && taken_ids.insert(id).second) chosen.push_back(&c);
    }
  }
  std::map<std::string, std::string> renamed;
  for (const EmojiImportCandidate* c : chosen) {
    auto it = req.Names.find(c->ID);
    if (it == req.Names.end()) continue;
    std::string n(Trim(it->second, kSpace));
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!ValidEmojiName(n)) {
      return Refusal(kCodeInvalidInput,
                     global::Sprintf("Invalid emoji name %q \xE2\x80\x94 2-32 characters: letters, digits, underscores.",
                                     it->second));
    }
    renamed[c->ID] = n;
  }
  const EmojiScope scope{.type = std::string(kEmojiScopeServer), .server = server};
  EmojiImportCommitResult out;
  {
    // The cap test and the inserts hold the scope's lock, as uploads do.
    std::lock_guard lock(store.ScopeLock(scope));
    auto existing = store.Count(scope);
    if (!existing.ok()) return Refusal(global::kCodeInternal, "Failed to import emojis", existing.error());
    if (cap > 0 && *existing + static_cast<std::int64_t>(chosen.size()) > cap) {
      return Refusal(kCodeInvalidInput, global::Sprintf("Import exceeds the emoji limit (%d/%d used, %d requested).",
                                                        *existing, cap, chosen.size()));
    }
    auto first = store.NextSort(scope);
    if (!first.ok()) return Refusal(global::kCodeInternal, "Failed to import emojis", first.error());
    for (const EmojiImportCandidate* c : chosen) {
      auto names = store.Names(scope);
      const std::string wanted = renamed.contains(c->ID) ? renamed[c->ID] : c->Name;
      const std::string name = UniqueImportName(names.ok() ? *names : std::set<std::string>{}, {}, wanted);
      auto id = codec::NewUUIDv4();
      const std::string staged = (dir / c->File).string();
      const auto dot = c->File.rfind('.');
      const std::string ext = dot == std::string::npos ? std::string() : c->File.substr(dot);
      if (!id.ok() || !SafePictureName(c->File)) {
        out.failures.push_back(global::Sprintf("%s: %v", c->Name, id.ok() ? "unsafe file name" : id.error().Text()));
        continue;
      }
      const std::string file = *id + ext;
      auto bytes = ReadWhole(staged, kEmojiImportEntryMax);
      const std::string sha = bytes ? crypto::Sha256Hex(*bytes) : std::string();
      fs::rename(staged, fs::path(store.Dir()) / file, ec);
      if (ec) {
        out.failures.push_back(global::Sprintf("%s: %v", c->Name, ec.message()));
        continue;
      }
      const global::Time now = global::Time::Now();
      ChatEmoji row{.ID = *id, .ScopeType = scope.type, .ServerID = server, .Name = name, .File = file,
                    .MimeType = c->Mime, .Sha256 = sha, .Animated = c->Animated, .Pack = req.Pack,
                    .SortOrder = *first + out.imported, .CreatedAt = now, .UpdatedAt = now};
      if (auto err = store.Insert(row)) {
        store.RemoveFile(file);
        out.failures.push_back(global::Sprintf("%s: %v", c->Name, err.Text()));
        continue;
      }
      ++out.imported;
      out.emojis.push_back(std::move(row));
    }
  }
  out.failed = static_cast<std::int64_t>(out.failures.size());
  fs::remove_all(dir, ec);
  return out;
}

}  // namespace chat
