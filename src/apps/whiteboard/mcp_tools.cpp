// The whiteboard's sixteen MCP tools for outside AI clients holding an API
// key: thin adapters over the AI board operations (the gate, the runs and
// the limits live there) and the upload links. MCP writes are never put to
// the user for confirmation; the trash asks the client for "confirm".

#include "apps/whiteboard/agent.hpp"
#include "apps/whiteboard/uploads.hpp"
#include "apps/whiteboard/whiteboard.hpp"
#include "global/format.hpp"
#include "mcp/builder.hpp"

namespace whiteboard {

namespace {

constexpr const char* kReadScope = "whiteboard.read";
constexpr const char* kWriteScope = "whiteboard.write";

struct BoardsInput {
  std::string Query, Tag, Scope;
  int Limit = 0;
  static void Describe(rec::Record<BoardsInput>& r) {
    r.Name("whiteboard.mcp.Boards");
    r.Field("Query", &BoardsInput::Query).Json("query").OmitEmpty().Doc("text to match board names and content");
    r.Field("Tag", &BoardsInput::Tag).Json("tag").OmitEmpty().Doc("tag label to filter by");
    r.Field("Scope", &BoardsInput::Scope).Json("scope").OmitEmpty().Doc("all (default), pinned or ai");
    r.Field("Limit", &BoardsInput::Limit).Json("limit").OmitEmpty().Doc("page size, at most 50");
  }
};

struct GetBoardInput {
  std::string BoardID, Format;
  json::Value Options;
  static void Describe(rec::Record<GetBoardInput>& r) {
    r.Name("whiteboard.mcp.GetBoard");
    r.Field("BoardID", &GetBoardInput::BoardID).Json("boardId").Doc("board id from whiteboard_list_boards");
    r.Field("Format", &GetBoardInput::Format).Json("format").OmitEmpty().Doc("outline (default), summary or elements");
    r.Field("Options", &GetBoardInput::Options)
        .Json("options")
        .OmitEmpty()
        .Doc("{frameId, elementIds, region, maxElements} to narrow the read");
  }
};

struct FindInput {
  std::string BoardID;
  json::Value Query;
  static void Describe(rec::Record<FindInput>& r) {
    r.Name("whiteboard.mcp.Find");
    r.Field("BoardID", &FindInput::BoardID).Json("boardId");
    r.Field("Query", &FindInput::Query).Json("query").OmitEmpty().Doc("{text, type, frameId}");
  }
};

struct LintInput {
  std::string BoardID;
  json::Value Options;
  static void Describe(rec::Record<LintInput>& r) {
    r.Name("whiteboard.mcp.Lint");
    r.Field("BoardID", &LintInput::BoardID).Json("boardId");
    r.Field("Options", &LintInput::Options).Json("options").OmitEmpty().Doc("{frameId, elementIds} to lint a part");
  }
};

struct CheckpointsInput {
  std::string BoardID;
  int Limit = 0;
  static void Describe(rec::Record<CheckpointsInput>& r) {
    r.Name("whiteboard.mcp.Checkpoints");
    r.Field("BoardID", &CheckpointsInput::BoardID).Json("boardId");
    r.Field("Limit", &CheckpointsInput::Limit).Json("limit").OmitEmpty().Doc("at most 50, default 20");
  }
};

struct CreateBoardInput {
  std::string Name;
  std::vector<std::string> Tags;
  std::string Background, Appearance;
  static void Describe(rec::Record<CreateBoardInput>& r) {
    r.Name("whiteboard.mcp.CreateBoard");
    r.Field("Name", &CreateBoardInput::Name).Json("name");
    r.Field("Tags", &CreateBoardInput::Tags).Json("tags").OmitEmpty();
    r.Field("Background", &CreateBoardInput::Background).Json("background").OmitEmpty().Doc("hex color like #ffffff");
    r.Field("Appearance", &CreateBoardInput::Appearance).Json("appearance").OmitEmpty().Doc("light or dark");
  }
};

struct UpdateBoardInput {
  std::string BoardID, Name;
  std::vector<std::string> Tags;
  std::optional<std::string> Background;
  std::optional<bool> Grid;
  std::string RunLabel;
  static void Describe(rec::Record<UpdateBoardInput>& r) {
    r.Name("whiteboard.mcp.UpdateBoard");
    r.Field("BoardID", &UpdateBoardInput::BoardID).Json("boardId");
    r.Field("Name", &UpdateBoardInput::Name).Json("name").OmitEmpty();
    r.Field("Tags", &UpdateBoardInput::Tags).Json("tags").OmitEmpty();
    r.Field("Background", &UpdateBoardInput::Background).Json("background").OmitEmpty();
    r.Field("Grid", &UpdateBoardInput::Grid).Json("grid").OmitEmpty();
    r.Field("RunLabel", &UpdateBoardInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct TrashInput {
  std::string BoardID;
  bool Confirm = false;
  static void Describe(rec::Record<TrashInput>& r) {
    r.Name("whiteboard.mcp.Trash");
    r.Field("BoardID", &TrashInput::BoardID).Json("boardId");
    r.Field("Confirm", &TrashInput::Confirm)
        .Json("confirm")
        .OmitEmpty()
        .Doc("pass true to confirm moving this board to the trash");
  }
};

struct RestoreInput {
  std::string BoardID, CheckpointID, RunLabel;
  static void Describe(rec::Record<RestoreInput>& r) {
    r.Name("whiteboard.mcp.Restore");
    r.Field("BoardID", &RestoreInput::BoardID).Json("boardId");
    r.Field("CheckpointID", &RestoreInput::CheckpointID)
        .Json("checkpointId")
        .Doc("a version your own run created (whiteboard_list_checkpoints)");
    r.Field("RunLabel", &RestoreInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct AddElementsInput {
  std::string BoardID;
  std::vector<json::Value> Elements;
  json::Value Placement;
  std::string RunLabel;
  static void Describe(rec::Record<AddElementsInput>& r) {
    r.Name("whiteboard.mcp.AddElements");
    r.Field("BoardID", &AddElementsInput::BoardID).Json("boardId");
    r.Field("Elements", &AddElementsInput::Elements).Json("elements").Doc("AES elements (at most 200)");
    r.Field("Placement", &AddElementsInput::Placement).Json("placement").OmitEmpty();
    r.Field("RunLabel", &AddElementsInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct DiagramInput {
  std::string BoardID, Kind, Direction, Spacing;
  std::vector<json::Value> Nodes;
  std::optional<std::vector<json::Value>> Edges;
  std::optional<std::vector<json::Value>> Groups;
  json::Value Placement;
  std::string RunLabel;
  static void Describe(rec::Record<DiagramInput>& r) {
    r.Name("whiteboard.mcp.Diagram");
    r.Field("BoardID", &DiagramInput::BoardID).Json("boardId");
    r.Field("Kind", &DiagramInput::Kind).Json("kind").OmitEmpty().Doc("flowchart (default), tree, layers, mindmap, grid");
    r.Field("Direction", &DiagramInput::Direction).Json("direction").OmitEmpty().Doc("TB, LR, BT or RL");
    r.Field("Spacing", &DiagramInput::Spacing).Json("spacing").OmitEmpty().Doc("compact, normal (default), airy");
    r.Field("Nodes", &DiagramInput::Nodes).Json("nodes").Doc("[{ref, label, shape?, style?}] (at most 150)");
    r.Field("Edges", &DiagramInput::Edges)
        .Json("edges")
        .OmitEmpty()
        .Doc("[{from, to, label?, style?, arrowType?}] (at most 300)");
    r.Field("Groups", &DiagramInput::Groups).Json("groups").OmitEmpty().Doc("[{name, nodes}]");
    r.Field("Placement", &DiagramInput::Placement).Json("placement").OmitEmpty();
    r.Field("RunLabel", &DiagramInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct UpdateElementsInput {
  std::string BoardID;
  std::vector<json::Value> Updates;
  std::string RunLabel;
  static void Describe(rec::Record<UpdateElementsInput>& r) {
    r.Name("whiteboard.mcp.UpdateElements");
    r.Field("BoardID", &UpdateElementsInput::BoardID).Json("boardId");
    r.Field("Updates", &UpdateElementsInput::Updates)
        .Json("updates")
        .Doc("[{id, ...changes}] (at most 200); ids and unique prefixes both work");
    r.Field("RunLabel", &UpdateElementsInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct DeleteElementsInput {
  std::string BoardID;
  std::vector<std::string> IDs;
  std::string RunLabel;
  static void Describe(rec::Record<DeleteElementsInput>& r) {
    r.Name("whiteboard.mcp.DeleteElements");
    r.Field("BoardID", &DeleteElementsInput::BoardID).Json("boardId");
    r.Field("IDs", &DeleteElementsInput::IDs).Json("ids").Doc("element ids or unique prefixes (at most 500)");
    r.Field("RunLabel", &DeleteElementsInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct ArrangeInput {
  std::string BoardID;
  std::vector<std::string> IDs;
  std::string Action, Direction, RunLabel;
  static void Describe(rec::Record<ArrangeInput>& r) {
    r.Name("whiteboard.mcp.Arrange");
    r.Field("BoardID", &ArrangeInput::BoardID).Json("boardId");
    r.Field("IDs", &ArrangeInput::IDs).Json("ids");
    r.Field("Action", &ArrangeInput::Action)
        .Json("action")
        .Doc("align-left/-center/-right/-top/-middle/-bottom, distribute-h/-v, group, ungroup, layout, tidy");
    r.Field("Direction", &ArrangeInput::Direction).Json("direction").OmitEmpty().Doc("TB, LR, BT or RL for layout");
    r.Field("RunLabel", &ArrangeInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct AddImageInput {
  std::string BoardID, AssetID;
  double X = 0, Y = 0, Width = 0;
  json::Value Placement;
  std::string RunLabel;
  static void Describe(rec::Record<AddImageInput>& r) {
    r.Name("whiteboard.mcp.AddImage");
    r.Field("BoardID", &AddImageInput::BoardID).Json("boardId");
    r.Field("AssetID", &AddImageInput::AssetID).Json("assetId").Doc("asset id from whiteboard_request_upload_url");
    r.Field("X", &AddImageInput::X).Json("x").OmitEmpty();
    r.Field("Y", &AddImageInput::Y).Json("y").OmitEmpty();
    r.Field("Width", &AddImageInput::Width).Json("width").OmitEmpty();
    r.Field("Placement", &AddImageInput::Placement).Json("placement").OmitEmpty();
    r.Field("RunLabel", &AddImageInput::RunLabel).Json("runLabel").OmitEmpty();
  }
};

struct UploadInput {
  std::string Filename;
  static void Describe(rec::Record<UploadInput>& r) {
    r.Name("whiteboard.mcp.Upload");
    r.Field("Filename", &UploadInput::Filename).Json("filename").Doc("image file name, e.g. diagram.png");
  }
};

// The writer of an MCP call: one API key is one agent identity.
AIActor MCPActor(const externalapi::APIKey& key, const std::string& label) {
  return AIActor{.UserID = key.UserID,
                 .Label = label.empty() ? key.Name : label,
                 .Source = "MCP \u00b7 " + key.Name,
                 .Session = global::Sprintf("mcp:%d", key.ID)};
}

std::optional<json::Value> GivenObject(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

global::Result<mcp::CallToolResult> Answer(const global::Result<json::Value>& r) {
  if (!r.ok()) return r.error();
  return mcp::JSONResult(*r);
}

struct ToolText {
  const char* name;
  const char* description;
  const char* summary;
};

template <class In>
global::Error Declare(const ToolText& t, const char* scope, double rps, mcp::ToolHandler<In> handler) {
  return mcp::RegisterTool<In>()
      .AppWithIDs(std::string(kAppID), "whiteboard")
      .Tool(t.name)
      .Description(t.description)
      .Summary(t.summary)
      .Scope(scope)
      .RateLimit(rps, 60, "api_key")
      .RequireAuth(true)
      .Handler(std::move(handler))
      .Build();
}

template <class In>
global::Error MCPWrite(const ToolText& t, mcp::ToolHandler<In> handler) {
  return Declare<In>(t, kWriteScope, 60, std::move(handler));
}

template <class In>
global::Error MCPRead(const ToolText& t, mcp::ToolHandler<In> handler) {
  return Declare<In>(t, kReadScope, 30, std::move(handler));
}

}  // namespace

global::Error WhiteboardApp::RegisterMCPTools() {
  using Ctx = const context::Context&;
  using Req = const mcp::CallToolRequest&;
  using Key = const externalapi::APIKey&;
  Agents* ai = agents_.get();
  global::Error err;
  auto step = [&](global::Error e) {
    if (!err && e) err = std::move(e);
  };

  // ---- reads ----
  step(MCPRead<BoardsInput>(
      {"whiteboard_list_boards",
       "List the user's whiteboard boards: id, name, tags, updatedAt, elementCount and url. Filter by text query, tag "
       "label or scope (all/pinned/ai). Use whiteboard_get_board next.",
       "List whiteboard boards"},
      [ai](Ctx, Req, const BoardsInput& in, Key key) {
        return Answer(ai->AIListBoards(key.UserID, in.Query, in.Tag, in.Scope, in.Limit));
      }));
  if (err) return err;
  step(MCPRead<GetBoardInput>(
      {"whiteboard_get_board",
       "Read one board as text: outline (default; grouped by frame, short ids), summary, or the full element list. "
       "Options frameId/elementIds/region narrow the read; maxElements caps it at 500.",
       "Read a whiteboard board"},
      [ai](Ctx, Req, const GetBoardInput& in, Key key) {
        return Answer(ai->AIGetBoard(key.UserID, in.BoardID, in.Format, in.Options));
      }));
  step(MCPRead<FindInput>({"whiteboard_find",
                           "Find elements on a board by text, type or frame; returns matching outline lines with "
                           "short ids.",
                           "Find whiteboard elements"},
                          [ai](Ctx, Req, const FindInput& in, Key key) {
                            return Answer(ai->AIFind(key.UserID, in.BoardID, in.Query));
                          }));
  step(MCPRead<LintInput>(
      {"whiteboard_lint",
       "Check a board (or frame/element selection) for drawing problems: overlaps, overflowing or unreadable labels, "
       "dangling arrow ends, elements outside their frame, low-contrast text, far-away strays. Each issue lists ids "
       "and a fix hint.",
       "Lint a whiteboard board"},
      [ai](Ctx, Req, const LintInput& in, Key key) { return Answer(ai->AILint(key.UserID, in.BoardID, in.Options)); }));
  step(MCPRead<CheckpointsInput>(
      {"whiteboard_list_checkpoints",
       "List a board's versions/checkpoints: id, label, actor, createdAt and a +/~/- summary.",
       "List whiteboard versions"},
      [ai](Ctx, Req, const CheckpointsInput& in, Key key) {
        return Answer(ai->AIListCheckpoints(key.UserID, in.BoardID, in.Limit));
      }));
  if (err) return err;

  // ---- board writes ----
  step(MCPWrite<CreateBoardInput>(
      {"whiteboard_create_board",
       "Create a new board; returns id and url. Optional tags (created when missing), background, appearance.",
       "Create a whiteboard board"},
      [ai](Ctx, Req, const CreateBoardInput& in, Key key) {
        return Answer(ai->AICreateBoard(MCPActor(key, "create board"), in.Name, in.Tags, in.Background, in.Appearance));
      }));
  step(MCPWrite<UpdateBoardInput>(
      {"whiteboard_update_board", "Update board metadata: name, tags, background, grid.", "Update a whiteboard board"},
      [ai](Ctx, Req, const UpdateBoardInput& in, Key key) {
        return Answer(ai->AIUpdateBoard(MCPActor(key, FirstLabel(in.RunLabel, "update board")), in.BoardID, in.Name,
                                        in.Tags, in.Background, in.Grid));
      }));
  step(MCPWrite<TrashInput>(
      {"whiteboard_trash_board",
       "Move a board to the trash. Destructive-looking: pass confirm: true. Boards are never purged by AI.",
       "Trash a whiteboard board"},
      [this, ai](Ctx, Req, const TrashInput& in, Key key) -> global::Result<mcp::CallToolResult> {
        if (!in.Confirm) {
          auto board = svc_.LoadReadableBoard(key.UserID, in.BoardID);
          return global::Error::New(global::Sprintf(
              "Pass confirm: true to move '%s' to the trash \u2014 the board stays recoverable, but this is "
              "destructive-looking to the user.",
              board.ok() ? board->Name : in.BoardID));
        }
        return Answer(ai->AITrashBoard(MCPActor(key, "trash board"), in.BoardID));
      }));
  step(MCPWrite<RestoreInput>(
      {"whiteboard_restore_checkpoint",
       "Restore a version your own run created on this key (whiteboard_list_checkpoints), reverting your own work. "
       "Other versions are the user's.",
       "Restore one of your own whiteboard versions"},
      [ai](Ctx, Req, const RestoreInput& in, Key key) {
        return Answer(ai->AIRestoreCheckpoint(MCPActor(key, FirstLabel(in.RunLabel, "restore version")),
                                              in.CheckpointID));
      }));
  if (err) return err;

  // ---- element writes ----
  step(MCPWrite<AddElementsInput>(
      {"whiteboard_add_elements",
       "Add elements (\u2264200) in one atomic call: shapes with labels, notes, text, arrows bound between elements, "
       "frames, images by assetId. Returns ref\u2192id map, bounds, warnings.",
       "Add whiteboard elements"},
      [ai](Ctx, Req, const AddElementsInput& in, Key key) {
        return Answer(ai->AIAddElements(MCPActor(key, FirstLabel(in.RunLabel, "add elements")), in.BoardID,
                                        in.RunLabel, json::Value(in.Elements), GivenObject(in.Placement)));
      }));
  step(MCPWrite<DiagramInput>(
      {"whiteboard_create_diagram",
       "Draw a graph-shaped diagram (flowchart/tree/layers/mindmap/grid) in one call: labelled nodes, edges as bound "
       "arrows, groups as frames. Prefer this over add_elements for anything graph-shaped.",
       "Create a whiteboard diagram"},
      [ai](Ctx, Req, const DiagramInput& in, Key key) {
        // Edges and groups not given are left out: the core refuses a
        // null list, and a diagram of nodes alone is a fair request.
        json::Value input = {
            {"kind", in.Kind}, {"direction", in.Direction}, {"spacing", in.Spacing}, {"nodes", json::Value(in.Nodes)}};
        if (in.Edges) input["edges"] = *in.Edges;
        if (in.Groups) input["groups"] = *in.Groups;
        if (!in.Placement.is_null()) input["placement"] = in.Placement;
        return Answer(ai->AICreateDiagram(MCPActor(key, FirstLabel(in.RunLabel, "create diagram")), in.BoardID,
                                          in.RunLabel, input));
      }));
  step(MCPWrite<UpdateElementsInput>(
      {"whiteboard_update_elements",
       "Update elements in place (\u2264200): move, resize, relabel (containers grow, bound arrows follow), restyle, "
       "re-point arrow ends, change shape type, lock, z-order.",
       "Update whiteboard elements"},
      [ai](Ctx, Req, const UpdateElementsInput& in, Key key) {
        return Answer(ai->AIUpdateElements(MCPActor(key, FirstLabel(in.RunLabel, "update elements")), in.BoardID,
                                           in.RunLabel, json::Value(in.Updates)));
      }));
  step(MCPWrite<DeleteElementsInput>(
      {"whiteboard_delete_elements",
       "Delete elements by id or unique prefix (\u2264500). Labels go with their containers; arrows lose the deleted "
       "end.",
       "Delete whiteboard elements"},
      [ai](Ctx, Req, const DeleteElementsInput& in, Key key) {
        return Answer(ai->AIDeleteElements(MCPActor(key, FirstLabel(in.RunLabel, "delete elements")), in.BoardID,
                                           in.RunLabel, json::Value(in.IDs)));
      }));
  step(MCPWrite<ArrangeInput>(
      {"whiteboard_arrange",
       "Arrange a selection: align-left/-center/-right/-top/-middle/-bottom, distribute-h/-v, group, ungroup, layout "
       "(re-lay out the selected graph; direction TB/LR/BT/RL) or tidy.",
       "Arrange whiteboard elements"},
      [ai](Ctx, Req, const ArrangeInput& in, Key key) {
        return Answer(ai->AIArrange(MCPActor(key, FirstLabel(in.RunLabel, in.Action)), in.BoardID, in.RunLabel,
                                    json::Value(in.IDs), in.Action, in.Direction));
      }));
  step(MCPWrite<AddImageInput>(
      {"whiteboard_add_image",
       "Place an image from the user's uploaded assets on a board. No URL fetching (SSRF): upload via "
       "whiteboard_request_upload_url first.",
       "Add a whiteboard image"},
      [ai](Ctx, Req, const AddImageInput& in, Key key) {
        return Answer(ai->AIAddImage(MCPActor(key, FirstLabel(in.RunLabel, "add image")), in.BoardID, in.AssetID,
                                     in.RunLabel, GivenObject(in.Placement), in.X, in.Y, in.Width));
      }));
  if (err) return err;

  // ---- the upload link ----
  return Declare<UploadInput>(
      {"whiteboard_request_upload_url",
       "Request a single-use presigned URL to upload an image (png/jpg/jpeg/gif/webp/svg), then HTTP PUT the bytes to "
       "it (prepend your Terminal host). The response after the PUT carries the assetId for whiteboard_add_image. Max "
       "size follows the user's whiteboard upload setting. TTL: 5 minutes.",
       "Get a presigned whiteboard image upload URL"},
      kWriteScope, 10, [this](Ctx, Req, const UploadInput& in, Key key) -> global::Result<mcp::CallToolResult> {
        auto link = uploads_->Issue(in.Filename, key.ID, key.UserID);
        if (!link.ok()) return link.error();
        return mcp::JSONResult({{"uploadUrl", link->url},
                                {"method", "PUT"},
                                {"expires", json::Value(link->expires)},
                                {"maxBytes", MaxUploadBytes()}});
      });
}

}  // namespace whiteboard
