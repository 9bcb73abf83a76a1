// download/ledger.h
//
// The book of every mass-download request: what was asked (to the second),
// SAT's answers, each verification, each package fetched and unpacked. SAT
// allows two CFDI requests per identical period for the life of an RFC and
// two downloads per package, and keeps no account the user can read; this
// ledger is that account, so that a crash, a re-run or a second window does
// not spend the last request of a period or fetch a package a third time.
//
// It is one SQLite file (setting sat_ledger_path), in WAL mode, each step its
// own transaction: a process killed at any moment loses at most the step it
// was writing. A file that is not a ledger, is damaged, or was written by a
// newer version is refused with LedgerError, never emptied or recreated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/descarga_masiva.h"

struct sqlite3;

namespace dovrel {

//! The ledger cannot be used: damaged file, a newer schema, SQLite error,
//! or (LedgerOcupado) another run holds it. what() is a clear Spanish message
//! naming the file.
class LedgerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class LedgerOcupado : public LedgerError {
public:
    using LedgerError::LedgerError;
};

//! One request as the ledger keeps it.
struct SolicitudRegistrada {
    std::string id_solicitud;         //!< empty when SAT refused it
    std::string rfc;                  //!< FIEL RFC (solicitante)
    std::string consulta;             //!< "Emitidos" | "Recibidos"
    std::string tipo_datos;           //!< "CFDI" | "Metadata"
    std::string fecha_inicial, fecha_final;   //!< exactly as sent, "YYYY-MM-DDTHH:MM:SS"
    //! Canonical text of every other filter sent (tipo_comprobante,
    //! estado_comprobante, the RFC as issuer or receiver).
    std::string filtros;
    std::string cod_estatus, mensaje; //!< SAT's answer to the request
    std::string estado;               //!< last EstadoSolicitud seen ("" = never verified)
    std::string codigo_estado;        //!< last CodigoEstadoSolicitud
    std::int64_t numero_cfdis = 0;
    std::vector<std::string> paquetes;
    std::int64_t creada = 0;          //!< unix seconds, when sent (or imported)
    std::int64_t actualizada = 0;     //!< last verification (0 = never)
    //! Name of its request file in "Solicitudes Dovrel CFDI" when one was seen.
    std::string archivo;
    //! Accepted and not settled (estado "", "1" or "2").
    bool abierta() const;
};

struct PaqueteRegistrado {
    std::string id_paquete, id_solicitud;
    int intentos = 0;                 //!< downloads started
    int entregas = 0;                 //!< downloads SAT answered with a package
    std::uint64_t bytes = 0;
    std::string sha256;               //!< hex, of the saved ZIP
    std::string zip;                  //!< path of the saved ZIP
    bool verificado = false;          //!< ZIP readable, size and hash recorded
    bool desempacado = false;
};

class Ledger {
public:
    //! Setting sat_ledger_path; when empty, "Dovrel CFDI/descargas.sqlite"
    //! in the user's data folder (shared by the window and the command line).
    static std::filesystem::path default_path();
    //! Opens or creates; WAL; checks the schema version. Throws LedgerError.
    explicit Ledger(const std::filesystem::path& archivo);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    const std::filesystem::path& archivo() const { return archivo_; }

    //! Holds the ledger for one run (flock on "<archivo>.lock") until the
    //! Ledger is destroyed; throws LedgerOcupado when another process holds it.
    void lock_run();

    // Each call is one transaction.
    void record_solicitud(const ParametrosSolicitud& p, const RespuestaSolicitud& r, std::int64_t ahora);
    void record_verificacion(const std::string& id_solicitud, const Verificacion& v, std::int64_t ahora);
    std::optional<SolicitudRegistrada> solicitud(const std::string& id_solicitud) const;
    //! Requests with the same RFC, kind, data type, filters and period to the second.
    std::vector<SolicitudRegistrada> same_solicitudes(const ParametrosSolicitud& p) const;
    std::vector<SolicitudRegistrada> solicitudes() const;   //!< all, oldest first

    PaqueteRegistrado paquete(const std::string& id_paquete) const;   //!< zeros when unknown
    void record_intento(const std::string& id_solicitud, const std::string& id_paquete);
    //! A download SAT answered with a package, saved at `zip`; `legible` when
    //! the ZIP read back whole (then the package counts as verified).
    void record_entrega(const std::string& id_paquete, const std::filesystem::path& zip,
                        std::uint64_t bytes, const std::string& sha256, bool legible = true);
    //! A whole ZIP found on disk from an earlier run: size and hash recorded,
    //! no delivery counted.
    void record_guardado(const std::string& id_paquete, const std::filesystem::path& zip,
                         std::uint64_t bytes, const std::string& sha256);
    void record_desempacado(const std::string& id_paquete);

    //! Imports request files (the JSON line files of "Solicitudes Dovrel CFDI")
    //! not seen before; returns how many were new.
    int import_solicitudes(const std::filesystem::path& carpeta);

private:
    template <typename F>
    void in_transaction(F&& step);

    std::filesystem::path archivo_;
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    int lock_fd_ = -1;
};

//! The local guard before a request is sent.
struct GuardaSolicitud {
    enum class Decision {
        enviar,         //!< nothing against it
        reutilizar,     //!< an identical request is still open: use `ids.front()`
        ultima,         //!< requested once already: this is SAT's last; ask / need --forzar
        agotada,        //!< requested twice: refuse locally
    } decision = Decision::enviar;
    std::vector<std::string> ids;   //!< the earlier requests' ids
    std::string mensaje;            //!< the text to show (Spanish)
};
//! Metadata requests always get `enviar`. For CFDI, every identical request
//! SAT accepted counts as one of the period's two, whatever its state (a
//! rejected or expired one was still spent), except one SAT later called a
//! duplicate (5005); a refusal counts only when it is SAT's 5002, which makes
//! the period `agotada` at once. An accepted one still open wins over the count.
GuardaSolicitud check_solicitud(const Ledger& ledger, const ParametrosSolicitud& p);

//! The ledger at its setting, held for this run until it is destroyed (so
//! that no other run spends the period's last request before this one's
//! answer is recorded), with the request files of `carpeta` imported: what
//! the request page and `sat solicitar` open before the guard. Throws
//! LedgerError (LedgerOcupado when another run holds it).
std::unique_ptr<Ledger> open_for_solicitud(const std::filesystem::path& carpeta);

//! Whether a package may be fetched: false when it was saved and verified
//! (the file still there) or when it has been delivered twice already.
bool may_fetch(const PaqueteRegistrado& p);

}  // namespace dovrel
