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
// given; `bases` may be null. The first registration in the process wins; a
// registered object must be a type with the layout the PyType_Spec makes (any type
// for a PyType_Spec of basic size 0).
// Returns null with an exception set on failure.
PyTypeObject *SharedTypeRegistry(PyTypeObject *metatype, PyType_Spec *spec,
                                 PyObject *bases) noexcept;

}  // namespace ostrel
