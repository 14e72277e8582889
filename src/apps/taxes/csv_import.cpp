// CSV import: saved profiles that route CSV columns to record fields, each
// cell optionally rewritten by a transform script; a test of the scripts on
// one row, a paged preview and the import of a whole file in one
// transaction.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "apps/taxes/csv_import.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "csv/reader.hpp"
#include "db/owned.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {

using types::CsvColumnMapping;
using types::CsvImportProfile;

namespace {

// Request bodies.
struct ProfileBody {
  std::uint64_t ID = 0;
  std::string Name;
  std::string RecordType;
  std::string Delimiter;
  bool HasHeader = false;
  std::vector<CsvColumnMapping> Mappings;
  static void Describe(rec::Record<ProfileBody>& r) {
    r.Field("ID", &ProfileBody::ID).Json("id");
    r.Field("Name", &ProfileBody::Name).Json("name").Rules("required");
    r.Field("RecordType", &ProfileBody::RecordType).Json("recordType").Rules("required,oneof=trade transfer");
    r.Field("Delimiter", &ProfileBody::Delimiter).Json("delimiter").Rules("required");
    r.Field("HasHeader", &ProfileBody::HasHeader).Json("hasHeader");
    r.Field("Mappings", &ProfileBody::Mappings).Json("mappings").Rules("max=200");
  }
};

struct IDsBody {
  std::vector<std::uint64_t> IDs;
  static void Describe(rec::Record<IDsBody>& r) { r.Field("IDs", &IDsBody::IDs).Json("ids").Rules("required,min=1,max=1000"); }
};

struct TestScriptsBody {
  std::vector<CsvColumnMapping> Mappings;
  std::map<std::string, std::string> Row;
  std::optional<std::vector<std::map<std::string, std::string>>> AllRows;
  int RowIndex = 0;
  static void Describe(rec::Record<TestScriptsBody>& r) {
    r.Field("Mappings", &TestScriptsBody::Mappings)
        .Json("mappings")
        .Rules("required,max=" + std::to_string(kMaxTestMappings));
    r.Field("Row", &TestScriptsBody::Row).Json("row").Rules("required");
    r.Field("AllRows", &TestScriptsBody::AllRows).Json("allRows");
    r.Field("RowIndex", &TestScriptsBody::RowIndex).Json("rowIndex");
  }
};

struct PreviewBody {
  std::uint64_t ProfileID = 0;
  std::string CsvData;
  int Page = 0;
  int PageSize = 0;
  static void Describe(rec::Record<PreviewBody>& r) {
    r.Field("ProfileID", &PreviewBody::ProfileID).Json("profileId").Rules("required");
    r.Field("CsvData", &PreviewBody::CsvData).Json("csvData").Rules("required");
    r.Field("Page", &PreviewBody::Page).Json("page");
    r.Field("PageSize", &PreviewBody::PageSize).Json("pageSize");
  }
};

struct ExecuteBody {
  std::uint64_t ProfileID = 0;
  std::string CsvData;
  std::string DuplicateHandling;
  static void Describe(rec::Record<ExecuteBody>& r) {
    r.Field("ProfileID", &ExecuteBody::ProfileID).Json("profileId").Rules("required");
    r.Field("CsvData", &ExecuteBody::CsvData).Json("csvData").Rules("required");
    r.Field("DuplicateHandling", &ExecuteBody::DuplicateHandling).Json("duplicateHandling");
  }
};

struct ScriptResult {
  int Index = 0;
  std::string Value;
  std::string Error;
  static void Describe(rec::Record<ScriptResult>& r) {
    r.Field("Index", &ScriptResult::Index).Json("index");
    r.Field("Value", &ScriptResult::Value).Json("value");
    r.Field("Error", &ScriptResult::Error).Json("error").OmitEmpty();
  }
};

struct LineError {
  int Line = 0;
  std::string Message;
  static void Describe(rec::Record<LineError>& r) {
    r.Field("Line", &LineError::Line).Json("line");
    r.Field("Message", &LineError::Message).Json("message");
  }
};

struct ExecuteResult {
  int Imported = 0;
  int Skipped = 0;
  std::vector<LineError> Errors;
  static void Describe(rec::Record<ExecuteResult>& r) {
    r.Field("Imported", &ExecuteResult::Imported).Json("imported");
    r.Field("Skipped", &ExecuteResult::Skipped).Json("skipped");
    r.Field("Errors", &ExecuteResult::Errors).Json("errors").NullIfEmpty();
  }
};

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool Flag(const std::string& s) { return s == "true" || s == "1"; }

userscripts::Map RowValue(const RowMap& row) {
  userscripts::Map m;
  for (const auto& [k, v] : row) m.emplace(k, userscripts::Value(v));
  return m;
}

bool Oversized(web::Ctx& c, const std::string& csv) {
  if (csv.size() <= kMaxCsvBytes) return false;
  global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, global::Error::New("csv data too large"),
                                        global::Sprintf("csvData exceeds %d bytes", kMaxCsvBytes)),
                    c);
  return true;
}

}  // namespace

