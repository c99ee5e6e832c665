#include "launcher/teamspeak/scripted_plugin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tavro::teamspeak::test {

ScriptedPlugin::ScriptedPlugin(std::string key) : key_(std::move(key)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedPlugin::~ScriptedPlugin() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void ScriptedPlugin::script(Script s) {
  std::lock_guard g(lock_);
  script_ = std::move(s);
}

void ScriptedPlugin::audio(std::uint64_t samples, std::uint64_t chunks) {
  std::lock_guard g(lock_);
  samples_ = samples;
  chunks_ = chunks;
}

std::vector<std::string> ScriptedPlugin::lines() const {
  std::lock_guard g(lock_);
  return lines_;
}

std::vector<std::string> ScriptedPlugin::take_lines() {
  std::lock_guard g(lock_);
  return std::exchange(lines_, {});
}

int ScriptedPlugin::connections() const {
  std::lock_guard g(lock_);
  return connections_;
}

std::string ScriptedPlugin::answer(const std::string& line) {
  std::unique_lock g(lock_);
  lines_.push_back(line);
  if (script_) {
    Script s = script_;
    g.unlock();
    if (auto scripted = s(line)) return *scripted;
    g.lock();
  }
  if (line == "HELLO") return "TAVRO-RADIO 1 0.2.0\n";
  if (line.starts_with("ARM ") || line == "DISARM") return "OK\n";
  if (line.starts_with("CUT ")) {
    std::string out = "PCM " + std::to_string(samples_) + " " + std::to_string(chunks_) + "\n";
    for (std::uint64_t i = 0; i < samples_; ++i) out += std::string("\xe8\x03", 2);  // 1000
    return out;
  }
  return "ERR unknown request\n";
}

void ScriptedPlugin::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard g(lock_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      client_ = fd;
      ++connections_;
    }
    std::string pending;
    bool keyed = false;
    char buf[4096];
    for (bool open = true; open;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t eol; open && (eol = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        std::string reply;
        if (!keyed) {
          keyed = line == "KEY " + key_;
          reply = keyed ? "OK\n" : "ERR bad key\n";
          open = keyed;
        } else {
          reply = answer(line);
        }
        if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    std::lock_guard g(lock_);
    client_ = -1;
    ::close(fd);
  }
}

}  // namespace tavro::teamspeak::test
