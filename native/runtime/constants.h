// The constant table: every text the module needs at run time, unpacked once
// at import from one compressed stream carried in the library.
#pragma once

#include "module_state.h"

namespace ostrel {

// Unpacks the stream through zlib.decompress and stores the 56 entries (with
// their hashes computed) in `state`, releasing what a previous build stored.
// Returns 0, or -1 with an exception set.
int BuildConstantTable(ModuleState &state) noexcept;

}  // namespace ostrel
