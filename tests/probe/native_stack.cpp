// _native_stack: a test-only extension, apart from the probe so that loading
// it leaves the registry module alone. enable() makes a thread that receives
// a fatal signal print its native stack to stderr (between marker lines),
// then hand the signal on to the handler that was in place, faulthandler's.
// Each frame is a line "object(+0xoffset) [0xaddress]", the offset being the
// address less the object's load bias, which addr2line takes; elsewhere than
// with glibc, backtrace_symbols_fd's lines. The allocation-failure sweeps
// place their crashes by it. Where the C library has no backtrace(),
// enable() installs nothing and returns False.
#include "python_api.h"

#include <csignal>
#include <cstddef>

#if __has_include(<execinfo.h>) && __has_include(<unistd.h>)
#include <execinfo.h>
#include <unistd.h>

#include <csetjmp>
#define OSTREL_NATIVE_STACK 1
#else
#define OSTREL_NATIVE_STACK 0
#endif

// Where the loader tells an address's object and load bias: glibc's dladdr1.
#if OSTREL_NATIVE_STACK && defined(__GLIBC__) && __has_include(<dlfcn.h>) && \
    __has_include(<link.h>)
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#define OSTREL_OBJECT_OFFSETS 1
#else
#define OSTREL_OBJECT_OFFSETS 0
#endif

// Where the registers of the interrupted code can be read: x86-64 Linux.
#if OSTREL_NATIVE_STACK && defined(__linux__) && defined(__x86_64__) && __has_include(<ucontext.h>)
#include <ucontext.h>

#include <cstring>
#define OSTREL_STEP_OUT_OF_JUMP 1
#else
#define OSTREL_STEP_OUT_OF_JUMP 0
#endif

