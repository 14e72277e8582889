// The HTML documents a report plugin stored during its run (key-value rows
// in the namespace "report_documents", listed by the run's index row): the
// list, one document, and a ZIP archive of them offered for download.

#include "apps/taxes/helpers/chrome.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/documents.hpp"
#include "apps/taxes/internal/downloads.hpp"
#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "archive/zip.hpp"
#include "devtools/browser.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace taxes {
namespace {

using internal::Log;

struct RunRef {
  std::uint64_t ReportRunID = 0;
  static void Describe(rec::Record<RunRef>& r) { r.Field("ReportRunID", &RunRef::ReportRunID).Json("reportRunId"); }
};

struct DocumentRef {
  std::uint64_t ReportRunID = 0;
  std::string Key;
  static void Describe(rec::Record<DocumentRef>& r) {
    r.Field("ReportRunID", &DocumentRef::ReportRunID).Json("reportRunId");
    r.Field("Key", &DocumentRef::Key).Json("key");
  }
};

struct DownloadReply {
  std::string DownloadURL;
  std::string Filename;
  static void Describe(rec::Record<DownloadReply>& r) {
    r.Field("DownloadURL", &DownloadReply::DownloadURL).Json("downloadUrl");
    r.Field("Filename", &DownloadReply::Filename).Json("filename");
  }
};

KVAddress Doc(const types::ReportRun& run, std::string key) {
  return {.user_id = run.UserID, .plugin_id = run.PluginID, .ns = std::string(internal::kDocumentsNamespace),
          .key = std::move(key)};
}

void NoDocuments(web::Ctx& c) {
  global::ReplyWith(
      global::NewExtError(global::kCodeNotFound, global::errs::kNotFound, "No documents found for this report run"), c);
}

}  // namespace

namespace internal {

std::string SanitizeTitle(std::string_view title) {
  std::string out(title);
  for (char& ch : out) {
    if (std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos) ch = '_';
  }
  return out;
}

global::Result<std::vector<DocIndexEntry>> ParseDocIndex(std::string_view text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return global::Error::New("document index is not a JSON list");
  std::vector<DocIndexEntry> out;
  for (const json::Value& e : v) {
    if (!e.is_object()) return global::Error::New("document index entry is not an object");
    DocIndexEntry d;
    for (auto [field, into] : {std::pair{"key", &d.key}, std::pair{"title", &d.title}}) {
      auto it = e.find(field);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return global::Errorf("document index entry's %s is not a string", field);
      *into = it->get<std::string>();
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace internal

std::optional<std::vector<internal::DocIndexEntry>> TaxesApp::ReadDocIndex(web::Ctx& c, const types::ReportRun& run) {
  auto index = KVGet(store_.WithContext(c.Context()), Doc(run, global::Sprintf("%d_index", run.ID)));
  if (!index.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read document index", index.error());
    return std::nullopt;
  }
  if (!*index) {
    NoDocuments(c);
    return std::nullopt;
  }
  auto entries = internal::ParseDocIndex(**index);
  if (!entries.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to parse document index", entries.error());
    return std::nullopt;
  }
  if (entries->empty()) {
    NoDocuments(c);
    return std::nullopt;
  }
  return std::move(entries).value();
}

void TaxesApp::OfferArchive(web::Ctx& c, const types::ReportRun& run, archive::ZipWriter& zip) {
  auto bytes = zip.Finish();
  if (!bytes.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create ZIP archive", bytes.error());
  const std::string name = global::Sprintf("tax_report_%d_documents_%s.zip", run.ID, internal::FileStamp());
  internal::OfferResult offered = downloads_.Offer(name, *bytes);
  if (offered.failed == internal::OfferStep::kSave) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save ZIP file", offered.err);
  }
  if (offered.failed == internal::OfferStep::kLink) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create download link", offered.err);
  }
  global::ReplyOK(c, DownloadReply{.DownloadURL = offered.offered.url, .Filename = offered.offered.filename});
}

void TaxesApp::ListReportDocuments(web::Ctx& c) {
  RunRef ref;
  if (!global::ReadJSON(c, ref)) return;
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  auto index = KVGet(store_.WithContext(c.Context()), Doc(*run, global::Sprintf("%d_index", run->ID)));
  if (!index.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read document index", index.error());
  }
  json::Value documents = json::Value::array();
  if (*index) {
    // The index as the plugin stored it; text that is not JSON as text.
    documents = json::Value::parse(**index, nullptr, false);
    if (documents.is_discarded()) documents = json::ValidUTF8(**index);
  }
  global::ReplyOK(c, json::Value{{"documents", std::move(documents)},
                                 {"pdfAvailable", !helpers::FindChromeBinary().empty()}});
}

void TaxesApp::GetReportDocument(web::Ctx& c) {
  DocumentRef ref;
  if (!global::ReadJSON(c, ref)) return;
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  auto doc = KVGet(store_.WithContext(c.Context()), Doc(*run, ref.Key));
  if (!doc.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read document", doc.error());
  if (!*doc) {
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, global::errs::kNotFound, "Document not found"), c);
    return;
  }
  global::ReplyOK(c, json::ValidUTF8(**doc));
}

void TaxesApp::DownloadReportDocumentsZip(web::Ctx& c) {
  RunRef ref;
  if (!global::ReadJSON(c, ref)) return;
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  auto index = ReadDocIndex(c, *run);
  if (!index) return;
  const db::DB h = store_.WithContext(c.Context());
  archive::ZipWriter zip;
  for (std::size_t i = 0; i < index->size(); ++i) {
    const internal::DocIndexEntry& e = (*index)[i];
    // One document at a time; a missing one leaves its number unused.
    auto doc = KVGet(h, Doc(*run, e.key));
    if (!doc.ok() || !*doc) continue;
    if (auto err = zip.Add(global::Sprintf("%02d_%s.html", i + 1, internal::SanitizeTitle(e.title)), **doc)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create ZIP archive", err);
    }
  }
  OfferArchive(c, *run, zip);
}

void TaxesApp::DownloadReportDocumentsPdfZip(web::Ctx& c) {
  RunRef ref;
  if (!global::ReadJSON(c, ref)) return;
  const std::string chrome = helpers::FindChromeBinary();
  if (chrome.empty()) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, global::Error::New("no browser on the search path"),
                                          "PDF export requires Google Chrome or Chromium"),
                      c);
    return;
  }
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  auto index = ReadDocIndex(c, *run);
  if (!index) return;
  auto browser = helpers::StartBrowser(chrome);
  if (!browser.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start the browser", browser.error());
  }
  const db::DB h = store_.WithContext(c.Context());
  archive::ZipWriter zip;
  // One document after the other, each in a page of its own and bounded by
  // its own deadline; one that fails to print is left out.
  for (std::size_t i = 0; i < index->size() && !c.Context().Err(); ++i) {
    const internal::DocIndexEntry& e = (*index)[i];
    auto doc = KVGet(h, Doc(*run, e.key));
    if (!doc.ok() || !*doc) continue;
    auto pdf = helpers::ConvertHTMLToPDF(**browser, **doc,
                                         std::chrono::steady_clock::now() + helpers::kPrintDocumentDeadline);
    if (!pdf.ok()) {
      Log().Warnf("PDF conversion failed for doc %q: %v", e.title, pdf.error());
      continue;
    }
    if (auto err = zip.Add(global::Sprintf("%02d_%s.pdf", i + 1, internal::SanitizeTitle(e.title)), *pdf)) {
      (*browser)->Close();
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create ZIP archive", err);
    }
  }
  (*browser)->Close();
  OfferArchive(c, *run, zip);
}

}  // namespace taxes