global::Result<CsvData> ParseCsvData(std::string_view text, std::string_view delimiter, bool has_header) {
  char d = ',';
  if (delimiter == "tab") d = '\t';
  else if (!delimiter.empty()) d = delimiter[0];
  csv::Reader reader(text, {.delimiter = d,
                            .lazy_quotes = true,
                            .trim_leading_space = true,
                            .max_records = kMaxCsvRows + (has_header ? 1 : 0)});
  auto records = reader.ReadAll();
  if (!records.ok()) return global::Errorf("CSV parse error: %w", records.error());
  CsvData out;
  if (has_header && !records->empty()) {
    out.headers = std::move(records->front());
    records->erase(records->begin());
  }
  out.rows = std::move(*records);
  return out;
}

RowMap RowToMap(const std::optional<csv::Record>& headers, const csv::Record& row) {
  RowMap m;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (headers && i < headers->size() && !(*headers)[i].empty()) m[(*headers)[i]] = row[i];
    else m[std::to_string(i)] = row[i];
  }
  return m;
}

std::string ScriptValueText(const userscripts::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatScriptNumber(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, global::Time>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, json::Value>) {
          return json::Dump(x);
        } else {
          return userscripts::ToJSONText(userscripts::Value(x));
        }
      },
      v.data);
}

std::string FormatScriptNumber(double v) {
  // The shortest digits that read back as the same double, plain from 1e-4
  // up to below 1e21, in exponent form outside.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == 0) return "0";  // also -0
  std::string out = v < 0 ? "-" : "";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());
  const int n = std::stoi(std::string(text.substr(e + 1))) + 1;  // value = 0.digits x 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    if (std::abs(n - 1) < 10) out += '0';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

global::Result<global::Time> ParseTimestamp(std::string_view text) {
  if (auto t = global::ParseRFC3339(text); t.ok()) return *t;
  static constexpr const char* kLayouts[] = {
      "2006-01-02T15:04:05", "2006-01-02 15:04:05", "2006-01-02 15:04", "2006-01-02",
      "02.01.2006 15:04:05", "02.01.2006",          "01/02/2006 15:04:05", "01/02/2006",
  };
  for (const char* layout : kLayouts) {
    if (auto t = global::Parse(layout, text); t.ok()) return *t;
  }
  return global::Error::New("unrecognized time format");
}

types::Decimal ParseSqlDecimal(std::string_view text) {
  if (text.empty()) return {};
  auto d = types::Decimal::Parse(text);
  return d.ok() ? *d : types::Decimal();
}

namespace {

// A record of either kind with the import's defaults; then every target
// field the two kinds share: true when `field` was one of them.
template <class R>
R NewImported(std::uint64_t user_id, const global::Time& now) {
  R r;
  r.UserID = user_id;
  r.Status = std::string(types::kStatusImported);
  r.ImportedAt = now;
  return r;
}

template <class R>
global::Result<bool> SetCommonField(R& r, const std::string& field, const std::string& v) {
  if (field == "txId") r.TxID = v;
  else if (field == "ts") {
    auto ts = ParseTimestamp(v);
    if (!ts.ok()) return global::Errorf("invalid timestamp %q: %w", v, ts.error());
    r.Ts = *ts;
  } else if (field == "account") r.Account = v;
  else if (field == "comment") r.Comment = v;
  else if (field == "asset") r.Asset = v;
  else if (field == "assetAddress") r.AssetAddress = v;
  else if (field == "amount") r.Amount = ParseSqlDecimal(v);
  else return false;
  return true;
}

// The code of `text` lower-cased when it is `zero` or "0", `one` or "1";
// none otherwise.
std::optional<int> Choice(const std::string& text, std::string_view zero, std::string_view one) {
  const std::string t = Lower(text);
  if (t == zero || t == "0") return 0;
  if (t == one || t == "1") return 1;
  return std::nullopt;
}

db::Owned<CsvImportProfile> Profiles(const db::DB& h, std::uint64_t uid) {
  return db::Owned<CsvImportProfile>(h, uid, {.missing = "Profile not found"});
}

// Answers a failed call on the user's profiles: 1018 as it stands, unlogged;
// anything else 1000 `failure`, the cause logged.
void ReplyProfileError(web::Ctx& c, const global::Error& err, std::string_view failure) {
  if (const global::ExtError* e = global::AsExtError(err); e != nullptr && e->Code == global::kCodeNotFound) {
    global::ReplyWith(*e, c);
    return;
  }
  global::ReplyFail(c, internal::Log(), global::kCodeInternal, failure, err);
}

}  // namespace

