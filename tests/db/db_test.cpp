#include "db/db.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "db/fits.hpp"
#include "db/like.hpp"
#include "db/schema.hpp"
#include "global/too_long.hpp"
#include "types/sqldecimal/sqldecimal.hpp"
#include "db_fixture.hpp"

namespace {

using dbtest::DialectTest;
using namespace std::chrono_literals;

// A text-like value type, stored as TEXT.
struct Amount {
  std::string digits;
  std::string String() const { return digits.empty() ? "0" : digits; }
  bool IsZero() const { return digits.empty() || digits == "0"; }
  static global::Result<Amount> Parse(std::string_view s) {
    if (s.find_first_not_of("-0123456789.") != std::string_view::npos) return global::Errorf("bad amount %q", std::string(s));
    return Amount{std::string(s)};
  }
  bool operator==(const Amount&) const = default;
};

enum class Side : int { kBuy = 1, kSell = 2 };

struct Limits {
  int Max = 0;
  std::string Unit;
  bool operator==(const Limits&) const = default;
  static void Describe(rec::Record<Limits>& r) {
    r.Field("Max", &Limits::Max);
    r.Field("Unit", &Limits::Unit);
  }
};

struct Audit {
  std::string CreatedBy;
  std::int64_t Revision = 0;
  bool operator==(const Audit&) const = default;
  static void Describe(rec::Record<Audit>& r) {
    r.Field("CreatedBy", &Audit::CreatedBy);
    r.Field("Revision", &Audit::Revision);
  }
};

// One field of every kind the record facility knows.
struct Everything {
  std::uint64_t ID = 0;
  bool Flag = false;
  std::int32_t Small = 0;
  std::int64_t Big = 0;
  std::uint64_t Huge = 0;
  double Ratio = 0;
  std::string Name;
  Amount Price;
  std::chrono::nanoseconds Wait{0};
  json::Value Extra;
  json::Raw Blob;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  std::optional<int> Maybe;
  std::optional<std::string> Missing;
  Limits Limit;
  Audit Meta;
  Side Dir = Side::kBuy;
  std::string Order;  // a reserved word as a column name

  static void Describe(rec::Record<Everything>& r) {
    r.Name("dbtest.Everything").Table("everything");
    r.Field("ID", &Everything::ID).PrimaryKey();
    r.Field("Flag", &Everything::Flag);
    r.Field("Small", &Everything::Small);
    r.Field("Big", &Everything::Big);
    r.Field("Huge", &Everything::Huge);
    r.Field("Ratio", &Everything::Ratio);
    r.Field("Name", &Everything::Name);
    r.Field("Price", &Everything::Price);
    r.Field("Wait", &Everything::Wait);
    r.Field("Extra", &Everything::Extra);
    r.Field("Blob", &Everything::Blob);
    r.Field("Tags", &Everything::Tags);
    r.Field("Counts", &Everything::Counts);
    r.Field("Maybe", &Everything::Maybe);
    r.Field("Missing", &Everything::Missing);
    r.Field("Limit", &Everything::Limit);
    r.Field("Meta", &Everything::Meta).Embedded();
    r.Field("Dir", &Everything::Dir);
    r.Field("Order", &Everything::Order);
  }
};

// Two versions of one table: the second adds a column with an index.
struct WidgetV1 {
  std::int64_t ID = 0;
  std::string Name;
  static void Describe(rec::Record<WidgetV1>& r) {
    r.Name("dbtest.WidgetV1").Table("widgets");
    r.Field("ID", &WidgetV1::ID).PrimaryKey();
    r.Field("Name", &WidgetV1::Name).NotNull();
  }
};
struct WidgetV2 {
  std::int64_t ID = 0;
  std::string Name;
  std::string Color;
  std::int64_t Weight = 0;
  static void Describe(rec::Record<WidgetV2>& r) {
    r.Name("dbtest.WidgetV2").Table("widgets");
    r.Field("ID", &WidgetV2::ID).PrimaryKey();
    r.Field("Name", &WidgetV2::Name).NotNull();
    r.Field("Color", &WidgetV2::Color).Index().NotNull().Default("'red'");
    r.Field("Weight", &WidgetV2::Weight).NotNull();
  }
};

struct Account {
  std::int64_t ID = 0;
  std::string Email;
  std::string Plan;
  std::optional<std::string> DeletedAt;
  static void Describe(rec::Record<Account>& r) {
    r.Name("dbtest.Account").Table("accounts");
    r.Field("ID", &Account::ID).PrimaryKey();
    r.Field("Email", &Account::Email).Unique();
    r.Field("Plan", &Account::Plan);
    r.Field("DeletedAt", &Account::DeletedAt).SoftDelete();
  }
};

// A text primary key and a composite unique index.
struct Setting {
  std::string Key;
  std::int64_t UserID = 0;
  std::string Scope;
  std::string Value;
  static void Describe(rec::Record<Setting>& r) {
    r.Name("dbtest.Setting").Table("settings");
    r.Field("Key", &Setting::Key).PrimaryKey();
    r.Field("UserID", &Setting::UserID).UniqueIndex("idx_settings_scope_user");
    r.Field("Scope", &Setting::Scope).UniqueIndex("idx_settings_scope_user");
    r.Field("Value", &Setting::Value);
  }
};

void MustMigrate(const db::DB& h, const rec::RecordInfo& info) {
  auto err = db::Migrate(h, info);
  ASSERT_FALSE(err) << err.Text();
}

bool HasIndex(const db::DB& h, const std::string& table, const std::string& index) {
  auto rows = h.GetDialect() == db::Dialect::kPostgres
                  ? h.Query("SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND tablename = ? AND "
                            "indexname = ?",
                            {table, index})
                  : h.Query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND name = ?",
                            {table, index});
  return rows.ok() && !rows->empty();
}

TEST_P(DialectTest, UpgradingATableAddsColumnsAndIndexesAndKeepsRows) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  WidgetV1 a{.Name = "alpha"}, b{.Name = "beta"};
  ASSERT_FALSE(h_.Insert(a));
  ASSERT_FALSE(h_.Insert(b));
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(b.ID, 2);

  MustMigrate(h_, rec::Info<WidgetV2>());
  MustMigrate(h_, rec::Info<WidgetV2>());  // a second run changes nothing
  EXPECT_TRUE(HasIndex(h_, "widgets", "idx_widgets_color"));

  auto rows = h_.Find<WidgetV2>();
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "alpha");
  EXPECT_EQ((*rows)[0].Color, "red");  // the declared default fills old rows
  EXPECT_EQ((*rows)[1].Name, "beta");

  WidgetV2 c{.Name = "gamma", .Color = "blue", .Weight = 5};
  ASSERT_FALSE(h_.Insert(c));
  auto got = h_.First<WidgetV2>("color = ?", {"blue"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->ID, 3);
  EXPECT_EQ(got->Weight, 5);
}

