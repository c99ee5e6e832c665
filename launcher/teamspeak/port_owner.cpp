#include "launcher/teamspeak/port_owner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "launcher/platform/files.h"

namespace tavro::teamspeak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kEstablished = 0x01;

template <typename T>
bool read_number(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}
template <typename T>
bool read_hex(std::string_view text, T& out) { return read_number(text, out, 16); }
template <typename T>
bool read_decimal(std::string_view text, T& out) { return read_number(text, out, 10); }

// Whether "ADDRESS:PORT" of a socket table is 127.0.0.1 (or, in tcp6,
// ::ffff:127.0.0.1) with that port. The kernel prints the address as 32-bit
// words in the host's byte order, so each word's bytes are the word's
// in-memory bytes.
bool names_loopback(std::string_view field, std::uint16_t port) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint16_t got_port = 0;
  if (!read_hex(field.substr(colon + 1), got_port) || got_port != port) return false;
  std::string_view hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    if (!read_hex(hex.substr(w * 8, 8), word)) return false;
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  static constexpr unsigned char kV4[4] = {127, 0, 0, 1};
  static constexpr unsigned char kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return hex.size() == 8 ? std::memcmp(bytes.data(), kV4, 4) == 0 : std::memcmp(bytes.data(), kMapped, 16) == 0;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    std::size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return out;
}

Error held(std::string why) { return Error(std::string(kPortHeldByOther)).caused_by(std::move(why)); }

}  // namespace

std::optional<PeerEntry> find_peer_entry(std::string_view table, std::uint16_t server_port,
                                         std::uint16_t client_port) {
  std::optional<PeerEntry> found;
  while (!table.empty()) {
    std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
    auto f = fields_of(line);
    if (f.size() < 10 || !names_loopback(f[1], server_port) || !names_loopback(f[2], client_port)) continue;
    unsigned state = 0, uid = 0;
    unsigned long inode = 0;
    if (!read_hex(f[3], state) || !read_decimal(f[7], uid) || !read_decimal(f[9], inode)) continue;
    PeerEntry entry{uid, state == kEstablished && inode != 0};
    if (!found || (entry.taken && !found->taken)) found = entry;
  }
  return found;
}

Result<bool> check_port_owner(int fd, const PortOwnerCheck& check) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return held("the launcher's end of the connection can't be read: " + platform::os_error_text(errno));
  const std::uint16_t client_port = ntohs(local.sin_port);
  // Connecting to a port nobody listens on can meet itself when the system
  // picks that very port for the launcher's end.
  if (client_port == check.server_port)
    return Error("TeamSpeak isn't running with Tavro's plugin")
        .caused_by("the connection came back to the launcher itself");

  const auto deadline = std::chrono::steady_clock::now() + check.timeout;
  auto pause = 1ms;
  for (;;) {
    std::optional<PeerEntry> entry;
    for (const auto& table : check.tables) {
      std::error_code ec;
      if (!fs::exists(table, ec) && !ec) continue;
      auto text = platform::read_file(table);
      if (!text) return held("couldn't read " + table.string() + ": " + text.error().to_string());
      auto found = find_peer_entry(*text, check.server_port, client_port);
      if (found && (!entry || (found->taken && !entry->taken))) entry = found;
    }
    if (entry && entry->taken) {
      if (entry->uid == check.own_uid) return true;
      return held("the program on port " + std::to_string(check.server_port) + " runs as user " +
                  std::to_string(entry->uid));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (!entry) return held("no program on this computer lists the connection to port " +
                              std::to_string(check.server_port));
      return false;
    }
    // The program accepts the connection a moment after it was made.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, 50ms);
  }
}

}  // namespace tavro::teamspeak
