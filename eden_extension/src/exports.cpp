/*
 * Turns the game's C calls into calls on one Extension and copies the answers into the game's
 * buffer. Both calling entry points share answer_call; the version entry bypasses the extension,
 * so it cannot start the connection.
 */
#include "eden_extension/src/exports.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/text/text.h"
#include "eden_extension/src/extension.h"
#include "eden_extension/src/game_buffer.h"

namespace {

using tavro::eden::Extension;

// Built on first use, inside answer_call's try block, so a constructor that throws gives an empty
// answer and is tried again on the next call.
Extension& extension() {
  static Extension instance(tavro::eden::game_surroundings());
  return instance;
}

std::string read_text(const char* p) { return p ? tavro::text::utf8_lossy(p) : std::string(); }

void answer_call(char* output, int output_size, const char* function, const char** argv, int argc) {
  // Nothing may unwind into the game: a call that fails answers nothing.
  std::string answer;
  try {
    std::vector<std::string> args;
    // Skipped null entries close the gap: "a", null, "b" arrives as two arguments, with "b" at
    // index 1.
    for (int i = 0; argv && i < argc; ++i)
      if (argv[i]) args.push_back(read_text(argv[i]));
    answer = extension().dispatch_call(read_text(function), args,
                                       tavro::eden::answer_limit(output_size));
  } catch (...) {
    answer.clear();
  }
  tavro::eden::write_answer(output, output_size, answer);
}

}  // namespace

extern "C" {

TAVRO_EDEN_API void RVExtension(char* output, int outputSize, const char* function) {
  answer_call(output, outputSize, function, nullptr, 0);
}

TAVRO_EDEN_API int RVExtensionArgs(char* output, int outputSize, const char* function,
                                   const char** argv, int argc) {
  answer_call(output, outputSize, function, argv, argc);
  return 0;
}

TAVRO_EDEN_API void RVExtensionVersion(char* output, int outputSize) {
  constexpr std::string_view text = "Tavro Eden bridge 0.1.0";
  // Breaks the build when only one of the two version texts is changed.
  static_assert(text.ends_with(tavro::eden::kExtensionVersion));
  tavro::eden::write_answer(output, outputSize, text);
}

}  // extern "C"