TEST_P(DialectTest, EveryFieldKindRoundTrips) {
  MustMigrate(h_, rec::Info<Everything>());
  Everything in;
  in.Flag = true;
  in.Small = -123456;
  in.Big = -(std::int64_t{1} << 60);
  in.Huge = (std::uint64_t{1} << 62) + 7;
  in.Ratio = 0.1;
  in.Name = "it's \"quoted\" ? and ünïcode";
  in.Price = Amount{"12.3400"};
  in.Wait = 90s + 250ms;
  in.Extra = json::Value::parse(R"({"a":[1,2.5,"x"],"b":null})");
  in.Blob = json::Raw{R"([true,{"k":"v"}])"};
  in.Tags = {"x", "y z"};
  in.Counts = {{"one", 1}, {"two", 2}};
  in.Maybe = 0;  // present but zero: must not come back empty
  in.Limit = Limits{.Max = 9, .Unit = "lot"};
  in.Meta = Audit{.CreatedBy = "ann", .Revision = 4};
  in.Dir = Side::kSell;
  in.Order = "first";
  ASSERT_FALSE(h_.Insert(in));
  ASSERT_NE(in.ID, 0u);

  auto out = h_.First<Everything>("id = ?", {in.ID});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->ID, in.ID);
  EXPECT_EQ(out->Flag, true);
  EXPECT_EQ(out->Small, in.Small);
  EXPECT_EQ(out->Big, in.Big);
  EXPECT_EQ(out->Huge, in.Huge);
  EXPECT_EQ(out->Ratio, 0.1);
  EXPECT_EQ(out->Name, in.Name);
  EXPECT_EQ(out->Price, in.Price);
  EXPECT_EQ(out->Wait, in.Wait);
  EXPECT_EQ(out->Extra, in.Extra);
  EXPECT_EQ(out->Blob.text, in.Blob.text);
  EXPECT_EQ(out->Tags, in.Tags);
  EXPECT_EQ(out->Counts, in.Counts);
  EXPECT_EQ(out->Maybe, std::optional<int>(0));
  EXPECT_EQ(out->Missing, std::nullopt);
  EXPECT_EQ(out->Limit, in.Limit);
  EXPECT_EQ(out->Meta, in.Meta);
  EXPECT_EQ(out->Dir, Side::kSell);
  EXPECT_EQ(out->Order, "first");

  // The stored forms: booleans as 0/1 or BOOLEAN, texts as TEXT, embedded
  // fields as columns of their own.
  auto raw = h_.Query("SELECT flag, price, created_by, tags FROM everything WHERE id = ?", {in.ID});
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  if (GetParam() == db::Dialect::kPostgres) EXPECT_EQ(raw->At(0, "flag"), db::Value(true));
  else EXPECT_EQ(raw->At(0, "flag"), db::Value(1));
  EXPECT_EQ(raw->At(0, "price"), db::Value("12.3400"));
  EXPECT_EQ(raw->At(0, "created_by"), db::Value("ann"));
  EXPECT_EQ(raw->At(0, "tags"), db::Value(R"(["x","y z"])"));
}

TEST_P(DialectTest, TransactionCommitsOnSuccessAndRollsBackOnError) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  const global::Error boom = global::Error::New("boom");
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    WidgetV1 w{.Name = "lost"};
    if (auto e = tx.Insert(w)) return e;
    return boom;
  });
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(*h_.Count<WidgetV1>(), 0);

  err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    WidgetV1 kept{.Name = "kept"};
    if (auto e = tx.Insert(kept)) return e;
    // A failing inner transaction undoes only its own work.
    auto inner = tx.Transaction([&](const db::DB& itx) -> global::Error {
      WidgetV1 w{.Name = "inner"};
      if (auto e = itx.Insert(w)) return e;
      return boom;
    });
    EXPECT_TRUE(inner.Is(boom));
    return global::Error{};
  });
  ASSERT_FALSE(err) << err.Text();
  auto rows = h_.Find<WidgetV1>();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "kept");
}

TEST_P(DialectTest, UniqueViolationIsRecognisedAndRollsBackItsTransaction) {
  MustMigrate(h_, rec::Info<Account>());
  Account a{.Email = "a@example.com"};
  ASSERT_FALSE(h_.Insert(a));

  Account dup{.Email = "a@example.com"};
  auto err = h_.Insert(dup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();

  // A duplicate primary key is the same kind of failure.
  Account same_id{.ID = a.ID, .Email = "other@example.com"};
  EXPECT_TRUE(h_.Insert(same_id).Is(db::kUniqueViolation));

  err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    Account b{.Email = "b@example.com"};
    if (auto e = tx.Insert(b)) return e;
    Account again{.Email = "a@example.com"};
    return tx.Insert(again);
  });
  EXPECT_TRUE(err.Is(db::kUniqueViolation));
  EXPECT_EQ(h_.First<Account>("email = ?", {"b@example.com"}).error(), global::errs::kNotFound);

  // Other failures are not unique violations.
  auto bad = h_.Exec("INSERT INTO no_such_table (x) VALUES (1)");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Is(db::kUniqueViolation));
}

// Many units of work in one transaction, each in a savepoint: a unit whose
// statement fails (which leaves a PostgreSQL transaction refusing every
// further statement until the savepoint is rolled back) loses only its own
// rows, and the units after it and the commit go through.
TEST_P(DialectTest, SavepointsLetOneFailedUnitGoWhileTheRestCommit) {
  MustMigrate(h_, rec::Info<Account>());
  Account taken{.Email = "taken@example.com"};
  ASSERT_FALSE(h_.Insert(taken));
  const std::vector<std::string> units = {"one", "clash", "two", "deep-clash", "three"};
  std::vector<global::Error> got(units.size());
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    for (std::size_t i = 0; i < units.size(); ++i) {
      got[i] = tx.Transaction([&](const db::DB& sp) -> global::Error {
        Account a{.Email = units[i] + "@example.com"};
        if (auto e = sp.Insert(a)) return e;
        if (units[i] == "clash") {
          Account again{.Email = "taken@example.com"};
          return sp.Insert(again);
        }
        if (units[i] == "deep-clash") {
          // A savepoint inside the unit's savepoint that succeeds, then a
          // failure of the unit: the inner work goes with the unit.
          if (auto e = sp.Transaction([&](const db::DB& inner) {
                Account b{.Email = "inner@example.com"};
                return inner.Insert(b);
              }))
            return e;
          return sp.Exec("INSERT INTO no_such_table (x) VALUES (1)").error();
        }
        return global::Error{};
      });
    }
    return global::Error{};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(got[0]) << got[0].Text();
  EXPECT_TRUE(got[1].Is(db::kUniqueViolation)) << got[1].Text();
  EXPECT_FALSE(got[2]) << got[2].Text();
  EXPECT_TRUE(got[3]);
  EXPECT_FALSE(got[4]) << got[4].Text();
  auto rows = h_.Find<Account>("", {}, {.order = "id ASC"});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<std::string> emails;
  for (const Account& a : *rows) emails.push_back(a.Email);
  EXPECT_EQ(emails, (std::vector<std::string>{"taken@example.com", "one@example.com", "two@example.com",
                                               "three@example.com"}));
}

