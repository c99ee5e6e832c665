#include "launcher/shell/page_reloads.h"

#include <gtest/gtest.h>

namespace tavro::shell {
namespace {

using namespace std::chrono_literals;

TEST(ReloadBudget, AllowsAFewReloadsInAnyMinute) {
  const ReloadBudget::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
  };
  // Three quick ends are reloaded, the fourth within the minute is not; once
  // the first is a minute old there is room for one more, and a refusal
  // doesn't count against later ones.
  const Step steps[] = {{0s, true},  {1s, true},        {2s, true},         {3s, false},
                        {59s, false}, {60s, true},      {60500ms, false},   {61s, true},
                        {62s, true},  {62100ms, false}, {200s, true}};
  ReloadBudget budget;
  for (const auto& s : steps) EXPECT_EQ(budget.take(t0 + s.at), s.allowed) << s.at.count() << " ms";
}

}  // namespace
}  // namespace tavro::shell
