// Placeholder complement builders until their sections are written; each
// file that implements a builder removes its stub from here.
#include "cfdi/sections.h"

namespace dovrel {

Record build_pago(const ElementMap&, const InvoiceNames&, const GeneralValues&) { return {}; }
Record build_nomina(const ElementMap&, const InvoiceNames&, const GeneralValues&, bool) {
    return {};
}
Record build_despensa(const ElementMap&, const InvoiceNames&, const GeneralValues&) { return {}; }
Record build_combustible(const ElementMap&, const InvoiceNames&, const GeneralValues&) {
    return {};
}
Record build_estado_combustible(const ElementMap&, const InvoiceNames&, const GeneralValues&) {
    return {};
}
Record build_donataria(const ElementMap&, const InvoiceNames&, const GeneralValues&) { return {}; }
Record build_retencion(const ElementMap&, const std::string&, const Cell&) { return {}; }

}  // namespace dovrel
