#include "internal/metrics/root_controllers.h"

#include <gtest/gtest.h>

namespace {

TEST(RootControllers, UsageControllersLacking) {
  struct Case {
    const char* text;
    std::vector<std::string> lacking;
  } cases[] = {
      {"cpuset cpu io memory hugetlb pids rdma misc\n", {}},
      // A hybrid host: memory and io bound to v1.
      {"cpuset cpu pids\n", {"memory", "io"}},
      {"", {"memory", "io"}},
      {"memory\n", {"io"}},
      // Whole words only.
      {"memoryx iox\n", {"memory", "io"}},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::UsageControllersLacking(c.text), c.lacking) << c.text;
}

}  // namespace
