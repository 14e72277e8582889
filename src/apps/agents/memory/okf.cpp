// The memory corpus as a folder of Markdown files: one file per article
// with a YAML front matter, a table of contents and a change log. Export
// and import work only in folders beneath the agents app's "export" and
// "import" data folders, and every file is opened beneath its folder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <yaml-cpp/yaml.h>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/memory/store.hpp"
#include "apps/agents/settings.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace agents {

using internal::MemLog;

void ExportStats::Describe(rec::Record<ExportStats>& r) {
  r.Field("OutDir", &ExportStats::OutDir).Json("outDir");
  r.Field("ArticleCount", &ExportStats::ArticleCount).Json("articleCount");
  r.Field("IndexWritten", &ExportStats::IndexWritten).Json("indexWritten");
  r.Field("LogWritten", &ExportStats::LogWritten).Json("logWritten");
}

void ImportOKFStats::Describe(rec::Record<ImportOKFStats>& r) {
  r.Field("InDir", &ImportOKFStats::InDir).Json("inDir");
  r.Field("ArticlesCreated", &ImportOKFStats::ArticlesCreated).Json("articlesCreated");
  r.Field("ArticlesUpdated", &ImportOKFStats::ArticlesUpdated).Json("articlesUpdated");
  r.Field("ArticlesSkipped", &ImportOKFStats::ArticlesSkipped).Json("articlesSkipped");
  r.Field("Errors", &ImportOKFStats::Errors).Json("errors").OmitEmpty();
}

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string ExportType(const MemoryArticle& a) {
  std::string t = Trim(a.Type);
  return t.empty() ? "reference" : t;
}

bool Empty(const std::optional<std::vector<std::string>>& l) { return !l || l->empty(); }

void EmitList(YAML::Emitter& out, const char* key, const std::vector<std::string>& list) {
  out << YAML::Key << key << YAML::Value << YAML::BeginSeq;
  for (const auto& v : list) out << YAML::DoubleQuoted << v;
  out << YAML::EndSeq;
}

void EmitText(YAML::Emitter& out, const char* key, const std::string& v) {
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
}

// A relative folder name with no step that climbs: refused otherwise.
global::Error CheckFolderName(const std::string& name, const char* what) {
  if (!name.empty() && name.front() == '/') return Invalid(global::Sprintf("%s must be a relative folder name", what));
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0)
      return Invalid(global::Sprintf("%s must not contain \"..\"", what));
    start = slash + 1;
  }
  return {};
}

global::Error WriteAll(int dir, const std::string& name, const std::string& text) {
  auto fd = files::OpenBeneath(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!fd.ok()) return fd.error();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd->Get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", name, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

global::Result<std::string> ReadBounded(int dir, const std::string& name) {
  auto fd = files::OpenBeneath(dir, name, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return files::MakePathError("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return global::Error::New("not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kOKFMaxFileBytes)
    return global::Errorf("larger than %d bytes", kOKFMaxFileBytes);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", name, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kOKFMaxFileBytes) return global::Errorf("larger than %d bytes", kOKFMaxFileBytes);
  }
  return out;
}

// The folder `name` beneath the agents app's data folder `base`, created.
global::Result<files::UniqueFd> OpenCorpusFolder(std::string_view base, const std::string& name, bool create) {
  if (auto err = files::EnsureAppDir(kAppID, {base})) return err;
  auto root = files::OpenDirectory(files::AppDataDir(kAppID, {base}));
  if (!root.ok()) return root.error();
  if (create) return files::MkdirAllBeneath(root->Get(), name, 0755);
  return files::OpenBeneath(root->Get(), name.empty() ? "." : name, O_RDONLY | O_DIRECTORY);
}

std::vector<std::string> ListNames(int dir, global::Error& err) {
  std::vector<std::string> out;
  const int copy = ::dup(dir);
  if (copy < 0) {
    err = files::MakePathError("dup", ".", errno);
    return out;
  }
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    err = files::MakePathError("opendir", ".", errno);
    ::close(copy);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (out.size() >= kOKFMaxEntries) {
      err = global::Errorf("more than %d entries", kOKFMaxEntries);
      break;
    }
    out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// YAML values by their tag: a quoted scalar is always text.
global::Error ReadText(const YAML::Node& n, const char* key, std::string& out) {
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) return global::Errorf("%s: expected a text", key);
  out = n.Scalar();
  return {};
}

global::Error ReadList(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) return global::Errorf("%s: expected a list", key);
  for (const auto& item : n) {
    if (!item.IsScalar()) return global::Errorf("%s: expected a list of texts", key);
    out.push_back(item.Scalar());
  }
  return {};
}

