#include "apps/agents/websearch/websearch.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "global/format.hpp"

namespace agents::websearch {

namespace {

using global::Error;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; });
}

// "YYYY-MM-DD" exactly, a real day of the calendar.
std::optional<std::chrono::sys_days> ReadDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!Digits(s.substr(0, 4)) || !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(std::string(s.substr(0, 4)))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2)))))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// "HH:MM:SS" with an optional fraction; the seconds since midnight and what follows.
std::optional<std::pair<int, std::string_view>> ReadClock(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  if (!Digits(s.substr(0, 2)) || !Digits(s.substr(3, 2)) || !Digits(s.substr(6, 2))) return std::nullopt;
  const int h = std::stoi(std::string(s.substr(0, 2)));
  const int m = std::stoi(std::string(s.substr(3, 2)));
  const int sec = std::stoi(std::string(s.substr(6, 2)));
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::string_view rest = s.substr(8);
  if (rest.starts_with('.')) {
    std::size_t i = 1;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) != 0) ++i;
    if (i == 1) return std::nullopt;
    rest.remove_prefix(i);
  }
  return std::make_pair(h * 3600 + m * 60 + sec, rest);
}

// The sites filters: the host is the site or one of its subdomains.
bool HostMatches(std::string_view host, const std::vector<std::string>& sites) {
  for (const std::string& s : sites) {
    if (host == s) return true;
    if (host.size() > s.size() && host.ends_with(s) && host[host.size() - s.size() - 1] == '.') return true;
  }
  return false;
}