TEST_P(DialectTest, MissingRowIsNotFound) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  auto got = h_.First<WidgetV1>("name = ?", {"nobody"});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(global::errs::kNotFound));
  auto all = h_.Find<WidgetV1>();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_P(DialectTest, SoftDeleteHidesRowsUntilDeletedHard) {
  MustMigrate(h_, rec::Info<Account>());
  Account a{.Email = "a@x", .Plan = "free"}, b{.Email = "b@x", .Plan = "pro"};
  ASSERT_FALSE(h_.Insert(a));
  ASSERT_FALSE(h_.Insert(b));

  auto n = h_.Delete(a);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(h_.First<Account>("id = ?", {a.ID}).error().Is(global::errs::kNotFound));
  EXPECT_EQ(*h_.Count<Account>(), 1);
  auto all = h_.Find<Account>({}, {}, {.unscoped = true});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].DeletedAt.has_value());
  EXPECT_FALSE((*all)[1].DeletedAt.has_value());
  // Deleting it again finds no live row.
  EXPECT_EQ(*h_.Delete(a), 0);
  // Updates do not reach soft-deleted rows either... but a hard delete does.
  EXPECT_EQ(*h_.Delete(a, {.hard = true}), 1);
  all = h_.Find<Account>({}, {}, {.unscoped = true});
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Email, "b@x");
}

TEST_P(DialectTest, SaveInsertsOrReplacesAndUpdateReportsRows) {
  MustMigrate(h_, rec::Info<Setting>());
  Setting s{.Key = "theme", .UserID = 1, .Scope = "user", .Value = "dark"};
  ASSERT_FALSE(h_.Save(s));
  s.Value = "light";
  ASSERT_FALSE(h_.Save(s));
  auto got = h_.First<Setting>("\"key\" = ?", {"theme"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Value, "light");
  EXPECT_EQ(*h_.Count<Setting>(), 1);

  s.Value = "auto";
  EXPECT_EQ(*h_.Update(s), 1);
  Setting ghost{.Key = "ghost", .UserID = 2, .Scope = "user"};
  EXPECT_EQ(*h_.Update(ghost), 0);

  // The composite unique index holds across two columns.
  Setting clash{.Key = "other", .UserID = 1, .Scope = "user"};
  EXPECT_TRUE(h_.Insert(clash).Is(db::kUniqueViolation));
  EXPECT_TRUE(HasIndex(h_, "settings", "idx_settings_scope_user"));
}

// Text columns with a size: a declared size and an explicit VARCHAR(n).
struct Labelled {
  std::int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Code;
  std::string Note;  // no size
  static void Describe(rec::Record<Labelled>& r) {
    r.Table("labelled");
    r.Field("ID", &Labelled::ID).PrimaryKey().AutoIncrement();
    r.Field("Name", &Labelled::Name).Size(8);
    r.Field("Code", &Labelled::Code).Type("varchar(4)");
    r.Field("Note", &Labelled::Note);
  }
};

// Every record write refuses a text longer than its column the same way on
// both engines, naming the field, and writes nothing; sizes count
// characters, as PostgreSQL does.
TEST_P(DialectTest, TextLongerThanItsColumnIsRefusedByEveryRecordWrite) {
  MustMigrate(h_, rec::Info<Labelled>());
  const std::string eight_wide = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 8 x "é"
  Labelled kept{.Name = eight_wide, .Code = "abcd", .Note = std::string(10000, 'x')};
  ASSERT_FALSE(h_.Insert(kept));
  auto stored = h_.First<Labelled>("id = ?", {kept.ID});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->Name, eight_wide);

  struct Case {
    std::string name;
    std::function<global::Error(Labelled)> write;
    Labelled row;
    std::string field;
    std::size_t max;
  };
  const Labelled name9{.Name = "123456789"};
  const Labelled code5{.Name = "n", .Code = "abcde"};
  Labelled update9 = kept;
  update9.Name = eight_wide + "x";
  const std::vector<Case> cases = {
      {"insert", [&](Labelled r) { return h_.Insert(r); }, name9, "Name", 8},
      {"insert, explicit VARCHAR", [&](Labelled r) { return h_.Insert(r); }, code5, "Code", 4},
      {"insert many",
       [&](Labelled r) {
         std::vector<Labelled> rows = {Labelled{.Name = "ok"}, r};
         return h_.InsertMany(rows);
       },
       name9, "Name", 8},
      {"save", [&](Labelled r) { return h_.Save(r); }, update9, "Name", 8},
      {"update", [&](Labelled r) { auto n = h_.Update(r); return n.ok() ? global::Error{} : n.error(); }, update9,
       "Name", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global::Error err = c.write(c.row);
    ASSERT_TRUE(err);
    const auto* f = err.As<global::TooLongField>();
    ASSERT_NE(f, nullptr) << err.Text();
    EXPECT_EQ(f->Field, c.field);
    EXPECT_EQ(f->Max, c.max);
  }
  EXPECT_EQ(*h_.Count<Labelled>(), 1) << "nothing of the refused writes was stored";
  EXPECT_EQ(h_.First<Labelled>("id = ?", {kept.ID})->Name, eight_wide);

  // The same check for statements written by hand.
  EXPECT_FALSE(db::CheckFits<Labelled>("Name", eight_wide));
  EXPECT_FALSE(db::CheckFits<Labelled>("Note", std::string(10000, 'x')));
  const global::Error hand = db::CheckFits<Labelled>("Code", "abcde");
  ASSERT_NE(hand.As<global::TooLongField>(), nullptr) << hand.Text();
  EXPECT_EQ(hand.As<global::TooLongField>()->Field, "Code");
  EXPECT_TRUE(db::CheckFits<Labelled>("Missing", ""));
}

TEST_P(DialectTest, ListArgumentsExpandAndLiteralsKeepTheirQuestionMarks) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  for (const char* name : {"a?", "b", "c", "d"}) {
    WidgetV1 w{.Name = name};
    ASSERT_FALSE(h_.Insert(w));
  }
  auto rows = h_.Find<WidgetV1>("name IN (?) OR name = 'a?'", {std::vector<std::string>{"b", "d"}});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Name, "a?");
  EXPECT_EQ((*rows)[2].Name, "d");
  auto none = h_.Find<WidgetV1>("name IN (?)", {std::vector<std::string>{}});
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto ci = h_.Find<WidgetV1>(db::CaseInsensitiveEquals(h_.GetDialect(), "name"), {"A?"});
  ASSERT_TRUE(ci.ok()) << ci.error().Text();
  EXPECT_EQ(ci->size(), 1u);
  auto big = h_.Query("SELECT " + db::GreatestExpr(h_.GetDialect(), "?", "?") + " AS g", {3, 7});
  ASSERT_TRUE(big.ok()) << big.error().Text();
}

