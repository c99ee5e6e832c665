// tavro-fake-community: the fake community service as a program. It serves a
// demo community on 127.0.0.1 until it gets SIGINT or SIGTERM.
//
//   tavro-fake-community --demo DIR [--port N] [--print-url]
//                        [--delay ROUTE=MS]... [--fail ROUTE=STATUS]...
//
// Once it listens it writes its address, "http://127.0.0.1:PORT", as one line
// on standard output. Without --print-url it also says on standard error what
// it serves. --delay holds every request of a route for MS milliseconds;
// --fail answers every request of a route with STATUS. Routes are those of
// fake_community.h ("/servers", "/mods/9101/files/*").
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_service/demo.h"
#include "tests/support/fake_service/fake_community.h"

namespace {

using tavro::test::Fault;

constexpr std::string_view kUsage =
    "usage: tavro-fake-community --demo DIR [--port N] [--print-url] [--delay ROUTE=MS]... "
    "[--fail ROUTE=STATUS]...\n";

struct Options {
  std::string demo;
  std::uint16_t port = 0;
  bool print_url = false;
  std::vector<std::pair<std::string, Fault>> faults;
};

template <class N>
std::optional<N> number(std::string_view s) {
  N v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "ROUTE=N" split at its last "=".
std::optional<std::pair<std::string, int>> route_and_number(std::string_view s) {
  auto eq = s.rfind('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  auto n = number<int>(s.substr(eq + 1));
  if (!n || *n < 0) return std::nullopt;
  return std::pair{std::string(s.substr(0, eq)), *n};
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--print-url") {
      o.print_url = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (arg == "--demo") {
      o.demo = value;
    } else if (arg == "--port") {
      auto p = number<std::uint16_t>(value);
      if (!p) return std::nullopt;
      o.port = *p;
    } else if (arg == "--delay" || arg == "--fail") {
      auto rn = route_and_number(value);
      if (!rn) return std::nullopt;
      o.faults.emplace_back(rn->first, arg == "--delay"
                                           ? Fault::delayed(std::chrono::milliseconds(rn->second))
                                           : Fault::reply(rn->second, R"({"error":"scripted failure"})"));
    } else {
      return std::nullopt;
    }
  }
  if (o.demo.empty()) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // Blocked before the server's threads exist, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tavro::test::FakeCommunity fake(options->port);
  if (fake.port() == 0) {
    std::cerr << "tavro-fake-community: couldn't listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  if (auto loaded = tavro::test::load_demo(fake, options->demo); !loaded) {
    std::cerr << "tavro-fake-community: " << loaded.error().to_string() << "\n";
    return 1;
  }
  for (auto& [route, fault] : options->faults) fake.fault(route, std::move(fault));

  std::cout << fake.base_url() << std::endl;
  if (!options->print_url) {
    std::cerr << "Serving the demo community from " << options->demo << " at " << fake.base_url()
              << ".\nUse that address as the community address in the launcher; its sign-in page "
                 "approves at once.\nPress Ctrl+C to stop.\n";
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
