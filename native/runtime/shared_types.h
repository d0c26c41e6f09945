// SharedTypeRegistry: the types shared by every module built with this
// runtime version, registered in the registry module of sys.modules.
#pragma once

#include "python_api.h"

// The registry module: the runtime tag and its version.
#define OSTREL_REGISTRY_MODULE "_ostrel_3_2_3"

namespace ostrel {

// Returns a new reference to the type registered under the short name of
// `spec` (its name after the last "."), creating and registering it when
// there is none. A created type's type is replaced by `metatype` when one is
// given: a metatype that this function returned for the metatype's spec.
// `bases` may be null (the base is then object). The first registration in
// the process wins; a registered object must be a subclass of the first base
// with the layout that the PyType_Spec makes on it: its own sizes, flags and
// offsets, or for a spec of basic size 0 those of the base.
// Returns null with an exception set on failure.
PyTypeObject *SharedTypeRegistry(PyTypeObject *metatype, PyType_Spec *spec,
                                 PyObject *bases) noexcept;

}  // namespace ostrel
