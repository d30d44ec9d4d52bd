// Lists grown by appends share their prefix; every value reads as plain JSON.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tarnel/graph/channel_value.hpp"

namespace tarnel::graph {
namespace {

// appended never changes its receiver. one is appended to twice, each result keeps its own tail,
// and start and one still read as before.
TEST(ChannelValue, AppendsLeaveOlderSnapshotsAsTheyWere) {
  ChannelValue start(json::array({1}));
  ChannelValue one = start.appended(2);
  ChannelValue two = one.appended(json::array({3, 4}));
  ChannelValue branch = one.appended("b");  // a second append to the same snapshot
  EXPECT_EQ(*start, json::array({1}));
  EXPECT_EQ(*one, json::array({1, 2}));
  EXPECT_EQ(*two, json::array({1, 2, 3, 4}));
  EXPECT_EQ(*branch, json::array({1, 2, "b"}));
}

TEST(ChannelValue, NullStartsAListAndAnEmptyAppendKeepsIt) {
  EXPECT_EQ(*ChannelValue().appended(json::array()), json::array());
  EXPECT_EQ(*ChannelValue().appended(json::object({{"k", 1}})), json::array({json::object({{"k", 1}})}));
}

// An object counts as a scalar here: only null and arrays accept an append, and each refusal is a
// std::runtime_error.
TEST(ChannelValue, RefusesToAppendToAScalar) {
  for (const json& current : {json(1), json("s"), json::object()})
    EXPECT_THROW(ChannelValue(current).appended(1), std::runtime_error) << current;
}

// The same checks run on a value built from three appends and on one plain array. find_last must
// give the same last match however the items are split, including 1, which sits in the oldest
// chunk.
TEST(ChannelValue, FindsTheLastMatchingItemAcrossChunksAndInPlainLists) {
  ChannelValue chain = ChannelValue(json::array({1, 12, 3})).appended(json::array({4, 15})).appended(6);
  ChannelValue plain(json::array({1, 12, 3, 4, 15, 6}));
  for (const ChannelValue* v : {&chain, &plain}) {
    const json* big = v->find_last([](const json& i) { return i.get<int>() > 10; });
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, 15);
    const json* first = v->find_last([](const json& i) { return i == 1; });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    EXPECT_FALSE(v->find_last([](const json& i) { return i == 99; }));
    EXPECT_FALSE(v->is_empty_or_null());
  }
  // A non-array value has no items to search, so even an always-true predicate yields nullptr.
  EXPECT_FALSE(ChannelValue(json::object({{"k", 1}})).find_last([](const json&) { return true; }));
  EXPECT_TRUE(ChannelValue().is_empty_or_null());
  EXPECT_TRUE(ChannelValue().appended(json::array()).is_empty_or_null());
  // Zero is not empty: only null or an empty array count as empty.
  EXPECT_FALSE(ChannelValue(json(0)).is_empty_or_null());
}

// Each append adds one link, so the chain is 300000 deep. The test passes only if releasing it on
// reset does not exhaust the stack.
TEST(ChannelValue, AVeryLongChainIsFreedWithoutRecursion) {
  ChannelValue v(json::array());
  for (int i = 0; i < 300000; ++i) v = v.appended(i);
  EXPECT_EQ(v->size(), 300000u);
  EXPECT_EQ(v->back(), 299999);
  v = ChannelValue();  // frees the whole chain
  EXPECT_TRUE(v->is_null());
}

}  // namespace
}  // namespace tarnel::graph
