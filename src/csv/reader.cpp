#include "csv/reader.hpp"

#include "global/format.hpp"

namespace csv {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// White space before a field, never the delimiter itself: trimming a tab
// of a tab-separated file would swallow an empty field.
std::string_view TrimLeft(std::string_view s, char delimiter) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i]) && s[i] != '\n' && s[i] != delimiter) ++i;
  return s.substr(i);
}

}  // namespace

std::string_view Reader::NextLine() {
  if (pos_ >= text_.size()) return {};
  std::size_t end = text_.find('\n', pos_);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, end + 1 - pos_);
    pos_ = end + 1;
  }
  ++line_;
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    buf_.assign(line.substr(0, line.size() - 2));
    buf_ += '\n';
    return buf_;
  }
  return line;
}

// One record from `line` on; quoted fields that span lines read more.
global::Error Reader::ReadRecord(std::string_view first, Record& out, bool& got) {
  got = false;
  std::string_view line = first;
  // Skip empty lines.
  while (!line.empty() && line == "\n") line = NextLine();
  if (line.empty()) return {};
  // The line may live in buf_, which a continuation overwrites: own it.
  std::string owned(line);
  line = owned;
  const int rec_line = line_;
  const char d = o_.delimiter;
  out.clear();
  std::string field;
  std::size_t i = 0;
  auto at_end = [&] { return i >= line.size(); };
  for (;;) {
    field.clear();
    if (o_.trim_leading_space) {
      std::string_view rest = TrimLeft(line.substr(i), d);
      i = line.size() - rest.size();
    }
    if (at_end() || line[i] != '"') {
      // Unquoted field up to the delimiter or the line end.
      std::size_t start = i;
      while (!at_end() && line[i] != d && line[i] != '\n') ++i;
      field.assign(line.substr(start, i - start));
      if (!o_.lazy_quotes) {
        if (auto q = field.find('"'); q != std::string::npos) {
          return global::Errorf("parse error on line %d, column %d: bare \" in non-quoted field", line_,
                                static_cast<int>(start + q + 1));
        }
      }
      out.push_back(field);
      if (!at_end() && line[i] == d) {
        ++i;
        continue;
      }
      break;
    }
    // Quoted field.
    ++i;
    bool closed = false;
    for (;;) {
      std::size_t q = line.find('"', i);
      if (q == std::string_view::npos) {
        // The field goes on past this line.
        field.append(line.substr(i));
        std::string_view next = NextLine();
        if (next.empty()) {
          if (!o_.lazy_quotes) {
            return global::Errorf("record on line %d; parse error on line %d, column %d: extraneous or missing \" in quoted field",
                                  rec_line, line_, 1);
          }
          i = line.size();
          break;
        }
        owned.assign(next);
        line = owned;
        i = 0;
        continue;
      }
      field.append(line.substr(i, q - i));
      i = q + 1;
      if (at_end()) {
        closed = true;
        break;
      }
      char c = line[i];
      if (c == '"') {
        field += '"';
        ++i;
      } else if (c == d || c == '\n') {
        closed = true;
        break;
      } else if (o_.lazy_quotes) {
        field += '"';
      } else {
        return global::Errorf("parse error on line %d, column %d: extraneous or missing \" in quoted field", line_,
                              static_cast<int>(i + 1));
      }
    }
    out.push_back(field);
    if (closed && !at_end() && line[i] == d) {
      ++i;
      continue;
    }
    break;
  }
  got = true;
  line_for_error_ = rec_line;
  return {};
}

global::Result<std::vector<Record>> Reader::ReadAll() {
  std::vector<Record> out;
  std::size_t fields = 0;
  for (;;) {
    Record r;
    bool got = false;
    if (auto err = ReadRecord(NextLine(), r, got)) return err;
    if (!got) break;
    if (out.empty()) {
      fields = r.size();
    } else if (r.size() != fields) {
      return global::Errorf("record on line %d: wrong number of fields", line_for_error_);
    }
    if (o_.max_records != 0 && out.size() >= o_.max_records) return global::Error::New("too many records");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace csv
