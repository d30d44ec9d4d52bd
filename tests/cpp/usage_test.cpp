// Usage accounting: provider reports kept apart from charged and reserved
// budget figures.
#include <gtest/gtest.h>

#include <limits>

#include "tarnel/provider/usage.hpp"

namespace {

// Builds a Final report with only the counts that are given set.
osk::Usage usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::optional<std::uint64_t> total) {
  osk::Usage u;
  if (in) u.input_total = osk::Count{*in};
  if (out) u.output_total = osk::Count{*out};
  if (total) u.total = osk::Count{*total};
  u.stage = osk::UsageStage::Final;
  return u;
}

}  // namespace

TEST(UsageAccumulator, FinalReportsSumPresentCountsAndCharge) {
  tarnel::UsageAccumulator acc;
  // Each report is charged its input plus output, or else its total: 10 + 5 = 15 here and 7 next,
  // giving 22. Snapshot fields sum whichever counts are present, so input is 10 + 1 = 11.
  acc.add(usage(10, 5, std::nullopt));  // charged input + output
  acc.add(usage(1, std::nullopt, 7));   // charged its total
  auto s = acc.snapshot();
  EXPECT_EQ(s.input_total->value, 11u);
  EXPECT_EQ(s.output_total->value, 5u);
  EXPECT_EQ(s.total->value, 7u);
  EXPECT_FALSE(s.reasoning.has_value());
  EXPECT_EQ(s.stage, osk::UsageStage::Final);
  auto a = acc.authority_snapshot();
  EXPECT_EQ(a.charged, 22u);
  EXPECT_TRUE(a.has_report);
}

TEST(UsageAccumulator, PartialReportsShowButAreNeverCharged) {
  tarnel::UsageAccumulator acc;
  // observe() records a Partial report that shows in the snapshot but is never charged, so
  // total_tokens_wide stays 0 and has_report stays false.
  acc.observe(usage(3, 1, std::nullopt));
  EXPECT_EQ(acc.snapshot().stage, osk::UsageStage::Partial);
  EXPECT_EQ(acc.snapshot().input_total->value, 3u);
  EXPECT_EQ(acc.total_tokens_wide(), 0u);
  EXPECT_FALSE(acc.authority_snapshot().has_report);
  acc.add(usage(3, 2, std::nullopt));  // the final report replaces the partial one
  EXPECT_EQ(acc.snapshot().input_total->value, 3u);
  EXPECT_EQ(acc.total_tokens_wide(), 5u);
}

TEST(UsageAccumulator, ReservationsWidenTheTotalAndSaturate) {
  tarnel::UsageAccumulator acc;
  acc.reserve(100);
  EXPECT_EQ(acc.total_tokens_wide(), 100u);
  // Reserving max on top of 100 saturates at max instead of wrapping. Releasing max then floors
  // reserved at 0 instead of going below it.
  acc.reserve(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(acc.total_tokens_wide(), std::numeric_limits<std::uint64_t>::max());
  acc.release(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(acc.authority_snapshot().reserved, 0u);
}
