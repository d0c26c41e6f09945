// Probe wrappers: native function objects and the shared type registry.
#include "python_api.h"

#include <cstring>

#include "native_function.h"
#include "probe.h"
#include "shared_types.h"

namespace probe {
namespace {

using ostrel::OwnedRef;

// --- entry functions of native functions made by make_function ------------
// Each reports what it received, so that tests can see the call convention.

PyObject *ReportNoArgs(PyObject *self, PyObject *) { return PyTuple_Pack(1, self); }

// METH_O hands over the single argument bare rather than in a tuple, so the report for f(7) is
// (self, 7).
PyObject *ReportO(PyObject *self, PyObject *arg) { return PyTuple_Pack(2, self, arg); }

// Builds a tuple from a borrowed slice of a C argument array. A count of zero gives an empty tuple
// without reading the array.
PyObject *ArgsTuple(PyObject *const *args, Py_ssize_t nargs) {
  PyObject *tuple = PyTuple_New(nargs);
  if (tuple == nullptr) {
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; i++) {
    // PyTuple_SET_ITEM steals a reference, while the array only lends its items, so each one needs
    // a new reference first.
    PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  }
  return tuple;
}

// (self, positional args, keyword values, kwnames or None)
PyObject *ReportFastCall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  // nargs counts the positional arguments alone; the keyword values follow them in the same array,
  // one for each name in kwnames. For f(1, 2, x=3) the array is {1, 2, 3}, nargs is 2 and kwnames
  // is ("x",), so the report holds (1, 2) and (3,).
  Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  OwnedRef positional = OwnedRef::Steal(ArgsTuple(args, nargs));
  OwnedRef keywords = OwnedRef::Steal(ArgsTuple(args + nargs, nkw));
  if (!positional || !keywords) {
    return nullptr;
  }
  return PyTuple_Pack(4, self, positional.get(), keywords.get(),
                      kwnames != nullptr ? kwnames : Py_None);
}

// (self, defining class or None, positional args, keyword values, kwnames or None)
PyObject *ReportMethod(PyObject *self, PyTypeObject *cls, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
  // The fastcall report supplies four of the five items. They are borrowed from it below, and
  // PyTuple_Pack takes its own references before the report is released.
  OwnedRef report = OwnedRef::Steal(ReportFastCall(self, args, nargs, kwnames));
  if (!report) {
    return nullptr;
  }
  PyObject *defining = cls != nullptr ? reinterpret_cast<PyObject *>(cls) : Py_None;
  return PyTuple_Pack(5, PyTuple_GET_ITEM(report.get(), 0), defining,
                      PyTuple_GET_ITEM(report.get(), 1), PyTuple_GET_ITEM(report.get(), 2),
                      PyTuple_GET_ITEM(report.get(), 3));
}

// (self, args, kwargs or None)
PyObject *ReportVarargs(PyObject *self, PyObject *args, PyObject *kwargs) {
  return PyTuple_Pack(3, self, args, kwargs != nullptr ? kwargs : Py_None);
}

// A method needing the class cell: fails like super() when it is empty.
PyObject *NeedsClassCell(PyObject *, PyTypeObject *cls, PyObject *const *, Py_ssize_t, PyObject *) {
  // A null class arrives here as an ordinary argument, not as an error, so the exception has to be
  // raised by this entry itself.
  if (cls == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<PyObject *>(cls));
}

// Entry functions that call their self with no arguments, and so can loop
// back into the function through C code alone (self a functools.partial of it).
PyObject *CallSelfNoArgs(PyObject *self, PyObject *) { return PyObject_CallNoArgs(self); }

// The same loop for METH_O; the argument is dropped. There is one variant for each call
// convention, because each reaches its entry with a different signature.
PyObject *CallSelfO(PyObject *self, PyObject *) { return PyObject_CallNoArgs(self); }

PyObject *CallSelfFastCall(PyObject *self, PyObject *const *, Py_ssize_t, PyObject *) {
  return PyObject_CallNoArgs(self);
}

PyObject *CallSelfMethod(PyObject *self, PyTypeObject *, PyObject *const *, Py_ssize_t,
                         PyObject *) {
  return PyObject_CallNoArgs(self);
}

PyObject *CallSelfVarargs(PyObject *self, PyObject *, PyObject *) {
  return PyObject_CallNoArgs(self);
}

// One row of the table that make_function searches by `kind`. The two definitions share name,
// entry and call flags and differ at most in the doc string.
struct FunctionKind {
  const char *kind;
  PyMethodDef def;
  PyMethodDef documented;
};

// Static storage keeps the address of each definition valid for as long as the process runs,
// whatever the lifetime of the functions made from it. The kinds that call their self, and the
// last two, have no doc in either definition, so doc=True changes nothing for them.
FunctionKind function_kinds[] = {
    {"noargs",
     {"noargs", ReportNoArgs, METH_NOARGS, nullptr},
     {"noargs", ReportNoArgs, METH_NOARGS, "noargs doc"}},
    {"o", {"o", ReportO, METH_O, nullptr}, {"o", ReportO, METH_O, "o doc"}},
    {"fastcall",
     {"fastcall", Method(ReportFastCall), METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"fastcall", Method(ReportFastCall), METH_FASTCALL | METH_KEYWORDS, "fastcall doc"}},
    {"method",
     {"method", Method(ReportMethod), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"method", Method(ReportMethod), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "method doc"}},
    {"varargs",
     {"varargs", Method(ReportVarargs), METH_VARARGS | METH_KEYWORDS, nullptr},
     {"varargs", Method(ReportVarargs), METH_VARARGS | METH_KEYWORDS, "varargs doc"}},
    {"cell",
     {"cell", Method(NeedsClassCell), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"cell", Method(NeedsClassCell), METH_METHOD | METH_FASTCALL | METH_KEYWORDS, "cell doc"}},
    {"noargs_calls_self",
     {"noargs_calls_self", CallSelfNoArgs, METH_NOARGS, nullptr},
     {"noargs_calls_self", CallSelfNoArgs, METH_NOARGS, nullptr}},
    {"o_calls_self",
     {"o_calls_self", CallSelfO, METH_O, nullptr},
     {"o_calls_self", CallSelfO, METH_O, nullptr}},
    {"fastcall_calls_self",
     {"fastcall_calls_self", Method(CallSelfFastCall), METH_FASTCALL | METH_KEYWORDS, nullptr},
     {"fastcall_calls_self", Method(CallSelfFastCall), METH_FASTCALL | METH_KEYWORDS, nullptr}},
    {"method_calls_self",
     {"method_calls_self", Method(CallSelfMethod), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
      nullptr},
     {"method_calls_self", Method(CallSelfMethod), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
      nullptr}},
    {"varargs_calls_self",
     {"varargs_calls_self", Method(CallSelfVarargs), METH_VARARGS | METH_KEYWORDS, nullptr},
     {"varargs_calls_self", Method(CallSelfVarargs), METH_VARARGS | METH_KEYWORDS, nullptr}},
    // Call conventions without a vectorcall entry of their own.
    {"varargs_only",
     {"varargs_only", Method(ReportVarargs), METH_VARARGS, nullptr},
     {"varargs_only", Method(ReportVarargs), METH_VARARGS, nullptr}},
    {"fastcall_only",
     {"fastcall_only", Method(ReportFastCall), METH_FASTCALL, nullptr},
     {"fastcall_only", Method(ReportFastCall), METH_FASTCALL, nullptr}},
};

// The Python callable behind the defaults getter of functions made with
// with_getter=True: called with the function, it returns the pair.
PyObject *defaults_source = nullptr;

// Installed as the defaults_getter of a function. The source is looked up at call time, not when
// the function is made, so set_defaults_source also affects functions that already exist.
PyObject *CallDefaultsSource(PyObject *function) {
  if (defaults_source == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no defaults source set");
    return nullptr;
  }
  return PyObject_CallOneArg(defaults_source, function);
}

// make_function(kind, flags=0, qualname=kind, module=None, globals=the probe's, code=None,
// doc=False, with_getter=False): finds the row for `kind` and builds a native function from one of
// its two definitions. An unknown kind raises ValueError.
PyObject *MakeFunction(PyObject *probe, PyObject *args, PyObject *kwargs) {
  ostrel::ModuleState *state = State(probe);
  // The names stand in the order of the units in the format string below; a new parameter must be
  // added to both at the same position.
  static const char *keywords[] = {"kind", "flags", "qualname",    "module", "globals",
                                   "code", "doc",   "with_getter", nullptr};
  const char *kind;
  // PyArg_ParseTupleAndKeywords leaves the variables of omitted arguments untouched, so these
  // initial values are the defaults.
  int flags = 0;
  PyObject *qualname = nullptr;
  PyObject *module = nullptr;
  PyObject *globals = nullptr;
  PyObject *code = nullptr;
  int doc = 0;
  int with_getter = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|iUOO!Opp", const_cast<char **>(keywords), &kind,
                                   &flags, &qualname, &module, &PyDict_Type, &globals, &code, &doc,
                                   &with_getter)) {
    return nullptr;
  }
  for (FunctionKind &entry : function_kinds) {
    if (std::strcmp(entry.kind, kind) != 0) {
      continue;
    }
    // An omitted qualname leaves this empty, and the kind's own name is used instead.
    OwnedRef name = OwnedRef::NewRef(qualname);
    if (!name) {
      name = OwnedRef::Steal(PyUnicode_FromString(kind));
      if (!name) {
        return nullptr;
      }
    }
    // None and an omitted argument both become null for module and code. Omitted globals fall back
    // to the state's current dict, which is the one last given to set_globals, if any.
    PyObject *function = ostrel::NewNativeFunction(
        state, doc ? &entry.documented : &entry.def, flags, name.get(),
        module == Py_None ? nullptr : module, globals != nullptr ? globals : state->module_dict,
        code == Py_None ? nullptr : code);
    // The getter can only be attached once the object exists. A failed construction skips this and
    // returns null with its exception set.
    if (function != nullptr && with_getter) {
      ostrel::AsNativeFunction(function)->defaults_getter = CallDefaultsSource;
    }
    return function;
  }
  PyErr_Format(PyExc_ValueError, "unknown function kind %s", kind);
  return nullptr;
}

