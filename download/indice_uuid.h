// download/indice_uuid.h
//
// The destination of a synchronisation keeps one file per CFDI. What makes
// two files the same CFDI is the UUID of their TimbreFiscalDigital, never the
// file name: users rename and move files, and an earlier download may have
// named them otherwise.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovrel {

//! What the index learns of a CFDI while it reads it anyway, so that the
//! reconciliation need not open the file again.
struct DatosCfdi {
    std::string fecha;  //!< Fecha (FechaExp of a withholding certificate) as written; empty when unknown
    std::string rfc_emisor, rfc_receptor;
};

//! UUIDs of the CFDI under a folder, by the TimbreFiscalDigital UUID read
//! from each XML (not by file name). The calls that look up or add may come
//! from several threads at once (packages placed in parallel).
class IndiceUuid {
public:
    //! Walks `carpeta` recursively; files that are not CFDI are skipped.
    static IndiceUuid build(const std::filesystem::path& carpeta);
    bool contains(const std::string& uuid) const;  //!< any case
    std::optional<std::filesystem::path> where(const std::string& uuid) const;
    void add(const std::string& uuid, const std::filesystem::path& archivo);
    //! Adds the UUID unless the index holds it; true when it was added. The
    //! check and the addition are one step, so of two threads placing the
    //! same CFDI only one writes it.
    bool add_if_absent(const std::string& uuid, const std::filesystem::path& archivo, DatosCfdi datos = {});
    //! Forgets a UUID (a file that could not be written after all).
    void remove(const std::string& uuid);
    std::size_t size() const;
    //! What was read of the CFDI when it was indexed; none when it was
    //! added without it.
    std::optional<DatosCfdi> datos(const std::string& uuid) const;
    //! Every (UUID in upper case, file) pair, in no particular order. Not
    //! for use while another thread adds.
    const std::unordered_map<std::string, std::filesystem::path>& archivos() const { return archivos_; }

private:
    // Copies of the index (it is returned by value) get a lock of their own.
    struct Cerrojo {
        mutable std::mutex m;
        Cerrojo() = default;
        Cerrojo(const Cerrojo&) {}
        Cerrojo& operator=(const Cerrojo&) { return *this; }
    };
    Cerrojo cerrojo_;
    std::unordered_map<std::string, std::filesystem::path> archivos_;
    std::unordered_map<std::string, DatosCfdi> datos_;
};

//! The TimbreFiscalDigital UUID of a CFDI's bytes, upper case; empty when
//! the bytes are not a stamped CFDI. `datos`, when given, receives the
//! CFDI's date and RFCs.
std::string uuid_timbre(const std::string& xml, DatosCfdi* datos = nullptr);

struct ResultadoColocacion {
    int nuevos = 0, existentes = 0, errores = 0;
    std::vector<std::string> mensajes;
};

//! Unpacks a CFDI package into `carpeta`, one file per UUID ("<UUID>.xml"),
//! skipping (and counting as existing) UUIDs the index holds; adds the new
//! ones. Members never escape the folder; each file is written atomically.
//! Several packages may be placed at once with the same index.
ResultadoColocacion place_paquete(const std::filesystem::path& zip, const std::filesystem::path& carpeta,
                                  IndiceUuid& indice);

}  // namespace dovrel
