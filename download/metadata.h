// download/metadata.h
//
// Reader of SAT's metadata packages: one text file per package (inside the
// ZIP SAT delivers), a header line and one record per line with the fields
// separated by "~". Names and addresses sometimes carry a bare line feed,
// which SAT writes as it is; a record is put back together from its twelve
// fields rather than from its line ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dovrel {

//! One line of a metadata package (SAT's ~-separated text).
struct RegistroMetadata {
    std::string uuid;  //!< upper case
    std::string rfc_emisor, nombre_emisor, rfc_receptor, nombre_receptor, rfc_pac;
    std::string fecha_emision, fecha_certificacion_sat;  //!< as SAT writes them
    std::string monto, efecto_comprobante;
    std::string estatus;  //!< "1" vigente, "0" cancelado (as in the file)
    std::string fecha_cancelacion;
    bool cancelado() const;
};

//! Reads every metadata .txt inside a ZIP (or a .txt file): both line ends,
//! a stray LF inside a field, the _tercero file ignored. Throws
//! std::runtime_error with the file's name on a file that is not a metadata
//! file.
std::vector<RegistroMetadata> read_metadata(const std::filesystem::path& zip_o_txt);

}  // namespace dovrel
