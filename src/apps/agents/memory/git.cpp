// Listing a remote's references and reading one ref's directory units with
// libgit2. libgit2 1.5 has no shallow fetch, so the units come from the
// tree of a fetch of that single ref into a throw-away bare repository: the
// tree holds exactly what a checkout would, without writing it out.

#include <git2.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "agentcore/memory/memory.hpp"
#include "apps/agents/memory/git.hpp"
#include "apps/agents/memory/internal/util.hpp"
#include "global/format.hpp"
#include "httpclient/address_policy.hpp"

namespace agents::internal {

void InitLibgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

namespace {

global::Error GitError(int code) {
  const git_error* e = git_error_last();
  return global::Errorf("%s", e != nullptr && e->message != nullptr ? std::string(e->message)
                                                                   : global::Sprintf("git error %d", code));
}

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p != nullptr) Free(p);
  }
};

struct Credentials {
  const std::string* token = nullptr;
  int offered = 0;
};

int OfferToken(git_credential** out, const char*, const char*, unsigned int allowed, void* payload) {
  auto* c = static_cast<Credentials*>(payload);
  if (c->token->empty() || (allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT) == 0) return GIT_PASSTHROUGH;
  // A token the server refused is not offered again (libgit2 would ask forever).
  if (c->offered++ > 0) return GIT_EAUTH;
  return git_credential_userpass_plaintext_new(out, "x-access-token", c->token->c_str());
}

// The token only through the callback, and no redirect to another host.
template <class Options>
void Guard(Options& opts, Credentials& creds) {
  opts.callbacks.credentials = OfferToken;
  opts.callbacks.payload = &creds;
  opts.follow_redirects = GIT_REMOTE_REDIRECT_NONE;
}

// The host of an http(s) URL (brackets kept off an IPv6 address) and its port.
bool HostOf(std::string_view url, std::string& host, std::string& port) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  port = url.substr(0, sep) == "https" ? "443" : "80";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = std::string(rest.substr(close + 2));
    return !host.empty();
  }
  const auto colon = rest.rfind(':');
  host = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) port = std::string(rest.substr(colon + 1));
  return !host.empty();
}

// Every address the host resolves to must pass the address policy: clone
// URLs are chosen by users and must not reach internal services unless the
// administrator opened them. libgit2 connects on its own, so the check
// runs before each operation.
global::Error CheckURLAddresses(const std::string& url) {
  std::string host, port;
  if (!HostOf(url, host, port)) return global::Errorf("invalid clone URL");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return global::Errorf("resolve %s: %s", host, std::string(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  const httpclient::AllowList list = httpclient::CurrentAllowList();
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    auto ip = httpclient::FromSockaddr(a->ai_addr);
    if (!ip) continue;
    if (auto err = httpclient::CheckAddress(list, host, *ip)) return err;
  }
  return {};
}

std::string Hex(const git_oid* oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, oid);
  return buf;
}

struct Walk {
  git_repository* repo = nullptr;
  std::set<std::string> skip;
  std::vector<std::string> globs;
  std::vector<std::string> units;
};

global::Error WalkTree(Walk& w, const git_tree* tree, const std::string& path, int depth) {
  if (depth > 512) return global::Errorf("tree too deep at %s", path);
  bool holds_file = false;
  const size_t n = git_tree_entrycount(tree);
  for (size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    const git_object_t type = git_tree_entry_type(e);
    if (type == GIT_OBJECT_BLOB) {
      holds_file = true;
      continue;
    }
    const std::string name = git_tree_entry_name(e);
    if (w.skip.count(name) != 0) continue;
    const std::string sub = path.empty() ? name : path + "/" + name;
    if (std::any_of(w.globs.begin(), w.globs.end(),
                    [&](const std::string& g) { return agentcore::memory::GlobMatch(g, sub); }))
      continue;
    // A submodule is a directory the checkout leaves empty.
    if (type != GIT_OBJECT_TREE) continue;
    Owned<git_tree, git_tree_free> child;
    if (int rc = git_tree_lookup(&child.p, w.repo, git_tree_entry_id(e)); rc != 0) return GitError(rc);
    if (auto err = WalkTree(w, child.p, sub, depth + 1)) return err;
  }
  if (holds_file && !path.empty()) w.units.push_back(path);
  return {};
}

