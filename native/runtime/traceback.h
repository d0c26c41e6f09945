// Traceback entries that point native failures at the reference Python
// source, with the cache of their placeholder code objects.
#pragma once

#include "python.h"

#include <cstdint>

namespace ostrel {

struct CodeObjectCacheEntry {
  PyCodeObject *code;  // owned
  int32_t line;
};

// One placeholder code object per source line (the line alone is the key),
// entries sorted by strictly ascending line. Zero-initialised; entries and
// the array are never released. Lives in ModuleState.
struct CodeObjectCache {
  int32_t count;
  int32_t capacity;
  CodeObjectCacheEntry *entries;  // PyMem_* array, null until the first insertion

  // New reference to the code object cached for `line`, or null; never raises.
  [[nodiscard]] PyCodeObject *Find(int32_t line) const noexcept;
  // Caches `code` (borrowed; the cache takes its own reference) for `line`,
  // replacing an earlier one. Line 0 and allocation failures leave the cache
  // unchanged; never raises.
  void Insert(int32_t line, PyCodeObject *code) noexcept;
  // Index of the first entry whose line is not less than `line`, or count.
  // Only for a cache with at least one entry.
  [[nodiscard]] int32_t Position(int32_t line) const noexcept;
};

// Adds an entry (display name, line, file name) at the head of the pending
// exception's traceback; the frame's globals are the module dict. Raises
// nothing of its own; if the placeholder code object cannot be made, the
// pending exception is replaced by that failure and no entry is added.
void AddTracebackEntry(const char *display_name, int32_t line, const char *file_name) noexcept;

}  // namespace ostrel
