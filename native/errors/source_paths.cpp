// The path rules of source_paths.h.
#include "source_paths.h"

#ifdef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace quenalric::paths {
namespace {

bool IsSeparator(PathRules rules, uint32_t c) noexcept {
  return c == '/' || (rules == PathRules::kWindows && c == '\\');
}

// The first separator at or after `from`, or `length` when there is none.
size_t NextSeparator(PathRules rules, const uint32_t *path, size_t length, size_t from) noexcept {
  while (from < length && !IsSeparator(rules, path[from])) {
    from++;
  }
  return from;
}

uint32_t Upper(uint32_t c) noexcept { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Whether `path` starts with \\?\UNC\ (either separator, any case).
bool HasUncPrefix(const uint32_t *path, size_t length) noexcept {
  constexpr char kUncPrefix[] = R"(\\?\UNC\)";
  constexpr size_t kPrefixLength = sizeof(kUncPrefix) - 1;
  if (length < kPrefixLength) {
    return false;
  }
  for (size_t i = 0; i < kPrefixLength; i++) {
    uint32_t c = IsSeparator(PathRules::kWindows, path[i]) ? '\\' : Upper(path[i]);
    if (c != static_cast<uint32_t>(kUncPrefix[i])) {
      return false;
    }
  }
  return true;
}

// The lengths of the drive and of the root after it, as ntpath.splitroot
// gives them (for POSIX there is no drive, and the root is not needed).
struct DriveAndRoot {
  size_t drive;
  size_t root;
};

DriveAndRoot SplitWindowsRoot(const uint32_t *path, size_t length) noexcept {
  constexpr PathRules kRules = PathRules::kWindows;
  if (length >= 2 && IsSeparator(kRules, path[0]) && IsSeparator(kRules, path[1])) {
    // A UNC drive, \\server\share or \\?\UNC\server\share, or a device
    // drive, \\.\device or \\?\device.
    size_t start = HasUncPrefix(path, length) ? 8 : 2;
    size_t server_end = NextSeparator(kRules, path, length, start);
    if (server_end == length) {
      return {length, 0};
    }
    size_t share_end = NextSeparator(kRules, path, length, server_end + 1);
    if (share_end == length) {
      return {length, 0};
    }
    return {share_end, 1};
  }
  if (length >= 1 && IsSeparator(kRules, path[0])) {
    return {0, 1};
  }
  if (length >= 2 && path[1] == ':') {
    return {2, length >= 3 && IsSeparator(kRules, path[2]) ? size_t{1} : size_t{0}};
  }
  return {0, 0};
}

}  // namespace

size_t DirectoryLength(PathRules rules, const uint32_t *path, size_t length) noexcept {
  if (rules == PathRules::kWindows) {
    // ntpath.split: drive and root stay; the rest up to its last separator,
    // without the separators it ends with.
    DriveAndRoot split = SplitWindowsRoot(path, length);
    size_t start = split.drive + split.root;
    size_t end = length;
    while (end > start && !IsSeparator(rules, path[end - 1])) {
      end--;
    }
    while (end > start && IsSeparator(rules, path[end - 1])) {
      end--;
    }
    return end;
  }
  // posixpath.dirname: up to the last separator, without the separators it
  // ends with unless it is all separators (a root: "/", "//").
  size_t end = length;
  while (end > 0 && !IsSeparator(rules, path[end - 1])) {
    end--;
  }
  size_t leading = 0;
  while (leading < end && IsSeparator(rules, path[leading])) {
    leading++;
  }
  if (leading < end) {
    while (IsSeparator(rules, path[end - 1])) {
      end--;
    }
  }
  return end;
}

bool JoinsDirectly(PathRules rules, const uint32_t *path, size_t length) noexcept {
  if (length == 0 || IsSeparator(rules, path[length - 1])) {
    return true;
  }
  // ntpath.join: after a drive alone the name follows directly when the
  // drive ends in ":" ("C:name"); a share gets a separator.
  return rules == PathRules::kWindows && path[length - 1] == ':' &&
         SplitWindowsRoot(path, length).drive == length;
}

#ifdef _WIN32
bool IsRegularFileWide(const wchar_t *path) noexcept {
  struct _stat64 status{};
  return _wstat64(path, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}
#endif

}  // namespace quenalric::paths
