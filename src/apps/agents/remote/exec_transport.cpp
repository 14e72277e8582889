#include "apps/agents/remote/exec_transport.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "apps/agents/remote/manager.hpp"
#include "codec/base64.hpp"
#include "global/format.hpp"

namespace agents::remote {

using namespace std::chrono_literals;

namespace {

// The command lines of this transport, exactly as they go to the filler
// below: %s a string, %d a decimal, %o an octal number, %% one percent sign.
constexpr std::string_view kStatTpl =
    "p=%s; if [ -L \"$p\" ]; then printf 'l\\n'; elif [ -d \"$p\" ]; then printf 'd\\n'; elif [ -e \"$p\" ]; then "
    "printf 'f\\n'; else exit %d; fi; stat -L -c '%%s|%%Y' -- \"$p\"";
constexpr std::string_view kReadTpl =
    "p=%s; [ -e \"$p\" ] || exit %d; [ -f \"$p\" ] || exit %d; sz=$(stat -L -c '%%s' -- \"$p\"); [ \"$sz\" -le %d ] "
    "|| { echo \"$sz\" >&2; exit %d; }; base64 -w0 -- \"$p\"";
// The temporary file is created with noclobber, so a link planted at its
// name is refused instead of followed.
constexpr std::string_view kWriteTpl =
    "p=%s; t=\"${p}.brimel-tmp.$$\"; mkdir -p -- \"$(dirname -- \"$p\")\" && set -C && base64 -d > \"$t\" && "
    "chmod %o -- \"$t\" && mv -f -- \"$t\" \"$p\"";
constexpr std::string_view kListTpl =
    "d=%s; [ -d \"$d\" ] || exit %d; find \"$d\" -maxdepth 1 -mindepth 1 -printf '%%y\\0%%s\\0%%f\\0'";
constexpr std::string_view kGlobTpl =
    "pat=%s; d=$(dirname -- \"$pat\"); b=$(basename -- \"$pat\"); [ -e \"$d\" ] || exit %d; find \"$d\" -maxdepth 1 "
    "-name \"$b\" -print0";
constexpr std::string_view kRgTpl =
    "timeout %d rg --no-heading --line-number --with-filename --color=never --no-messages %s-m %d -- %s%s";
constexpr std::string_view kGrepTpl = "timeout %d grep -rInH --line-number --color=never --no-messages %s-m %d -- %s%s";
constexpr std::string_view kCdTpl = "cd %s || exit %d";
constexpr std::string_view kTimeoutTpl = "timeout %d";
constexpr std::string_view kSnapshotTpl =
    "; do [ -e \"$r\" ] || continue; { find \"$r\" -type f -printf 'f\\0%%s\\0%%T@\\0%%p\\0'; find \"$r\" -type f "
    "-size -%dM -exec sh -c 'for f do printf \"h\\0%%s\\0%%s\\0\" \"$(sha256sum -- \"$f\" 2>/dev/null | cut -d\" \" "
    "-f1)\" \"$f\"; done' sh {} +; }; done";

constexpr int kExitMissing = 66;
constexpr int kExitNotRegular = 65;
constexpr int kExitTooLarge = 67;
constexpr int kExitTimedOut = 124;
constexpr std::int64_t kStampAbove = 5 * 1024 * 1024;
constexpr auto kOpLimit = 15s;

using Arg = std::variant<std::string, std::int64_t>;

// printf-style filling of one template: %s, %d, %o and %%.
std::string Fill(std::string_view tpl, std::initializer_list<Arg> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    if (tpl[i] != '%' || i + 1 == tpl.size()) {
      out.push_back(tpl[i]);
      continue;
    }
    const char verb = tpl[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (verb == 's') {
      out += std::get<std::string>(*it++);
    } else if (verb == 'd') {
      out += std::to_string(std::get<std::int64_t>(*it++));
    } else if (verb == 'o') {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(*it++), 8);
      out.append(buf, r.ptr);
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool ParseInt(std::string_view s, std::int64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::vector<std::string_view> SplitNul(std::string_view out) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto nul = out.find('\0', start);
    if (nul == std::string_view::npos) {
      fields.push_back(out.substr(start));
      return fields;
    }
    fields.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
}

std::string Stamp(std::int64_t size, std::int64_t sec, std::int64_t nsec) {
  return "s:" + std::to_string(size) + ":" + std::to_string(sec * 1000000000 + nsec);
}

}  // namespace

std::string ShellQuote(std::string_view v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'') out += "'\\''";
    else out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

std::string Tail(std::string_view output) {
  std::string_view t = Trim(output);
  const auto lf = t.rfind('\n');
  return std::string(lf == std::string_view::npos ? t : t.substr(lf + 1));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::vector<FileInfo> ParseListRecords(std::string_view out, const std::string& dir) {
  std::vector<FileInfo> entries;
  const auto fields = SplitNul(out);
  for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
    const std::string_view kind = fields[i], size = fields[i + 1], name = fields[i + 2];
    if (name.empty()) break;
    FileInfo f;
    f.Name = std::string(name);
    f.Path = CleanPath(dir + "/" + f.Name);
    f.IsDir = kind == "d";
    f.IsSymlink = kind == "l";
    if (!ParseInt(size, f.Size)) f.Size = 0;
    entries.push_back(std::move(f));
  }
  return entries;
}

std::pair<std::int64_t, std::int64_t> ParseFindTime(std::string_view text) {
  const std::string t(Trim(text));
  if (t.empty()) return {0, 0};
  // Digits are read exactly where find printed plain decimals: a double
  // would lose the nanoseconds of today's times.
  const auto dot = t.find('.');
  std::int64_t sec = 0;
  if (ParseInt(std::string_view(t).substr(0, dot), sec) && sec >= 0) {
    std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    if (frac.find_first_not_of("0123456789") == std::string::npos) {
      frac = frac.substr(0, 9);
      frac.append(9 - frac.size(), '0');
      return {sec, std::stoll(frac)};
    }
  }
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return {0, 0};
  const double whole = std::trunc(v);
  return {static_cast<std::int64_t>(whole), static_cast<std::int64_t>((v - whole) * 1e9)};
}

FileStates ParseSnapshotRecords(std::string_view out) {
  FileStates states;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> times;
  const auto f = SplitNul(out);
  std::size_t i = 0;
  while (i < f.size()) {
    if (f[i] == "f") {
      if (f.size() - i - 1 < 3) break;
      std::int64_t size = 0;
      if (!ParseInt(f[i + 1], size)) size = 0;
      const auto [sec, nsec] = ParseFindTime(f[i + 2]);
      const std::string path(f[i + 3]);
      if (!path.empty()) {
        FileState st{.Exists = true, .Size = size, .MtimeUnix = sec, .Sha256 = ""};
        if (size > kStampAbove) st.Sha256 = Stamp(size, sec, nsec);
        states[path] = st;
        times[path] = {sec, nsec};
      }
      i += 4;
    } else if (f[i] == "h") {
      if (f.size() - i - 1 < 2) break;
      const std::string path(f[i + 2]);
      auto it = states.find(path);
      if (it != states.end() && it->second.Sha256.empty()) {
        if (!f[i + 1].empty()) it->second.Sha256 = std::string(f[i + 1]);
        else it->second.Sha256 = Stamp(it->second.Size, times[path].first, times[path].second);
      }
      i += 3;
    } else {
      ++i;
    }
  }
  return states;
}

std::vector<GrepMatch> ParseGrepOutput(std::string_view out, int max) {
  std::vector<GrepMatch> matches;
  std::size_t start = 0;
  while (start <= out.size() && static_cast<int>(matches.size()) < max) {
    auto lf = out.find('\n', start);
    if (lf == std::string_view::npos) lf = out.size();
    std::string_view line = out.substr(start, lf - start);
    start = lf + 1;
    if (line.empty()) continue;
    const auto c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::int64_t n = 0;
    if (!ParseInt(line.substr(c1 + 1, c2 - c1 - 1), n)) continue;
    matches.push_back({std::string(line.substr(0, c1)), n, std::string(line.substr(c2 + 1))});
  }
  return matches;
}

namespace {

Conn::RunResult RunWithin(Conn& conn, clk::Duration limit, const std::string* input, const std::string& command) {
  auto [c, cancel] = context::WithTimeout(context::Background(), limit, conn.Clock());
  Conn::RunResult r = conn.Run(c, input, command);
  cancel();
  return r;
}

}  // namespace

global::Result<FileInfo> ExecTransport::Stat(const std::string& path) {
  auto r = RunWithin(*conn_, kOpLimit, nullptr, Fill(kStatTpl, {ShellQuote(path), std::int64_t{kExitMissing}}));
  if (r.Err) return r.Err;
  if (r.ExitCode == kExitMissing) return NotExist(path);
  if (r.ExitCode != 0) return global::Errorf("stat %s: %s", path, Tail(r.Output));
  const std::string_view t = Trim(r.Output);
  const auto lf = t.find('\n');
  const auto bad = [&] { return global::Errorf("stat %s: unexpected output %q", path, r.Output); };
  const std::string_view kind = lf == std::string_view::npos ? t : t.substr(0, lf);
  const std::string_view last = lf == std::string_view::npos ? t : t.substr(lf + 1);
  const auto bar = last.find('|');
  if (bar == std::string_view::npos || last.find('|', bar + 1) != std::string_view::npos) return bad();
  FileInfo f;
  if (!ParseInt(Trim(last.substr(0, bar)), f.Size) || !ParseInt(Trim(last.substr(bar + 1)), f.MtimeUnix)) return bad();
  f.Name = BaseName(path);
  f.Path = path;
  f.IsDir = kind == "d";
  f.IsSymlink = kind == "l";
  return f;
}

global::Result<std::string> ExecTransport::ReadFile(const std::string& path) {
  auto r = RunWithin(*conn_, kOpLimit, nullptr,
                     Fill(kReadTpl, {ShellQuote(path), std::int64_t{kExitMissing}, std::int64_t{kExitNotRegular},
                                     std::int64_t{kReadCap}, std::int64_t{kExitTooLarge}}));
  if (r.Err) return r.Err;
  switch (r.ExitCode) {
    case 0: {
      auto raw = codec::Base64Decode(Trim(r.Output), codec::kStdEncoding);
      if (!raw.ok()) return global::Errorf("read %s: decode: %w", path, raw.error());
      return std::string(raw->begin(), raw->end());
    }
    case kExitNotRegular:
      return global::Errorf("read %s: not a regular file", path);
    case kExitMissing:
      return NotExist(path);
    case kExitTooLarge:
      return global::Errorf("read %s: file exceeds read cap (%s bytes)", path, std::string(Trim(r.Output)));
    default:
      return global::Errorf("read %s: %s", path, Tail(r.Output));
  }
}

global::Error ExecTransport::WriteFile(const std::string& path, const std::string& content, std::uint32_t perm) {
  const std::string input = codec::Base64Encode(content, codec::kStdEncoding);
  auto r = RunWithin(*conn_, kOpLimit, &input, Fill(kWriteTpl, {ShellQuote(path), std::int64_t{perm}}));
  if (r.Err) return r.Err;
  if (r.ExitCode != 0) return global::Errorf("write %s: %s", path, Tail(r.Output));
  return {};
}

global::Result<std::vector<FileInfo>> ExecTransport::ListDir(const std::string& dir) {
  auto r = RunWithin(*conn_, kOpLimit, nullptr, Fill(kListTpl, {ShellQuote(dir), std::int64_t{kExitMissing}}));
  if (r.Err) return r.Err;
  if (r.ExitCode == kExitMissing) return NotExist(dir);
  if (r.ExitCode != 0) return global::Errorf("list %s: %s", dir, Tail(r.Output));
  return ParseListRecords(r.Output, CleanPath(dir));
}

global::Result<std::vector<std::string>> ExecTransport::Glob(const std::string& pattern) {
  if (pattern.empty()) return global::Error::New("empty glob pattern");
  auto r = RunWithin(*conn_, kOpLimit, nullptr, Fill(kGlobTpl, {ShellQuote(pattern), std::int64_t{kExitMissing}}));
  if (r.Err) return r.Err;
  if (r.ExitCode == kExitMissing) return std::vector<std::string>{};
  if (r.ExitCode != 0) return global::Errorf("glob %s: %s", pattern, Tail(r.Output));
  std::vector<std::string> out;
  for (std::string_view f : SplitNul(r.Output))
    if (!f.empty()) out.emplace_back(f);
  return out;
}

global::Result<std::vector<GrepMatch>> ExecTransport::Grep(const std::string& pattern,
                                                           const std::vector<std::string>& paths, GrepOptions opts) {
  if (pattern.empty()) return global::Error::New("empty grep pattern");
  std::string list;
  for (const std::string& p : paths.empty() ? std::vector<std::string>{"."} : paths) list += " " + ShellQuote(p);
  const int max = opts.MaxMatches < 1 ? 1000 : opts.MaxMatches;
  const std::string flag = opts.IgnoreCase ? "-i " : "";
  const bool rg = conn_->RipgrepVersion().second;
  const std::string cmd =
      Fill(rg ? kRgTpl : kGrepTpl, {std::int64_t{15}, flag, std::int64_t{max}, ShellQuote(pattern), list});
  auto r = RunWithin(*conn_, 17s, nullptr, cmd);
  if (r.Err) return r.Err;
  if (r.ExitCode != 0 && r.ExitCode != 1) return global::Errorf("grep %s: %s", pattern, Tail(r.Output));
  return ParseGrepOutput(r.Output, max);
}

ExecResult ExecTransport::Exec(const std::string&, const std::string& workdir, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, int timeout_s) {
  if (argv.empty()) return {"", -1, global::Error::New("empty argv")};
  const int t = timeout_s <= 0 ? 30 : timeout_s;
  std::string script;
  if (!workdir.empty()) script += Fill(kCdTpl, {ShellQuote(workdir), std::int64_t{kExitMissing}}) + "\n";
  for (const std::string& e : env) script += "export " + ShellQuote(e) + "\n";
  script += Fill(kTimeoutTpl, {std::int64_t{t}});
  for (const std::string& a : argv) script += " " + ShellQuote(a);
  auto r = RunWithin(*conn_, std::chrono::seconds(t + 2), nullptr, script);
  if (r.Err) return {std::move(r.Output), -1, r.Err};
  if (r.ExitCode == kExitMissing) return {std::move(r.Output), kExitMissing, NotExist(workdir)};
  if (r.ExitCode == kExitTimedOut)
    return {std::move(r.Output), kExitTimedOut, global::Errorf("command timed out after %ds", t)};
  return {std::move(r.Output), r.ExitCode, {}};
}

global::Result<FileStates> ExecTransport::Snapshot(const std::vector<std::string>& roots, bool) {
  if (roots.empty()) return FileStates{};
  std::string script = "for r in";
  for (const std::string& root : roots) script += " " + ShellQuote(root);
  script += Fill(kSnapshotTpl, {std::int64_t{5}});
  auto r = RunWithin(*conn_, kOpLimit, nullptr, script);
  if (r.Err) return r.Err;
  if (r.ExitCode != 0) return global::Errorf("snapshot: %s", Tail(r.Output));
  return ParseSnapshotRecords(r.Output);
}

}  // namespace agents::remote