global::Error ReadBool(const YAML::Node& n, const char* key, bool& out) {
  if (!n || n.IsNull()) return {};
  static constexpr const char* kTrue[] = {"true", "True", "TRUE"};
  static constexpr const char* kFalse[] = {"false", "False", "FALSE"};
  if (n.IsScalar() && n.Tag() != "!") {
    for (const char* t : kTrue)
      if (n.Scalar() == t) return out = true, global::Error();
    for (const char* f : kFalse)
      if (n.Scalar() == f) return out = false, global::Error();
  }
  return global::Errorf("%s: expected a boolean", key);
}

}  // namespace

global::Result<std::string> ArticleFileText(const MemoryArticle& a) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  EmitText(out, "type", ExportType(a));
  EmitText(out, "title", a.Title);
  if (!a.Description.empty()) EmitText(out, "description", a.Description);
  if (!a.Resource.empty()) EmitText(out, "resource", a.Resource);
  if (!Empty(a.Tags)) EmitList(out, "tags", *a.Tags);
  if (!Empty(a.Coverage)) EmitList(out, "coverage", *a.Coverage);
  EmitText(out, "slug", a.Slug);
  if (!a.Card.empty()) EmitText(out, "card", a.Card);
  if (!Empty(a.Signals)) EmitList(out, "signals", *a.Signals);
  if (a.Stale) out << YAML::Key << "stale" << YAML::Value << true;
  if (!a.StaleNote.empty()) EmitText(out, "staleNote", a.StaleNote);
  if (!a.LastVerifiedCommit.empty()) EmitText(out, "lastVerifiedCommit", a.LastVerifiedCommit);
  EmitText(out, "timestamp", global::Time::FromUnixMilli(a.UpdatedAt).UTC().Format("2006-01-02T15:04:05Z"));
  out << YAML::EndMap;
  if (!out.good()) return global::Errorf("failed to marshal frontmatter: %s", out.GetLastError());
  return "---\n" + std::string(out.c_str()) + "\n---\n\n" + a.Content + "\n";
}

std::string OKFIndexText(const std::vector<MemoryArticle>& articles) {
  std::map<std::string, std::vector<const MemoryArticle*>> groups;
  for (const auto& a : articles) groups[ExportType(a)].push_back(&a);
  std::string out = "# agentmem corpus index\n\n";
  for (auto& [type, list] : groups) {
    std::stable_sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->Title < y->Title; });
    out += "# " + type + "\n\n";
    for (const MemoryArticle* a : list)
      out += global::Sprintf("* [%s](%s.md) - %s\n", a->Title, a->Slug,
                             a->Description.empty() ? a->Title : a->Description);
    out += "\n";
  }
  return out;
}

std::string OKFLogText(const std::vector<MemoryArticle>& articles, const global::Location& zone) {
  std::vector<const MemoryArticle*> order;
  for (const auto& a : articles) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(), [](auto* x, auto* y) { return x->UpdatedAt > y->UpdatedAt; });
  auto day = [&](std::int64_t ms) { return global::Time::FromUnixMilli(ms).In(zone).Format("2006-01-02"); };
  std::string out = "# Corpus Update Log\n\n";
  std::string current;
  bool open = false;
  for (const MemoryArticle* a : order) {
    const std::string d = day(a->UpdatedAt);
    if (!open || d != current) {
      if (open) out += "\n";
      out += "## " + d + "\n\n";
      current = d;
      open = true;
    }
    out += global::Sprintf("* **%s**: [%s](%s.md)\n", day(a->CreatedAt) == d ? "Creation" : "Update", a->Title, a->Slug);
  }
  if (open) out += "\n";
  return out;
}

