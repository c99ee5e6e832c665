/*
 * Fits answers into the game's fixed buffer, cutting only between UTF-8 characters.
 */
#include "eden_extension/src/game_buffer.h"

#include <algorithm>
#include <cstring>

namespace tavro::eden {

std::size_t answer_limit(int output_size) {
  return output_size >= 2 ? static_cast<std::size_t>(output_size) : 1;
}

void write_answer(char* output, int output_size, std::string_view answer) {
  if (!output || output_size <= 0) return;
  std::size_t c = std::min(answer.size(), static_cast<std::size_t>(output_size) - 1);
  // For "ab" and a euro sign in 5 bytes, c starts at 4, inside the character, and moves back to 2.
  if (c < answer.size()) {
    while (c > 0 && (static_cast<unsigned char>(answer[c]) & 0xC0) == 0x80) --c;
  }
  std::memcpy(output, answer.data(), c);
  output[c] = '\0';
}

}  // namespace tavro::eden
