// download/indice_uuid.h
//
// The destination of a synchronisation keeps one file per CFDI. What makes
// two files the same CFDI is the UUID of their TimbreFiscalDigital, never the
// file name: users rename and move files, and an earlier download may have
// named them otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovrel {

//! UUIDs of the CFDI under a folder, by the TimbreFiscalDigital UUID read
//! from each XML (not by file name).
class IndiceUuid {
public:
    //! Walks `carpeta` recursively; files that are not CFDI are skipped.
    static IndiceUuid build(const std::filesystem::path& carpeta);
    bool contains(const std::string& uuid) const;  //!< any case
    std::optional<std::filesystem::path> where(const std::string& uuid) const;
    void add(const std::string& uuid, const std::filesystem::path& archivo);
    std::size_t size() const;
    //! Every (UUID in upper case, file) pair, in no particular order.
    const std::unordered_map<std::string, std::filesystem::path>& archivos() const { return archivos_; }

private:
    std::unordered_map<std::string, std::filesystem::path> archivos_;
};

//! The TimbreFiscalDigital UUID of a CFDI's bytes, upper case; empty when
//! the bytes are not a stamped CFDI.
std::string uuid_timbre(const std::string& xml);

struct ResultadoColocacion {
    int nuevos = 0, existentes = 0, errores = 0;
    std::vector<std::string> mensajes;
};

//! Unpacks a CFDI package into `carpeta`, one file per UUID ("<UUID>.xml"),
//! skipping (and counting as existing) UUIDs the index holds; adds the new
//! ones. Members never escape the folder; each file is written atomically.
ResultadoColocacion place_paquete(const std::filesystem::path& zip, const std::filesystem::path& carpeta,
                                  IndiceUuid& indice);

}  // namespace dovrel