TEST_P(DialectTest, DialectHelpersAgreeAcrossEngines) {
  db::Dialect d = GetParam();
  auto one = [&](const std::string& expr, const db::Args& args = {}) -> std::string {
    auto r = h_.Query("SELECT " + expr + " AS v", args);
    EXPECT_TRUE(r.ok()) << expr << ": " << r.error().Text();
    return r.ok() && !r->empty() ? r->rows[0][0].String() : "<error>";
  };
  EXPECT_EQ(one(db::DateExpr(d, "'2024-03-01T23:30:00-05:00'")), "2024-03-02");
  // Hour and weekday on the wall clock of UTC, whatever offset the text has.
  EXPECT_EQ(one(db::HourExpr(d, "'2024-03-01T23:30:00-05:00'")), "4");
  EXPECT_EQ(one(db::WeekdayExpr(d, "'2024-03-01T23:30:00-05:00'")), "6");
  EXPECT_EQ(one(db::HourExpr(d, "?"), {global::Time::FromUnix(1709769600)}), "0");
  EXPECT_EQ(one(db::WeekdayExpr(d, "?"), {global::Time::FromUnix(1709769600 + 9 * 3600 + 59 * 60)}), "4");
  EXPECT_EQ(one(db::GreatestExpr(d, "3", "7")), "7");
  EXPECT_EQ(one(db::LeastExpr(d, "3", "7")), "3");
  EXPECT_NE(one(db::NowExpr(d)), "<error>");

  MustMigrate(h_, rec::Info<WidgetV1>());
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA"}) {
    WidgetV1 w{.Name = name};
    ASSERT_FALSE(h_.Insert(w));
  }
  auto sorted = h_.Find<WidgetV1>({}, {}, {.order = db::OrderNoCase(d, "name") + ", id"});
  ASSERT_TRUE(sorted.ok()) << sorted.error().Text();
  std::vector<std::string> names;
  for (const auto& w : *sorted) names.push_back(w.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ALPHA", "beta", "gamma"}));
  auto like = h_.Count<WidgetV1>(db::CaseInsensitiveLike(d, "name"), {"alp%"});
  ASSERT_TRUE(like.ok()) << like.error().Text();
  EXPECT_EQ(*like, 2);

  // Decimal text compares as a number ("10" above "2", which text order
  // puts first), in double precision, and an empty text casts on both
  // engines (PostgreSQL refuses '' as a number).
  const auto cmp = [&](const char* a, const char* b) {
    return one("CASE WHEN " + db::NumericExpr(d, a) + " > " + db::NumericExpr(d, b) + " THEN 'gt' ELSE 'le' END");
  };
  EXPECT_EQ(cmp("'10'", "'2'"), "gt");
  EXPECT_EQ(cmp("'0.30000001'", "'0.3'"), "gt") << "a 4-byte REAL would make them equal";
  EXPECT_NE(one("COALESCE(" + db::NumericExpr(d, "''") + ", 0)"), "<error>");

  // A locked read inside a transaction, then an upsert of the same key.
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    auto row = tx.Query("SELECT id, name FROM widgets WHERE id = ?" + db::ForUpdate(d), {1});
    if (!row.ok()) return row.error();
    auto r = tx.Exec(db::UpsertSQL("widgets", {"id", "name"}, {"id"}, {"name"}), {1, "delta"});
    return r.ok() ? global::Error{} : r.error();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h_.First<WidgetV1>("id = ?", {1})->Name, "delta");
  auto keep = h_.Exec(db::UpsertSQL("widgets", {"id", "name"}, {"id"}, {}), {1, "ignored"});
  ASSERT_TRUE(keep.ok()) << keep.error().Text();
  EXPECT_EQ(h_.First<WidgetV1>("id = ?", {1})->Name, "delta");
  EXPECT_EQ(*h_.DeleteWhere<WidgetV1>("name <> ?", {"delta"}), 3);
  // A query after a change reports no changed rows of its own.
  EXPECT_EQ(*h_.Exec("SELECT id FROM widgets"), 0);
}

TEST_P(DialectTest, EscapedLikePatternsMatchTheirTextLiterally) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  // Each name is a near miss of another: an unescaped "%", "_" or "\"
  // would match its neighbour too.
  std::vector<std::string> all = {"50%", "5000", "a_b", "axb", "a\\b", "a\\\\b", "ab", "x50%y", "x5000y", "%_\\"};
  for (const std::string& name : all) {
    WidgetV1 w{.Name = name};
    ASSERT_FALSE(h_.Insert(w));
  }
  std::sort(all.begin(), all.end());
  const std::string where = "name LIKE ?" + std::string(db::kLikeEscape);
  auto names = [&](const std::string& pattern) {
    auto rows = h_.Find<WidgetV1>(where, {pattern});
    EXPECT_TRUE(rows.ok()) << pattern << ": " << rows.error().Text();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& w : *rows) out.push_back(w.Name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"percent, prefix", db::LikePrefix("50%"), {"50%"}},
      {"percent, contains", db::LikeContains("50%"), {"50%", "x50%y"}},
      {"underscore", db::LikePrefix("a_"), {"a_b"}},
      {"escape char", db::LikePrefix("a\\b"), {"a\\b"}},
      {"escape char twice", db::LikeContains("\\\\"), {"a\\\\b"}},
      // A pattern may not end in a lone escape character; the escaped one
      // stands for itself.
      {"trailing escape, prefix", db::LikePrefix("a\\"), {"a\\\\b", "a\\b"}},
      {"escape char alone", db::LikeContains("\\"), {"%_\\", "a\\\\b", "a\\b"}},
      {"every special at once", db::LikeContains("%_\\"), {"%_\\"}},
      {"plain text", db::LikeContains("500"), {"5000", "x5000y"}},
      {"empty contains all", db::LikeContains(""), all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(c.pattern), c.want);
  }
  EXPECT_EQ(db::EscapeLike("a%b_c\\d"), "a\\%b\\_c\\\\d");
  EXPECT_EQ(db::EscapeLike("%_\\"), "\\%\\_\\\\");
}

TEST_P(DialectTest, UnsignedValuesBeyondTheSignedRangeAreRefused) {
  MustMigrate(h_, rec::Info<Everything>());
  Everything e;
  e.Huge = UINT64_MAX;
  auto err = h_.Insert(e);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("does not fit a signed 64-bit integer"), std::string::npos) << err.Text();
  EXPECT_EQ(*h_.Count<Everything>(), 0);
}

TEST_P(DialectTest, AbortHookInterruptsARunningStatement) {
  int calls = 0;
  // Let the statement start, then ask to stop.
  auto h = h_.WithAbort([&] { return ++calls > 1; });
  std::string slow = GetParam() == db::Dialect::kPostgres
                         ? "SELECT pg_sleep(60)"
                         : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  auto started = std::chrono::steady_clock::now();
  auto r = h.Query(slow);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(global::errs::kCanceled)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The connection stays usable.
  auto ok = h_.Query("SELECT 1");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();

  auto [c, cancel] = context::WithCancel(context::Background());
  cancel();
  auto r2 = h_.WithContext(c).Exec("SELECT 1");
  EXPECT_TRUE(r2.error().Is(global::errs::kCanceled));
}

// Runs `wait` with a cancellable context, checks that it is still blocked
// after a moment, cancels, and checks that it ends within a second with a
// cancellation error. `why` names what should have held it.
void ExpectCancelEndsWait(const std::function<global::Error(const context::Context&)>& wait, const char* why) {
  auto [c, cancel] = context::WithCancel(context::Background());
  auto waiter = std::async(std::launch::async, [&wait, c = c] { return wait(c); });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << why;
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  global::Error err = waiter.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(global::errs::kCanceled)) << err.Text();
}

