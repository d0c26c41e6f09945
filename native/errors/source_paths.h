// The path rules by which the module finds its reference source next to its
// own file: the directory part of a path and the join of a name to a
// directory, as os.path gives them. Pure functions over the code points of a
// path, with the rule set as a parameter, so that both sets are built and
// tested on every platform; the search uses the platform's own set. No
// Python here (a cross-compiler builds this file without the headers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenalric::paths {

// POSIX: "/" separates. Windows (ntpath from 3.12 on): "\" and "/" separate,
// a path may start with a drive ("C:", "\\server\share", "\\?\UNC\server\share")
// and a root (one separator after the drive).
enum class PathRules : uint8_t { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathRules kPlatformRules = PathRules::kWindows;
#else
inline constexpr PathRules kPlatformRules = PathRules::kPosix;
#endif

// The separator that a join puts between a directory and a name.
constexpr char Separator(PathRules rules) noexcept {
  return rules == PathRules::kWindows ? '\\' : '/';
}

// The length of the directory part of `path` (`length` code points): its
// first DirectoryLength(...) code points are os.path.dirname(path).
size_t DirectoryLength(PathRules rules, const uint32_t *path, size_t length) noexcept;

// Whether os.path.join(path, name) is path + name for a relative name without
// a drive: true after nothing, a separator or a bare drive letter ("C:");
// otherwise the join puts Separator(rules) between them.
bool JoinsDirectly(PathRules rules, const uint32_t *path, size_t length) noexcept;

#ifdef _WIN32
// Whether the null-terminated `path` names a regular file (following links).
bool IsRegularFileWide(const wchar_t *path) noexcept;
#endif

}  // namespace quenalric::paths