namespace {

// A body written with carriage-return line ends reads as the same body
// written with line feeds; a lone carriage return is kept.
std::string LineFeedBody(std::string_view body) {
  std::string out = Trim(body);
  std::size_t w = 0;
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (out[r] == '\r' && r + 1 < out.size() && out[r + 1] == '\n') continue;
    out[w++] = out[r];
  }
  out.resize(w);
  return out;
}

}  // namespace

global::Result<std::pair<std::string, OKFFrontmatter>> ParseOKFFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  OKFFrontmatter fm;
  if (!(text.starts_with("---\n") || text.starts_with("---\r\n"))) {
    fm.Type = "reference";
    return std::make_pair(LineFeedBody(text), fm);
  }
  std::string_view rest = text.substr(3);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  std::string_view yaml, body;
  if (auto at = rest.find("\n---\n"); at != std::string_view::npos) {
    yaml = rest.substr(0, at);
    body = rest.substr(at + 5);
  } else if (auto crlf = rest.find("\r\n---\r\n"); crlf != std::string_view::npos) {
    yaml = rest.substr(0, crlf);
    body = rest.substr(crlf + 7);
  } else {
    std::string_view t = rest;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    if (!t.ends_with("\n---")) return global::Error::New("missing closing frontmatter delimiter");
    yaml = t.substr(0, t.size() - 4);
    body = {};
  }
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (root && !root.IsNull()) {
      if (!root.IsMap()) return global::Error::New("YAML parse error: the front matter is not a mapping");
      global::Error err;
      auto text_of = [&](const char* k, std::string& v) {
        if (!err) err = ReadText(root[k], k, v);
      };
      auto list_of = [&](const char* k, std::vector<std::string>& v) {
        if (!err) err = ReadList(root[k], k, v);
      };
      text_of("type", fm.Type);
      text_of("title", fm.Title);
      text_of("description", fm.Description);
      text_of("resource", fm.Resource);
      list_of("tags", fm.Tags);
      list_of("coverage", fm.Coverage);
      text_of("slug", fm.Slug);
      text_of("card", fm.Card);
      list_of("signals", fm.Signals);
      if (!err) err = ReadBool(root["stale"], "stale", fm.Stale);
      text_of("staleNote", fm.StaleNote);
      text_of("lastVerifiedCommit", fm.LastVerifiedCommit);
      text_of("timestamp", fm.Timestamp);
      if (err) return global::Errorf("YAML parse error: %w", err);
    }
  } catch (const YAML::Exception& e) {
    return global::Errorf("YAML parse error: %s", e.what());
  }
  if (fm.Type.empty()) fm.Type = "reference";
  return std::make_pair(LineFeedBody(body), fm);
}

global::Result<ExportStats> MemoryStore::ExportCorpusOKF(const context::Context& c, const std::string& out_dir) const {
  if (auto err = CheckFolderName(out_dir, "outDir")) return err;
  auto dir = OpenCorpusFolder("export", out_dir, true);
  if (!dir.ok()) return global::Errorf("failed to create export dir: %w", dir.error());
  auto rows = db_.WithContext(c).Find<MemoryArticle>("", {}, {.order = "title ASC, slug ASC"});
  if (!rows.ok()) return global::Errorf("failed to fetch articles: %w", rows.error());
  std::vector<MemoryArticle> all;
  for (auto& a : *rows) {
    // First-generation rows were never checked: a name that could leave the
    // folder is not written.
    auto ok = ValidateSlug(a.Slug);
    if (!ok.ok() || *ok != a.Slug) {
      MemLog().Warnf("export skips article %q: its slug breaks the slug rule", a.Slug);
      continue;
    }
    all.push_back(std::move(a));
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.Title < y.Title; });
  for (const auto& a : all) {
    auto text = ArticleFileText(a);
    global::Error err = text.ok() ? WriteAll(dir->Get(), a.Slug + ".md", *text) : text.error();
    if (err) return global::Errorf("failed to write article %s: %w", a.Slug, err);
  }
  ExportStats st{.OutDir = files::AppDataDir(kAppID, {"export", out_dir}),
                 .ArticleCount = static_cast<std::int64_t>(rows->size())};
  if (auto err = WriteAll(dir->Get(), "index.md", OKFIndexText(all)))
    MemLog().Warnf("failed to write index.md: %v", err);
  else
    st.IndexWritten = true;
  if (auto err = WriteAll(dir->Get(), "log.md", OKFLogText(all, global::Location::Local())))
    MemLog().Warnf("failed to write log.md: %v", err);
  else
    st.LogWritten = true;
  return st;
}

