// Starter projects for new plugins: the app's template project rendered
// with the new plugin's manifest, packed and offered as a download that
// expires after an hour.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <yaml-cpp/yaml.h>

#include "archive/zip.hpp"
#include "db/store.hpp"
#include "files/filetype.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "templater/templater.hpp"
#include "ttl/ttl.hpp"
#include "web/routes.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadLifetime = std::chrono::hours(1);
constexpr const char* kTemplateFailed = "Failed to process plugin template";

// A template is a small project: these bounds hold any real one.
constexpr archive::ZipLimits kTemplateLimits{
    .max_entries = 10'000, .max_entry_bytes = std::uint64_t{32} << 20, .max_total_bytes = std::uint64_t{128} << 20};
constexpr std::uint64_t kMaxTemplateDownload = std::uint64_t{64} << 20;

void EmitYAML(YAML::Emitter& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, member] : v.items()) {
        out << YAML::Key << k << YAML::Value;
        EmitYAML(out, member);
      }
      out << YAML::EndMap;
      return;
    case json::Value::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) EmitYAML(out, e);
      out << YAML::EndSeq;
      return;
    case json::Value::value_t::string:
      out << YAML::DoubleQuoted << v.get_ref<const std::string&>();
      return;
    case json::Value::value_t::boolean:
      out << v.get<bool>();
      return;
    case json::Value::value_t::null:
      out << YAML::Null;
      return;
    default:
      out << json::Dump(v);
      return;
  }
}

// The working directory, removed with everything in it at the end.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Where a "file" URL points: host and path as the template location names
// them (file://templates/go is relative to the working directory).
std::string LocalPath(const boost::urls::url_view& u) {
  const std::string host(u.host());
  const std::string path(u.path());
  if (!path.empty() && path[0] == '/') return host.empty() ? path : host + path;
  return (fs::path(host) / path).string();
}

global::Result<bool> IsZipFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("open %s: %s", path, std::strerror(errno));
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  auto mime = files::SniffMIME(head);
  if (!mime.ok()) return mime.error();
  return *mime == "application/zip";
}

}  // namespace

std::string CamelCase(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    if (i == 0) {
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    }
    out += w;
  }
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string RecordYAML(const json::Value& record) {
  if (!record.is_object()) return {};
  YAML::Emitter out;
  EmitYAML(out, record);
  if (!out.good()) return {};
  return std::string(out.c_str()) + "\n";
}

