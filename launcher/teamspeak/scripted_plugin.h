// Test helper: a stand-in for Tavro's radio plugin on a loopback port of
// its own, for the relay's cases the real plugin never produces (a wrong
// greeting, too much audio, a reply that never comes). It speaks the keyed
// TCP login and the control protocol like the plugin, and each reply can be
// replaced by a test.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::teamspeak::test {

class ScriptedPlugin {
 public:
  // On 127.0.0.1, or with `dual_stack` on [::] taking IPv4 too (its
  // connections are then listed in the kernel's IPv6 socket table).
  explicit ScriptedPlugin(std::string key, bool dual_stack = false);
  ~ScriptedPlugin();

  std::uint16_t port() const { return port_; }

  // The bytes answering one request line (without its "\n"); none: the
  // plugin's own answer. A reply of "" sends nothing and keeps the connection
  // open (a plugin that stopped answering).
  using Script = std::function<std::optional<std::string>(const std::string& line)>;
  void script(Script s);

  // The PCM answer to every CUT: this many samples (each 1000) and chunks.
  void audio(std::uint64_t samples, std::uint64_t chunks);

  std::vector<std::string> lines() const;  // every request line, in order
  std::vector<std::string> take_lines();
  int connections() const;
  std::size_t bytes_received() const;  // everything, the key line included

 private:
  void serve();
  std::string answer(const std::string& line);

  std::string key_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  Script script_;
  std::uint64_t samples_ = 0;
  std::uint64_t chunks_ = 0;
  bool armed_ = false;
  std::vector<std::string> lines_;
  int connections_ = 0;
  std::size_t bytes_ = 0;
  bool stopping_ = false;
  int client_ = -1;
  std::thread thread_;
};

// A listener on a loopback port of its own in a child process running under
// the account `uid` (another account than the test's needs root). It takes
// `connections` connections in turn and hands back every byte it received.
class ChildListener {
 public:
  explicit ChildListener(unsigned uid, int connections = 1);
  ~ChildListener();
  ChildListener(const ChildListener&) = delete;
  ChildListener& operator=(const ChildListener&) = delete;

  // 0 when the child couldn't become that account or listen.
  std::uint16_t port() const { return port_; }
  // The bytes of the connections, once the other end closed the last one;
  // none when the child gave up waiting or failed otherwise.
  std::optional<std::string> received();

 private:
  int pid_ = -1;
  int report_ = -1;
  std::uint16_t port_ = 0;
};

// Child processes running under the account `uid` that connect to
// 127.0.0.1:`port` `per_second` times a second together (0: as fast as they
// can), without waiting for a connection to be taken. Each keeps its last
// `held` connections open and closes the oldest as it makes the next, until
// the object goes. Connects the system refuses (no local port left) count
// as tried.
class ChurnFlood {
 public:
  ChurnFlood(unsigned uid, std::uint16_t port, unsigned per_second, int processes = 1, int held = 32);
  ~ChurnFlood();
  ChurnFlood(const ChurnFlood&) = delete;
  ChurnFlood& operator=(const ChurnFlood&) = delete;

  // Connections tried so far, by all of them.
  std::uint64_t connections() const;
  // Connects that failed at once for want of a local port.
  std::uint64_t out_of_ports() const;

 private:
  std::vector<int> pids_;
  void* counters_ = nullptr;  // shared with the children
};

}  // namespace tavro::teamspeak::test
