#include "global/error.hpp"

#include <gtest/gtest.h>

#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace global {
namespace {

const Error kSentinel = Error::New("sentinel");

TEST(Error, WrapKeepsCauseRecognisable) {
  Error inner = Errorf("reading %s: %w", "a.txt", kSentinel);
  Error outer = Errorf("loading: %w", inner);
  EXPECT_EQ(outer.Text(), "loading: reading a.txt: sentinel");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(Error::New("sentinel").Is(kSentinel)) << "equal text is not the same error";
  EXPECT_FALSE(Errorf("%v", kSentinel).Is(kSentinel)) << "%v formats without wrapping";
  EXPECT_TRUE(Error::Wrap(kSentinel, "ctx").Is(kSentinel));
  EXPECT_EQ(Error::Wrap(kSentinel, "ctx").Text(), "ctx: sentinel");
}

// A failure that is both a named kind and the cause behind it keeps both:
// callers test the kind, the log and payload lookups still reach the cause.
TEST(Error, SeveralWrappedErrorsAreEachRecognisable) {
  const Error kind = Error::New("failed to open cache");
  struct Code {
    int value;
  };
  const Error cause = Error::WithPayload("mkdir /x: permission denied", Code{13}, Error::New("permission denied"));
  const Error other = Error::New("other");
  Error both = Errorf("%w: %w", kind, cause);
  EXPECT_EQ(both.Text(), "failed to open cache: mkdir /x: permission denied");
  EXPECT_TRUE(both.Is(kind));
  EXPECT_TRUE(both.Is(cause));
  EXPECT_FALSE(both.Is(other));
  ASSERT_NE(both.As<Code>(), nullptr);
  EXPECT_EQ(both.As<Code>()->value, 13);
  EXPECT_EQ(both.Unwrap(), kind);
  // Wrapped once more, and with an empty error among them.
  Error outer = Errorf("loading: %w", Errorf("%w %w %w", kind, Error{}, cause));
  EXPECT_TRUE(outer.Is(kind));
  EXPECT_TRUE(outer.Is(cause));
  EXPECT_EQ(Errorf("%w", Error{}).Unwrap(), Error{});
}

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(Sprintf("%v", ok), "<nil>");
}

TEST(ExtError, WithoutCauseNamesItsCode) {
  ExtError e = NewExtError(kCodeNotFound);
  EXPECT_EQ(e.Error(), "error 1018");
  EXPECT_EQ(e.UserMessage, "");
  logging::Capture cap;
  e.Log();
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "error 1018"));
}

TEST(ExtError, LogUsesFirstTagOnly) {
  logging::Capture cap;
  NewExtError(kCodeInternal, Error::New("disk full"), "Internal error.").Log("brimel_taxes", "ignored");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[brimel_taxes] disk full");
  EXPECT_EQ(lines[0].level, logging::Level::kError);
}

TEST(ExtError, ErrorIsCauseNotSentence) {
  ExtError e = NewExtError(kCodeWrongCredentials, Error::New("bad hash"), "Invalid password.");
  EXPECT_EQ(e.Error(), "bad hash");
  EXPECT_EQ(e.UserMessage, "Invalid password.");
}

TEST(ExtError, TravelsAsErrorAndIsFoundAgain) {
  Error cause = Error::New("row missing");
  Error err = NewExtError(kCodeNotFound, cause, "Entry not found.");
  Error wrapped = Errorf("service: %w", err);
  const ExtError* found = AsExtError(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, kCodeNotFound);
  EXPECT_EQ(found->UserMessage, "Entry not found.");
  EXPECT_TRUE(wrapped.Is(cause));

  ExtError plain = ToExtError(Error::New("boom"), "Failed to save setting.");
  EXPECT_EQ(plain.Code, kCodeInternal);
  EXPECT_EQ(plain.UserMessage, "Failed to save setting.");
  EXPECT_EQ(ToExtError(err).Code, kCodeNotFound);
}

TEST(ExtError, FatalReachesFatalHandler) {
  logging::Capture cap;
  NewExtError(kCodeInternal, Error::New("no secret")).Fatal("security");
  EXPECT_EQ(cap.FatalCount(), 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "[security] no secret"));
}

TEST(Logging, LevelsFilterButFatalAlwaysWrites) {
  logging::Capture cap;
  auto prev = logging::GetLevel();
  logging::SetLevel(logging::Level::kWarn);
  logging::Infof("hidden %d", 1);
  logging::Warnf("shown %d", 2);
  logging::Logger tagged("[agents] ");
  tagged.Errorf("failed: %v", Error::New("x"));
  logging::SetLevel(prev);
  EXPECT_EQ(cap.Text(), "shown 2\n[agents] failed: x\n");
}

}  // namespace
}  // namespace global