global::Result<types::Trade> BuildTradeFromMap(const FieldMap& m, std::uint64_t user_id, const global::Time& now) {
  auto t = NewImported<types::Trade>(user_id, now);
  for (const auto& [field, v] : m) {
    auto common = SetCommonField(t, field, v);
    if (!common.ok()) return common.error();
    if (*common) continue;
    if (field == "ticker") t.Ticker = v;
    else if (field == "quote") t.Quote = v;
    else if (field == "quoteAddress") t.QuoteAddress = v;
    else if (field == "price") t.Price = ParseSqlDecimal(v);
    else if (field == "value") t.Value = ParseSqlDecimal(v);
    else if (field == "action") {
      if (auto c = Choice(v, "buy", "sell")) t.Action = static_cast<types::TradeAction>(*c);
    } else if (field == "orderType") {
      if (auto c = Choice(v, "taker", "maker")) t.OrderType = static_cast<types::OrderType>(*c);
    } else if (field == "orderId") t.OrderID = v;
    else if (field == "feeAmount") t.Fee.Amount = ParseSqlDecimal(v);
    else if (field == "feeCurrency") t.Fee.Currency = v;
    else if (field == "isMarginTrade") t.Props.IsMarginTrade = Flag(v);
    else if (field == "isDerivative") t.Props.IsDerivative = Flag(v);
    else if (field == "isPhysical") t.Props.IsPhysical = Flag(v);
  }
  return t;
}

global::Result<types::Transfer> BuildTransferFromMap(const FieldMap& m, std::uint64_t user_id,
                                                     const global::Time& now) {
  auto t = NewImported<types::Transfer>(user_id, now);
  for (const auto& [field, v] : m) {
    auto common = SetCommonField(t, field, v);
    if (!common.ok()) return common.error();
    if (*common) continue;
    if (field == "source") t.Source = v;
    else if (field == "destination") t.Destination = v;
    else if (field == "action") {
      if (auto c = Choice(v, "deposit", "withdrawal")) t.Action = static_cast<types::TransferAction>(*c);
    } else if (field == "fee") t.Fee = ParseSqlDecimal(v);
    else if (field == "feeCurrency") t.FeeCurrency = v;
    else if (field == "transferCategory") t.TransferCategory = v;
  }
  return t;
}

global::Error CsvImportScriptSetup(userscripts::ExecutionContext& ctx, std::uint64_t,
                                   const userscripts::Variables& vars) {
  for (const char* name : {"value", "row", "allRows", "rowIndex"}) {
    auto it = vars.find(name);
    if (it == vars.end()) continue;
    if (auto err = ctx.SetGlobal(name, it->second)) return err;
  }
  return {};
}

// ---- the transform runtime ----

global::Result<std::string> CsvTransformer::Transform(const std::string& script, const std::string& cell,
                                                      const RowMap& row, std::size_t row_index) const {
  if (script.empty()) return cell;
  if (!manager_) return global::Error::New("csv-import runtime is not set up");
  if (ctx_.Err()) return ctx_.Err();
  userscripts::Variables vars{{"value", userscripts::Value(cell)},
                              {"row", userscripts::Value(RowValue(row))},
                              {"rowIndex", userscripts::Value(static_cast<std::int64_t>(row_index))}};
  // The whole file reaches only the scripts that read it: handing it to
  // every cell's run would make an import quadratic in the file's length.
  if (script.find("allRows") != std::string::npos) vars.emplace("allRows", AllRows());
  auto v = manager_->ExecuteBodyWithContext(ctx_, "csv-import", script, user_id_, vars, kTransformDeadline);
  if (!v.ok()) return v.error();
  return ScriptValueText(*v);
}