bool ContainsAny(std::string_view text, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

bool ContainsAll(std::string_view text, const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

}  // namespace

std::vector<std::string> SplitTokens(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char ch : query) {
    if (ch == '"') {
      quoted = !quoted;
      cur.push_back(ch);
    } else if (ch == ' ' && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery q;
  std::vector<std::string> kept;
  const auto add = [](std::vector<std::string>& list, std::string_view rest) {
    std::string v = Lower(TrimSpace(rest));
    if (!v.empty()) list.push_back(std::move(v));
  };
  for (const std::string& tok : SplitTokens(query)) {
    const std::string low = Lower(tok);
    const auto rest = [&](std::size_t n) { return std::string_view(tok).substr(n); };
    if (low.starts_with("site:")) {
      add(q.Sites, rest(5));
    } else if (low.starts_with("-site:")) {
      add(q.NotSites, rest(6));
    } else if (low.starts_with("after:")) {
      if (auto d = ReadDay(rest(6))) q.After = std::chrono::sys_seconds(*d);
    } else if (low.starts_with("before:")) {
      if (auto d = ReadDay(rest(7))) q.Before = std::chrono::sys_seconds(*d);
    } else if (low.starts_with("intitle:")) {
      add(q.InTitle, rest(8));
    } else if (low.starts_with("inurl:")) {
      add(q.InURL, rest(6));
    } else if (low.starts_with("filetype:")) {
      add(q.Filetypes, rest(9));
    } else if (low.size() >= 2 && low[0] == '-') {
      add(q.Words, rest(1));
      kept.push_back(tok);
    } else {
      kept.push_back(tok);
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) q.Query.push_back(' ');
    q.Query += kept[i];
  }
  return q;
}

std::string HostOf(std::string_view url) {
  if (const std::size_t p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (url.starts_with("www.")) url.remove_prefix(4);
  std::string host = Lower(url);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host;
}

std::optional<std::chrono::sys_seconds> ParseSourceDate(std::string_view date) {
  date = TrimSpace(date);
  if (date.size() < 10) return std::nullopt;
  const std::optional<std::chrono::sys_days> day = ReadDay(date.substr(0, 10));
  if (!day) return std::nullopt;
  const std::chrono::sys_seconds midnight(*day);
  if (date.size() == 10) return midnight;
  if (date[10] != 'T' && date[10] != 't' && date[10] != ' ') return std::nullopt;
  const auto clock = ReadClock(date.substr(11));
  if (!clock) return std::nullopt;
  const std::chrono::sys_seconds at = midnight + std::chrono::seconds(clock->first);
  std::string_view zone = clock->second;
  if (zone.empty()) return at;
  if (zone == "Z" || zone == "z") return at;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && Digits(zone.substr(1, 2)) &&
      Digits(zone.substr(4, 2))) {
    const int off = std::stoi(std::string(zone.substr(1, 2))) * 3600 + std::stoi(std::string(zone.substr(4, 2))) * 60;
    return zone[0] == '+' ? at - std::chrono::seconds(off) : at + std::chrono::seconds(off);
  }
  return std::nullopt;
}

Filtered PostFilter(std::vector<Source> sources, const ParsedQuery& q) {
  struct Step {
    const char* label;
    bool active;
    std::function<bool(const Source&)> keep;
  };
  const auto dated = [](const Source& s) { return ParseSourceDate(s.Date); };
  const Step steps[] = {
      {"site:", !q.Sites.empty(), [&](const Source& s) { return HostMatches(HostOf(s.URL), q.Sites); }},
      {"-site:", !q.NotSites.empty(), [&](const Source& s) { return !HostMatches(HostOf(s.URL), q.NotSites); }},
      {"-term", !q.Words.empty(), [&](const Source& s) { return !ContainsAny(Lower(s.Title + " " + s.Snippet), q.Words); }},
      {"intitle:", !q.InTitle.empty(), [&](const Source& s) { return ContainsAll(Lower(s.Title), q.InTitle); }},
      {"inurl:", !q.InURL.empty(), [&](const Source& s) { return ContainsAll(Lower(s.URL), q.InURL); }},
      {"filetype:", !q.Filetypes.empty(),
       [&](const Source& s) {
         const std::string u = Lower(s.URL);
         return std::any_of(q.Filetypes.begin(), q.Filetypes.end(), [&](const std::string& t) { return u.ends_with("." + t); });
       }},
      {"after:", q.After.has_value(),
       [&](const Source& s) {
         auto d = dated(s);
         return !d || *d >= *q.After;
       }},
      {"before:", q.Before.has_value(),
       [&](const Source& s) {
         auto d = dated(s);
         return !d || *d < *q.Before;
       }},
  };
  Filtered out;
  out.Sources = std::move(sources);
  for (const Step& step : steps) {
    if (!step.active) continue;
    std::vector<Source> kept;
    for (const Source& s : out.Sources) {
      if (step.keep(s)) kept.push_back(s);
    }
    if (!kept.empty()) {
      out.Sources = std::move(kept);
    } else {
      out.Notes.push_back(global::Sprintf("Note: no results matched %s — constraint relaxed", step.label));
    }
  }
  return out;
}

std::string Truncate(std::string_view text, std::size_t n) {
  std::string out;
  bool blank = false;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(ch);
  }
  if (out.size() > n) {
    out.resize(n);
    out += "…";
  }
  return out;
}

std::string Format(const Response& r, const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) out += n + "\n";
  if (!r.Answer.empty()) out += r.Answer + "\n\n";
  if (!r.Sources.empty()) {
    out += global::Sprintf("## Sources (%d)\n", r.Sources.size());
    for (std::size_t i = 0; i < r.Sources.size(); ++i) {
      const Source& s = r.Sources[i];
      std::string head = s.Title.empty() ? s.URL : s.Title;
      if (!s.Date.empty()) head += " (" + s.Date + ")";
      out += global::Sprintf("%d. %s\n   %s\n", i + 1, head, s.URL);
      if (!s.Snippet.empty()) out += "   " + Truncate(s.Snippet, kSnippetBytes) + "\n";
    }
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string KeyFrom(std::string_view setting, const char* env) {
  std::string_view key = TrimSpace(setting);
  if (!key.empty()) return std::string(key);
  const char* value = std::getenv(env);
  return value != nullptr ? std::string(value) : std::string();
}

int ClampLimit(int limit) {
  if (limit < 1) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

global::Result<std::string> Engine::Search(const context::Context& c, std::string_view query, std::string_view recency,
                                           int limit) const {
  SearchParams p;
  p.Parsed = ParseQuery(query);
  p.Query = p.Parsed.Query;
  p.Limit = limit <= 0 ? kDefaultLimit : limit;
  p.Recency = std::string(recency);
  std::vector<std::string> failed;
  for (const auto& provider : providers_) {
    if (!provider->Available()) continue;
    if (c.IsDone()) return c.Err();
    auto [pc, cancel] = context::WithTimeout(c, timeout_);
    global::Result<Response> res = provider->Search(pc, p);
    cancel();
    if (!res.ok()) {
      if (c.IsDone()) return c.Err();
      failed.push_back(global::Sprintf("%s: %s", provider->ID(), res.error().Text()));
      continue;
    }
    if (res->Sources.empty() && res->Answer.empty()) {
      failed.push_back(provider->ID() + ": no results");
      continue;
    }
    Filtered f = PostFilter(std::move(res->Sources), p.Parsed);
    res->Sources = std::move(f.Sources);
    return Format(*res, f.Notes);
  }
  if (failed.empty()) return Error::New("no web search provider configured");
  std::string joined;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += failed[i];
  }
  return Error::New(joined);
}

}  // namespace agents::websearch