global::Result<std::string> MemoryStore::ImportArticle(const db::DB& tx, const std::string& slug,
                                                       const std::string& body, bool force, const OKFFrontmatter& fm,
                                                       std::optional<std::uint64_t> project) const {
  auto fill = [&](MemoryArticle& a) {
    a.Title = fm.Title;
    a.Content = body;
    a.Coverage = fm.Coverage;
    a.Resource = fm.Resource;
    a.Type = fm.Type;
    a.Tags = fm.Tags;
    a.Description = fm.Description;
    a.Card = fm.Card;
    a.Signals = fm.Signals;
    a.Stale = fm.Stale;
    a.StaleNote = fm.StaleNote;
    a.LastVerifiedCommit = fm.LastVerifiedCommit;
  };
  auto existing = tx.First<MemoryArticle>("slug = ?", {slug});
  if (!existing.ok()) {
    if (!existing.error().Is(global::errs::kNotFound))
      return global::Errorf("failed to check existing article: %w", existing.error());
    MemoryArticle a;
    a.Slug = slug;
    fill(a);
    a.ProjectID = project;
    if (auto err = CheckArticle(a)) return global::Errorf("failed to create article: %w", err);
    if (auto err = WriteArticle(tx, a)) return global::Errorf("failed to create article: %w", err);
    return std::string("created");
  }
  if (!force) return std::string("skipped");
  MemoryArticle a = std::move(existing).value();
  fill(a);
  if (auto err = CheckArticle(a)) return global::Errorf("failed to update article: %w", err);
  if (auto err = WriteArticle(tx, a)) return global::Errorf("failed to update article: %w", err);
  return std::string("updated");
}

global::Result<std::string> MemoryStore::UpsertArticleFromOKF(const context::Context& c, const std::string& raw_slug,
                                                              const std::string& body, bool force,
                                                              const OKFFrontmatter& fm) {
  auto slug = ValidateSlug(raw_slug);
  if (!slug.ok()) return slug.error();
  const auto project = ResolveProjectID(c, std::nullopt, *slug);
  global::Result<std::string> outcome = std::string();
  auto err = db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    outcome = ImportArticle(tx, *slug, body, force, fm, project);
    return outcome.ok() ? global::Error{} : outcome.error();
  });
  if (err) return err;
  return outcome;
}

namespace {

// Files are written in transactions of many files, each file in a
// savepoint of its own: a file that fails leaves the rest of its batch in
// place. A batch holds at most this many files and bytes of text.
constexpr std::size_t kImportBatchFiles = 256;
constexpr std::size_t kImportBatchBytes = std::size_t{8} << 20;

// One file of a batch: its article when read and parsed, else why not.
struct PendingFile {
  std::string name;
  std::string error;
  std::string slug;
  std::string body;
  OKFFrontmatter fm;
  std::optional<std::uint64_t> project;
};

}  // namespace