const userscripts::Value& CsvTransformer::AllRows() const {
  if (!all_rows_) {
    userscripts::List list;
    list.reserve(rows_.size());
    for (const RowMap& r : rows_) list.emplace_back(RowValue(r));
    all_rows_ = userscripts::Value(std::move(list));
  }
  return *all_rows_;
}

global::Result<FieldMap> CsvTransformer::ApplyMappings(const std::vector<CsvColumnMapping>& mappings,
                                                       const RowMap& row, std::size_t row_index) const {
  FieldMap out;
  for (const CsvColumnMapping& m : mappings) {
    auto it = row.find(m.CsvColumn);
    const std::string cell = it == row.end() ? std::string() : it->second;
    auto v = Transform(m.Script, cell, row, row_index);
    if (!v.ok()) return global::Errorf("script error for field %q (column %q): %w", m.TargetField, m.CsvColumn, v.error());
    out[m.TargetField] = std::move(*v);
  }
  return out;
}

// ---- routes ----

void TaxesApp::ListCsvImportProfiles(web::Ctx& c) {
  auto list = store_.WithContext(c.Context())
                  .Find<CsvImportProfile>("user_id = ?", {session::GetUserID(c)}, {.order = "created_at DESC, id DESC"});
  if (!list.ok()) {
    global::ReplyFail(c, internal::Log(), global::kCodeInternal, "Failed to fetch CSV import profiles", list.error());
    return;
  }
  global::ReplyOK(c, *list);
}

void TaxesApp::CreateCsvImportProfile(web::Ctx& c) {
  ProfileBody body;
  if (!global::ReadJSON(c, body)) return;
  const global::Time now = global::Time::Now();
  CsvImportProfile p{.UserID = session::GetUserID(c),
                     .Name = body.Name,
                     .RecordType = body.RecordType,
                     .Delimiter = body.Delimiter,
                     .HasHeader = body.HasHeader,
                     .Mappings = body.Mappings,
                     .CreatedAt = now,
                     .UpdatedAt = now};
  if (auto err = store_.WithContext(c.Context()).Insert(p)) {
    global::ReplyFail(c, internal::Log(), global::kCodeInternal, "Failed to create CSV import profile", err);
    return;
  }
  global::ReplyOK(c, p);
}

void TaxesApp::UpdateCsvImportProfile(web::Ctx& c) {
  ProfileBody body;
  if (!global::ReadJSON(c, body)) return;
  auto p = Profiles(store_.WithContext(c.Context()), session::GetUserID(c))
               .Patch(body.ID, {"Name", "RecordType", "Delimiter", "HasHeader", "Mappings", "UpdatedAt"},
                      [&](CsvImportProfile& p) {
                        p.Name = body.Name;
                        p.RecordType = body.RecordType;
                        p.Delimiter = body.Delimiter;
                        p.HasHeader = body.HasHeader;
                        p.Mappings = body.Mappings;
                        p.UpdatedAt = global::Time::Now();
                      });
  if (!p.ok()) return ReplyProfileError(c, p.error(), "Failed to update CSV import profile");
  global::ReplyOK(c, *p);
}

void TaxesApp::DeleteCsvImportProfile(web::Ctx& c) {
  IDsBody body;
  if (!global::ReadJSON(c, body)) return;
  db::Args args{session::GetUserID(c)};
  std::string in;
  for (std::uint64_t id : body.IDs) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto n = store_.WithContext(c.Context()).DeleteWhere<CsvImportProfile>("user_id = ? AND id IN (" + in + ")", args);
  if (!n.ok()) {
    global::ReplyFail(c, internal::Log(), global::kCodeInternal, "Failed to delete profile(s)", n.error());
    return;
  }
  global::ReplyOK(c, json::Value{{"deleted", *n}});
}

