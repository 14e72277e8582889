// The rows that parts declare join the core catalogue in its order: by
// section, the core's own rows first within a section, then the parts' in
// the order handed over.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "edition/edition.hpp"
#include "server/parts.hpp"

namespace {

using Heading = std::pair<std::string, std::string>;

std::vector<std::string> KeysOf(const std::vector<conf::Setting>& defs) {
  std::vector<std::string> keys;
  for (const auto& d : defs) keys.push_back(d.Key);
  return keys;
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& keys, const std::string& key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  EXPECT_NE(it, keys.end()) << key;
  return it - keys.begin();
}

TEST(CatalogueRows, TakeOrdersBySectionAndKeepsTheOrderAddedWithinOne) {
  conf::Rows rows(edition::Current());
  rows.In(conf::Section::kDDNS);
  rows.Add("t.ddns", conf::kTypeBool, false, "G", "A");
  rows.In(conf::Section::kSecurityTLS);
  rows.Add("t.tls.first", conf::kTypeBool, false, "G", "B");
  rows.In(conf::Section::kClientState);
  rows.Add("t.state", conf::kTypeBool, false, "UH", "C");
  rows.In(conf::Section::kSecurityTLS);
  rows.Add("t.tls.second", conf::kTypeBool, false, "G", "D");
  rows.In(conf::Section::kOnlineServices);
  rows.Add("t.online", conf::kTypeBool, false, "G", "E");
  auto defs = rows.Take();
  EXPECT_EQ(KeysOf(defs), (std::vector<std::string>{"t.state", "t.tls.first", "t.tls.second", "t.online", "t.ddns"}));
  const std::string product = edition::Current().Branding.ProductName;
  std::vector<Heading> headings;
  for (const auto& d : defs) headings.emplace_back(d.Category, d.Subcategory);
  EXPECT_EQ(headings, (std::vector<Heading>{{"", ""},
                                            {"Security", "TLS"},
                                            {"Security", "TLS"},
                                            {product + " Online Services", ""},
                                            {"DDNS", ""}}));
}

// Two declarers whose runs alternate within one section, each run placed
// by its rank; rows of equal rank keep the order added.
TEST(CatalogueRows, RanksPlaceTheRunsOfSeveralDeclarersWithinASection) {
  using conf::Rank;
  using conf::Section;
  conf::Rows rows(edition::Current());
  rows.In(Section::kSecurity, Rank::kSecurityFilePicker);
  rows.Add("t.second.picker", conf::kTypeBool, false, "G", "A");
  rows.In(Section::kSecurity, Rank::kSecurityOutbound);
  rows.Add("t.second.outbound", conf::kTypeBool, false, "G", "B");
  rows.In(Section::kSecurityTLS);
  rows.Add("t.tls", conf::kTypeBool, false, "G", "C");
  rows.In(Section::kSecurity, Rank::kSecurityGateway);
  rows.Add("t.first.gateway", conf::kTypeBool, false, "G", "D");
  rows.Add("t.first.gateway.more", conf::kTypeBool, false, "G", "E");
  rows.In(Section::kSecurity, Rank::kSecurityProxyHeaders);
  rows.Add("t.first.proxy", conf::kTypeBool, false, "G", "F");
  rows.In(Section::kSecurity);
  rows.Add("t.unranked", conf::kTypeBool, false, "G", "G");
  rows.In(Section::kSecurity, Rank::kSecurityGateway);
  rows.Add("t.third.gateway", conf::kTypeBool, false, "G", "H");
  EXPECT_EQ(KeysOf(rows.Take()),
            (std::vector<std::string>{"t.unranked", "t.first.gateway", "t.first.gateway.more", "t.third.gateway",
                                      "t.second.picker", "t.first.proxy", "t.second.outbound", "t.tls"}));
}

TEST(CatalogueRows, PartsRowsStandInTheirSectionsAfterTheCoresOwn) {
  // Two declarers handed over in this order; the second forgets to name a
  // section for its first row and so stays out of the settings page.
  conf::SetPartRows({
      [](conf::Rows& r) {
        r.In(conf::Section::kSecurityTLS);
        r.Add("t.first.tls", conf::kTypeBool, false, "G", "First TLS");
        r.In(conf::Section::kAI);
        r.Add("t.first.ai", conf::kTypeBool, false, "G", "First AI");
      },
      nullptr,  // a part without rows
      [](conf::Rows& r) {
        r.Add("t.second.unplaced", conf::kTypeBool, false, "UH", "Second Unplaced");
        r.In(conf::Section::kSecurityTLS);
        r.Add("t.second.tls", conf::kTypeBool, false, "G", "Second TLS");
      },
  });
  const auto defs = conf::CoreSettings();
  const auto keys = KeysOf(defs);
  const auto first_tls = IndexOf(keys, "t.first.tls");
  const auto second_tls = IndexOf(keys, "t.second.tls");
  EXPECT_EQ(second_tls, first_tls + 1);
  EXPECT_EQ(defs[static_cast<std::size_t>(first_tls)].Subcategory, "TLS");
  // After the core's own TLS rows, before the next section's first row.
  EXPECT_EQ(defs[static_cast<std::size_t>(first_tls - 1)].Subcategory, "TLS");
  EXPECT_NE(defs[static_cast<std::size_t>(second_tls + 1)].Subcategory, "TLS");
  const auto ai = static_cast<std::size_t>(IndexOf(keys, "t.first.ai"));
  EXPECT_EQ(defs[ai].Category, "AI");
  EXPECT_EQ(defs[ai].Subcategory, "");
  EXPECT_EQ(defs[ai + 1].Subcategory, "Chat History");
  // The unplaced row is the last of the hidden client state, right before
  // the first row shown without a category.
  const auto unplaced = static_cast<std::size_t>(IndexOf(keys, "t.second.unplaced"));
  EXPECT_EQ(defs[unplaced].Category, "");
  EXPECT_EQ(defs[unplaced].Subcategory, "");
  EXPECT_TRUE(defs[unplaced - 1].HideFromSettingsUI);
  EXPECT_FALSE(defs[unplaced + 1].HideFromSettingsUI);
  // Declaring again gives the same rows: nothing is kept from the last build.
  EXPECT_EQ(KeysOf(conf::CoreSettings()), keys);
}

// The settings page lists its tabs and groups in the order in which they
// first occur: in the program's whole catalogue each heading occurs in one
// run of rows, so no part's rows split another's group.
TEST(CatalogueRows, TheProgramsCatalogueKeepsEachHeadingTogether) {
  conf::SetPartRows(server::SettingRows());
  const auto defs = conf::CoreSettings();
  std::set<Heading> left;
  Heading current{"\x01", ""};
  for (const auto& d : defs) {
    Heading h{d.Category, d.Subcategory};
    if (h == current) continue;
    EXPECT_FALSE(left.contains(h)) << d.Key << " returns to " << h.first << " / " << h.second;
    left.insert(current);
    current = h;
  }
  // The parts' rows are there: one of each part that declares some.
  const auto keys = KeysOf(defs);
  for (const char* key : {"ddns.hostname", "monitor.metrics.sampleInterval", "dictation.maxSeconds",
                          "scheduler.logs.retentionPeriod", "appearance.branding.logo",
                          "logging.maxAge", "appearance.theme.default"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
}

// The sections where the rows of several packages meet list them in this
// order, whichever package declares them.
TEST(CatalogueRows, TheProgramsCatalogueListsSharedSectionsInTheirOrder) {
  conf::SetPartRows(server::SettingRows());
  const auto defs = conf::CoreSettings();
  auto section = [&](const std::string& category, const std::string& subcategory) {
    std::vector<std::string> keys;
    for (const auto& d : defs) {
      if (d.Category == category && d.Subcategory == subcategory) keys.push_back(d.Key);
    }
    return keys;
  };
  EXPECT_EQ(section("Security", ""),
            (std::vector<std::string>{"externalapi.enabled", "externalapi.auth.maxBodyBytes", "filepicker.root",
                                      "remoteAddrHeaders", "outbound.allowedHosts", "csrf.token",
                                      "csrf.trustedDomains", "csp.content", "auth.jwt.secret",
                                      "auth.session.lifetime", "hcaptcha.enabled", "hcaptcha.siteKey",
                                      "auth.cookieName", "auth.cookieHashKey", "auth.cookieBlockKey"}));
  EXPECT_EQ(section("Registration", ""),
            (std::vector<std::string>{"registration.defaultApps", "registration.enabled", "markets.seed.enabled"}));
  EXPECT_EQ(section("Notifications", ""), (std::vector<std::string>{"browser.notifications.allow",
                                                                    "notifications.telegram.chatIds",
                                                                    "telegram.apiBaseURL"}));
  EXPECT_EQ(section("Developer", ""),
            (std::vector<std::string>{"developerMode", "onlineServices.overrideBaseUrlEnabled",
                                      "onlineServices.overrideBaseUrl"}));
  EXPECT_EQ(section("Logging", "Database Logging"),
            (std::vector<std::string>{"logging.dateTimeFormat", "logging.batchSize", "logging.flushInterval",
                                      "logging.maxRecords", "logging.maxAge"}));
  // The general rows shown without a category follow the hidden client
  // state; the last of them comes from the markets.
  std::vector<std::string> general;
  for (const auto& d : defs) {
    if (d.Category.empty() && !d.HideFromSettingsUI) general.push_back(d.Key);
  }
  EXPECT_EQ(general, (std::vector<std::string>{"ai.enabled", "settings.showAdvanced", "settings.resetMarkets"}));
}

}  // namespace
