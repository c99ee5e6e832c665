// The radio plugin's speed and memory figures, measured on the plugin's own
// code (the same core the library links):
//   - the capture hook on a 10 ms stereo 48 kHz frame while armed: time per
//     call and heap allocations, counted by replacing the global allocator;
//   - the memory a full 15-second ring holds;
//   - CUT of the whole 15-second window over the local socket and over the
//     keyed TCP port on loopback, from the request's first byte to the
//     reply's last.
// Prints one Markdown table row per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/text/text.h"
#include "radio_plugin/clip/protocol.h"
#include "radio_plugin/src/control.h"
#include "radio_plugin/src/platform.h"
#include "radio_plugin/src/plugin.h"

namespace {

// Gates the two counters below. The replaced operators serve the whole process, on whichever
// thread allocates, so these are atomics. Relaxed order is enough because they are plain tallies
// that publish no other data.
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
// Sum of the sizes asked for while counting. Freeing doesn't lower it, and rounding for alignment
// or the allocator's own overhead isn't in it.
std::atomic<std::uint64_t> g_bytes{0};

// Shared body of every replaced operator new; the unaligned forms pass 0 as the alignment and so
// take the malloc path. std::aligned_alloc wants a size that is a multiple of the alignment, hence
// the rounding: 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128. malloc(0) may return
// null, which would be mistaken for exhausted memory, so it asks for 1 byte instead.
void* counted(std::size_t n, std::size_t align) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replacements only take effect in the global namespace, which is why the unnamed one is closed
// around them. Memory from malloc and from aligned_alloc is both released by free, so all the
// delete forms can be the same.
void* operator new(std::size_t n) { return counted(n, 0); }
void* operator new[](std::size_t n) { return counted(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace tavro::radio;
using Clock = std::chrono::steady_clock;

// Takes a copy so that sorting leaves the caller's order alone. The input must not be empty; for
// an even count this is the upper of the two middle values, such as index 150 of 300.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 960 interleaved values are 480 stereo samples, 10 ms at 48 kHz. The pattern is repeatable and
// stays within -2000 to 1999.
std::vector<short> frame(int seed) {
  std::vector<short> f(960);
  for (int i = 0; i < 960; ++i) f[static_cast<std::size_t>(i)] = static_cast<short>((seed * 31 + i * 17) % 4000 - 2000);
  return f;
}

void capture_hook() {
  // The hook as TeamSpeak calls it: the wall clock, the try-lock, the
  // conversion and the append.
  PluginDeps deps = platform_deps();
  Plugin plugin(deps);
  // The largest possible deadline keeps capture armed through the whole loop.
  plugin.capture().arm_until(UINT64_MAX);
  const auto f = frame(1);
  int edited = 2;

  // The first frame is counted apart, so that one-time allocations don't blur the figure for the
  // later ones.
  g_allocations = 0;
  g_counting = true;
  plugin.on_captured_voice(f.data(), 480, 2, &edited);
  g_counting = false;
  const std::uint64_t first = g_allocations.load();

  constexpr int kCalls = 200000;
  std::vector<double> ns;
  // Reserved before counting starts; otherwise the vector's own growth in push_back would be
  // counted as the hook's.
  ns.reserve(kCalls);
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    plugin.on_captured_voice(f.data(), 480, 2, &edited);
    const auto t1 = Clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  g_counting = false;
  const std::uint64_t after = g_allocations.load();

  // The timer's own cost, for reading the figures.
  std::vector<double> empty;
  for (int i = 0; i < 10000; ++i) {
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();
    empty.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::printf("| capture hook, 10 ms stereo 48 kHz frame, armed | median %.2f µs, 99th percentile %.2f µs (timer alone %.0f ns) | ≤ 2 µs |\n",
              median(ns) / 1000, percentile(ns, 0.99) / 1000, median(empty));
  std::printf("| heap allocations in the hook | first frame %llu, next %d frames %llu | 0 after the first frame |\n",
              static_cast<unsigned long long>(first), kCalls, static_cast<unsigned long long>(after));
}

void ring_memory() {
  CaptureRing ring;
  g_bytes = 0;
  g_allocations = 0;
  // Counting begins before arming, so storage is included whether arming or a later frame
  // allocates it.
  g_counting = true;
  ring.arm_until(UINT64_MAX);
  const auto f = frame(2);
  // 15 s of 10 ms frames and then 5 s more: the ring stays at its size.
  for (std::uint64_t t = 0; t <= 20000; t += 10) ring.on_captured_voice(1'000'000 + t, f.data(), f.size(), 2, 2);
  g_counting = false;
  std::printf("| memory of a full 15 s ring (heap bytes while armed, 20 s of frames) | %llu bytes (%.0f KiB) in %llu allocation(s); %llu ms of voice held | ≤ 600 KB |\n",
              static_cast<unsigned long long>(g_bytes.load()), static_cast<double>(g_bytes.load()) / 1024,
              static_cast<unsigned long long>(g_allocations.load()),
              static_cast<unsigned long long>(ring.buffered_ms()));
}

void cut_over(const char* transport, ControlServers& servers, CaptureRing& ring, bool tcp, const std::string& key) {
  (void)ring;
  auto connection = tcp ? connect_loopback(servers.tcp_port(), std::chrono::seconds(5)) : connect_local_control("tavro-radio-bench");
  if (!connection) {
    std::printf("| CUT over %s | couldn't connect: %s | |\n", transport, connection.error().to_string().c_str());
    return;
  }
  auto& c = **connection;
  protocol::LineReader reader([&c](char* buf, std::size_t n) { return c.read_some(buf, n); });
  // The key exchange is finished before the loop, so its reply line isn't taken for the first CUT
  // header and its time isn't measured.
  if (tcp) {
    (void)c.write_all("KEY " + key + "\n");
    (void)reader.read_bounded_line();
  }
  // The same milliseconds that cut_whole_window stamps on its frames: 1,000,000 to 1,015,000.
  const std::string request = "CUT 1000000 1015000\n";
  std::vector<double> ms;
  std::uint64_t samples = 0;
  for (int i = 0; i < 300; ++i) {
    const auto t0 = Clock::now();
    (void)c.write_all(request);
    auto head = reader.read_bounded_line();
    auto pcm = protocol::parse_pcm_reply(tavro::text::trim(*head));
    samples = pcm->samples;
    (void)reader.read_exact(pcm->samples * 2);
    const auto t1 = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::printf("| CUT of the whole 15 s window over %s (%llu samples, %llu bytes) | median %.3f ms, 99th percentile %.3f ms | ≤ 5 ms |\n",
              transport, static_cast<unsigned long long>(samples), static_cast<unsigned long long>(samples * 2),
              median(ms), percentile(ms, 0.99));
}

void cut_whole_window() {
  CaptureRing ring;
  ring.arm_until(UINT64_MAX);
  const auto f = frame(3);
  for (std::uint64_t t = 0; t <= 15000; t += 10) ring.on_captured_voice(1'000'000 + t, f.data(), f.size(), 2, 2);

  // The process id keeps the folders of simultaneous runs apart.
  const auto folder = std::filesystem::temp_directory_path() / ("tavro-radio-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "tavro_radio");
  const std::string key(40, 'b');
  // The temporary stream closes at the end of this statement, so the key is on file before the TCP
  // server starts.
  std::ofstream(folder / "tavro_radio/key") << key;

  ControlOptions options;
  options.local_name = "tavro-radio-bench";
  // A fixed clock, set to the stamp of the last frame, keeps the window's age the same however
  // long the 300 rounds take.
  ControlServers servers(ring, [] { return std::uint64_t{1'015'000}; }, options);
  servers.start_local();
  servers.start_tcp(folder, 0);
  cut_over("the local socket", servers, ring, false, key);
  cut_over("loopback TCP", servers, ring, true, key);
  // Both servers stop before the folder with the key is removed and before the ring, declared
  // ahead of them, is destroyed.
  servers.stop_tcp();
  servers.stop_local();
  std::filesystem::remove_all(folder);
}

}  // namespace

// The servers run last, after counting is off, so their allocations can't reach the first two
// figures.
int main() {
  capture_hook();
  ring_memory();
  cut_whole_window();
  return 0;
}