void TaxesApp::CsvImportTestScripts(web::Ctx& c) {
  TestScriptsBody body;
  if (!global::ReadJSON(c, body)) return;
  std::vector<RowMap> all;
  if (body.AllRows) all = std::move(*body.AllRows);
  else all.push_back(body.Row);
  CsvTransformer t(csv_import_sm_, session::GetUserID(c), all, c.Context());
  std::vector<ScriptResult> out;
  for (std::size_t i = 0; i < body.Mappings.size(); ++i) {
    const CsvColumnMapping& m = body.Mappings[i];
    auto it = body.Row.find(m.CsvColumn);
    const std::string cell = it == body.Row.end() ? std::string() : it->second;
    auto v = t.Transform(m.Script, cell, body.Row, static_cast<std::size_t>(std::max(0, body.RowIndex)));
    if (v.ok()) out.push_back({.Index = static_cast<int>(i), .Value = *v});
    else out.push_back({.Index = static_cast<int>(i), .Value = cell, .Error = v.error().Text()});
  }
  global::ReplyOK(c, out);
}

// Loads the user's profile; answers 1018 or 1000 and returns none when it
// cannot.
static std::optional<CsvImportProfile> LoadProfile(web::Ctx& c, const db::DB& h, std::uint64_t id,
                                                   std::uint64_t uid) {
  auto p = Profiles(h, uid).Load(id);
  if (p.ok()) return std::move(*p);
  ReplyProfileError(c, p.error(), "Profile not found");
  return std::nullopt;
}

static std::optional<CsvData> ReadCsv(web::Ctx& c, const CsvImportProfile& p, const std::string& text) {
  auto data = ParseCsvData(text, p.Delimiter, p.HasHeader);
  if (data.ok()) return std::move(*data);
  global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, data.error(), data.error().Text()), c);
  return std::nullopt;
}

void TaxesApp::CsvImportPreview(web::Ctx& c) {
  PreviewBody body;
  if (!global::ReadJSON(c, body)) return;
  if (Oversized(c, body.CsvData)) return;
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto profile = LoadProfile(c, h, body.ProfileID, uid);
  if (!profile) return;
  auto data = ReadCsv(c, *profile, body.CsvData);
  if (!data) return;
  std::vector<RowMap> rows;
  rows.reserve(data->rows.size());
  for (const auto& r : data->rows) rows.push_back(RowToMap(data->headers, r));
  const int page = body.Page < 1 ? 1 : body.Page;
  const int page_size = body.PageSize < 1 ? 50 : body.PageSize;
  const std::int64_t total = static_cast<std::int64_t>(rows.size());
  const std::int64_t from = std::min<std::int64_t>(static_cast<std::int64_t>(page - 1) * page_size, total);
  const std::int64_t to = std::min<std::int64_t>(from + page_size, total);
  const int header_lines = profile->HasHeader ? 1 : 0;
  const global::Time now = global::Time::Now();
  CsvTransformer t(csv_import_sm_, uid, rows, c.Context());
  std::vector<json::Raw> records;
  std::vector<LineError> errors;
  for (std::int64_t i = from; i < to; ++i) {
    const int line = static_cast<int>(i) + 1 + header_lines;
    auto mapped = t.ApplyMappings(profile->Mappings, rows[static_cast<std::size_t>(i)], static_cast<std::size_t>(i));
    if (!mapped.ok()) {
      errors.push_back({line, mapped.error().Text()});
      continue;
    }
    if (profile->RecordType == "trade") {
      auto rec = BuildTradeFromMap(*mapped, uid, now);
      if (rec.ok()) records.push_back({rec::ToJSON(*rec)});
      else errors.push_back({line, rec.error().Text()});
    } else if (profile->RecordType == "transfer") {
      auto rec = BuildTransferFromMap(*mapped, uid, now);
      if (rec.ok()) records.push_back({rec::ToJSON(*rec)});
      else errors.push_back({line, rec.error().Text()});
    }
  }
  std::string out = "{\"records\":";
  if (records.empty()) out += "null";
  else rec::AppendJSON(out, records);
  out += ",\"headers\":";
  if (data->headers) rec::AppendJSON(out, *data->headers);
  else out += "null";
  out += ",\"errors\":";
  if (errors.empty()) out += "null";
  else rec::AppendJSON(out, errors);
  out += global::Sprintf(",\"totalCount\":%d,\"totalPages\":%d,\"page\":%d,\"pageSize\":%d}", total,
                         (total + page_size - 1) / page_size, page, page_size);
  global::ReplyOK(c, json::Raw{std::move(out)});
}