PyObject *SetDefaultsSource(PyObject *, PyObject *source) {
  // None drops the source. Py_XSETREF stores the new value before it releases the old one, so code
  // run by the old object's destruction already sees the new source.
  Py_XSETREF(defaults_source, source == Py_None ? nullptr : Py_NewRef(source));
  Py_RETURN_NONE;
}

PyObject *ClearFunction(PyObject *module, PyObject *function) {
  ostrel::ModuleState *state = State(module);
  if (!CheckFunction(state, function)) {
    return nullptr;
  }
  // Calls the type's clear slot directly, without the garbage collector, so a test can go on using
  // a function whose references were cleared while it is still alive. The type check above ensures
  // that the slot is the native function type's own.
  Py_TYPE(function)->tp_clear(function);
  Py_RETURN_NONE;
}

PyObject *DefiningClass(PyObject *module, PyObject *function) {
  ostrel::ModuleState *state = State(module);
  if (!CheckFunction(state, function)) {
    return nullptr;
  }
  // The field is borrowed from the function, hence the new reference below; a null class is
  // reported as None.
  PyTypeObject *cls = ostrel::AsNativeFunction(function)->base.mm_class;
  return Py_NewRef(cls != nullptr ? reinterpret_cast<PyObject *>(cls) : Py_None);
}