// A statement made for a request waits for a lock that another connection
// holds; cancelling the request's context ends the wait at once (SQLite's
// busy wait would otherwise last 5 s), with a cancellation error, and leaves
// the row alone. Both as a single statement and inside a transaction, whose
// BEGIN is where SQLite waits.
TEST_P(DialectTest, CancelledContextEndsAWaitForAnotherConnectionsLock) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  WidgetV1 w{.Name = "before"};
  ASSERT_FALSE(h_.Insert(w));
  const std::string update = "UPDATE widgets SET name = 'waiter' WHERE id = ?";
  struct Case {
    std::string name;
    std::function<global::Error(const db::DB&)> wait;
  } cases[] = {
      {"statement",
       [&](const db::DB& h) {
         auto r = h.Exec(update, {w.ID});
         return r.ok() ? global::Error{} : r.error();
       }},
      {"transaction",
       [&](const db::DB& h) {
         return h.Transaction([&](const db::DB& tx) {
           auto r = tx.Exec(update, {w.ID});
           return r.ok() ? global::Error{} : r.error();
         });
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<void> locked;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
      return h_.Transaction([&](const db::DB& tx) -> global::Error {
        auto r = tx.Exec("UPDATE widgets SET name = 'holder' WHERE id = ?", {w.ID});
        locked.set_value();
        release.get_future().wait();
        return r.ok() ? global::Error::New("rolled back on purpose") : r.error();
      });
    });
    locked.get_future().wait();
    ExpectCancelEndsWait([&](const context::Context& c) { return tc.wait(h_.WithContext(c)); },
                         "the lock did not hold the waiter");
    release.set_value();
    EXPECT_EQ(holder.get().Text(), "rolled back on purpose");
    auto after = h_.First<WidgetV1>("id = ?", {w.ID});
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(after->Name, "before");
  }
}

// A lock of one scope and key, taken in a transaction, holds every other
// transaction that asks for the same one until it ends; other keys and
// scopes pass (on PostgreSQL; a SQLite transaction holds the write lock
// anyway). Outside a transaction there is nothing it could hold.
TEST_P(DialectTest, TransactionLockHoldsTheSameScopeAndKeyUntilTheTransactionEnds) {
  EXPECT_EQ(h_.LockInTransaction("connections", 7).Text(), "lock \"connections\" taken outside a transaction");
  std::promise<void> locked;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return h_.Transaction([&](const db::DB& tx) -> global::Error {
      auto err = tx.LockInTransaction("connections", 7);
      locked.set_value();
      release.get_future().wait();
      return err;
    });
  });
  locked.get_future().wait();
  ExpectCancelEndsWait(
      [&](const context::Context& c) {
        return h_.WithContext(c).Transaction(
            [](const db::DB& tx) { return tx.LockInTransaction("connections", 7); });
      },
      "the lock did not hold the second transaction");
  if (GetParam() == db::Dialect::kPostgres) {
    // A fault here would wait for ever: the deadline turns it into a failure.
    auto [c, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(30));
    auto others = h_.WithContext(c).Transaction([](const db::DB& tx) -> global::Error {
      if (auto err = tx.LockInTransaction("connections", 8)) return err;
      return tx.LockInTransaction("themes", 7);
    });
    EXPECT_FALSE(others) << others.Text();
    cancel();
  }
  release.set_value();
  EXPECT_FALSE(holder.get());
  // Ended with its transaction: the next one takes it at once.
  EXPECT_FALSE(h_.Transaction([](const db::DB& tx) { return tx.LockInTransaction("connections", 7); }));
}

// With every pooled connection taken, a statement made for a request waits
// for one to come back; cancelling the request's context ends that wait too.
TEST_P(DialectTest, CancelledContextEndsAWaitForAPooledConnection) {
  auto one = db::Open({.dialect = GetParam(), .dsn = dsn_, .max_open = 1, .max_idle = 1});
  ASSERT_TRUE(one.ok()) << one.error().Text();
  std::promise<void> holding;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return one->Transaction([&](const db::DB&) -> global::Error {
      holding.set_value();
      release.get_future().wait();
      return {};
    });
  });
  holding.get_future().wait();
  ExpectCancelEndsWait(
      [&](const context::Context& c) {
        auto r = one->WithContext(c).Query("SELECT 1");
        return r.ok() ? global::Error{} : r.error();
      },
      "the pool did not make the caller wait");
  release.set_value();
  EXPECT_FALSE(holder.get());
  // The connection came back: a caller without a context gets it.
  auto after = one->Query("SELECT 1");
  EXPECT_TRUE(after.ok()) << after.error().Text();
  one->Close();
}

TEST_P(DialectTest, ConcurrentWritersAllLand) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
          WidgetV1 w{.Name = std::to_string(t) + "-" + std::to_string(i)};
          return tx.Insert(w);
        });
        if (err) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*h_.Count<WidgetV1>(), 160);
}

TEST_P(DialectTest, InsertManyWritesEveryRowInOneStatementAndReadsTheKeysBack) {
  MustMigrate(h_, rec::Info<Everything>());
  Everything first;
  first.Name = "before";
  ASSERT_FALSE(h_.Insert(first));

  auto counters = std::make_shared<db::OpCounters>();
  h_.AddCounters(counters);
  std::vector<Everything> rows(3);
  for (int i = 0; i < 3; ++i) {
    rows[i].Name = "row" + std::to_string(i);
    rows[i].Big = i * 10;
    rows[i].Tags = {std::to_string(i)};
    rows[i].Meta = Audit{.CreatedBy = "u" + std::to_string(i), .Revision = i};
  }
  ASSERT_FALSE(h_.InsertMany(rows));
  EXPECT_EQ(counters->writes.load(), 1) << "one statement for all rows";

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(rows[i].ID, first.ID);
    if (i) EXPECT_GT(rows[i].ID, rows[i - 1].ID);
    auto got = h_.First<Everything>("id = ?", {rows[i].ID});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Name, rows[i].Name) << "each key went back to its own row";
    EXPECT_EQ(got->Big, rows[i].Big);
    EXPECT_EQ(got->Tags, rows[i].Tags);
    EXPECT_EQ(got->Meta, rows[i].Meta);
  }

  // Nothing to insert runs nothing.
  std::vector<Everything> none;
  ASSERT_FALSE(h_.InsertMany(none));
  EXPECT_EQ(counters->writes.load(), 1);
  EXPECT_EQ(*h_.Count<Everything>(), 4);
}

TEST_P(DialectTest, InsertManyTakesGivenKeysAndRefusesMixedOnes) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  std::vector<WidgetV1> given = {{.ID = 10, .Name = "ten"}, {.ID = 20, .Name = "twenty"}};
  ASSERT_FALSE(h_.InsertMany(given));
  EXPECT_EQ(h_.First<WidgetV1>("id = ?", {20})->Name, "twenty");

  std::vector<WidgetV1> mixed = {{.Name = "new"}, {.ID = 30, .Name = "thirty"}};
  auto err = h_.InsertMany(mixed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "insert into widgets: rows mix generated and given keys");
  EXPECT_EQ(*h_.Count<WidgetV1>(), 2);
}

