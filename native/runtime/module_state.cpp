// The process-wide ModuleState record.
#include "module_state.h"

namespace ostrel {

ModuleState module_state;

}  // namespace ostrel
