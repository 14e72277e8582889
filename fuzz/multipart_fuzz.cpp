// multipart/form-data bodies: web::ParseMultipart.
//
// The input is "<Content-Type value>\n<body>". Invariants: no more parts
// than the limit; a parsed form written out again (fields, then files, under
// a boundary that none of its bytes contain, names written as a form writer
// writes them) parses to the same fields and files; so does a form of one
// field and one file named by the input's first line (a part is a file only
// when it has a filename parameter); a written part whose header is over the
// limit makes the whole body fail; lookups by name find the first of a name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/check.hpp"
#include "web/ctx.hpp"

namespace {

constexpr web::MultipartLimits kLimits{.max_parts = 64, .max_part_header_bytes = 1024};

// What a reader gets back from a field or file name written by Quoted: a
// form writer percent-encodes CR and LF (a header line cannot break) and the
// double quote (it would end the quoted string), as browsers do; every other
// byte, control bytes included, goes out as it is.
std::string WrittenName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '"') {
      out += "%22";
    } else {
      out += c;
    }
  }
  return out;
}

// The name as a quoted string. The reader takes a backslash as escaping the
// byte after it, so a backslash of the name goes out as a quoted pair.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : WrittenName(s)) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The form as a body under `boundary`; `largest_header` is set to the size
// of its largest part header (what the part header limit counts).
std::string Encode(const web::MultipartForm& form, const std::string& boundary, std::size_t& largest_header) {
  std::string body;
  largest_header = 0;
  auto part = [&](const std::string& header, const std::string& data) {
    largest_header = std::max(largest_header, header.size());
    body += "--" + boundary + "\r\n" + header + "\r\n\r\n" + data + "\r\n";
  };
  for (const auto& [name, value] : form.fields) {
    part("Content-Disposition: form-data; name=" + Quoted(name), value);
  }
  for (const auto& f : form.files) {
    part("Content-Disposition: form-data; name=" + Quoted(f.field) + "; filename=" + Quoted(f.filename) +
             "\r\nContent-Type: " + f.content_type,
         f.data);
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

// Writes `form` out and parses it back: the same fields and files, names as
// WrittenName gives them, unless a part header is over the limit, which
// fails the body.
void CheckWrittenParsesBack(const web::MultipartForm& form) {
  std::string boundary = "b0";
  for (int i = 1; Contains(form, boundary); ++i) boundary = "b" + std::to_string(i);
  std::size_t largest_header = 0;
  const std::string body = Encode(form, boundary, largest_header);
  auto back = web::ParseMultipart("multipart/form-data; boundary=" + boundary, body, kLimits);
  if (largest_header > kLimits.max_part_header_bytes) {
    FUZZ_CHECK(!back.ok(), body);
    return;
  }
  FUZZ_CHECK(back.ok(), body);
  FUZZ_CHECK(back->fields.size() == form.fields.size(), body);
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    FUZZ_CHECK(back->fields[i].first == WrittenName(form.fields[i].first), body);
    FUZZ_CHECK(back->fields[i].second == form.fields[i].second, body);
  }
  FUZZ_CHECK(back->files.size() == form.files.size(), body);
  for (std::size_t i = 0; i < form.files.size(); ++i) {
    const web::FormFile& a = form.files[i];
    const web::FormFile& b = back->files[i];
    FUZZ_CHECK(b.field == WrittenName(a.field) && b.filename == WrittenName(a.filename) &&
                   b.content_type == a.content_type && b.data == a.data,
               body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = fuzz::SplitLine(fuzz::AsText(data, size));

  // A form made from the input: the first line as a field's name and as a
  // file's name, the rest as their contents.
  web::MultipartForm made;
  made.fields.emplace_back(std::string(content_type), std::string(body));
  made.files.push_back({std::string(content_type), std::string(content_type) + ".txt", "text/plain", std::string(body)});
  CheckWrittenParsesBack(made);

  auto form = web::ParseMultipart(content_type, body, kLimits);
  if (!form.ok()) return 0;
  FUZZ_CHECK(form->fields.size() + form->files.size() <= kLimits.max_parts, std::string(content_type));
  CheckWrittenParsesBack(*form);

  // Lookups find the first of a name.
  for (const auto& [name, value] : form->fields) {
    const std::string* v = form->Value(name);
    const std::string* first = nullptr;
    for (const auto& [n, val] : form->fields) {
      if (n == name) {
        first = &val;
        break;
      }
    }
    FUZZ_CHECK(v == first, name);
  }
  for (const web::FormFile& f : form->files) {
    const web::FormFile* got = form->File(f.field);
    const web::FormFile* first = nullptr;
    for (const web::FormFile& g : form->files) {
      if (g.field == f.field) {
        first = &g;
        break;
      }
    }
    FUZZ_CHECK(got == first, f.field);
  }
  return 0;
}
