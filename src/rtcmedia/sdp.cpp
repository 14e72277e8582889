#include "rtcmedia/sdp.hpp"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "rtcmedia/dtls.hpp"

namespace rtcmedia {
namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string FmtpParam(const std::string& fmtp, const std::string& name) {
  for (const auto& part : Split(fmtp, ';')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = part.substr(0, eq);
    key.erase(0, key.find_first_not_of(' '));
    if (Lower(key) == name) return Lower(part.substr(eq + 1));
  }
  return "";
}

global::Error Bad(const std::string& why) { return global::Error::New("offer refused: " + why); }

}  // namespace

const PayloadFormat* MediaSection::Format(std::uint8_t pt) const {
  for (const auto& f : formats) {
    if (f.pt == pt) return &f;
  }
  return nullptr;
}

int MediaSection::ExtensionId(const std::string& uri) const {
  for (const auto& [id, u] : extmap) {
    if (u == uri) return id;
  }
  return 0;
}

global::Result<Offer> ParseOffer(const std::string& sdp) {
  if (sdp.size() > kMaxOfferBytes) return Bad("larger than 64 KB");
  Offer o;
  MediaSection* m = nullptr;
  std::string session_ufrag, session_pwd, session_fp;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[1] != '=') continue;
    const char kind = line[0];
    const std::string value = line.substr(2);
    if (kind == 'm') {
      if (o.media.size() >= kMaxMediaSections) return Bad("more than 64 media sections");
      auto parts = Split(value, ' ');
      if (parts.size() < 3) return Bad("malformed m-line");
      MediaSection s;
      s.kind = parts[0];
      s.proto = parts[2];
      for (std::size_t i = 3; i < parts.size(); ++i) {
        if (auto pt = Number<int>(parts[i]); pt && *pt >= 0 && *pt < 128) {
          s.formats.push_back({static_cast<std::uint8_t>(*pt), {}});
        }
      }
      o.media.push_back(std::move(s));
      m = &o.media.back();
      continue;
    }
    if (kind != 'a') continue;
    const auto colon = value.find(':');
    const std::string attr = value.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : value.substr(colon + 1);
    if (attr == "ice-ufrag") {
      session_ufrag = arg;
    } else if (attr == "ice-pwd") {
      session_pwd = arg;
    } else if (attr == "fingerprint") {
      session_fp = arg;
    } else if (m == nullptr) {
      continue;
    } else if (attr == "mid") {
      m->mid = arg;
    } else if (attr == "sendrecv" || attr == "sendonly" || attr == "recvonly" || attr == "inactive") {
      m->direction = attr;
    } else if (attr == "rtcp-mux") {
      m->rtcp_mux = true;
    } else if (attr == "msid") {
      auto parts = Split(arg, ' ');
      m->stream_id = parts[0];
      m->track_id = parts.size() > 1 ? parts[1] : parts[0];
    } else if (attr == "rtpmap" || attr == "fmtp" || attr == "rtcp-fb") {
      const auto sp = arg.find(' ');
      auto pt = Number<int>(arg.substr(0, sp));
      if (!pt || sp == std::string::npos) continue;
      auto it = std::find_if(m->formats.begin(), m->formats.end(), [&](const auto& f) { return f.pt == *pt; });
      if (it == m->formats.end()) continue;
      const std::string rest = arg.substr(sp + 1);
      if (attr == "rtpmap") {
        auto parts = Split(rest, '/');
        it->codec.mime_type = m->kind + "/" + parts[0];
        if (parts.size() > 1) it->codec.clock_rate = Number<std::uint32_t>(parts[1]).value_or(0);
        if (parts.size() > 2) it->codec.channels = Number<std::uint16_t>(parts[2]).value_or(0);
      } else if (attr == "fmtp") {
        it->codec.fmtp = rest;
      } else {
        it->codec.rtcp_fb.push_back(rest);
      }
    } else if (attr == "extmap") {
      const auto sp = arg.find(' ');
      if (sp == std::string::npos) continue;
      auto id = Number<int>(arg.substr(0, arg.find_first_of("/ ")));
      if (!id || *id < 1 || *id > 255) continue;
      std::string uri = arg.substr(sp + 1);
      uri = uri.substr(0, uri.find(' '));
      m->extmap[*id] = uri;
    } else if (attr == "rid") {
      auto parts = Split(arg, ' ');
      if (parts.size() >= 2 && parts[1] == "send" && m->send_rids.size() < kMaxLayersPerGroup) {
        m->send_rids.push_back(parts[0]);
      }
    } else if (attr == "ssrc") {
      if (auto ssrc = Number<std::uint32_t>(arg.substr(0, arg.find(' ')));
          ssrc && std::find(m->ssrcs.begin(), m->ssrcs.end(), *ssrc) == m->ssrcs.end() && m->ssrcs.size() < 8) {
        m->ssrcs.push_back(*ssrc);
      }
    }
  }
  o.ice_ufrag = session_ufrag;
  o.ice_pwd = session_pwd;
  o.fingerprint = NormalizeFingerprint(session_fp);
  if (o.ice_ufrag.empty() || o.ice_pwd.empty()) return Bad("no ICE credentials");
  if (o.fingerprint.rfind("sha-256 ", 0) != 0) return Bad("no sha-256 fingerprint");
  if (o.media.empty()) return Bad("no media sections");
  for (const auto& s : o.media) {
    if (s.kind == "application") continue;
    if (s.mid.empty()) return Bad("a media section without mid");
    if (!s.rtcp_mux) return Bad("media section " + s.mid + " without rtcp-mux");
  }
  return o;
}