namespace {

// Renders the app's template project for `record` into an archive offered for download.
void CreatePlugin(const std::shared_ptr<AppPluginManager>& self, web::Ctx& c) {
  types::PluginInfo record;
  if (!global::ReadJSON(c, record)) return;
  std::string template_path;
  if (auto body = json::Parse(c.Body()); body.ok() && body->is_object()) {
    if (auto it = body->find("templatePath"); it != body->end() && it->is_string()) template_path = *it;
  }
  if (auto h = db::MainDB()) {
    if (h.First<types::PluginInfo>("plugin_id = ?", {record.PluginID}).ok()) {
      return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                               global::Sprintf("A plugin with ID '%s' already exists", record.PluginID),
                               global::Error::New("plugin ID already exists"));
    }
  }
  // Only the app's own template: a request cannot point the server at
  // another file or URL.
  const std::string configured = self->Settings().Get(0, kTemplatePath);
  if (template_path != configured) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput, "Invalid template path format",
                             global::Errorf("template path %q is not the configured template", template_path));
  }
  WorkDir work;
  {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "plugin-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
      return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, "Failed to create temporary directory",
                               global::Errorf("mkdtemp: %s", std::strerror(errno)));
    }
    work.path = pattern;
  }
  auto url = boost::urls::parse_uri_reference(template_path);
  if (!url) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput, "Invalid template path format",
                             global::Error::New(url.error().message()));
  }
  global::Error prepared;
  if (url->scheme() == "file") {
    const std::string local = LocalPath(*url);
    std::error_code ec;
    const auto st = fs::status(local, ec);
    if (ec || !fs::exists(st)) {
      return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                               global::Sprintf("Local template path '%s' does not exist", local),
                               global::Errorf("template path %s does not exist", local));
    }
    if (fs::is_directory(st)) {
      prepared = files::CopyDir(local, work.path);
    } else {
      auto zip = IsZipFile(local);
      if (!zip.ok()) {
        prepared = zip.error();
      } else if (!*zip) {
        return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                                 "Template path must be a directory or a ZIP file",
                                 global::Error::New("unsupported file type"));
      } else {
        prepared = archive::ExtractZipFile(local, work.path, false, kTemplateLimits);
      }
    }
  } else {
    prepared = archive::DownloadZipAndExtract(
        template_path, work.path, false, {.max_bytes = kMaxTemplateDownload, .limits = kTemplateLimits});
  }
  if (prepared) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, kTemplateFailed,
                             global::Errorf("failed to prepare plugin template: %w", prepared));
  }
  record.Path = work.path;

  // Fields under their declared names, the whole record as PluginInfo.
  const json::Value as_json = rec::ToValue(record);
  json::Value data = json::Value::object();
  for (const auto& f : rec::Info<types::PluginInfo>().fields) {
    auto it = as_json.find(f.json_key);
    data[f.name] = it == as_json.end() ? json::Value() : *it;
  }
  data["TemplatePath"] = template_path;
  data["PluginInfo"] = as_json;
  templater::TemplateFuncMap funcs{
      {"camelcase",
       [](const std::vector<nlohmann::json>& args) -> global::Result<nlohmann::json> {
         if (args.size() != 1 || !args[0].is_string()) return global::Error::New("camelcase takes one string");
         return nlohmann::json(CamelCase(args[0].get<std::string>()));
       }},
      {"yaml", [](const std::vector<nlohmann::json>& args) -> global::Result<nlohmann::json> {
         return nlohmann::json(args.size() == 1 ? RecordYAML(args[0]) : std::string());
       }}};
  auto t = templater::New(work.path, std::move(data),
                          {templater::WithFuncMap(std::move(funcs)),
                           templater::WithExtensionFilter(self->Settings().Get(0, kTemplateFileTypes)),
                           templater::WithExcludedDirs(self->Settings().Get(0, kTemplateExcludeDirs))});
  if (auto err = t.Process(); err) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, kTemplateFailed,
                             global::Errorf("failed to process plugin template: %w", err));
  }

  // The archive gets a name nobody can guess or claim beforehand.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string archive_path =
      (fs::path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") / (record.PluginID + "-XXXXXX.zip")).string();
  const int fd = ::mkstemps(archive_path.data(), 4);
  if (fd < 0) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, "Failed to create plugin archive",
                             global::Errorf("mkstemps: %s", std::strerror(errno)));
  }
  ::close(fd);
  if (auto err = archive::ZipDirectory(work.path, archive_path); err) {
    std::error_code ec;
    fs::remove(archive_path, ec);
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, "Failed to create plugin archive", err);
  }
  auto id = ttl::AddExpiringFile(record.PluginID + ".zip", archive_path, kDownloadLifetime);
  if (!id.ok()) {
    std::error_code ec;
    fs::remove(archive_path, ec);
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, "Failed to add expiring download", id.error());
  }
  global::ReplyOK(c, json::Value{{"url", "/pubrest/dl/" + *id}});
}

}  // namespace

void AppPluginManager::RouteCreate(web::Ctx& c) { CreatePlugin(shared_from_this(), c); }

global::Error AppPluginManager::MountCreateRoute(web::RouteGroup& admin) {
  static constexpr web::Route<AppPluginManager> kAdminRoutes[] = {
      {"POST", "/plugins/create", &AppPluginManager::RouteCreate},
  };
  return web::Mount(admin, weak_from_this(), kAdminRoutes);
}

}  // namespace pluginmgr
