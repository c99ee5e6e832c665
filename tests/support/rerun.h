// Running the current test again in a process of its own, started with a
// lower soft limit on open files, for what a process takes from its start.
#pragma once

#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

namespace tavro::test {

struct Rerun {
  int status = -1;     // the exit status, -1 when it didn't run or ended by a signal
  std::string output;  // what it wrote to its standard output and error
  // Whether it ran the test, and the test passed.
  bool passed() const { return status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos; }
};

// Runs this test program again with only the current test selected, its
// soft limit on open files `soft_limit` from its start, and `env` added to
// its environment; waits for it to end.
Rerun rerun_current_test(rlim_t soft_limit, const std::vector<std::pair<std::string, std::string>>& env = {});

// Whether this process is such a run.
bool is_rerun();

}  // namespace tavro::test