std::vector<PayloadFormat> ForwardedFormats(const MediaSection& m) {
  std::vector<PayloadFormat> out;
  for (const auto& f : m.formats) {
    const std::string name = Lower(f.codec.mime_type);
    if (name == "audio/opus" || name == "video/vp8" || name == "video/vp9" || name == "video/h264" ||
        name == "video/av1") {
      out.push_back(f);
    }
  }
  return out;
}

std::optional<std::uint8_t> MatchFormat(const MediaSection& m, const Codec& codec) {
  const std::string want = Lower(codec.mime_type);
  for (const auto& f : ForwardedFormats(m)) {
    if (Lower(f.codec.mime_type) != want || f.codec.clock_rate != codec.clock_rate) continue;
    if (want == "video/h264" &&
        (FmtpParam(f.codec.fmtp, "packetization-mode") != FmtpParam(codec.fmtp, "packetization-mode") ||
         FmtpParam(f.codec.fmtp, "profile-level-id").substr(0, 4) !=
             FmtpParam(codec.fmtp, "profile-level-id").substr(0, 4))) {
      continue;
    }
    return f.pt;
  }
  return std::nullopt;
}

std::vector<std::string> CandidateLines(const AnswerParams& p) {
  std::vector<std::string> out;
  int foundation = 1;
  for (const auto& ip : p.candidate_ips) {
    ++foundation;
    out.push_back("candidate:" + std::to_string(foundation - 1) + " 1 udp " + std::to_string(2130706431 - foundation) +
                  " " + ip + " " + std::to_string(p.port) + " typ host");
  }
  return out;
}

std::string WriteAnswer(const Offer& offer, const AnswerParams& p) {
  std::ostringstream s;
  s << "v=0\r\no=- " << p.session_id << " 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  s << "a=group:BUNDLE";
  for (const auto& m : offer.media) s << ' ' << m.mid;
  s << "\r\na=ice-lite\r\na=msid-semantic: WMS *\r\n";
  bool first = true;
  for (const auto& m : offer.media) {
    const bool rtp = m.kind == "audio" || m.kind == "video";
    const auto formats = rtp ? ForwardedFormats(m) : std::vector<PayloadFormat>{};
    const auto placed = p.placements.find(m.mid);
    std::string direction = "inactive";
    if (rtp && !formats.empty()) {
      if (m.Sends()) direction = "recvonly";
      else if (m.Receives() && placed != p.placements.end()) direction = "sendonly";
    }
    if (!rtp || formats.empty()) {
      s << "m=" << m.kind << " 0 " << m.proto << (m.formats.empty() ? " 0" : "");
      for (const auto& f : m.formats) s << ' ' << int(f.pt);
      s << "\r\nc=IN IP4 0.0.0.0\r\na=mid:" << m.mid << "\r\na=inactive\r\n";
      continue;
    }
    s << "m=" << m.kind << ' ' << p.port << ' ' << m.proto;
    for (const auto& f : formats) s << ' ' << int(f.pt);
    s << "\r\nc=IN IP4 0.0.0.0\r\n";
    s << "a=mid:" << m.mid << "\r\n";
    s << "a=ice-ufrag:" << p.ice_ufrag << "\r\na=ice-pwd:" << p.ice_pwd << "\r\n";
    s << "a=fingerprint:" << p.fingerprint << "\r\na=setup:passive\r\n";
    s << "a=rtcp-mux\r\na=" << direction << "\r\n";
    for (const auto& [id, uri] : m.extmap) {
      if (uri == kExtMid || uri == kExtRid || uri == kExtRepairedRid) s << "a=extmap:" << id << ' ' << uri << "\r\n";
    }
    for (const auto& f : formats) {
      s << "a=rtpmap:" << int(f.pt) << ' ' << f.codec.mime_type.substr(f.codec.mime_type.find('/') + 1) << '/'
        << f.codec.clock_rate;
      if (f.codec.channels > 1) s << '/' << f.codec.channels;
      s << "\r\n";
      if (!f.codec.fmtp.empty()) s << "a=fmtp:" << int(f.pt) << ' ' << f.codec.fmtp << "\r\n";
      for (const auto& fb : f.codec.rtcp_fb) {
        if (fb.rfind("nack", 0) == 0 && fb != "nack pli") continue;  // no retransmissions from here
        s << "a=rtcp-fb:" << int(f.pt) << ' ' << fb << "\r\n";
      }
    }
    if (direction == "recvonly" && !m.send_rids.empty()) {
      std::string list;
      for (const auto& rid : m.send_rids) {
        s << "a=rid:" << rid << " recv\r\n";
        list += (list.empty() ? "" : ";") + rid;
      }
      s << "a=simulcast:recv " << list << "\r\n";
    }
    if (direction == "sendonly") {
      const auto& pl = placed->second;
      s << "a=msid:" << pl.stream_id << ' ' << pl.track_id << "\r\n";
      s << "a=ssrc:" << pl.ssrc << " cname:terminal-sfu\r\n";
      s << "a=ssrc:" << pl.ssrc << " msid:" << pl.stream_id << ' ' << pl.track_id << "\r\n";
    }
    if (first) {
      for (const auto& line : CandidateLines(p)) s << "a=" << line << "\r\n";
      s << "a=end-of-candidates\r\n";
      first = false;
    }
  }
  return s.str();
}

}  // namespace rtcmedia
