// kestrova-test-label: concurrency
#include "support/watermark.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kestrova::support {
namespace {

using namespace std::chrono_literals;

// Here raise(2) after raise(4) leaves the level at 4. waitFor(3) returns at once because 4 ≥ 3,
// reporting 4 of 10. raise(99) stops at the size of 10. whole() reports done only once the level
// reaches the total.
TEST(Watermark, GivesWhatIsReleasedAndNeverMoreThanTheSize) {
  Watermark mark;
  mark.start(10);
  mark.raise(4);
  mark.raise(2);  // never down
  auto got = mark.waitFor(Context::background(), 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->level, 4u);
  EXPECT_EQ(got->total, 10u);
  EXPECT_FALSE(mark.whole().done());
  mark.raise(99);
  got = mark.waitFor(Context::background(), 1'000);  // a wish beyond the size ends at it
  ASSERT_TRUE(got);
  EXPECT_EQ(got->level, 10u);
  EXPECT_TRUE(mark.whole().done());
}

// Each case first leaves a reader blocked on 8 bytes with only 3 released. A raise to 8 wakes it
// at level 8, and complete wakes it at the full 10. fail() wakes it with kWriterFailed, and
// cancelling its context gives "context canceled".
TEST(Watermark, AWaitingReaderWakesForTheWriterItsFailureAndItsContext) {
  struct Case {
    const char* name;
    std::function<void(Watermark&, const CancelableContext&)> act;
    std::optional<std::uint64_t> level;  // else the error
    std::string error;
  } cases[] = {
      {"raised", [](Watermark& m, const CancelableContext&) { m.raise(8); }, 8, ""},
      {"completed", [](Watermark& m, const CancelableContext&) { m.complete(); }, 10, ""},
      {"failed", [](Watermark& m, const CancelableContext&) { m.fail(); }, std::nullopt,
       std::string(Watermark::kWriterFailed)},
      {"cancelled", [](Watermark&, const CancelableContext& c) { c.cancel(); }, std::nullopt,
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watermark mark;
    auto ctx = withCancel(Context::background());
    mark.start(10);
    mark.raise(3);
    auto waiting = std::async(std::launch::async, [&] { return mark.waitFor(ctx, 8); });
    // The 50ms timeout shows the reader is blocked before the action, so the wake that follows
    // comes from that action.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "3 of 8 bytes is not enough";
    c.act(mark, ctx);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto got = waiting.get();
    if (c.level) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->level, *c.level);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrova::support
