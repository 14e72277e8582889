// The memory's category tree: paths derived from what an article covers or
// describes, categories created on demand, placement of article nodes and
// the whole tree with article titles.

#include <functional>
#include <map>

#include "apps/agents/memory/internal/util.hpp"
#include "apps/agents/memory/store.hpp"
#include "global/format.hpp"

namespace agents {

using internal::TrimView;

namespace {

constexpr std::string_view kCategory = "category";
constexpr std::string_view kArticleNode = "article";
constexpr std::string_view kMeta = "_meta";

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const auto at = s.find('/', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// "parent_id IS NULL" or "parent_id = ?" with its argument.
std::pair<std::string, db::Args> ParentIs(std::optional<std::uint64_t> parent) {
  if (!parent) return {"parent_id IS NULL", {}};
  return {"parent_id = ?", {*parent}};
}

}  // namespace

std::string DeriveTreePath(std::string_view glob) {
  glob = TrimView(glob);
  if (glob.empty()) return "";
  const auto segs = Split(glob);
  std::vector<std::string_view> kept;
  for (std::string_view s : segs) {
    if (s.find_first_of("*?[{") != std::string_view::npos) break;
    kept.push_back(s);
  }
  if (kept.empty()) return "";
  if (kept.size() == segs.size() && kept.back().find('.') != std::string_view::npos) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

std::string DeriveTreePathFromResource(std::string_view resource) {
  resource = TrimView(resource);
  if (resource.empty()) return "";
  const auto sep = resource.find("://");
  if (sep == std::string_view::npos) {
    if (resource.front() != '/') return std::string(resource);
    const std::string_view inner = TrimView(resource, "/");
    const auto last = inner.rfind('/');
    const std::string_view seg = last == std::string_view::npos ? inner : inner.substr(last + 1);
    return std::string(seg.empty() ? resource : seg);
  }
  const std::string_view scheme = resource.substr(0, sep);
  if (scheme == "http" || scheme == "https") return "";
  return std::string(scheme) + "/" + std::string(TrimView(resource.substr(sep + 3), "/"));
}

std::string DeriveArticleTreePath(const std::vector<std::string>& coverage, std::string_view resource) {
  if (!coverage.empty()) {
    std::string p = DeriveTreePath(coverage.front());
    if (!p.empty()) return p;
  }
  return DeriveTreePathFromResource(resource);
}

std::pair<std::string, std::string> ResolveTreePath(std::string_view explicit_path,
                                                    const std::vector<std::string>& coverage,
                                                    std::string_view resource) {
  const std::string given(TrimView(explicit_path));
  std::string derived = DeriveArticleTreePath(coverage, resource);
  if (given.empty()) return {std::move(derived), ""};
  if (derived.empty() || derived == given) return {given, ""};
  return {given, global::Sprintf("explicit path %q disagrees with derived path %q; using explicit path", given, derived)};
}

std::int64_t MemoryStore::MaxSiblingOrder(const context::Context& c, std::optional<std::uint64_t> parent) const {
  auto [where, args] = ParentIs(parent);
  auto rows = db_.WithContext(c).Query("SELECT COALESCE(MAX(sort_order), -1) FROM memory_index_nodes WHERE " + where,
                                       args);
  if (!rows.ok() || rows->empty()) return 0;
  return rows->rows[0][0].Int();
}

global::Result<std::optional<std::uint64_t>> MemoryStore::EnsureCategoryPath(const context::Context& c,
                                                                             const std::string& path) const {
  const std::string_view inner = TrimView(path, "/");
  std::optional<std::uint64_t> parent;
  if (inner.empty()) return parent;
  const db::DB h = db_.WithContext(c);
  for (std::string_view raw : Split(inner)) {
    const std::string seg(TrimView(raw));
    if (seg.empty()) continue;
    auto [where, args] = ParentIs(parent);
    args.insert(args.begin(), {std::string(kCategory), seg});
    auto found = h.First<MemoryIndexNode>("type = ? AND label = ? AND " + where, args);
    if (found.ok()) {
      parent = found->ID;
      continue;
    }
    if (!found.error().Is(global::errs::kNotFound)) return global::Errorf("failed to fetch category %q: %w", seg, found.error());
    MemoryIndexNode n{.ParentID = parent, .Type = std::string(kCategory), .Label = seg,
                      .SortOrder = MaxSiblingOrder(c, parent) + 1};
    if (auto err = h.Insert(n)) return global::Errorf("failed to create category %q: %w", seg, err);
    parent = n.ID;
  }
  return parent;
}

global::Result<std::uint64_t> MemoryStore::EnsureMetaCategory(const context::Context& c) const {
  const db::DB h = db_.WithContext(c);
  auto found = h.First<MemoryIndexNode>("type = ? AND label = ? AND parent_id IS NULL",
                                        {std::string(kCategory), std::string(kMeta)});
  if (found.ok()) return found->ID;
  if (!found.error().Is(global::errs::kNotFound)) return global::Errorf("failed to fetch _meta category: %w", found.error());
  MemoryIndexNode n{.Type = std::string(kCategory), .Label = std::string(kMeta), .SortOrder = MaxSiblingOrder(c, {}) + 1};
  if (auto err = h.Insert(n)) return global::Errorf("failed to create _meta category: %w", err);
  return n.ID;
}

std::optional<MemoryIndexNode> MemoryStore::FindArticleNode(const context::Context& c, const std::string& slug) const {
  auto n = db_.WithContext(c).First<MemoryIndexNode>("type = ? AND article_slug = ?", {std::string(kArticleNode), slug});
  if (!n.ok()) return std::nullopt;
  return std::move(n).value();
}

global::Error MemoryStore::PlaceArticleInTree(const context::Context& c, const std::string& slug,
                                              const std::string& path, std::optional<std::uint64_t> project) const {
  std::optional<std::uint64_t> parent;
  auto meta = [&]() -> global::Error {
    auto id = EnsureMetaCategory(c);
    if (!id.ok()) return id.error();
    parent = *id;
    return {};
  };
  if (!TrimView(path).empty()) {
    auto id = EnsureCategoryPath(c, path);
    if (!id.ok()) return id.error();
    parent = *id;
  } else if (project && *project != 0) {
    auto p = ProjectByID(c, *project);
    if (p.ok()) {
      auto id = EnsureCategoryPath(c, p->Key);
      if (!id.ok()) return id.error();
      parent = *id;
    } else if (auto err = meta()) {
      return err;
    }
  } else if (auto err = meta()) {
    return err;
  }
  const db::DB h = db_.WithContext(c);
  if (auto node = FindArticleNode(c, slug)) {
    if (node->ParentID == parent) return {};
    node->ParentID = parent;
    if (auto n = h.Update(*node); !n.ok()) return global::Errorf("failed to re-parent article node: %w", n.error());
    return {};
  }
  MemoryIndexNode n{.ParentID = parent, .Type = std::string(kArticleNode), .ArticleSlug = slug,
                    .SortOrder = MaxSiblingOrder(c, parent) + 1};
  if (auto err = h.Insert(n)) return global::Errorf("failed to place article in tree: %w", err);
  return {};
}

json::Value MemTreeNode::ToJSON() const {
  json::Value out = rec::ToValue(Node);
  if (!Children.empty()) {
    json::Value kids = json::Value::array();
    for (const MemTreeNode& k : Children) kids.push_back(k.ToJSON());
    out["children"] = std::move(kids);
  }
  if (Article) out["article"] = json::Value{{"slug", Article->first}, {"title", Article->second}};
  return out;
}

global::Result<std::vector<MemTreeNode>> MemoryStore::GetTree(const context::Context& c) const {
  const db::DB h = db_.WithContext(c);
  auto nodes = h.Find<MemoryIndexNode>("", {}, {.order = "sort_order ASC, id ASC"});
  if (!nodes.ok()) return global::Errorf("failed to fetch tree: %w", nodes.error());
  std::vector<std::string> slugs;
  // Children of each parent in the order read; a node whose parent is
  // missing is never reached from the top.
  std::map<std::optional<std::uint64_t>, std::vector<const MemoryIndexNode*>> by_parent;
  for (const MemoryIndexNode& n : *nodes) by_parent[n.ParentID].push_back(&n);
  std::function<std::vector<MemTreeNode>(std::optional<std::uint64_t>, int)> build =
      [&](std::optional<std::uint64_t> parent, int depth) {
        std::vector<MemTreeNode> out;
        auto it = by_parent.find(parent);
        if (it == by_parent.end() || depth > 256) return out;
        for (const MemoryIndexNode* n : it->second) {
          MemTreeNode t{.Node = *n};
          if (n->Type == kArticleNode) slugs.push_back(n->ArticleSlug);
          t.Children = build(n->ID, depth + 1);
          out.push_back(std::move(t));
        }
        return out;
      };
  std::vector<MemTreeNode> tree = build(std::nullopt, 0);
  if (slugs.empty()) return tree;
  std::map<std::string, std::string> titles;
  if (auto rows = h.Query("SELECT slug, title FROM memory_articles WHERE slug IN (?)", {db::Value(slugs)}); rows.ok())
    for (const auto& r : rows->rows) titles[r[0].Text()] = r[1].Text();
  std::function<void(std::vector<MemTreeNode>&)> attach = [&](std::vector<MemTreeNode>& level) {
    for (MemTreeNode& t : level) {
      if (t.Node.Type == kArticleNode) {
        auto it = titles.find(t.Node.ArticleSlug);
        t.Article = std::make_pair(t.Node.ArticleSlug, it == titles.end() ? std::string() : it->second);
      }
      attach(t.Children);
    }
  };
  attach(tree);
  return tree;
}

}  // namespace agents