// The units of the tree that `hash` names in `repo`; when the object is
// missing (the ref moved between listing and fetch) the tree of `fallback`.
global::Result<std::vector<std::string>> UnitsOf(git_repository* repo, const std::string& hash,
                                                 const std::string& fallback, const std::vector<std::string>& ignore) {
  git_oid oid;
  if (int rc = git_oid_fromstr(&oid, hash.c_str()); rc != 0) return GitError(rc);
  Owned<git_object, git_object_free> target;
  if (int rc = git_object_lookup(&target.p, repo, &oid, GIT_OBJECT_ANY); rc != 0) {
    Owned<git_reference, git_reference_free> ref;
    if (fallback.empty() || git_reference_lookup(&ref.p, repo, fallback.c_str()) != 0) return GitError(rc);
    if (int rc2 = git_reference_peel(&target.p, ref.p, GIT_OBJECT_ANY); rc2 != 0) return GitError(rc2);
  }
  Owned<git_object, git_object_free> tree;
  if (int rc = git_object_peel(&tree.p, target.p, GIT_OBJECT_TREE); rc != 0) return GitError(rc);
  Walk w{.repo = repo};
  w.skip.insert(".git");
  for (const std::string& raw : ignore) {
    const std::string entry = Trimmed(raw);
    if (entry.empty()) continue;
    w.skip.insert(entry);
    w.globs.push_back(entry);
  }
  if (auto err = WalkTree(w, reinterpret_cast<const git_tree*>(tree.p), "", 0)) return err;
  std::sort(w.units.begin(), w.units.end());
  return std::move(w.units);
}

}  // namespace

global::Result<std::vector<RemoteRef>> GitListRemote(const std::string& url, const std::string& token) {
  InitLibgit2();
  if (auto err = CheckURLAddresses(url)) return err;
  Owned<git_remote, git_remote_free> remote;
  if (int rc = git_remote_create_detached(&remote.p, url.c_str()); rc != 0) return GitError(rc);
  Credentials creds{.token = &token};
  git_remote_connect_options opts;
  git_remote_connect_options_init(&opts, GIT_REMOTE_CONNECT_OPTIONS_VERSION);
  Guard(opts, creds);
  if (int rc = git_remote_connect_ext(remote.p, GIT_DIRECTION_FETCH, &opts); rc != 0) return GitError(rc);
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote.p); rc != 0) {
    git_remote_disconnect(remote.p);
    return GitError(rc);
  }
  std::vector<RemoteRef> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back({heads[i]->name, Hex(&heads[i]->oid)});
  git_remote_disconnect(remote.p);
  return out;
}

global::Result<std::vector<std::string>> GitFetchUnits(const std::string& url, const std::string& token,
                                                       const std::string& full_ref, const std::string& hash,
                                                       const std::string& dir, const std::vector<std::string>& ignore) {
  InitLibgit2();
  if (auto err = CheckURLAddresses(url)) return err;
  Owned<git_repository, git_repository_free> repo;
  if (int rc = git_repository_init(&repo.p, dir.c_str(), /*is_bare=*/1); rc != 0) return GitError(rc);
  Owned<git_remote, git_remote_free> remote;
  if (int rc = git_remote_create_anonymous(&remote.p, repo.p, url.c_str()); rc != 0) return GitError(rc);
  Credentials creds{.token = &token};
  git_fetch_options opts;
  git_fetch_options_init(&opts, GIT_FETCH_OPTIONS_VERSION);
  Guard(opts, creds);
  opts.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  opts.update_fetchhead = 0;
  const std::string spec = "+" + full_ref + ":refs/scan/target";
  char* specs[] = {const_cast<char*>(spec.c_str())};
  const git_strarray refspecs = {specs, 1};
  if (int rc = git_remote_fetch(remote.p, &refspecs, &opts, nullptr); rc != 0) return GitError(rc);
  return UnitsOf(repo.p, hash, "refs/scan/target", ignore);
}

global::Result<std::vector<std::string>> GitTreeUnits(const std::string& repo_dir, const std::string& hash,
                                                      const std::vector<std::string>& ignore) {
  InitLibgit2();
  Owned<git_repository, git_repository_free> repo;
  if (int rc = git_repository_open_bare(&repo.p, repo_dir.c_str()); rc != 0) return GitError(rc);
  return UnitsOf(repo.p, hash, "", ignore);
}

}  // namespace agents::internal