PyObject *FunctionFlags(PyObject *module, PyObject *function) {
  ostrel::ModuleState *state = State(module);
  if (!CheckFunction(state, function)) {
    return nullptr;
  }
  return PyLong_FromLong(ostrel::AsNativeFunction(function)->flags);
}

PyObject *HasVectorcall(PyObject *module, PyObject *function) {
  ostrel::ModuleState *state = State(module);
  if (!CheckFunction(state, function)) {
    return nullptr;
  }
  // Reads the pointer in the function object itself. When it is null, PyObject_Vectorcall falls
  // back to tp_call.
  return PyBool_FromLong(ostrel::AsNativeFunction(function)->base.func.vectorcall != nullptr ? 1
                                                                                             : 0);
}

// tp_call(function, args, kwargs), bypassing the interpreter's vectorcall.
PyObject *TpCall(PyObject *, PyObject *args) {
  PyObject *callable;
  PyObject *call_args;
  PyObject *kwargs = Py_None;
  if (!PyArg_ParseTuple(args, "OO!|O", &callable, &PyTuple_Type, &call_args, &kwargs)) {
    return nullptr;
  }
  // The slot is read from the type, as the interpreter does; it is null for objects that can't be
  // called.
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (call == nullptr) {
    PyErr_SetString(PyExc_TypeError, "no tp_call");
    return nullptr;
  }
  return call(callable, call_args, kwargs == Py_None ? nullptr : kwargs);
}

