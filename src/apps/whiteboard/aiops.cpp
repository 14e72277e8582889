// The AI board operations of `Agents`: reads rendered by the core, the
// element-changing operations through the gate, the core and one AI batch,
// and the board-level operations on the board, version and trash services.

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "apps/whiteboard/agent.hpp"
#include "apps/whiteboard/corert/corert.hpp"
#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/internal/rows.hpp"
#include "apps/whiteboard/library.hpp"
#include "global/format.hpp"

namespace whiteboard {

namespace {

// The rows comma-separated in the board's order: z-index, then ID, in byte
// order (std::string compares bytes as unsigned, as the store's order does).
void AppendInBoardOrder(std::vector<LiveRow> rows, std::string& out) {
  std::sort(rows.begin(), rows.end(), [](const LiveRow& a, const LiveRow& b) {
    return std::tie(a.ZIndex, a.ID) < std::tie(b.ZIndex, b.ID);
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i].Text;
  }
}

json::Value BoardObject(const Board& b) {
  return {{"id", b.ID}, {"name", b.Name}, {"rev", b.Rev}, {"appearance", b.Appearance}, {"background", b.Background}};
}

json::Value ArrayOr(const json::Value& core, const char* key) {
  if (core.is_object()) {
    if (auto it = core.find(key); it != core.end() && it->is_array()) return *it;
  }
  return json::Value::array();
}

// The answer of the creating operations from the core's result.
json::Value CreateAnswer(const json::Value& core) {
  json::Value ids = json::Value::object();
  if (auto it = core.find("refMap"); it != core.end() && it->is_object()) ids = *it;
  json::Value answer = {{"ids", std::move(ids)}, {"warnings", ArrayOr(core, "warnings")}};
  if (auto it = core.find("bounds"); it != core.end() && !it->is_null()) answer["bounds"] = *it;
  if (auto it = core.find("lint"); it != core.end() && it->is_object()) answer["lint"] = ArrayOr(*it, "issues");
  return answer;
}

// The answer of update and arrange: the text ids of the changed records.
json::Value ChangeAnswer(const json::Value& core) {
  json::Value changed = json::Value::array();
  for (const json::Value& r : ArrayOr(core, "records")) {
    std::string id = r.is_object() ? internal::IDOf(r) : "";
    if (!id.empty()) changed.push_back(std::move(id));
  }
  return {{"changed", std::move(changed)}, {"warnings", ArrayOr(core, "warnings")}};
}

json::Value OptionsOrEmpty(const json::Value& v) { return v.is_object() ? v : json::Value::object(); }

}  // namespace

global::Error Agents::CoreCall(std::string_view fn, const json::Value& args, json::Value* out) const {
  // A context that never ends: the call waits for a runtime as long as it
  // takes and is bounded by the pool's time limit alone.
  return pool_.Call(context::Background(), fn, args, out);
}

// ---- reads ----

global::Result<json::Value> Agents::AIListBoards(std::uint64_t user_id, const std::string& query,
                                                 const std::string& tag, const std::string& scope, int limit) const {
  ListBoardsRequest req{.Query = query,
                        .Scope = scope == "pinned" || scope == "ai" ? scope : "all",
                        .Page = 1,
                        .PageSize = limit >= 1 && limit <= 50 ? limit : 20};
  auto tags = svc_.ListTags(user_id);
  if (!tags.ok()) return tags.error();
  std::unordered_map<std::uint64_t, std::string> labels;
  for (const Tag& t : *tags) labels[t.ID] = t.Label;
  if (!tag.empty()) {
    for (const Tag& t : *tags) {
      if (FoldIndex(t.Label, tag) == 0 && FoldIndex(tag, t.Label) == 0) {
        req.TagIDs = {t.ID};
        break;
      }
    }
    if (req.TagIDs.empty()) {
      return RequestError(global::Sprintf("Unknown tag '%s' \u2014 list tags first with a library read.", tag));
    }
  }
  auto page = svc_.ListBoards(user_id, req, 30);
  if (!page.ok()) return page.error();
  json::Value boards = json::Value::array();
  for (const BoardSummary& b : page->Boards) {
    json::Value tag_labels = json::Value::array();
    for (const Tag& t : b.Tags) tag_labels.push_back(t.Label);
    boards.push_back({{"id", b.ID},
                      {"name", b.Name},
                      {"tags", std::move(tag_labels)},
                      {"updatedAt", json::Value(b.UpdatedAt)},
                      {"elementCount", b.ElementCount},
                      {"url", BoardURL(b.ID)}});
  }
  return json::Value{{"boards", std::move(boards)},
                     {"totalCount", page->TotalCount},
                     {"page", page->Page},
                     {"totalPages", page->TotalPages}};
}

global::Result<json::Value> Agents::AIGetBoard(std::uint64_t user_id, const std::string& board_id,
                                               const std::string& format, const json::Value& options) const {
  if (!format.empty() && format != "outline" && format != "summary" && format != "elements") {
    // Read first, so that a missing board answers as missing.
    auto read = AgentBoard(user_id, board_id);
    if (!read.ok()) return read.error();
    return RequestError(global::Sprintf("format must be outline, summary or elements, not '%s'.", format));
  }
  auto read = AgentBoard(user_id, board_id);
  if (!read.ok()) return read.error();
  auto& [board, records] = *read;
  json::Value out;
  if (format.empty() || format == "outline") {
    json::Value opts = OptionsOrEmpty(options);
    opts["maxElements"] = 500;
    if (auto err = CoreCall("formatOutline", {{"board", BoardObject(board)}, {"records", records}, {"options", opts}},
                            &out)) {
      return err;
    }
    return json::Value{{"text", out.value("text", "")},
                       {"truncated", out.value("truncated", false)},
                       {"shown", out.value("shown", 0)},
                       {"rev", board.Rev}};
  }
  if (format == "summary") {
    if (auto err = CoreCall("formatSummary", {{"board", BoardObject(board)}, {"records", records}}, &out)) return err;
    return json::Value{{"text", out.is_object() ? out.value("text", "") : ""}, {"rev", board.Rev}};
  }
  json::Value opts = {{"shortIds", true}};
  if (options.is_object()) {
    for (const char* k : {"frameId", "elementIds", "region"}) {
      if (auto it = options.find(k); it != options.end()) opts[k] = *it;
    }
  }
  if (auto err = CoreCall("recordsToAes", {{"records", records}, {"options", opts}}, &out)) return err;
  return json::Value{{"elements", ArrayOr(out, "elements")}, {"rev", board.Rev}};
}

global::Result<json::Value> Agents::AIFind(std::uint64_t user_id, const std::string& board_id,
                                           const json::Value& query) const {
  auto read = AgentBoard(user_id, board_id);
  if (!read.ok()) return read.error();
  json::Value out;
  if (auto err = CoreCall("findElements", {{"records", read->second}, {"query", OptionsOrEmpty(query)}}, &out)) {
    return err;
  }
  return json::Value{{"ids", ArrayOr(out, "ids")}, {"lines", ArrayOr(out, "lines")}, {"rev", read->first.Rev}};
}

global::Result<json::Value> Agents::AILint(std::uint64_t user_id, const std::string& board_id,
                                           const json::Value& options) const {
  auto read = AgentBoard(user_id, board_id);
  if (!read.ok()) return read.error();
  json::Value out;
  if (auto err = CoreCall("lintBoard", {{"records", read->second}, {"options", OptionsOrEmpty(options)}}, &out)) {
    return err;
  }
  return json::Value{{"issues", ArrayOr(out, "issues")}, {"rev", read->first.Rev}};
}

global::Result<json::Value> Agents::AIListCheckpoints(std::uint64_t user_id, const std::string& board_id,
                                                      int limit) const {
  auto list = svc_.ListCheckpoints(user_id, board_id, "all", limit >= 1 && limit <= 50 ? limit : 20);
  if (!list.ok()) return list.error();
  json::Value out = json::Value::array();
  for (const Checkpoint& c : *list) {
    out.push_back({{"id", c.ID},
                   {"label", c.Label},
                   {"actor", c.Actor},
                   {"createdAt", json::Value(c.CreatedAt)},
                   {"summary", global::Sprintf("+%d ~%d -%d", c.Added, c.Changed, c.Removed)}});
  }
  return json::Value{{"checkpoints", std::move(out)}};
}

// ---- board-level writes ----

global::Result<std::vector<std::uint64_t>> Agents::TagIDsForLabels(std::uint64_t user_id,
                                                                   const std::vector<std::string>& labels) const {
  auto tags = svc_.ListTags(user_id);
  if (!tags.ok()) return tags.error();
  std::unordered_map<std::string, std::uint64_t> by_label;
  for (const Tag& t : *tags) by_label[LowerText(t.Label)] = t.ID;
  std::vector<std::uint64_t> ids;
  for (const std::string& label : labels) {
    const std::string lowered = LowerText(internal::Trim(label));
    if (lowered.empty()) continue;
    if (auto it = by_label.find(lowered); it != by_label.end()) {
      ids.push_back(it->second);
      continue;
    }
    auto made = svc_.CreateTag(user_id, label, "");
    if (!made.ok()) return made.error();
    by_label[lowered] = made->ID;
    ids.push_back(made->ID);
  }
  return ids;
}

global::Error Agents::ApplyBoardMeta(const AIActor& actor, const std::string& board_id,
                                     const std::optional<std::string>& background,
                                     const std::optional<std::string>& appearance, std::optional<bool> grid,
                                     const std::vector<std::string>& tags) const {
  BoardMetaUpdate u{.Background = background, .GridEnabled = grid, .Appearance = appearance};
  if (!tags.empty()) {
    auto ids = TagIDsForLabels(actor.UserID, tags);
    if (!ids.ok()) return ids.error();
    if (!ids->empty()) u.TagIDs = std::move(*ids);
  }
  if (!u.Background && !u.Appearance && !u.GridEnabled && !u.TagIDs) return {};
  auto meta = svc_.UpdateBoardMeta(actor.UserID, board_id, u);
  return meta.ok() ? global::Error{} : meta.error();
}

global::Result<json::Value> Agents::AICreateBoard(const AIActor& actor, const std::string& name,
                                                  const std::vector<std::string>& tags, const std::string& background,
                                                  const std::string& appearance) const {
  auto board = svc_.CreateBoard(actor.UserID, {.Name = name, .GridEnabled = false});
  if (!board.ok()) return board.error();
  auto err = ApplyBoardMeta(actor, board->ID, background.empty() ? std::nullopt : std::optional(background),
                            appearance.empty() ? std::nullopt : std::optional(appearance), std::nullopt, tags);
  if (opt_.sinks.boards_updated) opt_.sinks.boards_updated(actor.UserID, board->ID, false);
  if (err) return err;
  return json::Value{{"id", board->ID}, {"name", board->Name}, {"url", BoardURL(board->ID)}};
}

global::Result<json::Value> Agents::AIUpdateBoard(const AIActor& actor, const std::string& board_id,
                                                  const std::string& name, const std::vector<std::string>& tags,
                                                  const std::optional<std::string>& background,
                                                  std::optional<bool> grid) const {
  if (!name.empty()) {
    auto renamed = svc_.RenameBoard(actor.UserID, board_id, name);
    if (!renamed.ok()) return renamed.error();
  }
  auto board = BoardForWrite(actor.UserID, board_id);
  if (!board.ok()) return board.error();
  if (auto err = ApplyBoardMeta(actor, board_id, background, std::nullopt, grid, tags)) return err;
  if (opt_.sinks.boards_updated) opt_.sinks.boards_updated(actor.UserID, board_id, false);
  return json::Value{{"id", board_id}, {"updated", true}};
}

global::Result<json::Value> Agents::AIRestoreCheckpoint(const AIActor& actor, const std::string& checkpoint_id) {
  auto version = svc_.OwnedCheckpoint(actor.UserID, checkpoint_id);
  if (!version.ok()) return version.error();
  if (version->Head.Source != actor.Source || version->Head.SessionRef != actor.Session) {
    return RequestError("Only the user can restore this version.");
  }
  auto restored = svc_.RestoreCheckpoint(actor.UserID, checkpoint_id);
  if (!restored.ok()) return restored.error();
  EmitAgentWrite(actor, "", restored->Version.BoardID, "restore checkpoint", restored->Submit);
  return json::Value{
      {"restored", checkpoint_id}, {"label", restored->Version.Label}, {"rev", restored->Submit.Rev}};
}

global::Result<json::Value> Agents::AITrashBoard(const AIActor& actor, const std::string& board_id) const {
  if (auto err = svc_.TrashBoard(actor.UserID, board_id, actor.Name())) return err;
  if (opt_.sinks.boards_updated) opt_.sinks.boards_updated(actor.UserID, board_id, false);
  return json::Value{{"trashed", board_id}};
}

// ---- element writes ----

global::Result<json::Value> Agents::ChangeElements(const AIActor& actor, const std::string& board_id,
                                                   const std::string& label, std::string_view fn,
                                                   const std::function<json::Value()>& args,
                                                   const std::function<json::Value(const json::Value&)>& answer,
                                                   const std::function<void(json::Value& ctx)>& extra) {
  auto pass = WriteGate(actor, board_id);
  if (!pass.ok()) return pass.error();
  // Every operation hands the core the board's live records, the creating
  // ones too: placement near an element or inside a frame needs its anchor,
  // and automatic placement keeps clear of what is drawn already. The
  // records go in as stored, without being decoded and written again, from
  // the cache of live texts while it holds the revision the gate read;
  // otherwise only the element rows are read (the gate has checked the
  // board, and the batch's transaction checks it again).
  json::Value ctx = {{"actor", actor.Name()}, {"runId", pass->run->ID}, {"source", actor.Source}};
  if (extra) extra(ctx);
  std::string text = "{\"ctx\":{\"existing\":[";
  if (!live_.AppendAt(board_id, pass->board.Rev, text)) {
    auto read = svc_.LiveRows(board_id);
    if (!read.ok()) return read.error();
    live_.Put(board_id, read->Rev, read->Rows);
    if (!live_.AppendAt(board_id, read->Rev, text)) AppendInBoardOrder(read->Rows, text);
  }
  text += "],";
  text += std::string_view(json::Dump(ctx)).substr(1);  // the other members and the closing brace
  text += ',';
  text += std::string_view(json::Dump(args())).substr(1);
  json::Value out;
  if (auto err = pool_.CallText(context::Background(), fn, text, &out)) return err;
  std::vector<ElementRecord> records;
  for (json::Value& r : ArrayOr(out, "records")) records.push_back(std::move(r));
  auto stored = ApplyAgentChanges(actor, pass->run, board_id, label, std::move(records));
  if (!stored.ok()) {
    live_.Drop(board_id);
    return stored.error();
  }
  if (!stored->Written.empty()) live_.Advance(board_id, stored->Rev - 1, stored->Rev, stored->Written);
  return answer(out);
}

namespace {

// The pixel sizes of the user's known assets among the elements' "assetId"s.
json::Value AssetSizes(const Service& svc, std::uint64_t user_id, const json::Value& elements) {
  json::Value sizes = json::Value::object();
  if (!elements.is_array()) return sizes;
  for (const json::Value& e : elements) {
    const std::string id = e.is_object() ? json::StringOr(e, "assetId") : "";
    if (id.empty() || sizes.contains(id)) continue;
    auto found = svc.AssetFile(user_id, id);
    if (found.ok()) sizes[id] = {{"width", found->first.Width}, {"height", found->first.Height}};
  }
  return sizes;
}

}  // namespace

global::Result<json::Value> Agents::AIAddElements(const AIActor& actor, const std::string& board_id,
                                                  const std::string& run_label, const json::Value& elements,
                                                  const std::optional<json::Value>& placement) {
  return ChangeElements(
      actor, board_id, FirstLabel(run_label, "add elements"), "aesToRecords",
      [&] { return json::Value{{"elements", elements}}; }, CreateAnswer,
      [&](json::Value& ctx) {
        if (placement) ctx["placement"] = *placement;
        ctx["assets"] = AssetSizes(svc_, actor.UserID, elements);
      });
}

global::Result<json::Value> Agents::AICreateDiagram(const AIActor& actor, const std::string& board_id,
                                                    const std::string& run_label, const json::Value& input) {
  return ChangeElements(
      actor, board_id, FirstLabel(run_label, "create diagram"), "createDiagram",
      [&] { return json::Value{{"input", input}}; }, CreateAnswer);
}

global::Result<json::Value> Agents::AIUpdateElements(const AIActor& actor, const std::string& board_id,
                                                     const std::string& run_label, const json::Value& updates) {
  return ChangeElements(
      actor, board_id, FirstLabel(run_label, "update elements"), "applyAesUpdates",
      [&] { return json::Value{{"updates", updates}}; }, ChangeAnswer);
}

global::Result<json::Value> Agents::AIDeleteElements(const AIActor& actor, const std::string& board_id,
                                                     const std::string& run_label, const json::Value& ids) {
  return ChangeElements(
      actor, board_id, FirstLabel(run_label, "delete elements"), "deleteElements",
      [&] { return json::Value{{"ids", ids}}; },
      [](const json::Value& core) { return json::Value{{"deleted", ArrayOr(core, "deletedIds")}}; });
}

global::Result<json::Value> Agents::AIArrange(const AIActor& actor, const std::string& board_id,
                                              const std::string& run_label, const json::Value& ids,
                                              const std::string& action, const std::string& direction) {
  return ChangeElements(
      actor, board_id, FirstLabel(run_label, action), "arrangeElements",
      [&] { return json::Value{{"input", {{"ids", ids}, {"action", action}, {"direction", direction}}}}; },
      ChangeAnswer);
}

global::Result<json::Value> Agents::AIAddImage(const AIActor& actor, const std::string& board_id,
                                               const std::string& asset_id, const std::string& run_label,
                                               const std::optional<json::Value>& placement, double x, double y,
                                               double width) {
  auto asset = svc_.AssetFile(actor.UserID, asset_id);
  if (!asset.ok()) {
    if (!asset.error().Is(kAssetNotFound)) return asset.error();
    return RequestError(global::Sprintf(
        "Unknown asset '%s' \u2014 upload it first with whiteboard_request_upload_url (MCP) or place the image on a "
        "board.",
        asset_id));
  }
  json::Value element = {{"type", "image"}, {"assetId", asset_id}};
  if (x != 0) element["x"] = x;
  if (y != 0) element["y"] = y;
  if (width > 0) element["width"] = width;
  const json::Value size = {{"width", asset->first.Width}, {"height", asset->first.Height}};
  return ChangeElements(
      actor, board_id, FirstLabel(run_label, "add image"), "aesToRecords",
      [&] { return json::Value{{"elements", json::Value::array({element})}}; }, CreateAnswer,
      [&](json::Value& ctx) {
        if (placement) ctx["placement"] = *placement;
        ctx["assets"] = {{asset_id, size}};
      });
}

}  // namespace whiteboard
