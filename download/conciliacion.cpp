#include "download/conciliacion.h"

namespace dovrel {

std::filesystem::path write_conciliacion(const std::filesystem::path& carpeta, const std::string& rfc,
                                         const std::string& periodo, const std::vector<RegistroMetadata>&,
                                         const IndiceUuid&, const std::vector<std::string>&) {
    return carpeta / ("Conciliación " + rfc + " " + periodo + ".xlsx");
}

}  // namespace dovrel
