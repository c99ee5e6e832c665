// The three entry points the game looks up in the extension library, by
// these exact undecorated names.
#pragma once

#ifdef _WIN32
#define TAVRO_EDEN_API __declspec(dllexport)
#else
#define TAVRO_EDEN_API __attribute__((visibility("default")))
#endif

extern "C" {

// A script named a function alone: answers into `output`.
TAVRO_EDEN_API void RVExtension(char* output, int outputSize, const char* function);

// A script named a function with arguments (`argc` texts, null entries
// skipped). Always returns 0.
TAVRO_EDEN_API int RVExtensionArgs(char* output, int outputSize, const char* function,
                                   const char** argv, int argc);

// The extension's name and version; starts nothing.
TAVRO_EDEN_API void RVExtensionVersion(char* output, int outputSize);

}  // extern "C"

// How a host that loads the library sees them.
using RVExtensionFn = void (*)(char*, int, const char*);
using RVExtensionArgsFn = int (*)(char*, int, const char*, const char**, int);
using RVExtensionVersionFn = void (*)(char*, int);
