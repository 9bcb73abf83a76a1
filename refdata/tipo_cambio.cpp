// Placeholder until the exchange-rate reader is written.
#include "refdata/tipo_cambio.h"

#include "app/log_line.h"

namespace dovrel {

ReportTable tipo_cambio() {
    log_line("Sin internet.");
    return {};
}

}  // namespace dovrel
