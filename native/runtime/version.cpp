// Parsing the running interpreter's version and warning when it is not the
// one the module was compiled for.
#include "version.h"

namespace ostrel {

uint32_t PackRuntimeVersion(const char *text) noexcept {
  uint32_t packed = 0;
  const char *p = text;
  // "3.10.13 (main" gives 3 << 24, 10 << 16 and 13 << 8, together 0x030A0D00; the space after 13
  // ends the parse and the lowest byte stays 0.
  for (int k = 0; k < 4; k++) {
    uint32_t component = 0;
    while (*p >= '0' && *p <= '9') {
      component = (component * 10) + static_cast<uint32_t>(*p - '0');
      p++;
    }
    packed += component * (0x1000000U >> (8 * k));
    if (*p != '.') {
      break;
    }
    p++;
  }
  return packed;
}

int CheckRuntimeVersion(uint32_t packed, const char *module_name) noexcept {
  // Without the low 16 bits, 3.10.13 and 3.10.2 both give 0x030A and count as equal.
  if ((packed >> 16) == (kCompiledVersion >> 16)) {
    return 0;
  }
  char message[200];
  // The 100-byte cap on the name leaves room in the buffer for the runtime version at the end.
  PyOS_snprintf(message, sizeof(message),
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                static_cast<int>(kCompiledVersion >> 24),
                static_cast<int>((kCompiledVersion >> 16) & 0xFF), module_name, "does not match",
                static_cast<int>(packed >> 24), static_cast<int>((packed >> 16) & 0xFF));
  return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace ostrel
