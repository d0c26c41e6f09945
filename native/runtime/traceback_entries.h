// Traceback entries that point native failures at the reference Python
// source, with the cache of their placeholder code objects.
#pragma once

#include "python_api.h"

#include <cstdint>

namespace ostrel {

struct ModuleState;

struct CodeObjectCacheEntry {
  PyCodeObject *code;  // owned; its co_name is the entry's scope
  int32_t line;
};

// One placeholder code object per source line and scope (display name),
// entries sorted by strictly ascending (line, scope): a line that two scopes
// share has an entry for each. Zero-initialised; entries and the array are
// never released. Lives in ModuleState.
struct CodeObjectCache {
  int32_t count;
  int32_t capacity;
  CodeObjectCacheEntry *entries;  // PyMem_* array, null until the first insertion

  // New reference to the code object cached for `line` in `scope`, or null;
  // never raises.
  [[nodiscard]] PyCodeObject *Find(int32_t line, const char *scope) const noexcept;
  // Caches `code` (borrowed; the cache takes its own reference) for `line`
  // in the scope that its co_name names, replacing an earlier one. Line 0
  // and allocation failures leave the cache unchanged; never raises.
  void Insert(int32_t line, PyCodeObject *code) noexcept;
  // Index of the first entry whose (line, scope) is not less than the one
  // given, or count. Only for a cache with at least one entry.
  [[nodiscard]] int32_t Position(int32_t line, const char *scope) const noexcept;
};

// Adds an entry (display name, line, file name) at the head of the pending
// exception's traceback; the frame's globals are `state`'s module dict,
// whatever they hold, and its code object comes from `state`'s cache. Raises nothing of its own; if
// the placeholder code object cannot be made, the pending exception is replaced by that failure and
// no entry is added; if the frame or the entry cannot be made, the pending exception stays and no
// entry is added.
void AddTracebackEntry(ModuleState *state, const char *display_name, int32_t line,
                       const char *file_name) noexcept;

}  // namespace ostrel
