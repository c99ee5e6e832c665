/*
 * Finds the running program's folder and loads plugin libraries through the platform's loader,
 * passing handles around as plain void pointers. A loader asked again for a file it already holds
 * returns the same instance, so load_private_copy gives each load a file of its own.
 */
#include "tests/support/plugin_library.h"

#include <atomic>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tavro::test {

namespace fs = std::filesystem;

#ifdef _WIN32
fs::path own_folder() {
  wchar_t path[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

namespace {
void* load_library(const fs::path& p) { return ::LoadLibraryW(p.wstring().c_str()); }
}  // namespace

void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

namespace {
// RTLD_NOW makes a missing dependency symbol fail here, not at a later call.
void* load_library(const fs::path& p) { return ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL); }
}  // namespace

void* find_symbol(void* library, const char* name) { return ::dlsym(library, name); }
#endif

// One counter serves every stem: "a" then "b" give a_0 and b_1. copy_file throws when the target
// already exists.
void* load_private_copy(const fs::path& built, const fs::path& folder, std::string_view stem) {
  static std::atomic<int> serial{0};
  const fs::path copy = folder / (std::string(stem) + "_" + std::to_string(serial++) + built.extension().string());
  fs::copy_file(built, copy);
  return load_library(copy);
}

}  // namespace tavro::test
