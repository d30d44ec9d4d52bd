// Lists grown by appends share their prefix; every value reads as plain JSON.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tarnel/graph/channel_value.hpp"

namespace tarnel::graph {
namespace {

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

TEST(ChannelValue, RefusesToAppendToAScalar) {
  for (const json& current : {json(1), json("s"), json::object()})
    EXPECT_THROW(ChannelValue(current).appended(1), std::runtime_error) << current;
}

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
