// How answers go into the game's output buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavro::eden {

// The limit a call works with: the buffer's size, but at least 1.
std::size_t answer_limit(int output_size);

// Copies as much of the answer as fits with a terminating NUL, never cutting
// a UTF-8 character in half; writes nothing into a null or empty buffer.
void write_answer(char* output, int output_size, std::string_view answer);

}  // namespace tavro::eden