void TaxesApp::CsvImportExecute(web::Ctx& c) {
  ExecuteBody body;
  if (!global::ReadJSON(c, body)) return;
  if (Oversized(c, body.CsvData)) return;
  if (body.DuplicateHandling.empty()) body.DuplicateHandling = "skip";
  const std::uint64_t uid = session::GetUserID(c);
  db::DB h = store_.WithContext(c.Context());
  auto profile = LoadProfile(c, h, body.ProfileID, uid);
  if (!profile) return;
  auto data = ReadCsv(c, *profile, body.CsvData);
  if (!data) return;
  auto outcome = ImportRows(h, csv_import_sm_, *profile, *data, uid, body.DuplicateHandling == "skip", c.Context());
  if (!outcome.ok()) {
    const global::Error& err = outcome.error();
    // Row failures carry their user sentence; a commit failure is logged.
    if (err.Is(kRowFailed)) {
      global::ReplyWith(global::NewExtError(global::kCodeInternal, err, err.Text()), c);
    } else {
      global::ReplyFail(c, internal::Log(), global::kCodeInternal, "Failed to commit import transaction", err);
    }
    return;
  }
  if (outcome->imported > 0) {
    const bool trades = profile->RecordType == "trade";
    (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c,
                      .Event = trades ? "taxes-trades-updated" : "taxes-transfers-updated"}
        .Send();
    (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = "taxes-records-updated"}.Send();
  }
  internal::Log().Infof("CSV import completed for user %d: %d imported, %d skipped, %d errors", uid,
                        outcome->imported, outcome->skipped, 0);
  global::ReplyOK(c, ExecuteResult{.Imported = outcome->imported, .Skipped = outcome->skipped});
}

const global::Error kRowFailed = global::Error::New("csv import row failed");

global::Result<ImportOutcome> ImportRows(const db::DB& h, std::shared_ptr<const userscripts::AppScriptManager> sm,
                                         const CsvImportProfile& profile, const CsvData& data, std::uint64_t uid,
                                         bool skip_duplicates, const context::Context& ctx) {
  std::vector<RowMap> rows;
  rows.reserve(data.rows.size());
  for (const auto& r : data.rows) rows.push_back(RowToMap(data.headers, r));
  const int header_lines = profile.HasHeader ? 1 : 0;
  const global::Time now = global::Time::Now();
  const bool pg = h.GetDialect() == db::Dialect::kPostgres;
  CsvTransformer t(std::move(sm), uid, rows, ctx);
  ImportOutcome out;
  global::Error row_failure;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const int line = static_cast<int>(i) + 1 + header_lines;
      auto mapped = t.ApplyMappings(profile.Mappings, rows[i], i);
      if (!mapped.ok()) {
        return row_failure = global::Error::WithCause(global::Sprintf("Script error on line %d: %s", line, mapped.error().Text()), kRowFailed);
      }
      global::Error insert_err;
      auto insert = [&](const db::DB& on) -> global::Error {
        auto store = [&](auto rec, auto insert_fn) -> global::Error {
          if (!rec.ok()) {
            return row_failure = global::Error::WithCause(
                       global::Sprintf("Build error on line %d: %s", line, rec.error().Text()), kRowFailed);
          }
          return insert_err = insert_fn(on, *rec);
        };
        if (profile.RecordType == "trade") return store(BuildTradeFromMap(*mapped, uid, now), types::InsertTrade);
        if (profile.RecordType == "transfer") {
          return store(BuildTransferFromMap(*mapped, uid, now), types::InsertTransfer);
        }
        return {};
      };
      // On PostgreSQL a refused statement spoils the transaction: each row
      // gets a savepoint, so a skipped duplicate leaves the rest going on.
      global::Error e = pg ? tx.Transaction(insert) : insert(tx);
      if (row_failure) return row_failure;
      if (!e) {
        if (profile.RecordType == "trade" || profile.RecordType == "transfer") ++out.imported;
        continue;
      }
      if (skip_duplicates && insert_err && insert_err.Is(db::kUniqueViolation)) {
        ++out.skipped;
        continue;
      }
      return row_failure = global::Error::WithCause(global::Sprintf("Insert error on line %d: %s", line, e.Text()), kRowFailed);
    }
    return {};
  });
  if (err) return err;
  return out;
}

}  // namespace taxes
