// The sync benchmark's reference tools: what a bare program does for the same
// work, so that each figure of the engine stands beside a floor measured in
// the same run.
//
//   tavro-bench-tool statwalk <dir> <threads>   stat every file below <dir> on <threads> threads
//   tavro-bench-tool hashfloor <dir> <threads>  SHA-256 of every file below <dir>, OpenSSL, 1 MiB reads
//   tavro-bench-tool evict <dir>                drop every file below <dir> from the page cache
//   tavro-bench-tool parse <file>               parse a JSON file with nlohmann::json, nothing else
//   tavro-bench-tool writer <file> <bytes> [once]
//       1 MiB writes into <file>, never flushed, over and over its first
//       <bytes>, until SIGTERM: another program writing to the same file
//       system, which holds the kernel's dirty limit; with "once", its first
//       <bytes> written once, then it ends (a program that leaves its data
//       unwritten behind it)
//   tavro-bench-tool relay <ns-a> <ns-b> <tun> <delay-ms>
//       joins two network namespaces through their TUN devices named <tun>,
//       holding every packet <delay-ms> in each direction (for kernels
//       without netem)
//   tavro-bench-tool resident <root> <list>
//       how many of the pages of the files a peer list names (its first
//       column, below <root>) are in memory: "files <n> pages <n> resident <n>"
//   tavro-bench-tool watch <device|-> <pid> <writer-pid|0> <name>...
//       at once and then once a second until SIGTERM, what the kernel holds unwritten against
//       its threshold, what the block device <device> wrote and how many
//       cache flushes it completed since the last line, and where the writer
//       and the threads of <pid>'s descendants called <name> sleep (their
//       wchan): "S <seconds> <dirty+writeback> <threshold> <background
//       threshold> <bytes written> <flushes|-> <writer wchan|-> <threads>
//       <wchan>:<threads>,...|-"; sizes in bytes, "running" for a thread
//       that was not asleep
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
#include <sys/mman.h>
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
#include <map>
#include <set>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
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

// ---- what the page cache holds of the served files ----

int resident(const std::string& root, const std::string& list) {
  std::ifstream in(list);
  if (!in) die(list);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t files = 0, pages = 0, held = 0;
  std::vector<unsigned char> map;
  for (std::string line; std::getline(in, line);) {
    std::string path = root + "/" + line.substr(0, line.find('\t'));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(path);
    struct stat st;
    if (::fstat(fd, &st) != 0) die(path);
    ++files;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
      void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (at == MAP_FAILED) die(path);
      const std::size_t n = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page);
      map.resize(n);
      if (::mincore(at, size, map.data()) != 0) die(path);
      pages += n;
      for (unsigned char b : map) held += b & 1;
      ::munmap(at, size);
    }
    ::close(fd);
  }
  std::printf("files %llu pages %llu resident %llu\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(pages), static_cast<unsigned long long>(held));
  return 0;
}

// ---- the state of the downloads' disk while a download runs ----

// The whole of a small file under /proc or /sys ("" when it cannot be read).
std::string slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The number after `key` in a "key value" listing (/proc/meminfo, /proc/vmstat).
std::uint64_t field(const std::string& text, const std::string& key) {
  std::size_t at = 0;
  if (text.compare(0, key.size(), key) != 0) {
    at = text.find("\n" + key);
    if (at == std::string::npos) return 0;
    ++at;
  }
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

struct Proc {
  pid_t parent = 0;
  std::string name;
};

// Every process: its parent and its name, from /proc/<pid>/stat.
std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> all;
  DIR* d = ::opendir("/proc");
  if (!d) return all;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    Proc p;
    p.name = stat.substr(open + 1, close - open - 1);
    p.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    all[static_cast<pid_t>(pid)] = std::move(p);
  }
  ::closedir(d);
  return all;
}

// Where each thread of a process sleeps; "running" for one that does not.
std::vector<std::string> thread_waits(pid_t pid) {
  std::vector<std::string> waits;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return waits;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string w = slurp(base + "/" + e->d_name + "/wchan");
    if (w.empty()) continue;
    waits.push_back(w == "0" ? "running" : w);
  }
  ::closedir(d);
  return waits;
}

std::atomic<bool> watch_stop{false};

