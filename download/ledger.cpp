#include "download/ledger.h"

#include <sqlite3.h>

namespace dovrel {

bool SolicitudRegistrada::abierta() const {
    return !id_solicitud.empty() && (estado.empty() || estado == "1" || estado == "2");
}

std::filesystem::path Ledger::default_path() { return "descargas.sqlite"; }

Ledger::Ledger(const std::filesystem::path& archivo) : archivo_(archivo) {}
Ledger::~Ledger() {
    if (db_) sqlite3_close(db_);
}

void Ledger::lock_run() {}
void Ledger::record_solicitud(const ParametrosSolicitud&, const RespuestaSolicitud&, std::int64_t) {}
void Ledger::record_verificacion(const std::string&, const Verificacion&, std::int64_t) {}
std::optional<SolicitudRegistrada> Ledger::solicitud(const std::string&) const { return std::nullopt; }
std::vector<SolicitudRegistrada> Ledger::same_solicitudes(const ParametrosSolicitud&) const { return {}; }
std::vector<SolicitudRegistrada> Ledger::solicitudes() const { return {}; }
PaqueteRegistrado Ledger::paquete(const std::string& id) const {
    PaqueteRegistrado p;
    p.id_paquete = id;
    return p;
}
void Ledger::record_intento(const std::string&, const std::string&) {}
void Ledger::record_entrega(const std::string&, const std::filesystem::path&, std::uint64_t, const std::string&) {}
void Ledger::record_desempacado(const std::string&) {}
int Ledger::import_solicitudes(const std::filesystem::path&) { return 0; }

GuardaSolicitud check_solicitud(const Ledger&, const ParametrosSolicitud&) { return {}; }
bool may_fetch(const PaqueteRegistrado& p) { return !p.verificado && p.entregas < 2; }

}  // namespace dovrel
