// A stand-in for the TeamSpeak 3 client: loads a plugin library, starts it,
// and hands it voice frames or menu clicks when told to on standard input;
// every command but the last is answered with one line. The Windows build
// runs under wine for the launcher's relay tests; the Linux build for the
// plugin's tests of a client whose process ends.
//   tavro-radio-host[.exe] <plugin library>
//   VOICE <frames> <value>  -> 10 ms frames of 48 kHz mono transmitted voice; "DONE"
//   CLICK-THEN-EXIT <id>    -> clicks the plugin's menu item, shuts the plugin down and ends the
//                              process at once, as a client closed right after a click does
//   QUIT (or the end of input) -> stops the plugin and ends
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifdef _WIN32
using Library = HMODULE;
Library open_library(const wchar_t* path) { return ::LoadLibraryW(path); }
void* symbol(Library library, const char* name) { return reinterpret_cast<void*>(::GetProcAddress(library, name)); }
unsigned long load_error() { return ::GetLastError(); }
#else
using Library = void*;
Library open_library(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library library, const char* name) { return ::dlsym(library, name); }
const char* load_error() { return ::dlerror(); }
#endif

// An entry point of the library as the function it is.
template <class Fn>
Fn entry(Library library, const char* name) {
  return reinterpret_cast<Fn>(symbol(library, name));
}

template <class Char>
int run(int argc, Char** argv) {
  if (argc != 2) {
    std::cout << "usage: tavro-radio-host <plugin library>" << std::endl;
    return 2;
  }
  Library plugin = open_library(argv[1]);
  if (!plugin) {
    std::cout << "ERROR loading the library: " << load_error() << std::endl;
    return 1;
  }
  auto init = entry<int (*)()>(plugin, "ts3plugin_init");
  auto shutdown = entry<void (*)()>(plugin, "ts3plugin_shutdown");
  auto voice = entry<void (*)(std::uint64_t, short*, int, int, int*)>(plugin, "ts3plugin_onEditCapturedVoiceDataEvent");
  auto menu = entry<void (*)(std::uint64_t, std::int32_t, int, std::uint64_t)>(plugin, "ts3plugin_onMenuItemEvent");
  if (!init || !shutdown || !voice || !menu || init() != 0) {
    std::cout << "ERROR entry points" << std::endl;
    return 1;
  }
  std::cout << "READY" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "QUIT") break;
    if (command == "VOICE") {
      int frames = 0;
      short value = 0;
      words >> frames >> value;
      std::vector<short> frame(480, value);
      for (int i = 0; i < frames; ++i) {
        int edited = 2;  // the client transmits the frame
        voice(1, frame.data(), static_cast<int>(frame.size()), 1, &edited);
      }
      std::cout << "DONE" << std::endl;
    } else if (command == "CLICK-THEN-EXIT") {
      int id = 0;
      words >> id;
      menu(1, 0, id, 0);  // a global menu item
      shutdown();
      std::_Exit(0);  // nothing else runs: no exit handlers, no waiting for other threads
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  shutdown();
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
