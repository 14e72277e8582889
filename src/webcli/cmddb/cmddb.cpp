#include "webcli/cmddb/cmddb.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "db/backup.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"
#include "webcli/cmddb/statements.hpp"
#include "webcli/helpers/command_tree.hpp"
#include "webcli/helpers/table.hpp"
#include "webcli/internal/log.hpp"

namespace webcli::cmddb {
namespace {

const std::string kSeparator(48, '-');

// A path from the command line beneath the backup root: the directory
// (or file) opened without leaving the root, and the path to show.
struct Confined {
  files::UniqueFd fd;
  std::string shown;

  // What to hand to code that opens by name: the opened descriptor's own
  // entry, so nothing is resolved twice.
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd.Get()); }
};

// The path of `given` relative to `root`: relative paths as they are,
// absolute ones only when they lie beneath the root.
global::Result<std::string> RelativeToRoot(const std::string& root, const std::string& given) {
  if (given.empty()) return std::string(".");
  if (given.front() != '/') return files::CleanPath(given);
  const std::string clean = files::CleanPath(given);
  if (clean == root) return std::string(".");
  if (clean.starts_with(root + "/")) return clean.substr(root.size() + 1);
  return global::Errorf("%q is outside the backup directory %q", given, root);
}

global::Result<files::UniqueFd> OpenRoot(const std::string& root) {
  if (root.empty()) return global::Errorf("no backup directory is set");
  if (auto err = files::MkdirAll(root, 0700)) return err;
  return files::OpenDirectory(root);
}

global::Result<Confined> ConfineDirectory(const std::string& root_path, const std::string& given) {
  const std::string root = files::CleanPath(std::filesystem::absolute(root_path).string());
  auto rel = RelativeToRoot(root, given);
  if (!rel.ok()) return rel.error();
  auto root_fd = OpenRoot(root);
  if (!root_fd.ok()) return root_fd.error();
  auto dir = files::MkdirAllBeneath(root_fd->Get(), *rel, 0700);
  if (!dir.ok()) return dir.error();
  return Confined{.fd = std::move(*dir), .shown = files::JoinPath({root, *rel})};
}

global::Result<Confined> ConfineFile(const std::string& root_path, const std::string& given) {
  const std::string root = files::CleanPath(std::filesystem::absolute(root_path).string());
  auto rel = RelativeToRoot(root, given);
  if (!rel.ok()) return rel.error();
  auto root_fd = OpenRoot(root);
  if (!root_fd.ok()) return root_fd.error();
  auto file = files::OpenBeneath(root_fd->Get(), *rel, O_RDONLY);
  if (!file.ok()) return file.error();
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return global::Errorf("%q is not a regular file", given);
  }
  return Confined{.fd = std::move(*file), .shown = files::JoinPath({root, *rel})};
}

global::Error BackupAction(std::ostringstream& out, const RunOptions& o, const std::string& out_dir,
                           const std::string& name) {
  auto dir = ConfineDirectory(o.backup_root, out_dir);
  if (!dir.ok()) return dir.error();
  auto archive = db::Backup(dir->ProcPath(), name);
  if (!archive.ok()) return archive.error();
  const std::string file_name = std::filesystem::path(*archive).filename().string();
  // The archive holds every stored secret: owner only.
  if (::fchmodat(dir->fd.Get(), file_name.c_str(), 0600, 0) != 0) {
    Log().Warnf("could not make backup %s private: %s", file_name, std::strerror(errno));
  }
  out << global::Sprintf("Backup created at \"%s\"\n", files::JoinPath({dir->shown, file_name}));
  return {};
}

