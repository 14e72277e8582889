#include "apps/chat/message_kinds.hpp"

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "apps/chat/body_validators.hpp"
#include "apps/chat/internal/body_read.hpp"
#include "apps/chat/permissions.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

using internal::ReadText;
using internal::ReadTexts;

// The body as a JSON object; nothing when it is not one.
std::optional<json::Value> Object(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Article tags: a bare text is the label, else an object with a text label.
bool ReadTagLabels(const json::Value& o, std::vector<std::string>& out) {
  auto it = o.find("tags");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const json::Value& e : *it) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object()) {
      std::string label, color;
      if (!ReadText(e, "label", label) || !ReadText(e, "color", color)) return false;
      out.push_back(std::move(label));
    } else if (e.is_null()) {
      out.emplace_back();
    } else {
      return false;
    }
  }
  return true;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Title, folder, then each tag's label of an article object; false when
// it does not read as an article.
bool ArticleLines(const json::Value& a, std::vector<std::string>& lines) {
  if (!a.is_object()) return false;
  std::string title, folder;
  std::vector<std::string> tags;
  if (!ReadText(a, "title", title) || !ReadText(a, "folder", folder) || !ReadTagLabels(a, tags)) return false;
  lines.push_back(std::move(title));
  lines.push_back(std::move(folder));
  for (auto& t : tags) lines.push_back(std::move(t));
  return true;
}

std::string OneText(std::string_view body, const char* key) {
  auto o = Object(body);
  std::string out;
  if (!o || !ReadText(*o, key, out)) return "";
  return out;
}

std::string TextOfPlainText(std::string_view body) { return OneText(body, "text"); }
std::string TextOfCodeBlock(std::string_view body) { return OneText(body, "code"); }
std::string TextOfChart(std::string_view body) { return OneText(body, "note"); }
std::string TextOfWhiteboard(std::string_view body) { return OneText(body, "name"); }

std::string TextOfPoll(std::string_view body) {
  auto o = Object(body);
  if (!o) return "";
  std::string question;
  std::vector<std::string> lines;
  if (!ReadText(*o, "question", question) || !ReadTexts(*o, "options", lines)) return "";
  lines.insert(lines.begin(), std::move(question));
  return Lines(lines);
}

std::string TextOfLinkPreview(std::string_view body) {
  auto o = Object(body);
  if (!o) return "";
  std::vector<std::string> lines(3);
  if (!ReadText(*o, "url", lines[0]) || !ReadText(*o, "title", lines[1]) ||
      !ReadText(*o, "description", lines[2])) {
    return "";
  }
  return Lines(lines);
}

std::string TextOfKbArticle(std::string_view body) {
  auto o = Object(body);
  std::vector<std::string> lines;
  if (!o || !ArticleLines(*o, lines)) return "";
  return Lines(lines);
}

std::string TextOfEdit(std::string_view body) {
  auto o = Object(body);
  if (!o) return "";
  std::vector<std::string> lines(1);
  if (!ReadText(*o, "text", lines[0])) return "";
  auto a = o->find("article");
  if (a != o->end() && !a->is_null() && !ArticleLines(*a, lines)) return "";
  return Lines(lines);
}

struct Entry {
  std::string_view name;
  KindSpec spec;
};

// The catalogue in its fixed order.
const std::array<Entry, 17>& Catalogue() {
  static const std::array<Entry, 17> kEntries = {{
      {"message", {true, perm::kSendMessages, true, true, true, 0, TextOfPlainText, nullptr}},
      {"reaction", {true, perm::kAddReactions, false, false, false, 0, nullptr, nullptr}},
      {"edit", {false, perm::kSendMessages, false, false, true, 0, TextOfEdit, nullptr}},
      {"delete", {false, perm::kSendMessages, false, false, false, 0, nullptr, nullptr}},
      {"media", {true, perm::kAttachFiles, true, true, true, 0, TextOfPlainText, nullptr}},
      {"poll", {true, perm::kCreatePoll, true, true, true, 0, TextOfPoll, nullptr}},
      {"link-preview", {true, perm::kEmbedLinks, true, true, true, 0, TextOfLinkPreview, nullptr}},
      {"code-block", {true, perm::kSendMessages, true, true, true, 0, TextOfCodeBlock, nullptr}},
      {"trade-card", {true, perm::kSendMessages, true, true, false, 0, nullptr, nullptr}},
      {"kb-article", {true, perm::kSendMessages, true, true, true, 0, TextOfKbArticle, nullptr}},
      {"kb-pin", {true, perm::kPinMessages, false, false, false, 0, nullptr, nullptr}},
      {"chart", {true, perm::kSendMessages, true, true, true, 262144, TextOfChart, ValidateChartBody}},
      {"chart-op", {true, perm::kSendMessages, false, false, false, 32768, nullptr, ValidateChartOpBody}},
      {"whiteboard", {true, perm::kSendMessages, true, true, true, 262144, TextOfWhiteboard, ValidateWhiteboardBody}},
      {"whiteboard-op", {true, perm::kSendMessages, false, false, false, 65536, nullptr, ValidateWhiteboardOpBody}},
      {"call", {false, perm::kSendMessages, false, false, false, 0, nullptr, nullptr}},
      {"system", {false, perm::kSendMessages, false, false, false, 0, TextOfPlainText, nullptr}},
  }};
  return kEntries;
}

struct Lists {
  std::vector<std::string_view> names, notifyable, searchable;
};

const Lists& DerivedLists() {
  static const Lists kLists = [] {
    Lists l;
    for (const Entry& e : Catalogue()) {
      l.names.push_back(e.name);
      if (e.spec.notifyable) l.notifyable.push_back(e.name);
      if (e.spec.searchable) l.searchable.push_back(e.name);
    }
    return l;
  }();
  return kLists;
}

}  // namespace

const KindSpec* LookupKind(std::string_view kind) {
  for (const Entry& e : Catalogue()) {
    if (e.name == kind) return &e.spec;
  }
  return nullptr;
}

std::span<const std::string_view> KindNames() { return DerivedLists().names; }
std::span<const std::string_view> NotifyableKinds() { return DerivedLists().notifyable; }
std::span<const std::string_view> SearchableKinds() { return DerivedLists().searchable; }

std::int64_t KindPermission(std::string_view kind) {
  const KindSpec* k = LookupKind(kind);
  return k && k->perm != 0 ? k->perm : perm::kSendMessages;
}

std::size_t KindMaxBodyBytes(std::string_view kind) {
  const KindSpec* k = LookupKind(kind);
  return k && k->max_body_bytes > 0 ? static_cast<std::size_t>(k->max_body_bytes) : kMaxMessageBodyBytes;
}

std::string AllTextFields(std::string_view kind, std::string_view body) {
  const KindSpec* k = LookupKind(kind);
  if (body.empty() || !k || !k->text) return "";
  return k->text(body);
}

}  // namespace chat
