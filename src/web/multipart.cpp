// multipart/form-data (RFC 7578) reader over a body already held in memory
// (the body cap bounds its size).

#include <algorithm>
#include <cctype>
#include <optional>

#include "global/format.hpp"
#include "web/ctx.hpp"

namespace web {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads `key=value` parameters after the first ';' of a header value;
// quoted values lose their quotes, and a backslash escapes only a quote or a
// backslash (browsers send other backslashes as they are: "C:\dir\a.txt").
// Nothing when the header has no parameter `key` (an empty value is still a
// value).
std::optional<std::string> Parameter(std::string_view header, std::string_view key) {
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    std::size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = Trim(header.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      ++j;
      while (j < header.size() && header[j] != '"') {
        if (header[j] == '\\' && j + 1 < header.size() && (header[j + 1] == '"' || header[j + 1] == '\\')) ++j;
        value.push_back(header[j++]);
      }
      if (j < header.size()) ++j;  // closing quote
      i = header.find(';', j);
    } else {
      std::size_t end = header.find(';', j);
      value = std::string(Trim(header.substr(j, end == std::string_view::npos ? header.npos : end - j)));
      i = end;
    }
    if (IEquals(name, key)) return value;
  }
  return std::nullopt;
}

}  // namespace

global::Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                             const MultipartLimits& limits) {
  std::string_view media = Trim(content_type.substr(0, content_type.find(';')));
  if (!IEquals(media, "multipart/form-data")) return global::Error::New("multipart: not a multipart/form-data body");
  std::string boundary = Parameter(content_type, "boundary").value_or("");
  if (boundary.empty() || boundary.size() > 200) return global::Error::New("multipart: missing boundary");

  const std::string delim = "--" + boundary;
  const std::string next_delim = "\r\n" + delim;
  MultipartForm form;

  std::size_t pos = 0;
  if (body.substr(0, delim.size()) != delim) {
    std::size_t first = body.find(next_delim);
    if (first == std::string_view::npos) return global::Error::New("multipart: malformed body");
    pos = first + 2;
  }
  pos += delim.size();
  std::size_t parts = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Transport padding, then the line break after the delimiter.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return global::Error::New("multipart: malformed body");
    pos += 2;
    if (++parts > limits.max_parts) return global::Error::New("multipart: too many parts");

    std::size_t end = body.find(next_delim, pos);
    if (end == std::string_view::npos) return global::Error::New("multipart: malformed body");
    std::string_view part = body.substr(pos, end - pos);
    pos = end + next_delim.size();

    std::size_t header_end;
    std::string_view headers;
    if (part.starts_with("\r\n")) {
      header_end = 2;
    } else {
      std::size_t blank = part.find("\r\n\r\n");
      if (blank == std::string_view::npos) return global::Error::New("multipart: malformed part");
      headers = part.substr(0, blank);
      header_end = blank + 4;
    }
    if (headers.size() > limits.max_part_header_bytes) return global::Error::New("multipart: part header too large");
    std::string_view data = part.substr(header_end);

    std::string disposition, ctype;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (IEquals(name, "Content-Disposition")) disposition = std::string(value);
      if (IEquals(name, "Content-Type")) ctype = std::string(value);
    }
    if (!IEquals(Trim(std::string_view(disposition).substr(0, disposition.find(';'))), "form-data")) {
      return global::Error::New("multipart: part without form-data disposition");
    }
    std::string field = Parameter(disposition, "name").value_or("");
    // A file part is one with a filename parameter; the word elsewhere (a
    // field named "my_filename") does not make one.
    std::optional<std::string> filename = Parameter(disposition, "filename");
    if (filename) {
      form.files.push_back(FormFile{std::move(field), std::move(*filename),
                                    ctype.empty() ? "application/octet-stream" : std::move(ctype),
                                    std::string(data)});
    } else {
      form.fields.emplace_back(std::move(field), std::string(data));
    }
  }
}

}  // namespace web
