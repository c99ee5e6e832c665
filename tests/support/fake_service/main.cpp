// tavro-fake-community: the fake community service as a program. It serves a
// demo community on 127.0.0.1 until it gets SIGINT or SIGTERM.
//
//   tavro-fake-community --demo DIR [--port N] [--print-url] [--control]
//                        [--delay ROUTE=MS]... [--fail ROUTE=STATUS]...
//                        [--token TOKEN]...
//
// Once it listens it writes its address, "http://127.0.0.1:PORT", as one line
// on standard output. Without --print-url it also says on standard error what
// it serves. --delay holds every request of a route for MS milliseconds;
// --fail answers every request of a route with STATUS. Routes are those of
// fake_community.h ("/servers", "/mods/9101/files/*"). --token accepts TOKEN
// as a bearer token from the start, as if it had been handed out by a sign-in
// (a test that stops the fake and starts it again on the same port keeps the
// launcher signed in that way). With --control it
// also takes the commands of control.h on standard input, answers each with
// one line on standard output, and stops at the end of its input, so it never
// outlives the test that drives it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_service/control.h"
#include "tests/support/fake_service/demo.h"
#include "tests/support/fake_service/fake_community.h"

namespace {

using tavro::test::Fault;

constexpr std::string_view kUsage =
    "usage: tavro-fake-community --demo DIR [--port N] [--print-url] [--control] [--delay ROUTE=MS]... "
    "[--fail ROUTE=STATUS]... [--token TOKEN]...\n";

struct Options {
  std::string demo;
  std::uint16_t port = 0;
  bool print_url = false;
  bool control = false;
  std::vector<std::pair<std::string, Fault>> faults;
  std::vector<std::string> tokens;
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
  if (!n) return std::nullopt;
  return std::pair{std::string(s.substr(0, eq)), *n};
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--print-url" || arg == "--control") {
      (arg == "--control" ? o.control : o.print_url) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (arg == "--demo") {
      o.demo = value;
    } else if (arg == "--token" && !value.empty()) {
      o.tokens.emplace_back(value);
    } else if (arg == "--port") {
      auto p = number<std::uint16_t>(value);
      if (!p) return std::nullopt;
      o.port = *p;
    } else if (arg == "--delay" || arg == "--fail") {
      auto rn = route_and_number(value);
      auto fault = rn ? tavro::test::scripted_fault(arg.substr(2), rn->second) : std::nullopt;
      if (!fault) return std::nullopt;
      o.faults.emplace_back(rn->first, std::move(*fault));
    } else {
      return std::nullopt;
    }
  }
  if (o.demo.empty()) return std::nullopt;
  return o;
}

// Runs every whole line that has come in; false once the input has ended.
bool take_commands(tavro::test::FakeCommunity& fake, std::string& pending) {
  char chunk[4096];
  ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  pending.append(chunk, static_cast<std::size_t>(n));
  for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
    std::cout << tavro::test::run_control(fake, std::string_view(pending).substr(0, eol)) << std::endl;
    pending.erase(0, eol + 1);
  }
  return true;
}

// Waits for SIGINT or SIGTERM, and with --control serves the commands
// meanwhile until the input ends.
void serve(tavro::test::FakeCommunity& fake, int signals, bool control) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, control ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (control && fds[1].revents && !take_commands(fake, pending)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // Blocked before the server's threads exist, so only the signal fd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signals = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "tavro-fake-community: couldn't wait for signals\n";
    return 1;
  }
  // A reader of the replies that has gone away must not kill the program in
  // the middle of a command; the end of its input stops it.
  signal(SIGPIPE, SIG_IGN);

  // A launcher that retries at once may reach a community started on its old
  // port before it knows its content and tokens: it is answered only then.
  tavro::test::FakeCommunity fake(options->port, tavro::test::FakeCommunity::Answers::once_open);
  if (fake.port() == 0) {
    std::cerr << "tavro-fake-community: couldn't listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  if (auto loaded = tavro::test::load_demo(fake, options->demo); !loaded) {
    std::cerr << "tavro-fake-community: " << loaded.error().to_string() << "\n";
    return 1;
  }
  for (auto& [route, fault] : options->faults) fake.fault(route, std::move(fault));
  for (auto& token : options->tokens) fake.add_token(token);
  fake.open();

  std::cout << fake.base_url() << std::endl;
  if (!options->print_url) {
    std::cerr << "Serving the demo community from " << options->demo << " at " << fake.base_url()
              << ".\nUse that address as the community address in the launcher; its sign-in page "
                 "approves at once.\nPress Ctrl+C to stop.\n";
  }
  serve(fake, signals, options->control);
  return 0;
}
