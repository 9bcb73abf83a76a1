// download/conciliacion.h
//
// The reconciliation workbook of a synchronisation: SAT's metadata records
// (the complete list, cancelled ones included) joined with the XML files on
// disk, so that an accountant sees what is missing and what was cancelled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/indice_uuid.h"
#include "download/metadata.h"

namespace dovrel {

//! Which XML on disk that metadata does not list belong on "Sin metadata":
//! those of the RFC (as receiver when `recibidos`, as issuer when not,
//! either when unset) issued within desde..hasta ("YYYY-MM-DD", both
//! included, empty for no bound). The destination may hold other periods
//! and the other direction; without a scope only the RFC is checked.
struct AlcanceConciliacion {
    std::string desde, hasta;
    std::optional<bool> recibidos;
};

//! Writes "Conciliación <RFC> <periodo>.xlsx" in `carpeta` atomically through
//! the project's workbook writer, with the sheets "Resumen", "Faltantes",
//! "Cancelados", "Sin metadata" (and the pending requests). Returns its path.
std::filesystem::path write_conciliacion(const std::filesystem::path& carpeta, const std::string& rfc,
                                         const std::string& periodo,
                                         const std::vector<RegistroMetadata>& metadata,
                                         const IndiceUuid& indice,
                                         const std::vector<std::string>& pendientes,
                                         const AlcanceConciliacion& alcance = {});

}  // namespace dovrel
