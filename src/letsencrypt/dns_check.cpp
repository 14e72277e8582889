#include "letsencrypt/dns_check.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <charconv>
#include <cstring>

#include "concurrency/task.hpp"
#include "global/format.hpp"

namespace letsencrypt {

std::vector<std::string> LookupTXT(const std::string& fqdn, const std::string& resolver) {
  std::vector<std::string> out;
  struct __res_state st;
  std::memset(&st, 0, sizeof st);
  if (res_ninit(&st) != 0) return out;
  st.retrans = 2;
  st.retry = 1;
  if (!resolver.empty()) {
    const auto colon = resolver.rfind(':');
    const std::string host = resolver.substr(0, colon);
    unsigned port = 53;
    if (colon != std::string::npos) {
      std::from_chars(resolver.data() + colon + 1, resolver.data() + resolver.size(), port);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) {
      st.nsaddr_list[0] = a;
      st.nscount = 1;
    }
  }
  unsigned char answer[4096];
  const int len = res_nquery(&st, fqdn.c_str(), ns_c_in, ns_t_txt, answer, sizeof answer);
  if (len > 0) {
    ns_msg msg;
    if (ns_initparse(answer, len, &msg) == 0) {
      for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
        // One record: character-strings of a length byte and the text.
        const unsigned char* p = ns_rr_rdata(rr);
        const unsigned char* end = p + ns_rr_rdlen(rr);
        std::string text;
        while (p < end) {
          const std::size_t n = *p++;
          if (static_cast<std::size_t>(end - p) < n) break;
          text.append(reinterpret_cast<const char*>(p), n);
          p += n;
        }
        out.push_back(std::move(text));
      }
    }
  }
  res_nclose(&st);
  return out;
}

global::Error WaitForTXT(const context::Context& ctx, const std::string& fqdn, const std::string& value,
                         const PropagationOptions& options) {
  const clk::Clock& clock = clk::Default();
  const auto deadline = clock.Now() + options.timeout;
  while (true) {
    for (const auto& t : LookupTXT(fqdn, options.resolver)) {
      if (t == value) return {};
    }
    if (clock.Now() + options.interval > deadline) {
      return global::Errorf("DNS record %s not propagated within %v", fqdn,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(options.timeout));
    }
    if (!concurrency::WaitUntil(ctx, clock.Now() + options.interval, clock)) {
      return ctx.Err() ? ctx.Err() : global::Error::New("wait ended");
    }
  }
}

}  // namespace letsencrypt
