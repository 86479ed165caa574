// The fixture of every behaviour test: such a test starts boxes in network
// namespaces of its own, which only root may make, so without root it is
// skipped, with the reason, instead of failing.
#pragma once

#include <gtest/gtest.h>

#include "box.h"

namespace vorn::test {

class BoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canMakeNamespaces()) {
            GTEST_SKIP() << "needs root: the test makes network namespaces (ip netns)";
        }
    }
};

template <typename Param>
class BoxTestWithParam : public BoxTest, public ::testing::WithParamInterface<Param> {};

}  // namespace vorn::test
