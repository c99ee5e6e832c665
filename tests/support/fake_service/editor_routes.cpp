// The editor endpoints of the fake community: the long poll for editor jobs
// and their results, and the guided review's checks and report. (The
// checks answer the "/review/checks" document like any read endpoint.)
#include "tests/support/fake_service/fake_impl.h"

namespace tavro::test {

std::optional<Reply> FakeCommunity::Impl::editor_endpoint(const Incoming& in) {
  if (in.method != "POST") return std::nullopt;
  if (in.route == "/eden/poll") return eden_poll();
  if (in.route == "/eden/result" || in.route == "/review/report") return Reply::empty(204);
  return std::nullopt;
}

// The next queued job, or 204 once the poll has been held for the hold time.
Reply FakeCommunity::Impl::eden_poll() {
  std::unique_lock lk(mu);
  const std::uint64_t generation = release_generation;
  cv.wait_for(lk, eden_poll_hold,
              [&] { return stopping || !eden_jobs.empty() || release_generation != generation; });
  if (eden_jobs.empty()) return Reply::empty(204);
  std::string job = std::move(eden_jobs.front());
  eden_jobs.pop_front();
  return Reply::json(200, std::move(job));
}

}  // namespace tavro::test
