#include "aichat/scopes.hpp"

#include "db/store.hpp"

namespace aichat {

void Scope::Describe(rec::Record<Scope>& r) {
  r.Name("aichat.Scope").Table(kTable);
  r.Field("ID", &Scope::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Scope::UserID).Json("userID").Index();
  r.Field("Scope", &Scope::ScopeKey).Json("scope");
  r.Field("Name", &Scope::Name).Json("name");
  r.Field("SystemPrompt", &Scope::SystemPrompt).Json("systemPrompt");
  r.Field("EnabledTools", &Scope::EnabledTools).Json("enabledTools").JsonColumn();
  r.Field("ConnectionID", &Scope::ConnectionID).Json("connectionID").OmitEmpty();
  r.Field("Model", &Scope::Model).Json("model");
  r.Field("CreatedAt", &Scope::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Scope::UpdatedAt).Json("updatedAt");
}

void Conversation::Describe(rec::Record<Conversation>& r) {
  r.Name("aichat.Conversation").Table(kTable);
  r.Field("ID", &Conversation::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Conversation::UserID).Json("userID").Index();
  r.Field("Scope", &Conversation::ScopeKey).Json("scope").Index();
  r.Field("Title", &Conversation::Title).Json("title");
  r.Field("Favorited", &Conversation::Favorited).Json("favorited").Default("false");
  r.Field("ConnectionID", &Conversation::ConnectionID).Json("connectionID").OmitEmpty();
  r.Field("Model", &Conversation::Model).Json("model");
  r.Field("SystemInstruction", &Conversation::SystemInstruction).Json("systemInstruction");
  r.Field("Draft", &Conversation::Draft).Json("draft");
  r.Field("CreatedAt", &Conversation::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Conversation::UpdatedAt).Json("updatedAt");
}

std::optional<Scope> GetScope(std::uint64_t user_id, std::string_view scope) {
  db::DB h = db::MainDB();
  auto rows = h.Find<Scope>("user_id = ? AND scope = ?", {user_id, std::string(scope)},
                            {.order = "id DESC", .limit = 1});
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace aichat
