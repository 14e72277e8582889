#include "apps/agents/remote/probe.hpp"

#include <chrono>

#include "apps/agents/remote/internal/trim.hpp"
#include "global/format.hpp"

namespace agents::remote {

namespace {

constexpr std::string_view kWriteProbeTpl =
    "d=\"$HOME/%s\"; mkdir -p -- \"$d\" && f=\"$d/probe-$$.tmp\" && : > \"$f\" && [ -f \"$f\" ] && rm -f \"$f\"";
constexpr std::string_view kEnvProbe =
    "printf 'U:%s\\n' \"$(uname -srm 2>/dev/null)\"; printf 'GO:%s\\n' \"$(command -v go >/dev/null 2>&1 && go "
    "version 2>/dev/null | head -1)\"; printf 'NODE:%s\\n' \"$(command -v node >/dev/null 2>&1 && node --version "
    "2>/dev/null)\"; printf 'GIT:%s\\n' \"$(command -v git >/dev/null 2>&1 && git --version 2>/dev/null)\"; printf "
    "'RG:%s\\n' \"$(command -v rg >/dev/null 2>&1 && rg --version 2>/dev/null | head -1)\"";

using internal::Trim;

}  // namespace

json::Value ToJSON(const TestResult& r) {
  json::Value v = json::Value::object();
  v["status"] = r.Status;
  if (!r.Fingerprint.empty()) v["fingerprint"] = r.Fingerprint;
  v["latencyMs"] = r.LatencyMs;
  v["writeProbe"] = r.WriteProbe;
  const std::pair<const char*, const std::string*> opt[] = {{"uname", &r.Uname},           {"goVersion", &r.GoVersion},
                                                             {"nodeVersion", &r.NodeVersion}, {"gitVersion", &r.GitVersion},
                                                             {"rgVersion", &r.RgVersion},     {"error", &r.Error}};
  for (const auto& [k, s] : opt)
    if (!s->empty()) v[k] = *s;
  return v;
}

RunOnResult RunOn(const context::Context& c, SshClient& client, const std::string& command) {
  RunOutput o = client.Run(c, command);
  std::string out = std::move(o.Stdout);
  out += o.Stderr;
  if (o.Err.Is(ErrSessionOpen)) return {"", -1, o.Err};
  if (o.Err) return {std::move(out), -1, o.Err};
  return {std::move(out), o.ExitCode, {}};
}

ToolVersions ProbeEnv(const context::Context& c, SshClient& client) {
  RunOnResult r = RunOn(c, client, std::string(kEnvProbe));
  ToolVersions v;
  if (r.Err || r.ExitCode != 0) return v;
  std::size_t start = 0;
  while (start < r.Output.size()) {
    auto lf = r.Output.find('\n', start);
    if (lf == std::string::npos) lf = r.Output.size();
    std::string_view line(r.Output.data() + start, lf - start);
    start = lf + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    if (key == "U") v.Uname = std::move(value);
    else if (key == "GO") v.Go = std::move(value);
    else if (key == "NODE") v.Node = std::move(value);
    else if (key == "GIT") v.Git = std::move(value);
    else if (key == "RG") v.Rg = std::move(value);
  }
  return v;
}

TestResult Probe(const context::Context& c, const MachineConfig& cfg) {
  TestResult res;
  auto key = PrivateKey::Parse(cfg.PrivateKey);
  if (!key.ok()) {
    res.Status = kStatusError;
    res.Error = global::Sprintf("invalid private key: %v", key.error());
    return res;
  }
  DialOptions o;
  o.Host = cfg.Host;
  o.Port = cfg.Port;
  o.User = cfg.User;
  o.Key = *key;
  o.Pin = cfg.KnownFingerprint;
  DialReport rep;
  auto client = SshClient::Dial(c, o, &rep);
  const auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(rep.Elapsed).count(); };
  if (!client.ok()) {
    const global::Error& err = client.error();
    if (!rep.TcpConnected) {
      res.Status = kStatusUnreachable;
      res.Error = err.Text();
      return res;
    }
    res.LatencyMs = ms();
    if (const ErrHostKeyUnknown* hk = AsHostKeyUnknown(err)) {
      res.Status = kStatusHostKeyUnknown;
      res.Fingerprint = hk->Fingerprint;
    } else if (err.Is(ErrHostKeyMismatch)) {
      res.Status = kStatusHostKeyMismatch;
      res.Fingerprint = rep.Presented;
      res.Error = err.Text();
    } else if (!err.Is(ErrAuthRefused)) {
      // libssh's own result tells a refused login apart from every other
      // handshake failure.
      res.Status = kStatusUnreachable;
      res.Error = err.Text();
    } else {
      res.Status = kStatusAuthFailed;
      res.Error = "authentication rejected (check the private key)";
    }
    return res;
  }
  res.LatencyMs = ms();
  res.Fingerprint = rep.Presented;
  RunOnResult w = RunOn(c, **client, global::Sprintf(std::string(kWriteProbeTpl), kHelperDir));
  if (w.Err || w.ExitCode != 0) {
    res.Status = kStatusError;
    res.Error = global::Sprintf("write probe failed (exit %d): %v", w.ExitCode, w.Err);
    (*client)->Close();
    return res;
  }
  res.WriteProbe = true;
  ToolVersions v = ProbeEnv(c, **client);
  (*client)->Close();
  res.Uname = std::move(v.Uname);
  res.GoVersion = std::move(v.Go);
  res.NodeVersion = std::move(v.Node);
  res.GitVersion = std::move(v.Git);
  res.RgVersion = std::move(v.Rg);
  res.Status = kStatusOK;
  return res;
}

}  // namespace agents::remote
