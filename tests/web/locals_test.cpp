// A request's typed values: found by their key, assigned in place, kept
// apart from the named ones, carried whole to a WebSocket connection, and
// each destroyed exactly once, whether it sits inline or on the heap.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/locals.hpp"
#include "web/test_client.hpp"
#include "web/websocket.hpp"

namespace web {
namespace {

struct Counts {
  int made = 0;
  int ended = 0;
  int live() const { return made - ended; }
};

// A value that counts its constructions and destructions; `Pad` bytes make
// it fit the inline room or not.
template <std::size_t Pad>
struct Tracked {
  Tracked(Counts* c, int v) : counts(c), value(v) { ++counts->made; }
  Tracked(const Tracked& o) : counts(o.counts), value(o.value) { ++counts->made; }
  Tracked(Tracked&& o) noexcept : counts(o.counts), value(o.value) { ++counts->made; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { ++counts->ended; }

  Counts* counts;
  int value;
  std::array<char, Pad> pad{};
};

using Small = Tracked<8>;
using Large = Tracked<64>;
static_assert(sizeof(Small) <= Locals::kInlineBytes);
static_assert(sizeof(Large) > Locals::kInlineBytes);

template <class T>
class LocalsLifetime : public ::testing::Test {};
using ValueKinds = ::testing::Types<Small, Large>;
TYPED_TEST_SUITE(LocalsLifetime, ValueKinds);

// Set, read, overwrite, erase, set again, hand over, end: at every step
// exactly the values the store holds are alive.
TYPED_TEST(LocalsLifetime, EachValueIsDestroyedOnce) {
  using T = TypeParam;
  static constexpr LocalKey<T> kA{"a"};
  static constexpr LocalKey<T> kB{"b"};
  Counts counts;
  {
    Locals first;
    EXPECT_EQ(first.Get(kA), nullptr);

    T& a = first.Set(kA, T(&counts, 1));
    first.Set(kB, T(&counts, 2));
    EXPECT_EQ(counts.live(), 2);
    ASSERT_NE(first.Get(kA), nullptr);
    EXPECT_EQ(first.Get(kA), &a);
    EXPECT_EQ(first.Get(kA)->value, 1);
    EXPECT_EQ(first.Get(kB)->value, 2);

    // Overwriting assigns in place: the same object, one value alive.
    EXPECT_EQ(&first.Set(kA, T(&counts, 3)), &a);
    EXPECT_EQ(a.value, 3);
    EXPECT_EQ(counts.live(), 2);

    EXPECT_TRUE(first.Erase(kA));
    EXPECT_FALSE(first.Erase(kA));
    EXPECT_EQ(first.Get(kA), nullptr);
    EXPECT_EQ(first.Get(kB)->value, 2);
    EXPECT_EQ(counts.live(), 1);

    first.Set(kA, T(&counts, 4));
    EXPECT_EQ(counts.live(), 2);

    // The hand-over to a connection moves the values; the emptied store
    // destroys nothing twice.
    Locals second(std::move(first));
    EXPECT_EQ(first.Get(kA), nullptr);
    EXPECT_EQ(first.Get(kB), nullptr);
    EXPECT_EQ(second.Get(kA)->value, 4);
    EXPECT_EQ(second.Get(kB)->value, 2);
    EXPECT_EQ(counts.live(), 2);
    // The emptied store is usable again, and its new values are its own.
    first.Set(kA, T(&counts, 9));
    EXPECT_EQ(first.Get(kA)->value, 9);
    EXPECT_EQ(second.Get(kA)->value, 4);
    EXPECT_EQ(counts.live(), 3);
  }
  EXPECT_EQ(counts.live(), 0);
  EXPECT_GT(counts.made, 0);
}

TEST(Locals, KeysOfOneTypeAndNamesAreKeptApart) {
  static constexpr LocalKey<int> kFirst{"same"};
  static constexpr LocalKey<int> kSecond{"same"};
  static constexpr LocalKey<std::string> kText{"text"};
  Locals l;
  l.Set(kFirst, 1);
  l.Set(kSecond, 2);
  l.SetNamed("text", std::string("named"));
  l.Set(kText, std::string("typed"));
  EXPECT_EQ(*l.Get(kFirst), 1);
  EXPECT_EQ(*l.Get(kSecond), 2);
  EXPECT_EQ(*l.Get(kText), "typed");
  ASSERT_NE(l.Named("text"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*l.Named("text")), "named");
  EXPECT_EQ(l.Named("same"), nullptr);
  l.SetNamed("text", 7);
  EXPECT_EQ(std::any_cast<int>(*l.Named("text")), 7);
}

TEST(Locals, ValuesOfSeveralTypesReadBackAsSet) {
  static constexpr LocalKey<bool> kFlag{"flag"};
  static constexpr LocalKey<std::uint64_t> kID{"id"};
  static constexpr LocalKey<std::shared_ptr<const std::string>> kShared{"shared"};
  static constexpr LocalKey<std::array<char, 32>> kBytes{"bytes"};
  static constexpr LocalKey<std::vector<int>> kList{"list"};
  static constexpr LocalKey<std::array<std::uint64_t, 16>> kWide{"wide"};  // beyond the inline room
  std::array<char, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  std::array<std::uint64_t, 16> wide;
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = 1000 + i;
  auto shared = std::make_shared<const std::string>("session");

  Locals l;
  l.Set(kFlag, false);
  l.Set(kID, std::uint64_t{1} << 40);
  l.Set(kShared, shared);
  l.Set(kBytes, bytes);
  l.Set(kList, std::vector<int>{3, 1, 2});
  l.Set(kWide, wide);
  ASSERT_NE(l.Get(kFlag), nullptr);  // false is a value, not an absence
  EXPECT_FALSE(*l.Get(kFlag));
  EXPECT_EQ(*l.Get(kID), std::uint64_t{1} << 40);
  EXPECT_EQ(*l.Get(kShared), shared);
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(*l.Get(kBytes), bytes);
  EXPECT_EQ(*l.Get(kList), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(*l.Get(kWide), wide);

  Locals moved(std::move(l));
  EXPECT_EQ(*moved.Get(kShared), shared);
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(*moved.Get(kBytes), bytes);
  EXPECT_EQ(*moved.Get(kWide), wide);
}

// More values than the inline room: every one stays found, and a pointer
// taken early stays valid while later values are added and erased.
TEST(Locals, ManyValuesStayFoundAndInPlace) {
  static constexpr std::size_t kCount = 3 * Locals::kInlineSlots;
  static const std::vector<std::unique_ptr<LocalKey<Small>>> keys = [] {
    std::vector<std::unique_ptr<LocalKey<Small>>> out;
    for (std::size_t i = 0; i < kCount; ++i) out.push_back(std::make_unique<LocalKey<Small>>("many"));
    return out;
  }();
  Counts counts;
  {
    Locals l;
    Small* first = &l.Set(*keys[0], Small(&counts, 0));
    for (std::size_t i = 1; i < kCount; ++i) l.Set(*keys[i], Small(&counts, static_cast<int>(i)));
    EXPECT_EQ(counts.live(), static_cast<int>(kCount));
    EXPECT_EQ(l.Get(*keys[0]), first);
    for (std::size_t i = 0; i < kCount; ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(l.Get(*keys[i]), nullptr);
      EXPECT_EQ(l.Get(*keys[i])->value, static_cast<int>(i));
    }
    // Erased entries, inline and beyond, are taken again.
    const std::size_t gone[] = {2, Locals::kInlineSlots + 1};
    for (std::size_t i : gone) EXPECT_TRUE(l.Erase(*keys[i]));
    EXPECT_EQ(counts.live(), static_cast<int>(kCount) - 2);
    for (std::size_t i : gone) l.Set(*keys[i], Small(&counts, -static_cast<int>(i)));
    for (std::size_t i : gone) EXPECT_EQ(l.Get(*keys[i])->value, -static_cast<int>(i));
    EXPECT_EQ(l.Get(*keys[0]), first);

    Locals moved(std::move(l));
    for (std::size_t i = 1; i < kCount; ++i) ASSERT_NE(moved.Get(*keys[i]), nullptr);
    EXPECT_EQ(moved.Get(*keys[kCount - 1])->value, static_cast<int>(kCount - 1));
    EXPECT_EQ(counts.live(), static_cast<int>(kCount));
  }
  EXPECT_EQ(counts.live(), 0);
}

constexpr LocalKey<Large> kRequestValue{"test.request"};
constexpr LocalKey<int> kSeen{"test.seen"};

// A request's values live as long as the request: the chain's later
// handlers see them, the next request starts without them, and each is
// destroyed once when its request ends.
TEST(Locals, RequestValuesEndWithTheRequest) {
  Counts counts;
  App app;
  app.Use([&](Ctx& c) {
    const bool had = c.Get(kRequestValue) != nullptr;
    c.Set(kRequestValue, Large(&counts, 5));
    c.Set(kSeen, had ? 1 : 0);
    c.Next();
  });
  app.Get("/v", [](Ctx& c) {
    const Large* v = c.Get(kRequestValue);
    c.SendString(std::to_string(v ? v->value : -1) + "/" + std::to_string(*c.Get(kSeen)));
  });
  TestClient client(app);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.Get("/v").body, "5/0");
    EXPECT_EQ(counts.live(), 0);
  }
  EXPECT_GE(counts.made, 2);
}

struct NullTransport final : internal::WsTransport {
  bool Send(std::string, WsType) override { return true; }
  void Close(int, std::string) override {}
  bool IsOpen() const override { return true; }
};

TEST(Locals, ConnectionKeepsTheRequestsTypedValues) {
  static constexpr LocalKey<std::string> kUser{"user"};
  static constexpr LocalKey<int> kLater{"later"};
  Locals request;
  request.Set(kUser, std::string("ann"));
  request.SetNamed("named", 3);
  WsConn conn(std::make_shared<NullTransport>(), "127.0.0.1", std::move(request));
  EXPECT_EQ(conn.Get(kUser), std::optional<std::string>("ann"));
  EXPECT_EQ(std::any_cast<int>(conn.Locals("named")), 3);
  EXPECT_EQ(conn.Get(kLater), std::nullopt);
  conn.Set(kLater, 9);
  conn.Set(kUser, std::string("bob"));
  EXPECT_EQ(conn.Get(kLater), std::optional<int>(9));
  EXPECT_EQ(conn.Get(kUser), std::optional<std::string>("bob"));
}

}  // namespace
}  // namespace web
