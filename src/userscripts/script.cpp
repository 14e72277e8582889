#include "userscripts/script.hpp"

namespace userscripts {

void Script::Describe(rec::Record<Script>& r) {
  r.Name("userscripts.Script").Table("user_scripts");
  r.Field("ID", &Script::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("AppID", &Script::AppID).Json("appId").Rules("required").Index();
  r.Field("Category", &Script::Category).Json("category").Rules("required").Index();
  r.Field("UserID", &Script::UserID).Json("userId").Rules("required").Index();
  r.Field("Name", &Script::Name).Json("name").Rules("required");
  r.Field("Description", &Script::Description).Json("description");
  r.Field("Language", &Script::Language).Json("language").Rules("required");
  r.Field("Body", &Script::Body).Json("body");
  r.Field("Seeded", &Script::Seeded).Json("seeded").Default("false");
  r.Field("SeededName", &Script::SeededName).Json("seededName").Index();
  r.Field("CreatedAt", &Script::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Script::UpdatedAt).Json("updatedAt");
  r.Field("ServerID", &Script::ServerID).Json("serverId").Default("''").Index();
  r.Field("Event", &Script::Event).Json("event").Default("''").Index();
  r.Field("Enabled", &Script::Enabled).Json("enabled").Default("false");
  r.Field("Commands", &Script::Commands).Json("commands").Default("''");
}

}  // namespace userscripts