TEST_P(DialectTest, InsertManyWritesAllRowsOrNone) {
  MustMigrate(h_, rec::Info<Account>());
  std::vector<Account> dup = {{.Email = "a@x"}, {.Email = "b@x"}, {.Email = "a@x"}};
  auto err = h_.InsertMany(dup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();
  EXPECT_EQ(*h_.Count<Account>(), 0);

  // More values than one statement binds: several statements, one
  // transaction. The duplicate lies in the last statement, so the first
  // ones are undone too, and their keys are taken back.
  constexpr int kRows = 12000;  // three values a row: more than 32766 values
  std::vector<Account> many(kRows);
  for (int i = 0; i < kRows; ++i) many[i].Email = "user" + std::to_string(i) + "@x";
  many.back().Email = many.front().Email;
  err = h_.InsertMany(many);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(db::kUniqueViolation)) << err.Text();
  EXPECT_EQ(*h_.Count<Account>(), 0);
  EXPECT_EQ(many.front().ID, 0);

  many.back().Email = "last@x";
  ASSERT_FALSE(h_.InsertMany(many));
  EXPECT_EQ(*h_.Count<Account>(), kRows);
  for (int i : {0, 10921, 10922, kRows - 1}) {
    SCOPED_TRACE(i);
    auto got = h_.First<Account>("id = ?", {many[i].ID});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Email, many[i].Email);
  }
}

// The change stamp lets a reader keep a row: it stays while only reads
// happen and moves with every commit, the handle's own or another
// connection's (as another process's would), but not before a transaction
// commits.
TEST_P(DialectTest, ChangeStampMovesWithEveryCommitFromAnyWriter) {
  if (GetParam() == db::Dialect::kPostgres) {
    EXPECT_FALSE(h_.ChangeStamp().has_value());  // cannot tell: callers read every time
    return;
  }
  MustMigrate(h_, rec::Info<WidgetV1>());
  WidgetV1 first{.Name = "first"};
  ASSERT_FALSE(h_.Insert(first));
  db::DB other = Reopen();
  ASSERT_TRUE(other);

  auto stamp = h_.ChangeStamp();
  ASSERT_TRUE(stamp.has_value());
  struct Step {
    const char* name;
    std::function<void()> run;
    bool moves;
  };
  const Step steps[] = {
      {"a point read", [&] { ASSERT_TRUE(h_.First<WidgetV1>("id = ?", {first.ID}).ok()); }, false},
      {"a count and a query", [&] {
         ASSERT_TRUE(h_.Count<WidgetV1>().ok());
         ASSERT_TRUE(h_.Query("SELECT name FROM widgets").ok());
       }, false},
      {"another connection's read", [&] { ASSERT_TRUE(other.Find<WidgetV1>().ok()); }, false},
      {"an insert", [&] {
         WidgetV1 w{.Name = "second"};
         ASSERT_FALSE(h_.Insert(w));
       }, true},
      {"an update through Exec", [&] {
         ASSERT_TRUE(h_.Exec("UPDATE widgets SET name = ? WHERE id = ?", {"renamed", first.ID}).ok());
       }, true},
      {"another connection's update", [&] {
         ASSERT_TRUE(other.Exec("UPDATE widgets SET name = ? WHERE id = ?", {"theirs", first.ID}).ok());
       }, true},
      {"a committed transaction, not before its commit", [&] {
         auto before = h_.ChangeStamp();
         ASSERT_FALSE(h_.Transaction([&](const db::DB& tx) -> global::Error {
           WidgetV1 w{.Name = "in a transaction"};
           if (auto e = tx.Insert(w)) return e;
           EXPECT_EQ(h_.ChangeStamp(), before);
           return global::Error{};
         }));
       }, true},
      {"another connection's delete", [&] {
         ASSERT_TRUE(other.DeleteWhere<WidgetV1>("name = ?", {"second"}).ok());
       }, true},
      {"a write after the log was checkpointed and started over", [&] {
         ASSERT_TRUE(other.Query("PRAGMA wal_checkpoint(TRUNCATE)").ok());
         ASSERT_TRUE(other.Exec("UPDATE widgets SET name = ? WHERE id = ?", {"after", first.ID}).ok());
       }, true},
      {"a read after all that", [&] { ASSERT_TRUE(h_.First<WidgetV1>("id = ?", {first.ID}).ok()); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    auto now = h_.ChangeStamp();
    ASSERT_TRUE(now.has_value());
    if (step.moves) {
      EXPECT_NE(*now, *stamp);
    } else {
      EXPECT_EQ(*now, *stamp);
    }
    stamp = now;
  }
  other.Close();
  h_.Close();
  EXPECT_FALSE(h_.ChangeStamp().has_value());
}

TEST(ChangeStamp, MemoryDatabaseCountsItsOwnWrites) {
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = ":memory:"});
  ASSERT_TRUE(h.ok());
  MustMigrate(*h, rec::Info<WidgetV1>());
  auto before = h->ChangeStamp();
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(h->Find<WidgetV1>().ok());
  EXPECT_EQ(h->ChangeStamp(), before);
  WidgetV1 w{.Name = "w"};
  ASSERT_FALSE(h->Insert(w));
  auto after = h->ChangeStamp();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
  h->Close();
}

INSTANTIATE_TEST_SUITE_P(Dialects, DialectTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace

namespace {

struct Trade {
  std::int64_t ID = 0;
  types::SqlDecimal Price;
  std::optional<types::SqlDecimal> Fee;
  static void Describe(rec::Record<Trade>& r) {
    r.Name("dbtest.Trade").Table("trades");
    r.Field("ID", &Trade::ID).PrimaryKey();
    r.Field("Price", &Trade::Price);
    r.Field("Fee", &Trade::Fee);
  }
};

TEST_P(DialectTest, DecimalsAreStoredAsTextAndScannedByTheirOwnRules) {
  MustMigrate(h_, rec::Info<Trade>());
  Trade t{.Price = *types::SqlDecimal::Parse("12.3400"), .Fee = *types::SqlDecimal::Parse("0.10")};
  ASSERT_FALSE(h_.Insert(t));
  auto raw = h_.Query("SELECT price, fee FROM trades WHERE id = ?", {t.ID});
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(raw->At(0, "price"), db::Value("12.34"));
  EXPECT_EQ(raw->At(0, "fee"), db::Value("0.1"));
  auto back = h_.First<Trade>("id = ?", {t.ID});
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Price.String(), "12.34");
  ASSERT_TRUE(back->Fee.has_value());
  EXPECT_EQ(back->Fee->String(), "0.1");

  // NULL and the empty text read as zero; NULL leaves an optional empty.
  ASSERT_TRUE(h_.Exec("INSERT INTO trades (id, price, fee) VALUES (100, '', NULL)").ok());
  auto zero = h_.First<Trade>("id = ?", {100});
  ASSERT_TRUE(zero.ok()) << zero.error().Text();
  EXPECT_EQ(zero->Price.String(), "0");
  EXPECT_FALSE(zero->Fee.has_value());

  ASSERT_TRUE(h_.Exec("INSERT INTO trades (id, price) VALUES (101, 'abc')").ok());
  auto bad = h_.First<Trade>("id = ?", {101});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("SqlDecimal.Scan: failed to parse string \"abc\""), std::string::npos)
      << bad.error().Text();
}

}  // namespace