namespace native_stack {
namespace {

#if OSTREL_NATIVE_STACK

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
constexpr int kMaxFrames = 1024;  // the parser's and compiler's recursions run deep

struct sigaction previous_actions[kSignalCount];  // the handlers before enable()
bool enabled = false;
void *frames[kMaxFrames];  // static: the handler may run on a small alternate stack
sigjmp_buf guard;          // where a fault inside the handler returns to
// No fatal signal yet, the handler at work (a fault now is its own), or done.
constexpr sig_atomic_t kWaiting = 0;
constexpr sig_atomic_t kPrinting = 1;
constexpr sig_atomic_t kDone = 2;
volatile sig_atomic_t state = kWaiting;

constexpr char kStart[] = "native stack:\n";
constexpr char kFromCaller[] = "native stack of the caller: the crash jumped outside the code\n";
constexpr char kCut[] = "native stack cut short: the unwinder faulted\n";
constexpr char kEnd[] = "end of native stack\n";

void WriteText(const char *text, std::size_t size) noexcept {
  ssize_t written = write(STDERR_FILENO, text, size);
  (void)written;  // nothing to do about a failed write in a dying process
}

#if OSTREL_OBJECT_OFFSETS
void WriteHex(std::uintptr_t value) noexcept {
  char digits[2 * sizeof(value)];
  std::size_t at = sizeof(digits);
  for (; at == sizeof(digits) || value != 0; value >>= 4) {
    digits[--at] = "0123456789abcdef"[value & 0xF];
  }
  WriteText(digits + at, sizeof(digits) - at);
}
#endif

// Prints the first `count` frames. dladdr1 takes the loader's lock, as
// backtrace_symbols_fd does: a crash inside the loader on another thread
// would hang here, which the sweeps' crashes have not shown.
void PrintFrames(int count) noexcept {
#if OSTREL_OBJECT_OFFSETS
  for (int i = 0; i < count; i++) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    Dl_info info;
    void *map = nullptr;
    if (dladdr1(frames[i], &info, &map, RTLD_DL_LINKMAP) != 0 && map != nullptr &&
        info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
      WriteText(info.dli_fname, std::strlen(info.dli_fname));
      WriteText("(+0x", 4);
      WriteHex(address - static_cast<const link_map *>(map)->l_addr);
      WriteText(") ", 2);
    }
    WriteText("[0x", 3);
    WriteHex(address);
    WriteText("]\n", 2);
  }
#else
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
#endif
}

// The frames of the stack in `frames`, or -1 when the unwinder faulted: it
// reads the stack and the code it unwinds through, which a crash can have
// damaged. The frames it found until then stay in `frames`.
int Unwind() noexcept {
  for (void *&frame : frames) {
    frame = nullptr;
  }
  if (sigsetjmp(guard, 1) != 0) {
    return -1;
  }
  return backtrace(frames, kMaxFrames);
}

// Whether the fault is the fetch of the interrupted instruction: the code
// called through a bad pointer, to an address where nothing is mapped or to
// data (a type object read as a function pointer).
bool FaultedOnFetch(int signum, const siginfo_t *info, void *context) noexcept {
#if OSTREL_STEP_OUT_OF_JUMP
  if (signum != SIGSEGV && signum != SIGBUS) {
    return false;
  }
  const greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  return reinterpret_cast<greg_t>(info->si_addr) == registers[REG_RIP];
#else
  (void)signum;
  (void)info;
  (void)context;
  return false;
#endif
}

// After such a jump the unwinder faults at the address (nothing mapped) or
// stops there (data has no unwind information), so the interrupted context
// is made that of the caller, which the return address on the stack names.
// Returns whether that was done.
bool StepOutOfJump(void *context) noexcept {
#if OSTREL_STEP_OUT_OF_JUMP
  greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  if (sigsetjmp(guard, 1) != 0) {
    return false;  // the stack pointer is bad as well
  }
  const greg_t *stack = nullptr;
  std::memcpy(static_cast<void *>(&stack), &registers[REG_RSP], sizeof(stack));  // as a pointer
  registers[REG_RIP] = *stack;
  registers[REG_RSP] += static_cast<greg_t>(sizeof(greg_t));
  return true;
#else
  (void)context;
  return false;
#endif
}

// Puts the previous handler of `signum` back and raises the signal for it.
void HandOn(int signum) noexcept {
  for (std::size_t i = 0; i < kSignalCount; i++) {
    if (kFatalSignals[i] == signum) {
      sigaction(signum, &previous_actions[i], nullptr);
    }
  }
  raise(signum);
}

// Prints the stack once, then hands the signal on.
void OnFatalSignal(int signum, siginfo_t *info, void *context) noexcept {
  if (state == kPrinting) {
    siglongjmp(guard, 1);
  }
  if (state == kDone) {
    HandOn(signum);
    return;
  }
  state = kPrinting;
  WriteText(kStart, sizeof(kStart) - 1);
  if (FaultedOnFetch(signum, info, context) && StepOutOfJump(context)) {
    WriteText(kFromCaller, sizeof(kFromCaller) - 1);
  }
  int count = Unwind();
  if (count < 0) {
    count = 0;
    while (count < kMaxFrames && frames[count] != nullptr) {
      count++;
    }
    WriteText(kCut, sizeof(kCut) - 1);
  }
  PrintFrames(count);
  WriteText(kEnd, sizeof(kEnd) - 1);
  state = kDone;
  HandOn(signum);
}

#endif

PyObject *Enable(PyObject *, PyObject *) noexcept {
#if OSTREL_NATIVE_STACK
  if (enabled) {
    Py_RETURN_TRUE;
  }
  // The first call loads the unwinder, which allocates: not in the handler.
  backtrace(frames, 1);
  struct sigaction action = {};
  action.sa_sigaction = OnFatalSignal;
  // On faulthandler's alternate stack, should the stack have overflowed; not
  // deferred, so that a fault inside the handler reaches it again.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; i++) {
    if (sigaction(kFatalSignals[i], &action, &previous_actions[i]) < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      while (i-- > 0) {
        sigaction(kFatalSignals[i], &previous_actions[i], nullptr);
      }
      return nullptr;
    }
  }
  enabled = true;
  Py_RETURN_TRUE;
#else
  Py_RETURN_FALSE;
#endif
}

PyMethodDef native_stack_methods[] = {
    {"enable", Enable, METH_NOARGS,
     "Print the native stack on a fatal signal; False where that cannot be done."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot native_stack_slots[] = {
    {0, nullptr},
};

PyModuleDef native_stack_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "_native_stack",
    /* .m_doc = */ "Test-only: the native stack of a crash.",
    /* .m_size = */ 0,
    /* .m_methods = */ native_stack_methods,
    /* .m_slots = */ native_stack_slots,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

}  // namespace
}  // namespace native_stack

PyMODINIT_FUNC PyInit__native_stack(void) {
  return PyModuleDef_Init(&native_stack::native_stack_def);
}