global::Result<ImportOKFStats> MemoryStore::ImportCorpusOKF(const context::Context& c, const std::string& in_dir,
                                                            bool force) {
  if (Trim(in_dir).empty()) return global::Error::New("inDir is required");
  if (auto err = CheckFolderName(in_dir, "inDir")) return err;
  auto dir = OpenCorpusFolder("import", in_dir, false);
  if (!dir.ok()) return global::Errorf("failed to read import dir: %w", dir.error());
  global::Error list_err;
  const std::vector<std::string> names = ListNames(dir->Get(), list_err);
  if (list_err) return global::Errorf("failed to read import dir: %w", list_err);
  ImportOKFStats st{.InDir = files::AppDataDir(kAppID, {"import", in_dir})};
  const db::DB h = db_.WithContext(c);

  // The project of a new article follows the key before its slug's first
  // dash: looked up once per key.
  std::map<std::string, std::optional<std::uint64_t>> projects;
  auto project_of = [&](const std::string& slug) {
    const auto dash = slug.find('-');
    const std::string key = dash == std::string::npos ? std::string() : slug.substr(0, dash);
    auto it = projects.find(key);
    if (it == projects.end()) it = projects.emplace(key, ResolveProjectID(c, std::nullopt, slug)).first;
    return it->second;
  };

  std::vector<PendingFile> batch;
  std::size_t batch_bytes = 0;
  auto flush = [&] {
    std::vector<std::string> outcome(batch.size());
    std::vector<std::string> failed(batch.size());
    auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const PendingFile& f = batch[i];
        if (!f.error.empty()) continue;
        global::Result<std::string> got = std::string();
        auto e = tx.Transaction([&](const db::DB& sp) -> global::Error {
          got = ImportArticle(sp, f.slug, f.body, force, f.fm, f.project);
          return got.ok() ? global::Error{} : got.error();
        });
        if (e) failed[i] = global::Sprintf("%s: upsert failed: %v", f.name, e);
        else outcome[i] = *got;
      }
      return {};
    });
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const PendingFile& f = batch[i];
      if (!f.error.empty()) st.Errors.push_back(f.error);
      else if (err) st.Errors.push_back(global::Sprintf("%s: upsert failed: %v", f.name, err));
      else if (!failed[i].empty()) st.Errors.push_back(failed[i]);
      else if (outcome[i] == "created") st.ArticlesCreated++;
      else if (outcome[i] == "updated") st.ArticlesUpdated++;
      else st.ArticlesSkipped++;
    }
    batch.clear();
    batch_bytes = 0;
  };

  for (const auto& name : names) {
    if (name.size() < 3 || !name.ends_with(".md") || name == "index.md" || name == "log.md") continue;
    struct stat sb {};
    if (::fstatat(dir->Get(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode)) continue;
    PendingFile& f = batch.emplace_back(PendingFile{.name = name});
    auto bytes = ReadBounded(dir->Get(), name);
    if (!bytes.ok()) {
      f.error = global::Sprintf("%s: read failed: %v", name, bytes.error());
    } else if (auto parsed = ParseOKFFile(*bytes); !parsed.ok()) {
      f.error = global::Sprintf("%s: parse failed: %v", name, parsed.error());
    } else {
      auto& [body, fm] = *parsed;
      const std::string given = fm.Slug.empty() ? name.substr(0, name.size() - 3) : fm.Slug;
      if (auto slug = ValidateSlug(given); !slug.ok()) {
        f.error = global::Sprintf("%s: invalid slug: %v", name, slug.error());
      } else {
        f.slug = std::move(slug).value();
        f.project = project_of(f.slug);
        batch_bytes += body.size();
        f.body = std::move(body);
        f.fm = std::move(fm);
      }
    }
    if (batch.size() >= kImportBatchFiles || batch_bytes >= kImportBatchBytes) flush();
  }
  if (!batch.empty()) flush();
  // Every article, imported or not, at the path its coverage and resource give.
  if (auto all = db_.WithContext(c).Find<MemoryArticle>(); all.ok()) {
    for (const auto& a : *all) {
      const std::string path = DeriveArticleTreePath(a.Coverage.value_or(std::vector<std::string>{}), a.Resource);
      if (auto err = PlaceArticleInTree(c, a.Slug, path, a.ProjectID))
        st.Errors.push_back(global::Sprintf("tree placement for %s: %v", a.Slug, err));
    }
  }
  return st;
}

}  // namespace agents