namespace {

struct Event {
  std::int64_t ID = 0;
  global::Time At;
  std::optional<global::Time> DeletedAt;
  static void Describe(rec::Record<Event>& r) {
    r.Name("dbtest.Event").Table("events");
    r.Field("ID", &Event::ID).PrimaryKey();
    r.Field("At", &Event::At).Index();
    r.Field("DeletedAt", &Event::DeletedAt).SoftDelete();
  }
};

TEST_P(DialectTest, TimesAreStoredSoThatTextOrderIsTimeOrder) {
  MustMigrate(h_, rec::Info<Event>());
  auto plus2 = global::FixedZone("", 2 * 3600);
  auto late = global::Time::Date(2024, 3, 1, 9, 30, 0, 500'000'000, plus2);  // 07:30:00.5Z
  auto early = global::Time::Date(2024, 3, 1, 7, 30, 0, 0, global::Location::UTC());
  auto middle = global::Time::Date(2024, 3, 1, 7, 30, 0, 250'000'000, global::Location::UTC());
  for (const auto& t : {late, early, middle}) {
    Event e{.At = t};
    ASSERT_FALSE(h_.Insert(e));
  }
  auto raw = h_.Query("SELECT at FROM events WHERE id = 1");
  ASSERT_TRUE(raw.ok()) << raw.error().Text();
  EXPECT_EQ(raw->rows[0][0], db::Value("2024-03-01T07:30:00.500000000Z"));

  auto ordered = h_.Find<Event>({}, {}, {.order = "at"});
  ASSERT_TRUE(ordered.ok()) << ordered.error().Text();
  ASSERT_EQ(ordered->size(), 3u);
  EXPECT_TRUE((*ordered)[0].At.Equal(early));
  EXPECT_TRUE((*ordered)[1].At.Equal(middle));
  EXPECT_TRUE((*ordered)[2].At.Equal(late));

  // Time arguments compare in the same form.
  EXPECT_EQ(*h_.Count<Event>("at >= ?", {middle}), 2);

  clk::Fake clock(global::Time::Date(2025, 1, 2, 3, 4, 5, 0, global::Location::UTC()).ToSys());
  clk::ScopedDefault use(clock);
  Event first{.ID = 1};
  ASSERT_EQ(*h_.Delete(first), 1);
  auto all = h_.Find<Event>("id = ?", {1}, {.unscoped = true});
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE((*all)[0].DeletedAt.has_value());
  EXPECT_TRUE((*all)[0].DeletedAt->Equal(global::Time::Date(2025, 1, 2, 3, 4, 5, 0, global::Location::UTC())));
  EXPECT_EQ(*h_.Count<Event>(), 2);
}

}  // namespace

namespace {

// Columns without a declared type keep each value in the storage class it
// was written with, so one SQLite table can hand every kind of stored value
// to every kind of field.
struct Loose {
  std::int64_t ID = 0;
  std::string Str;
  std::int64_t Int = 0;
  double Real = 0;
  std::int32_t Small = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  bool operator==(const Loose&) const = default;
  friend void PrintTo(const Loose& l, std::ostream* os) {
    *os << "{id " << l.ID << ", str " << ::testing::PrintToString(l.Str) << ", int " << l.Int << ", real " << l.Real
        << ", small " << l.Small << ", flag " << l.Flag << ", maybe "
        << (l.Maybe ? ::testing::PrintToString(*l.Maybe) : "none") << "}";
  }
  static void Describe(rec::Record<Loose>& r) {
    r.Name("dbtest.Loose").Table("loose");
    r.Field("ID", &Loose::ID).PrimaryKey();
    r.Field("Str", &Loose::Str).Column("s");
    r.Field("Int", &Loose::Int).Column("i");
    r.Field("Real", &Loose::Real).Column("r");
    r.Field("Small", &Loose::Small).Column("small");
    r.Field("Flag", &Loose::Flag).Column("flag");
    r.Field("Maybe", &Loose::Maybe).Column("maybe");
  }
};

class LooseTable : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("terminal-loose-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto h = db::Open({.dsn = (dir_ / "loose.db").string()});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    h_ = *h;
    ASSERT_TRUE(h_.Exec("CREATE TABLE loose (id INTEGER PRIMARY KEY, s, i, r, small, flag, maybe)").ok());
  }
  void TearDown() override {
    h_.Close();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  db::DB h_;
};

TEST_F(LooseTable, EachStoredValueReadsIntoEachFieldKind) {
  struct Case {
    std::string name;
    std::string column;  // empty: every column NULL
    std::string stored;  // SQL literal
    Loose want;          // ID is the case's row
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"every column NULL leaves the zero record", "", "", {}, ""},
      {"string from text", "s", "'abc'", {.Str = "abc"}, ""},
      {"string from text with a NUL byte", "s", "CAST(X'610062' AS TEXT)", {.Str = std::string("a\0b", 3)}, ""},
      {"string from blob", "s", "X'6869'", {.Str = "hi"}, ""},
      {"string from integer", "s", "42", {.Str = "42"}, ""},
      {"string from real", "s", "2.5", {.Str = "2.5"}, ""},
      {"int64 from integer", "i", "9223372036854775807", {.Int = INT64_MAX}, ""},
      {"int64 from text", "i", "'-42'", {.Int = -42}, ""},
      {"int64 from real drops the fraction", "i", "3.9", {.Int = 3}, ""},
      {"int64 from other text", "i", "'4x'", {}, "sql: Scan error on column \"i\": converting \"4x\" to an integer"},
      {"double from real", "r", "0.1", {.Real = 0.1}, ""},
      {"double from integer", "r", "7", {.Real = 7}, ""},
      {"double from text", "r", "'1.25'", {.Real = 1.25}, ""},
      {"int32 from integer", "small", "-5", {.Small = -5}, ""},
      {"int32 out of its range", "small", "3000000000", {}, "sql: Scan error on column \"small\""},
      {"bool from integer", "flag", "1", {.Flag = true}, ""},
      {"bool from text t", "flag", "'t'", {.Flag = true}, ""},
      {"bool from text 0", "flag", "'0'", {.Flag = false}, ""},
      {"optional string from text", "maybe", "'x'", {.Maybe = "x"}, ""},
      {"optional string from empty text", "maybe", "''", {.Maybe = ""}, ""},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::string insert = c.column.empty()
                             ? "INSERT INTO loose (id) VALUES (" + std::to_string(id) + ")"
                             : "INSERT INTO loose (id, " + c.column + ") VALUES (" + std::to_string(id) + ", " +
                                   c.stored + ")";
    ASSERT_TRUE(h_.Exec(insert).ok()) << insert;
    auto got = h_.First<Loose>("id = ?", {id});
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text().substr(0, c.want_err.size()), c.want_err) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    Loose want = c.want;
    want.ID = id;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(LooseTable, ARowThatCannotBeReadFailsFindUnlessTheStatementFailsFirst) {
  ASSERT_TRUE(h_.Exec("INSERT INTO loose (id, i) VALUES (1, 5), (2, 'x'), (3, -9223372036854775807 - 1)").ok());
  // Rows read into records as they come: the second fails the whole Find.
  auto two = h_.Find<Loose>("id < ?", {3});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Text(), "sql: Scan error on column \"i\": converting \"x\" to an integer");
  // The statement still runs to its end, and its own failure (abs of the
  // smallest integer overflows on the third row) is the one reported.
  auto all = h_.Find<Loose>("abs(i) >= 0");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Text(), "integer overflow");
  auto first = h_.Find<Loose>("id = 1");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Int, 5);
}