// vectorcall(callable, values, kwnames=None, offset=True): values holds the
// positional arguments followed by the keyword values.
PyObject *Vectorcall(PyObject *, PyObject *args) {
  PyObject *callable;
  PyObject *values;
  PyObject *kwnames = Py_None;
  int offset = 1;
  if (!PyArg_ParseTuple(args, "OO!|Op", &callable, &PyTuple_Type, &values, &kwnames, &offset)) {
    return nullptr;
  }
  if (kwnames != Py_None && !PyTuple_Check(kwnames)) {
    PyErr_SetString(PyExc_TypeError, "kwnames must be a tuple or None");
    return nullptr;
  }
  Py_ssize_t nkw = kwnames == Py_None ? 0 : PyTuple_GET_SIZE(kwnames);
  // The vector borrows its items from `values`, which the argument tuple keeps alive until the
  // call returns.
  ArgVector vector(values);
  if (!vector.ok()) {
    return nullptr;
  }
  // Without this check the subtraction below could go negative, and the cast to size_t would turn
  // it into a huge count: one value with two names would give -1.
  if (nkw > vector.count()) {
    PyErr_SetString(PyExc_ValueError, "more keyword names than values");
    return nullptr;
  }
  // Only positional arguments are counted. Values (1, 2, 3) with kwnames ("x",) give 3 - 1 = 2,
  // and the callee finds the value of x at index 2.
  auto nargsf = static_cast<size_t>(vector.count() - nkw);
  if (offset) {
    // The flag lets the callee overwrite args[-1] for the duration of the call. That is allowed
    // here because ArgVector keeps a spare slot in front; with offset=False the callee must leave
    // that slot alone.
    nargsf |= PY_VECTORCALL_ARGUMENTS_OFFSET;
  }
  return PyObject_Vectorcall(callable, vector.args(), nargsf,
                             kwnames == Py_None ? nullptr : kwnames);
}

PyObject *FunctionType(PyObject *module, PyObject *) {
  ostrel::ModuleState *state = State(module);
  return Py_NewRef(reinterpret_cast<PyObject *>(state->function_type));
}

PyObject *Metatype(PyObject *module, PyObject *) {
  ostrel::ModuleState *state = State(module);
  return Py_NewRef(reinterpret_cast<PyObject *>(state->metatype));
}

