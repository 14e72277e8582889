#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodes/sinks.hpp"
#include "apps/datapipes/internal/log.hpp"
#include "apps/datapipes/settings.hpp"
#include "csv/csv.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace datapipes::nodes {

namespace {

// The CSV writer's own lines, told apart from the rest of the data pipes'.
const ::logging::Logger& CSVWriterLog() { return ::logging::PackageLogger<"datapipes:csvwriter">(); }

std::string CellText(const Value& v) {
  if (const auto* b = v.Flag()) return *b ? "true" : "false";
  if (const auto* i = v.Int()) return std::to_string(*i);
  if (const auto* f = v.Float()) return global::Sprintf("%.6f", *f);
  if (const auto* t = v.Text()) return *t;
  return v.String();
}

}  // namespace

std::vector<std::string> CSVColumns(const Value& data, const Map* metadata) {
  std::vector<std::string> out;
  if (const Record* r = data.AsRecord()) {
    for (const auto& [name, _] : r->members) out.push_back(name);
  } else {
    out.emplace_back("value");
  }
  if (metadata != nullptr) {
    for (const auto& [key, _] : *metadata) out.push_back("_" + key);
  }
  return out;
}

std::map<std::string, std::string> CSVCells(const Value& data, const Map* metadata) {
  std::map<std::string, std::string> out;
  if (const Record* r = data.AsRecord()) {
    for (const auto& [name, v] : r->members) out[name] = CellText(v);
  } else {
    out["value"] = data.String();
  }
  if (metadata != nullptr) {
    for (const auto& [key, v] : *metadata) out["_" + key] = v.String();
  }
  return out;
}

CSVWriter::CSVWriter(std::uint64_t instance_id, types::CSVWriterConfig config, std::string data_dir)
    : config_(std::move(config)), instance_id_(instance_id), data_dir_(std::move(data_dir)) {
  for (const auto& [name, chosen] : config_.SelectedFields) {
    if (chosen) field_names_.push_back(name);
  }
}

CSVWriter::~CSVWriter() {
  watcher_.reset();  // waits for a close that is running
  Close();
}

global::Error CSVWriter::Process(const context::Context& c, executer::Node& node) {
  bool first = false;
  {
    std::lock_guard lk(mu_);
    first = !initialized_;
    initialized_ = true;
  }
  // Outside the lock: a run that has already ended closes at once.
  if (first) watcher_.emplace(c.StopToken(), [this] { Close(); });

  const auto inputs = node.GetInputValues();
  auto it = inputs.find("input");
  if (it == inputs.end()) return {};
  Value data = it->second;
  std::optional<Map> metadata;
  if (auto env = data.AsEnvelope()) {
    data = Value(env->data);
    metadata = env->Metadata();
  }
  const Map* meta = metadata ? &*metadata : nullptr;

  std::lock_guard lk(mu_);
  if (!file_.Valid()) {
    if (auto err = Open()) return global::Errorf("csvWriter failed to initialize file: %w", err);
  }
  if (config_.IncludeHeaders && !headers_written_ && !field_names_.empty()) {
    if (auto err = WriteRow(field_names_)) return global::Errorf("csvWriter failed to write headers: %w", err);
    headers_written_ = true;
  }
  if (field_names_.empty()) {
    field_names_ = CSVColumns(data, meta);
    if (config_.IncludeHeaders && !headers_written_ && !field_names_.empty()) {
      if (auto err = WriteRow(field_names_)) return global::Errorf("csvWriter failed to write row: %w", err);
      headers_written_ = true;
    }
  }
  const auto cells = CSVCells(data, meta);
  std::vector<std::string> row;
  row.reserve(field_names_.size());
  for (const auto& name : field_names_) {
    auto cell = cells.find(name);
    row.push_back(cell == cells.end() ? std::string() : cell->second);
  }
  if (auto err = WriteRow(row)) return global::Errorf("csvWriter failed to write row: %w", err);
  if (auto err = Flush()) return global::Errorf("csvWriter failed to flush: %w", err);
  return {};
}

global::Error CSVWriter::Open() {
  const std::string dir = files::JoinPath({data_dir_, "instance_" + std::to_string(instance_id_)});
  if (auto err = files::MkdirAll(dir, 0755)) return global::Errorf("failed to create data directory: %w", err);
  auto root = files::OpenDirectory(dir);
  if (!root.ok()) return global::Errorf("failed to create data directory: %w", root.error());
  // The name is the user's: the kernel keeps it inside the instance's directory.
  auto fd = files::OpenBeneath(root->Get(), config_.Filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd.ok()) return global::Errorf("failed to open file: %w", fd.error());
  file_ = std::move(fd).value();
  buffer_.clear();
  buffer_.reserve(4096);
  CSVWriterLog().Infof("Initialized CSV file: %s", files::JoinPath({dir, config_.Filename}));
  return {};
}

global::Error CSVWriter::WriteRow(const std::vector<std::string>& cells) {
  std::vector<std::string_view> fields(cells.begin(), cells.end());
  csv::AppendRecord(buffer_, fields);
  return {};
}

global::Error CSVWriter::Flush() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = ::write(file_.Get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      buffer_.clear();
      return files::MakePathError("write", config_.Filename, code);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
  return {};
}

void CSVWriter::Close() {
  std::lock_guard lk(mu_);
  if (!file_.Valid()) return;
  if (auto err = Flush()) CSVWriterLog().Errorf("Error flushing on close: %v", err);
  if (::close(file_.Release()) != 0) {
    CSVWriterLog().Errorf("Error closing file: %v", files::MakePathError("close", config_.Filename, errno));
  } else {
    CSVWriterLog().Infof("Closed CSV file for instance %d", instance_id_);
  }
  buffer_.clear();
}

}  // namespace datapipes::nodes
