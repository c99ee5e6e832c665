#include "launcher/platform/process.h"

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(Process, MissingProgramIsReported) {
  auto st = spawn_detached("/no/such/program", {"x"});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tavro::platform