// Bytes kept in a binary column, read back into a string field.
struct Attachment {
  std::int64_t ID = 0;
  std::string Data;
  static void Describe(rec::Record<Attachment>& r) {
    r.Name("dbtest.Attachment").Table("attachments");
    r.Field("ID", &Attachment::ID).PrimaryKey();
    r.Field("Data", &Attachment::Data).Type("BYTEA");  // SQLite keeps blobs in any column
  }
};

TEST_P(DialectTest, QueriesReadEachStoredTypeAsItsValue) {
  const bool pg = GetParam() == db::Dialect::kPostgres;
  struct Case {
    std::string sqlite;
    std::string postgres;
    db::Value want;
  };
  const std::vector<Case> cases = {
      {"42", "42", db::Value(42)},
      {"-9223372036854775807", "CAST(-9223372036854775807 AS BIGINT)", db::Value(-INT64_MAX)},
      {"2.5", "CAST(2.5 AS DOUBLE PRECISION)", db::Value(2.5)},
      {"9e999", "CAST('Infinity' AS DOUBLE PRECISION)", db::Value(std::numeric_limits<double>::infinity())},
      {"'ab?'", "'ab?'", db::Value("ab?")},
      {"NULL", "NULL", db::Value()},
      {"X'00ff'", "'\\x00ff'::bytea", db::Value::Blob(std::string("\0\xff", 2))},
      {"TRUE", "TRUE", pg ? db::Value(true) : db::Value(1)},
  };
  for (const auto& c : cases) {
    const std::string& expr = pg ? c.postgres : c.sqlite;
    SCOPED_TRACE(expr);
    auto rows = h_.Query("SELECT " + expr + " AS v, 1 AS w");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(rows->columns, (std::vector<std::string>{"v", "w"}));
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->At(0, "v"), c.want) << rows->At(0, "v").String();
  }

  MustMigrate(h_, rec::Info<Attachment>());
  const std::string bytes("\0\x01zip\xff", 6);
  ASSERT_TRUE(h_.Exec("INSERT INTO attachments (id, data) VALUES (?, ?)", {7, db::Value::Blob(bytes)}).ok());
  auto got = h_.First<Attachment>("id = ?", {7});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Data, bytes);
}

TEST_P(DialectTest, FindPagesWithLimitOffsetOrderAndSoftDeletes) {
  MustMigrate(h_, rec::Info<Account>());
  for (const char* email : {"a@x", "b@x", "c@x", "d@x", "e@x"}) {
    Account a{.Email = email, .Plan = email[0] < 'c' ? "free" : "pro"};
    ASSERT_FALSE(h_.Insert(a));
  }
  Account c{.ID = 3};
  ASSERT_EQ(*h_.Delete(c), 1);  // soft: hidden unless unscoped

  struct Case {
    std::string name;
    std::string where;
    db::Args args;
    db::FindOptions options;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"all live rows in key order", "", {}, {}, {"a@x", "b@x", "d@x", "e@x"}},
      {"unscoped includes the deleted row", "", {}, {.unscoped = true}, {"a@x", "b@x", "c@x", "d@x", "e@x"}},
      {"limit", "", {}, {.limit = 2}, {"a@x", "b@x"}},
      {"offset without limit", "", {}, {.offset = 3}, {"e@x"}},
      {"limit and offset", "", {}, {.limit = 2, .offset = 1}, {"b@x", "d@x"}},
      {"order", "", {}, {.order = "email DESC", .limit = 3}, {"e@x", "d@x", "b@x"}},
      {"where with OR stays inside its parentheses", "plan = ? OR plan = ?", {"pro", "none"}, {}, {"d@x", "e@x"}},
      {"where, unscoped, order and offset", "plan = ?", {"pro"}, {.order = "id DESC", .offset = 1, .unscoped = true},
       {"d@x", "c@x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = h_.Find<Account>(c.where, c.args, c.options);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<std::string> emails;
    for (const auto& a : *got) emails.push_back(a.Email);
    EXPECT_EQ(emails, c.want);
  }
  auto deleted = h_.First<Account>("email = ?", {"c@x"});
  EXPECT_TRUE(deleted.error().Is(global::errs::kNotFound));
}

TEST_P(DialectTest, AConnectionComesBackWhenFillingARecordThrows) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  for (const char* name : {"a", "b"}) {
    WidgetV1 w{.Name = name};
    ASSERT_FALSE(h_.Insert(w));
  }
  auto throwing = [](void*) -> void* { throw std::runtime_error("no room"); };
  EXPECT_THROW((void)h_.ScanRecords(rec::Info<WidgetV1>(), "", {}, {}, nullptr, throwing), std::runtime_error);
  auto all = h_.Find<WidgetV1>();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  // Every connection is accounted for: none is still out.
  auto err = h_.CloseAndWait(0ms);
  EXPECT_FALSE(err) << err.Text();
}

TEST_P(DialectTest, FindCountsThePlaceholdersOfItsConditionAndOrder) {
  MustMigrate(h_, rec::Info<WidgetV1>());
  for (const char* name : {"a", "b", "c"}) {
    WidgetV1 w{.Name = name};
    ASSERT_FALSE(h_.Insert(w));
  }
  struct Case {
    std::string name;
    std::string where;
    db::Args args;
    std::string order;
    std::string want;  // names found, or the error
  };
  const std::vector<Case> cases = {
      {"condition", "name <> ?", {"b"}, "", "a c"},
      {"order", "", {"b"}, "CASE WHEN name = ? THEN 0 ELSE 1 END, id", "b a c"},
      {"condition and order", "id > ?", {1, "c"}, "CASE WHEN name = ? THEN 0 ELSE 1 END", "c b"},
      {"quoted question mark", "name <> 'a?' AND name <> ?", {"c"}, "", "a b"},
      {"too few for the condition", "name = ? OR name = ?", {"a"}, "", "sql: more placeholders than the 1 arguments given"},
      {"too few for the order", "", {}, "CASE WHEN name = ? THEN 0 ELSE 1 END",
       "sql: more placeholders than the 0 arguments given"},
      {"too many", "name = ?", {"a", "b"}, "", "sql: 2 arguments given for 1 placeholders"},
      {"a quoted one is no placeholder", "name = '?'", {"a"}, "", "sql: 1 arguments given for 0 placeholders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = h_.Find<WidgetV1>(c.where, c.args, {.order = c.order});
    std::string names;
    if (got.ok()) {
      for (const auto& w : *got) names += (names.empty() ? "" : " ") + w.Name;
    }
    EXPECT_EQ(got.ok() ? names : got.error().Text(), c.want);
  }
}

}  // namespace
