// Placeholder until the status query is written.
#include "cfdi/sections.h"

namespace dovrel {

void append_status_columns(Record&, const GeneralValues&) {}

}  // namespace dovrel
