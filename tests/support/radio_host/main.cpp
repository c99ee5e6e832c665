// A stand-in for the TeamSpeak 3 client under wine, for the launcher's relay
// tests: loads a plugin library, starts it, and hands it voice frames when
// told to on standard input; every command is answered with one line.
//   tavro-radio-host.exe <plugin library>
//   VOICE <frames> <value>  -> 10 ms frames of 48 kHz mono transmitted voice; "DONE"
//   QUIT (or the end of input) -> stops the plugin and ends
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An entry point of the library as the function it is.
template <class Fn>
Fn entry(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::cout << "usage: tavro-radio-host.exe <plugin library>" << std::endl;
    return 2;
  }
  HMODULE plugin = ::LoadLibraryW(argv[1]);
  if (!plugin) {
    std::cout << "ERROR LoadLibraryW " << ::GetLastError() << std::endl;
    return 1;
  }
  auto init = entry<int (*)()>(plugin, "ts3plugin_init");
  auto shutdown = entry<void (*)()>(plugin, "ts3plugin_shutdown");
  auto voice = entry<void (*)(std::uint64_t, short*, int, int, int*)>(plugin, "ts3plugin_onEditCapturedVoiceDataEvent");
  if (!init || !shutdown || !voice || init() != 0) {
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
    } else {
      std::cout << "ERROR unknown command" << std::endl;
    }
  }
  shutdown();
  return 0;
}
