// Loading a built plugin library the way its host program does (dlopen or
// LoadLibraryW), for the tests that play TeamSpeak's or the game's part.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavro::test {

// The folder of the running test program, where the build puts the
// plugin libraries too.
std::filesystem::path own_folder();

// Copies `built` into `folder` as "<stem>_<n>" with its extension, n new for
// every copy in the process, and loads the copy: each copy is a fresh
// instance of the library with its own state. Null when it can't be loaded.
void* load_private_copy(const std::filesystem::path& built, const std::filesystem::path& folder,
                        std::string_view stem);

// The address of an exported name; null when the library has none.
void* find_symbol(void* library, const char* name);

}  // namespace tavro::test