int watch(const std::string& device, pid_t root, pid_t writer, const std::set<std::string>& names) {
  struct sigaction on_term {};
  on_term.sa_handler = [](int) { watch_stop = true; };
  ::sigaction(SIGTERM, &on_term, nullptr);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::string disk_stat = device == "-" ? "" : "/sys/class/block/" + device + "/stat";
  // The device's counters: sectors written (7th) and flushes completed (16th, where the kernel has it).
  auto counters = [&](std::uint64_t& sectors, std::optional<std::uint64_t>& flushes) {
    std::istringstream in(disk_stat.empty() ? "" : slurp(disk_stat));
    std::vector<std::uint64_t> v;
    for (std::uint64_t x; in >> x;) v.push_back(x);
    sectors = v.size() > 6 ? v[6] : 0;
    flushes = v.size() > 15 ? std::optional(v[15]) : std::nullopt;
  };
  std::uint64_t sectors0 = 0;
  std::optional<std::uint64_t> flushes0;
  counters(sectors0, flushes0);
  const auto start = Clock::now();
  auto next = start;
  // The first line at once (what the download starts in, no interval yet
  // for the device's figures), the last once SIGTERM came.
  for (bool first = true;; first = false) {
    std::string meminfo = slurp("/proc/meminfo"), vmstat = slurp("/proc/vmstat");
    std::uint64_t unwritten = (field(meminfo, "Dirty:") + field(meminfo, "Writeback:")) * 1024;
    std::uint64_t threshold = field(vmstat, "nr_dirty_threshold ") * page;
    std::uint64_t background = field(vmstat, "nr_dirty_background_threshold ") * page;
    std::uint64_t sectors = 0;
    std::optional<std::uint64_t> flushes;
    counters(sectors, flushes);
    std::string writer_wait = "-";
    if (writer > 0) {
      auto w = thread_waits(writer);
      if (!w.empty()) writer_wait = w.front();
    }
    // The named descendants of `root`, and where their threads sleep.
    auto all = processes();
    std::map<std::string, int> waits;
    int threads = 0;
    for (const auto& [pid, p] : all) {
      if (!names.count(p.name) || pid == writer) continue;
      pid_t up = p.parent;
      for (int depth = 0; up > 1 && up != root && depth < 64; ++depth) {
        auto it = all.find(up);
        up = it == all.end() ? 0 : it->second.parent;
      }
      if (up != root) continue;
      for (auto& w : thread_waits(pid)) {
        ++waits[w];
        ++threads;
      }
    }
    std::string hist;
    for (const auto& [w, n] : waits) hist += (hist.empty() ? "" : ",") + w + ":" + std::to_string(n);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("S %.3f %llu %llu %llu %s %s %s %d %s\n", t, static_cast<unsigned long long>(unwritten),
                static_cast<unsigned long long>(threshold), static_cast<unsigned long long>(background),
                first || disk_stat.empty() ? "-" : std::to_string((sectors - sectors0) * 512).c_str(),
                !first && flushes && flushes0 ? std::to_string(*flushes - *flushes0).c_str() : "-",
                writer_wait.c_str(),
                threads, hist.empty() ? "-" : hist.c_str());
    std::fflush(stdout);
    sectors0 = sectors;
    flushes0 = flushes;
    if (watch_stop) break;
    next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
  }
  return 0;
}

}  // namespace

// Writes until SIGTERM (or, once, up to `wrap`), then says how much.
std::atomic<bool> writer_stop{false};
int writer(const std::string& path, std::uint64_t wrap, bool once) {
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
    if (at + block.size() > wrap) {
      if (once) break;
      at = 0;
    }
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
  if (a.size() == 3 && a[0] == "writer") return writer(a[1], std::stoull(a[2]), false);
  if (a.size() == 4 && a[0] == "writer" && a[3] == "once") return writer(a[1], std::stoull(a[2]), true);
  if (a.size() == 5 && a[0] == "relay") return relay(a[1], a[2], a[3], std::stol(a[4]));
  if (a.size() == 3 && a[0] == "resident") return resident(a[1], a[2]);
  if (a.size() >= 5 && a[0] == "watch")
    return watch(a[1], static_cast<pid_t>(std::stol(a[2])), static_cast<pid_t>(std::stol(a[3])),
                 std::set<std::string>(a.begin() + 4, a.end()));
  std::cerr << "usage: tavro-bench-tool statwalk <dir> <threads> | hashfloor <dir> <threads> | evict <dir> | "
               "parse <file> | writer <file> <bytes> [once] | relay <ns-a> <ns-b> <tun> <delay-ms> | resident <root> <list> | "
               "watch <device|-> <pid> <writer-pid|0> <name>...\n";
  return 2;
}