// Runs the registry for a spec of another basic size under the function
// type's short name, as a module built with a changed layout would.
PyObject *RegisterWrongSize(PyObject *module, PyObject *) {
  ostrel::ModuleState *state = State(module);
  // A copy by value, so the shared function_spec keeps its size. The copy still points to the same
  // name and slots, so only the basic size differs, by one pointer.
  PyType_Spec spec = ostrel::function_spec;
  spec.basicsize += static_cast<int>(sizeof(PyObject *));
  return reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(state->metatype, &spec, nullptr));
}

// Runs the registry for the function type's spec with one part of its
// layout changed (`part`: "item size", "flags", or the name of an offset
// member), as a module built with that change would.
PyObject *RegisterChangedLayout(PyObject *module, PyObject *args) {
  ostrel::ModuleState *state = State(module);
  const char *part;
  if (!PyArg_ParseTuple(args, "s", &part)) {
    return nullptr;
  }
  // The edited copies live in static arrays, which stay valid after the return but are rewritten
  // by the next call. Their sizes include the terminating entries: function_spec may have up to 15
  // slots and 7 members, and the arrays must grow with it.
  static PyMemberDef members[8];
  static PyType_Slot slots[16];
  PyType_Spec spec = ostrel::function_spec;
  size_t slot_count = 0;
  // Copies the slots up to the zero terminator. Only the member table is replaced by an edited
  // copy; the other slots keep pointing to what function_spec uses.
  for (const PyType_Slot *slot = spec.slots; slot->slot != 0; slot++) {
    slots[slot_count] = *slot;
    if (slot->slot == Py_tp_members) {
      size_t member_count = 0;
      for (const auto *member = static_cast<const PyMemberDef *>(slot->pfunc);
           member->name != nullptr; member++) {
        members[member_count] = *member;
        if (std::strcmp(member->name, part) == 0) {
          // Moves the named member by one pointer, for example from offset 40 to 48 where pointers
          // take 8 bytes.
          members[member_count].offset += static_cast<Py_ssize_t>(sizeof(PyObject *));
        }
        member_count++;
      }
      // The terminator is written each time, since the array may still hold entries from an
      // earlier call.
      members[member_count] = PyMemberDef{};
      slots[slot_count].pfunc = members;
    }
    slot_count++;
  }
  slots[slot_count] = PyType_Slot{0, nullptr};
  spec.slots = slots;
  // These two parts are fields of the spec rather than members, so the loop above changed nothing
  // for them. A `part` that matches neither these nor a member leaves the layout as it was.
  if (std::strcmp(part, "item size") == 0) {
    spec.itemsize = static_cast<int>(sizeof(PyObject *));
  } else if (std::strcmp(part, "flags") == 0) {
    spec.flags |= Py_TPFLAGS_SEQUENCE;  // a flag that the registered type lacks
  }
  return reinterpret_cast<PyObject *>(ostrel::SharedTypeRegistry(state->metatype, &spec, nullptr));
}

}  // namespace

// Added to the module by its exec step. MakeFunction takes a third parameter for keywords, so it
// goes through the Method cast, and METH_KEYWORDS tells the interpreter its real signature; flags
// and signature must be changed together.
PyMethodDef function_methods[] = {
    {"make_function", Method(MakeFunction), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"set_defaults_source", SetDefaultsSource, METH_O, nullptr},
    {"clear_function", ClearFunction, METH_O, nullptr},
    {"defining_class", DefiningClass, METH_O, nullptr},
    {"function_flags", FunctionFlags, METH_O, nullptr},
    {"has_vectorcall", HasVectorcall, METH_O, nullptr},
    {"tp_call", TpCall, METH_VARARGS, nullptr},
    {"vectorcall", Vectorcall, METH_VARARGS, nullptr},
    {"function_type", FunctionType, METH_NOARGS, nullptr},
    {"metatype", Metatype, METH_NOARGS, nullptr},
    {"register_wrong_size", RegisterWrongSize, METH_NOARGS, nullptr},
    {"register_changed_layout", RegisterChangedLayout, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace probe
