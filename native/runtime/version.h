// The interpreter version check made at import.
#pragma once

#include "python_api.h"

#include <cstdint>

namespace ostrel {

// The major.minor version the module is compiled for, packed as below.
inline constexpr uint32_t kCompiledVersion =
    (uint32_t{PY_MAJOR_VERSION} << 24) | (uint32_t{PY_MINOR_VERSION} << 16);

// Packs a version text such as "3.10.13 (main, ...)": up to four decimal
// components separated by "."; component k lands in bits 31-8k..24-8k.
uint32_t PackRuntimeVersion(const char *text) noexcept;

// Issues the version-mismatch RuntimeWarning, naming `module_name`, when
// `packed` is not the major.minor version compiled for.
// Returns 0, or -1 with an exception set when a filter turned it into an error.
int CheckRuntimeVersion(uint32_t packed, const char *module_name) noexcept;

}  // namespace ostrel
