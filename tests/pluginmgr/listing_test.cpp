// A plugin's manifest becomes its installed record through JSON: every
// listing field the manifest gives reads back into the record unchanged.

#include <gtest/gtest.h>

#include "global/rec.hpp"
#include "plugin_common/meta/meta.hpp"
#include "pluginmgr/types/plugin_info.hpp"

namespace {

TEST(PluginListing, ManifestFieldsReadBackIntoTheInstalledRecord) {
  plugin_common::meta::Meta m;
  m.PluginID = "listing_probe";
  m.Name = "Probe";
  m.AppID = "datasrc";
  m.Category = "cex";
  m.Description = "reads back";
  m.Author = "someone";
  m.Version = "1.2.3";
  m.Repository = "https://example.invalid/probe";
  m.Tags = {"t1", "t2"};
  m.Contacts = {{.Kind = "email", .Value = "a@example.invalid"}};
  m.Features = {"getOHLCV"};
  m.Chain = "solana";

  pluginmgr::types::PluginInfo info;
  ASSERT_FALSE(rec::FromJSON(rec::ToJSON(m), info)) << rec::ToJSON(m);
  const plugin_common::meta::Listing& got = info;
  const plugin_common::meta::Listing& want = m;
  EXPECT_EQ(got.PluginID, want.PluginID);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.AppID, want.AppID);
  EXPECT_EQ(got.Category, want.Category);
  EXPECT_EQ(got.Description, want.Description);
  EXPECT_EQ(got.Author, want.Author);
  EXPECT_EQ(got.Version, want.Version);
  EXPECT_EQ(got.Repository, want.Repository);
  EXPECT_EQ(got.Tags, want.Tags);
  ASSERT_EQ(got.Contacts.size(), 1u);
  EXPECT_EQ(got.Contacts[0].Kind, "email");
  EXPECT_EQ(got.Contacts[0].Value, "a@example.invalid");
  EXPECT_EQ(got.Features, want.Features);
  EXPECT_EQ(got.Chain, want.Chain);
}

}  // namespace
