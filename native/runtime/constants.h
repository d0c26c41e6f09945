// The constant table: every text the module needs at run time, unpacked once
// at import from one compressed stream carried in the library.
#pragma once

#include "module_state.h"

// The rule for the texts the module keeps. A text that the table holds is
// read from it (Constant), never made again. The table's contents are fixed;
// the other texts stay literals where the interpreter keeps the object
// itself or where they are made once per import:
// - names in PyMethodDef, PyGetSetDef, PyMemberDef and PyType_Spec tables,
//   which type and function creation intern;
// - message formats, at their raise sites;
// - texts made once per exec or class statement: "__firstlineno__",
//   "__static_attributes__", "__orig_bases__" (class_builder.cpp),
//   "__reduce__", "QuenalricFailure.__reduce__", "tuple[object, ...]" and the
//   empty code object's attribute names (failure_class.cpp), "__import__",
//   and under a replaced __import__ "__future__" and "annotations"
//   (imports.cpp), "decompress" and "zlib" (below);
// - interned per use, where the use is rare and the interning finds the
//   interpreter's own interned string (a dict lookup, no new object):
//   "__annotate__" (native_function.cpp, on each read or assignment of it,
//   3.14 on) and "__new__" and "__dict__" (failure_reduce.cpp, on each
//   reduction). No process-wide object may hold them: each interpreter has
//   its own strings.

namespace ostrel {

// Unpacks the stream through zlib.decompress and stores the 56 entries (with
// their hashes computed) in `state`, releasing what a previous build stored.
// Returns 0, or -1 with an exception set.
int BuildConstantTable(ModuleState &state) noexcept;

}  // namespace ostrel
