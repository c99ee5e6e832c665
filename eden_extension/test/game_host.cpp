// A stand-in for Arma 3 with the editor addon, for end-to-end tests of the
// bridge: it loads the built extension as the game does and runs the
// addon's frame loop (status, hello, up to 200 polls per frame, a request
// handled once its "=" piece arrives, the answer through "result"). The
// commands it answers are the test's own:
//   "info"   the scenario record it also sends as its hello
//   "echo"   the request's arguments as the script received them, as JSON
//   "raw"    an answer that is not JSON
//   "silent" no answer at all
//   "quit"   answers, then the process ends (the game closing)
// anything else: the addon's failure answer for an unknown command.
//
//   tavro_eden_game_host <extension library> [output buffer size] [seconds to live]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "eden_extension/src/exports.h"

namespace {

RVExtensionFn rv = nullptr;
RVExtensionArgsFn rv_args = nullptr;
int buffer_size = 10240;

std::string call(const char* function) {
  std::vector<char> out(static_cast<std::size_t>(buffer_size), '\0');
  rv(out.data(), buffer_size, function);
  return out.data();
}

// A text as the game hands a string argument over: quoted, quotes doubled.
std::string game_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

void call_with(const char* function, const std::vector<std::string>& texts) {
  std::vector<std::string> quoted;
  for (const auto& t : texts) quoted.push_back(game_string(t));
  std::vector<const char*> argv;
  for (const auto& q : quoted) argv.push_back(q.c_str());
  std::vector<char> out(static_cast<std::size_t>(buffer_size), '\0');
  rv_args(out.data(), buffer_size, function, argv.data(), static_cast<int>(argv.size()));
}

// A value of the game's simple array syntax, written as JSON.
struct SqfReader {
  const std::string& s;
  std::size_t at = 0;
  bool ok = true;

  static std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  std::string value() {
    if (at >= s.size()) return fail();
    char c = s[at];
    if (c == '"') {
      std::string text;
      for (++at;; ++at) {
        if (at >= s.size()) return fail();
        if (s[at] == '"') {
          if (at + 1 < s.size() && s[at + 1] == '"') {
            text += '"';
            ++at;
            continue;
          }
          ++at;
          return json_string(text);
        }
        text += s[at];
      }
    }
    if (c == '[') {
      std::string out = "[";
      ++at;
      if (at < s.size() && s[at] == ']') {
        ++at;
        return "[]";
      }
      for (;;) {
        out += value();
        if (at >= s.size()) return fail();
        if (s[at] == ']') {
          ++at;
          return out + "]";
        }
        if (s[at] != ',') return fail();
        out += ',';
        ++at;
      }
    }
    if (s.compare(at, 4, "true") == 0) {
      at += 4;
      return "true";
    }
    if (s.compare(at, 5, "false") == 0) {
      at += 5;
      return "false";
    }
    std::size_t start = at;
    while (at < s.size() && std::string("-0123456789.").find(s[at]) != std::string::npos) ++at;
    if (at == start) return fail();
    return s.substr(start, at - start);
  }
  std::string fail() {
    ok = false;
    at = s.size();
    return "null";
  }
};

const char* kScenario = R"({"mission":"Op","path":"C:\\Users\\Rook\\Documents\\Arma 3\\mpmissions\\Op.Altis\\","world":"Altis"})";

// Handles one request text ["id","cmd",args].
void handle(const std::string& request) {
  if (request.size() < 2 || request.front() != '[' || request.back() != ']') return;
  SqfReader reader{request};
  ++reader.at;
  std::string id_json = reader.value();
  ++reader.at;  // ","
  std::string cmd_json = reader.value();
  ++reader.at;
  std::string args_json = reader.value();
  if (!reader.ok) return;
  // The id and command are plain texts in these tests: drop the JSON quotes.
  std::string id = id_json.substr(1, id_json.size() - 2);
  std::string cmd = cmd_json.substr(1, cmd_json.size() - 2);
  std::string answer;
  if (cmd == "info") answer = std::string(R"({"data":)") + kScenario + R"(,"ok":true})";
  else if (cmd == "echo") answer = R"({"data":)" + args_json + R"(,"ok":true})";
  else if (cmd == "raw") answer = "this is no JSON";
  else if (cmd == "silent") return;
  else if (cmd == "quit") answer = R"({"data":"bye","ok":true})";
  else answer = R"({"error":"the editor doesn't know the command )" + cmd + R"(; update the Tavro launcher","ok":false})";
  call_with("result", {id, answer});
  if (cmd == "quit") {
    std::fflush(stdout);
    std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <extension library> [buffer size] [seconds]\n", argv[0]);
    return 2;
  }
  if (argc > 2) buffer_size = std::atoi(argv[2]);
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 120;
#ifdef _WIN32
  HMODULE lib = ::LoadLibraryA(argv[1]);
  if (!lib) return 3;
  rv = reinterpret_cast<RVExtensionFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "RVExtension")));
  rv_args = reinterpret_cast<RVExtensionArgsFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "RVExtensionArgs")));
#else
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 3;
  rv = reinterpret_cast<RVExtensionFn>(::dlsym(lib, "RVExtension"));
  rv_args = reinterpret_cast<RVExtensionArgsFn>(::dlsym(lib, "RVExtensionArgs"));
#endif
  if (!rv || !rv_args) return 4;

  std::string last_status, buffer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // The editor's events: a scenario that is open says hello once the
    // extension is connected (and again after every reconnect).
    std::string status = call("status");
    if (status != last_status) {
      std::printf("status %s\n", status.c_str());
      std::fflush(stdout);
      if (status == "connected") call_with("hello", {kScenario});
      last_status = status;
    }
    // One frame's pass.
    for (int i = 0; i < 200; ++i) {
      std::string piece = call("poll");
      if (piece.empty()) break;
      buffer += piece.substr(1);
      if (piece[0] == '=') {
        std::string request = std::move(buffer);
        buffer.clear();
        handle(request);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}
