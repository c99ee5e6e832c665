// The sync benchmark's reference tools: what a bare program does for the same
// work, so that each figure of the engine stands beside a floor measured in
// the same run.
//
//   tavro-bench-tool statwalk <dir> <threads>   stat every file below <dir> on <threads> threads
//   tavro-bench-tool hashfloor <dir> <threads>  SHA-256 of every file below <dir>, OpenSSL, 1 MiB reads
//   tavro-bench-tool evict <dir>                drop every file below <dir> from the page cache
//   tavro-bench-tool parse <file>               parse a JSON file with nlohmann::json, nothing else
//   tavro-bench-tool writer <file> <bytes>    1 MiB writes into <file>, never flushed, over and over
//       its first <bytes>, until SIGTERM: another program writing to the same
//       file system, which holds the kernel's dirty limit
//   tavro-bench-tool relay <ns-a> <ns-b> <tun> <delay-ms>
//       joins two network namespaces through their TUN devices named <tun>,
//       holding every packet <delay-ms> in each direction (for kernels
//       without netem)
//
// The launcher's own caches (".tavro-sync.json") are skipped by statwalk,
// hashfloor and evict alike. Each prints one line: files and bytes.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kCacheName = ".tavro-sync.json";

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Every regular file below `dir`, depth first, links not followed.
void list_files(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) die(dir);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == kCacheName) continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR)
      list_files(path, out);
    else if (e->d_type == DT_REG)
      out.push_back(path);
  }
  ::closedir(d);
}

// A walk as `find` does it, on several threads: folders go to a shared
// queue, every entry that is not a folder is looked at with fstatat.
int statwalk(const std::string& root, unsigned threads) {
  std::mutex lock;
  std::condition_variable more;
  std::deque<std::string> dirs{root};
  unsigned busy = 0;
  std::atomic<std::uint64_t> files{0}, bytes{0};
  auto worker = [&] {
    for (;;) {
      std::string dir;
      {
        std::unique_lock g(lock);
        more.wait(g, [&] { return !dirs.empty() || busy == 0; });
        if (dirs.empty()) return;
        dir = std::move(dirs.front());
        dirs.pop_front();
        ++busy;
      }
      std::vector<std::string> found;
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) die(dir);
      DIR* d = ::fdopendir(fd);
      while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || !std::strcmp(e->d_name, kCacheName))
          continue;
        if (e->d_type == DT_DIR) {
          found.push_back(dir + "/" + e->d_name);
          continue;
        }
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, 0) == 0) {
          ++files;
          bytes += static_cast<std::uint64_t>(st.st_size);
        }
      }
      ::closedir(d);
      {
        std::lock_guard g(lock);
        for (auto& f : found) dirs.push_back(std::move(f));
        --busy;
      }
      more.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::printf("%llu files %llu bytes\n", static_cast<unsigned long long>(files.load()),
              static_cast<unsigned long long>(bytes.load()));
  return 0;
}

// The bare loop: open, read 1 MiB at a time, EVP SHA-256, on every thread.
int hashfloor(const std::string& root, unsigned threads) {
  std::vector<std::string> files;
  list_files(root, files);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  auto worker = [&] {
    std::vector<char> buf(1 << 20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (std::size_t i = next++; i < files.size(); i = next++) {
      int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die(files[i]);
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
        bytes += static_cast<std::uint64_t>(n);
      }
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx, md, &len);
      ::close(fd);
    }
    EVP_MD_CTX_free(ctx);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::printf("%zu files %llu bytes\n", files.size(), static_cast<unsigned long long>(bytes.load()));
  return 0;
}

// Written back first: only clean pages can be dropped.
int evict(const std::string& root) {
  std::vector<std::string> files;
  list_files(root, files);
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(f);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  std::printf("%zu files\n", files.size());
  return 0;
}

int parse(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str());
  std::printf("%zu members\n", doc.size());
  return 0;
}

// ---- the delaying relay between two namespaces ----

int open_tun_in(const std::string& ns, const std::string& name) {
  int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) die("entering " + ns);
  ::close(nsfd);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) die("/dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) die("attaching " + name + " in " + ns);
  return fd;
}

using Clock = std::chrono::steady_clock;

struct Packet {
  Clock::time_point due;
  std::vector<char> bytes;
};

int relay(const std::string& ns_a, const std::string& ns_b, const std::string& tun, long delay_ms) {
  int fds[2] = {open_tun_in(ns_a, tun), open_tun_in(ns_b, tun)};
  const auto delay = std::chrono::milliseconds(delay_ms);
  std::deque<Packet> queues[2];  // queues[i]: read from fds[i], due to be written to the other
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i : {0, 1, 2}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, i < 2 ? fds[i] : timer, &ev);
  }
  std::printf("relaying\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  for (;;) {
    epoll_event events[3];
    int n = ::epoll_wait(ep, events, 3, -1);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      std::uint32_t i = events[e].data.u32;
      if (i == 2) {
        std::uint64_t expirations;
        (void)!::read(timer, &expirations, sizeof expirations);
        continue;
      }
      for (ssize_t got; (got = ::read(fds[i], buf.data(), buf.size())) > 0;)
        queues[i].push_back(Packet{now + delay, std::vector<char>(buf.data(), buf.data() + got)});
    }
    // Write out what is due; arm the timer for the next packet.
    Clock::time_point next = Clock::time_point::max();
    for (int i : {0, 1}) {
      auto& q = queues[i];
      while (!q.empty() && q.front().due <= now) {
        (void)!::write(fds[1 - i], q.front().bytes.data(), q.front().bytes.size());
        q.pop_front();
      }
      if (!q.empty()) next = std::min(next, q.front().due);
    }
    itimerspec due_at{};
    if (next != Clock::time_point::max()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
      due_at.it_value.tv_sec = ns / 1'000'000'000;
      due_at.it_value.tv_nsec = ns % 1'000'000'000;
    }
    ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &due_at, nullptr);
  }
}

}  // namespace

// Writes until SIGTERM, then says how much.
std::atomic<bool> writer_stop{false};
int writer(const std::string& path, std::uint64_t wrap) {
  struct sigaction on_term {};
  on_term.sa_handler = [](int) { writer_stop = true; };
  ::sigaction(SIGTERM, &on_term, nullptr);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die(path);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  std::uint64_t at = 0, written = 0;
  while (!writer_stop) {
    ssize_t n = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      die(path);
    }
    written += static_cast<std::uint64_t>(n);
    at += static_cast<std::uint64_t>(n);
    if (at + block.size() > wrap) at = 0;
  }
  ::close(fd);
  std::cout << "written " << written << "\n";
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "statwalk") return statwalk(a[1], static_cast<unsigned>(std::stoul(a[2])));
  if (a.size() == 3 && a[0] == "hashfloor") return hashfloor(a[1], static_cast<unsigned>(std::stoul(a[2])));
  if (a.size() == 2 && a[0] == "evict") return evict(a[1]);
  if (a.size() == 2 && a[0] == "parse") return parse(a[1]);
  if (a.size() == 3 && a[0] == "writer") return writer(a[1], std::stoull(a[2]));
  if (a.size() == 5 && a[0] == "relay") return relay(a[1], a[2], a[3], std::stol(a[4]));
  std::cerr << "usage: tavro-bench-tool statwalk <dir> <threads> | hashfloor <dir> <threads> | evict <dir> | "
               "parse <file> | writer <file> <bytes> | relay <ns-a> <ns-b> <tun> <delay-ms>\n";
  return 2;
}
