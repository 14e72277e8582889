// multipart/form-data bodies: web::ParseMultipart.
//
// The input is "<Content-Type value>\n<body>". Invariants: no more parts
// than the limit; a parsed form written out again (fields, then files, under
// a boundary that none of its bytes contain) parses to the same fields and
// files; so does a form of one field and one file named by the input's first
// line (a part is a file only when it has a filename parameter).

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.hpp"
#include "web/ctx.hpp"

namespace {

constexpr web::MultipartLimits kLimits{.max_parts = 64, .max_part_header_bytes = 1024};

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Encode(const web::MultipartForm& form, const std::string& boundary) {
  std::string body;
  for (const auto& [name, value] : form.fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + Quoted(name) + "\r\n\r\n" + value + "\r\n";
  }
  for (const auto& f : form.files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + Quoted(f.field) +
            "; filename=" + Quoted(f.filename) + "\r\nContent-Type: " + f.content_type + "\r\n\r\n" + f.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

bool Contains(const web::MultipartForm& form, std::string_view needle) {
  for (const auto& [name, value] : form.fields) {
    if (name.find(needle) != std::string::npos || value.find(needle) != std::string::npos) return true;
  }
  for (const auto& f : form.files) {
    for (const std::string* s : {&f.field, &f.filename, &f.content_type, &f.data}) {
      if (s->find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

// A form made from the input (the first line as a field's name and as a
// file's name, the rest as their contents) written out and parsed.
void CheckWritten(std::string_view name, std::string_view value) {
  // A header line holds no CR or LF at all: a lone CR is no more valid in
  // it than a line break.
  if (name.find_first_of("\r\n") != std::string_view::npos) return;
  web::MultipartForm form;
  form.fields.emplace_back(std::string(name), std::string(value));
  form.files.push_back({std::string(name), std::string(name) + ".txt", "text/plain", std::string(value)});
  std::string boundary = "b0";
  for (int i = 1; Contains(form, boundary); ++i) boundary = "b" + std::to_string(i);
  const std::string body = Encode(form, boundary);
  auto back = web::ParseMultipart("multipart/form-data; boundary=" + boundary, body, kLimits);
  FUZZ_CHECK(back.ok(), body);
  FUZZ_CHECK(back->fields == form.fields, body);
  FUZZ_CHECK(back->files.size() == 1 && back->files[0].field == form.files[0].field &&
                 back->files[0].filename == form.files[0].filename && back->files[0].data == form.files[0].data,
             body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = fuzz::SplitLine(fuzz::AsText(data, size));
  CheckWritten(content_type, body);
  auto form = web::ParseMultipart(content_type, body, kLimits);
  if (!form.ok()) return 0;
  FUZZ_CHECK(form->fields.size() + form->files.size() <= kLimits.max_parts, std::string(content_type));

  std::string boundary = "b0";
  for (int i = 1; Contains(*form, boundary); ++i) boundary = "b" + std::to_string(i);
  const std::string again = Encode(*form, boundary);
  auto back = web::ParseMultipart("multipart/form-data; boundary=" + boundary, again, kLimits);
  FUZZ_CHECK(back.ok(), again);
  FUZZ_CHECK(back->fields == form->fields, again);
  FUZZ_CHECK(back->files.size() == form->files.size(), again);
  for (std::size_t i = 0; i < form->files.size(); ++i) {
    const web::FormFile& a = form->files[i];
    const web::FormFile& b = back->files[i];
    FUZZ_CHECK(a.field == b.field && a.filename == b.filename && a.content_type == b.content_type && a.data == b.data,
               again);
  }
  // Lookups find the first of a name.
  for (const auto& [name, value] : form->fields) {
    const std::string* v = form->Value(name);
    FUZZ_CHECK(v != nullptr, name);
  }
  return 0;
}
