#include "backup/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "enc/age.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace backup {

namespace fs = std::filesystem;

std::string ManifestJSON(const BackupManifest& m) {
  using OJ = nlohmann::ordered_json;
  OJ j = OJ::object();
  j["createdAt"] = m.CreatedAt.Format(global::kRFC3339Nano);
  j["version"] = m.Version;
  j["databaseType"] = m.DatabaseType;
  OJ settings = OJ::array();
  for (const auto& p : m.PathSettings) {
    OJ e = OJ::object();
    e["key"] = p.Key;
    e["originalPath"] = p.OriginalPath;
    e["backupPath"] = p.BackupPath;
    settings.push_back(std::move(e));
  }
  j["pathSettings"] = std::move(settings);
  j["includedPaths"] = OJ(m.IncludedPaths);
  OJ skipped = OJ::array();
  for (const auto& s : m.SkippedPaths) {
    OJ e = OJ::object();
    e["path"] = s.Path;
    e["reason"] = s.Reason;
    skipped.push_back(std::move(e));
  }
  j["skippedPaths"] = std::move(skipped);
  j["hasEncryption"] = m.HasEncryption;
  if (!m.EncryptionNote.empty()) j["encryptionNote"] = m.EncryptionNote;
  return j.dump(2);
}

global::Result<BackupManifest> ParseManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) return global::Errorf("manifest exceeds %d bytes", kMaxManifestBytes);
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const json::Value& j = *parsed;
  if (!j.is_object()) return global::Error::New("manifest is not a JSON object");
  BackupManifest m;
  auto str = [&](const json::Value& obj, const char* key, std::string& out) -> global::Error {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return global::Errorf("manifest member %q is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  std::string created;
  if (auto err = str(j, "createdAt", created)) return err;
  if (!created.empty()) {
    auto t = global::ParseRFC3339(created);
    if (!t.ok()) return t.error();
    m.CreatedAt = *t;
  }
  if (auto err = str(j, "version", m.Version)) return err;
  if (auto err = str(j, "databaseType", m.DatabaseType)) return err;
  if (auto err = str(j, "encryptionNote", m.EncryptionNote)) return err;
  if (auto it = j.find("hasEncryption"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return global::Error::New("manifest member \"hasEncryption\" is not a boolean");
    m.HasEncryption = it->get<bool>();
  }
  auto list = [&](const char* key) -> global::Result<const json::Value*> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return static_cast<const json::Value*>(nullptr);
    if (!it->is_array()) return global::Errorf("manifest member %q is not a list", key);
    return &*it;
  };
  auto ps = list("pathSettings");
  if (!ps.ok()) return ps.error();
  if (*ps != nullptr) {
    for (const auto& e : **ps) {
      if (!e.is_object()) return global::Error::New("manifest path setting is not an object");
      PathSetting p;
      if (auto err = str(e, "key", p.Key)) return err;
      if (auto err = str(e, "originalPath", p.OriginalPath)) return err;
      if (auto err = str(e, "backupPath", p.BackupPath)) return err;
      m.PathSettings.push_back(std::move(p));
    }
  }
  auto inc = list("includedPaths");
  if (!inc.ok()) return inc.error();
  if (*inc != nullptr) {
    for (const auto& e : **inc) {
      if (!e.is_string()) return global::Error::New("manifest included path is not a string");
      m.IncludedPaths.push_back(e.get<std::string>());
    }
  }
  auto sk = list("skippedPaths");
  if (!sk.ok()) return sk.error();
  if (*sk != nullptr) {
    for (const auto& e : **sk) {
      if (!e.is_object()) return global::Error::New("manifest skipped path is not an object");
      SkippedPath s;
      if (auto err = str(e, "path", s.Path)) return err;
      if (auto err = str(e, "reason", s.Reason)) return err;
      m.SkippedPaths.push_back(std::move(s));
    }
  }
  return m;
}

std::string OutputName(std::string_view name, bool encrypted) {
  std::string n(name);
  auto strip = [&](std::string_view suffix) {
    if (n.ends_with(suffix)) n.resize(n.size() - suffix.size());
  };
  if (encrypted) {
    if (n.ends_with(".zip.age")) return n;
    if (n.ends_with(".age")) {
      strip(".age");
    } else {
      strip(".zip");
    }
    return n + ".zip.age";
  }
  if (n.ends_with(".zip")) return n;
  if (n.ends_with(".zip.age")) {
    strip(".zip.age");
  } else {
    strip(".age");
  }
  return n + ".zip";
}

std::string UnsafeTarget(std::string_view path, std::string_view home) {
  if (path.empty() || path.front() != '/') return "not an absolute path";
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(pos, next - pos) == "..") return "contains \"..\"";
    pos = next + 1;
  }
  const std::string clean = files::CleanPath(path);
  if (clean == "/") return "the root directory";
  static const char* const kSystem[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib",  "/lib32", "/lib64",
                                        "/opt",  "/proc", "/root", "/run", "/sbin", "/srv",   "/sys",
                                        "/tmp",  "/usr",  "/var",  "/home", "/mnt", "/media", "/snap"};
  for (const char* s : kSystem) {
    if (clean == s) return "a system directory";
  }
  for (const char* s : {"/proc", "/sys", "/dev", "/boot", "/etc", "/usr", "/bin", "/sbin", "/lib"}) {
    if (clean.starts_with(std::string(s) + "/")) return "inside a system directory";
  }
  if (!home.empty() && clean == files::CleanPath(home)) return "the home directory";
  return {};
}

namespace internal {

std::string SettingText(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view key) {
  for (const auto& [k, v] : rows) {
    if (k != key) continue;
    auto parsed = json::Parse(v);
    if (!parsed.ok() || !parsed->is_string()) return {};
    return parsed->get<std::string>();
  }
  return {};
}

global::Result<std::string> Seal(std::string_view plain, std::string_view password) {
  auto r = enc::age::ScryptRecipient::New(password, enc::age::kDefaultScryptWorkFactor);
  if (!r.ok()) return global::Errorf("failed to create scrypt recipient: %w", r.error());
  auto sealed = enc::age::EncryptBytes(plain, {&*r});
  if (!sealed.ok()) return global::Errorf("failed to write plaintext: %w", sealed.error());
  return sealed;
}

global::Result<std::string> Open(std::string_view sealed, std::string_view password) {
  auto id = enc::age::ScryptIdentity::New(password, kMaxReadWorkFactor);
  if (!id.ok()) return global::Errorf("failed to create scrypt identity: %w", id.error());
  auto plain = enc::age::DecryptBytes(sealed, {&*id});
  if (!plain.ok()) return global::Errorf("failed to decrypt (wrong password?): %w", plain.error());
  return plain;
}

global::Error WritePrivateFile(const std::string& path, std::string_view data) {
  fs::path target(path);
  std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string tmpl = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return files::MakePathError("create", tmpl, errno);
  files::UniqueFd out(fd);
  bool ok = false;
  struct Cleanup {
    const std::string& p;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(p.c_str());
    }
  } cleanup{tmpl, ok};
  if (::fchmod(out.Get(), 0600) != 0) return files::MakePathError("chmod", tmpl, errno);
  for (std::size_t off = 0; off < data.size();) {
    ssize_t w = ::write(out.Get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", tmpl, errno);
    }
    off += static_cast<std::size_t>(w);
  }
  if (::fsync(out.Get()) != 0) return files::MakePathError("fsync", tmpl, errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return files::MakePathError("rename", tmpl, errno);
  ok = true;
  return {};
}

}  // namespace internal
}  // namespace backup