global::Error RestoreAction(std::ostringstream& out, const RunOptions& o, const std::string& file) {
  auto archive = ConfineFile(o.backup_root, file);
  if (!archive.ok()) return archive.error();
  // No task starts on the main database while it is closed and swapped;
  // those that come due meanwhile run on the restored one. Waiting for the
  // runs in progress and for the other users share one bound.
  db::Restorer restorer;
  std::optional<scheduler::Scheduler::Held> held;
  if (scheduler::Scheduler* s = scheduler::Main()) {
    const auto began = std::chrono::steady_clock::now();
    held.emplace(s->Hold(restorer.wait_for_users));
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    restorer.wait_for_users = std::max(restorer.wait_for_users - spent, std::chrono::milliseconds(0));
  }
  auto message = restorer.Restore(archive->ProcPath());
  held.reset();
  if (!message.ok()) return message.error();
  out << *message << "\n" << "Backup restored\n";
  return {};
}

std::string RenderRows(const db::Rows& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    auto& line = cells.emplace_back();
    line.reserve(row.size());
    for (const auto& v : row) line.push_back(CellText(v));
  }
  return helpers::RenderTable(rows.columns, cells);
}

}  // namespace

helpers::Dialog SQLDialog() { return {.Type = "sql", .Title = "Execute SQL Query", .SubmitCmd = "db sql-exec"}; }

std::string CellText(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::kNull: return "NULL";
    case db::Value::Type::kText:
    case db::Value::Type::kBlob: return v.Text();
    case db::Value::Type::kInt: return std::to_string(v.Int());
    case db::Value::Type::kFloat: return global::Sprintf("%v", v.Float());
    case db::Value::Type::kBool: return v.Bool() ? "true" : "false";
    case db::Value::Type::kList: break;
  }
  return v.String();
}

global::Error ExecSQL(const db::DB& h, std::string_view query, std::string& out) {
  const auto first = query.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return global::Errorf("query is empty");
  const auto statements = StatementTexts(query, h.GetDialect());
  for (const auto& st : statements) {
    if (st.Kind == StatementKind::kTransactionControl) {
      return global::Errorf("%q is refused: each statement of the console runs by itself, without transactions",
                            st.SQL);
    }
    if (st.Kind == StatementKind::kCopy) {
      return global::Errorf("%q is refused: the console has no data stream to copy from or to", st.SQL);
    }
  }
  for (const auto& st : statements) {
    bool executed = false;
    if (st.IsRead || !st.Known) {
      auto rows = h.Query(st.SQL);
      if (rows.ok()) {
        out += RenderRows(*rows);
      } else if (st.IsRead) {
        return rows.error();
      } else {
        executed = true;  // not a query after all
      }
    } else {
      executed = true;
    }
    if (executed) {
      auto affected = h.Exec(st.SQL);
      if (!affected.ok()) return affected.error();
      out += global::Sprintf("Statement executed. Rows affected: %d\n", *affected);
    }
    out += kSeparator + "\n";
  }
  return {};
}

std::string Run(std::string_view line, const RunOptions& o) {
  helpers::CommandTree tree("db", "Database management.", "v1.0.0");
  auto& out = tree.Out();

  std::string out_dir, name;
  auto& backup = tree.Command("backup", "", [&] { return BackupAction(out, o, out_dir, name); });
  backup.add_option("-o,--out-dir", out_dir,
                   "Destination directory for the backup file.");
  backup.add_option("-n,--name", name, "Name of the backup file. If not set, a timestamp will be used.");

  std::string file;
  auto& restore = tree.Command(
      "restore",
      "Restores the applications database from a backup archive that was created with the \"backup\" command.",
      [&] { return RestoreAction(out, o, file); });
  restore.add_option("-f,--file", file, "Backup archive to restore.")->required();

  tree.Command("sql", "Open SQL query dialog.", [&] {
    out << SQLDialog().String();
    return global::Error{};
  });

  CLI::App* exec = nullptr;
  exec = &tree.Command("sql-exec", "Execute SQL query.", [&]() -> global::Error {
    std::string query;
    for (const auto& part : exec->remaining()) query += (query.empty() ? "" : " ") + part;
    db::DB h = db::MainDB();
    if (o.ctx != nullptr) h = h.WithContext(*o.ctx);
    std::string text;
    auto err = ExecSQL(h, query, text);
    out << text;
    return err;
  });
  // The query is every word after the command, dashes and all.
  exec->prefix_command();

  return tree.Run(line);
}

}  // namespace webcli::cmddb
