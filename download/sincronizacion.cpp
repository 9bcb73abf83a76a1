#include "download/sincronizacion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "download/conciliacion.h"
#include "download/indice_uuid.h"
#include "download/ledger.h"
#include "download/metadata.h"
#include "download/solicitud.h"
#include "download/validar.h"
#include "download/verificacion.h"
#include "net/settings.h"

namespace fs = std::filesystem;

namespace dovrel {

// ---------------------------------------------------------------- planning

std::pair<Tramo, Tramo> split_tramo(const Tramo& t) {
    const int primera = t.dias() / 2;
    const QDate corte = t.desde.addDays(primera - 1);
    return {{t.desde, corte}, {corte.addDays(1), t.hasta}};
}

namespace {

std::int64_t count_in(const Tramo& t, const std::map<QDate, std::int64_t>& por_dia) {
    std::int64_t n = 0;
    for (auto it = por_dia.lower_bound(t.desde); it != por_dia.end() && it->first <= t.hasta; ++it) n += it->second;
    return n;
}

void plan_into(const Tramo& t, const std::map<QDate, std::int64_t>& por_dia, std::int64_t cap, Plan& plan) {
    const std::int64_t n = count_in(t, por_dia);
    if (n == 0) return;
    if (n <= cap) {
        plan.tramos.push_back(t);
        return;
    }
    if (t.dias() == 1) {
        plan.excedidos.push_back(t);
        return;
    }
    const auto [a, b] = split_tramo(t);
    plan_into(a, por_dia, cap, plan);
    plan_into(b, por_dia, cap, plan);
}

}  // namespace

Plan plan_tramos(const Tramo& periodo, const std::map<QDate, std::int64_t>& por_dia, std::int64_t cap) {
    Plan plan;
    plan_into(periodo, por_dia, std::max<std::int64_t>(cap, 1), plan);
    return plan;
}

double next_espera(double actual, double maxima) { return std::min(actual * 2, maxima); }

std::string texto_edad(std::int64_t s) {
    if (s < 0) s = 0;
    char buf[48];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(s / 60));
    else
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
    return buf;
}

// ---------------------------------------------------------------- settings

namespace {

// Seconds or hours as a positive number, fractions allowed: a scheduled run
// keeps the defaults, a test makes every pause a few milliseconds.
double positive_setting(const char* name) {
    const std::string v = settings::get(name);
    try {
        std::size_t used = 0;
        const double d = std::stod(v, &used);
        if (used == v.size() && std::isfinite(d) && d > 0) return d;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(std::string("setting ") + name + " is not a positive number");
}

}  // namespace

OpcionesSincronizacion OpcionesSincronizacion::desde_ajustes() {
    OpcionesSincronizacion o;
    o.espera_inicial_s = positive_setting("sat_espera_inicial_s");
    o.espera_maxima_s = std::max(o.espera_inicial_s, positive_setting("sat_espera_maxima_s"));
    o.max_horas = positive_setting("sat_sincronizar_max_h");
    o.cap_cfdi = static_cast<std::int64_t>(std::min(positive_setting("sat_cfdi_por_solicitud"), 1e12));
    // Placing and reading packages take it from the settings themselves; a
    // bad value is told now, before SAT spends a request or a download.
    limite_zip();
    o.trabajadores = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return o;
}

// ---------------------------------------------------------------- the run

namespace {

std::string iso(QDate d) { return d.toString("yyyy-MM-dd").toStdString(); }
std::string texto_tramo(const Tramo& t) { return iso(t.desde) + " a " + iso(t.hasta); }

struct Trabajo {
    enum class Estado {
        por_enviar,  //!< to be sent (or taken up from the ledger)
        abierta,     //!< open at SAT
        lista,       //!< finished; its packages to fetch
        hecha,       //!< everything of it on disk
        vacia,       //!< SAT found nothing in it
        dividida,    //!< replaced by its two halves
        fallida,     //!< an error was reported
    };
    std::string tipo;  // "CFDI" | "Metadata"
    Tramo tramo;
    Estado estado = Estado::por_enviar;
    std::string id;
    std::int64_t creada = 0;
    std::string estado_sat;  // last EstadoSolicitud seen
    std::vector<std::string> paquetes;
    bool estancada = false;  // open longer than SAT's usual worst case
    bool verificada = false; // verified at least once in this run
    bool recien_enviada = false;  // sent in this pass: first verified after a pause
    int fallos = 0;          // consecutive verification calls that failed
    std::vector<RegistroMetadata> registros;  // Metadata, once read
    bool planeada = false;                    // Metadata: its CFDI requests are planned
};
using Estado = Trabajo::Estado;

class Sincronizacion {
public:
    Sincronizacion(Ledger& ledger, const Fiel& fiel, const ServicioSat& sat, const OpcionesSincronizacion& o,
                   const HooksSincronizacion& hooks)
        : ledger_(ledger), fiel_(fiel), sat_(sat), o_(o), hooks_(hooks) {}

    ResultadoSincronizacion run();

private:
    bool cancelled() const { return sat_.cancel && sat_.cancel->load(); }
    std::int64_t now() const {
        if (hooks_.now) return hooks_.now();
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void say(const std::string& linea) {
        std::lock_guard<std::mutex> lock(say_mutex_);
        if (hooks_.progress) hooks_.progress(linea);
    }
    // Errors are listed once, at the end, where the caller reports them.
    void error(const std::string& texto) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.errores.push_back(texto);
    }
    bool wait(int ms);
    std::string token(bool renew = false);

    SolicitudUsuario usuario(const Trabajo& t) const;
    ParametrosSolicitud parametros(const Trabajo& t) const;
    std::string keep_request_file(const Trabajo& t, const std::string& id);
    void add(const std::string& tipo, const Tramo& tramo) {
        Trabajo t;
        t.tipo = tipo;
        t.tramo = tramo;
        trabajos_.push_back(std::move(t));
    }
    void split(Trabajo& t, const std::string& porque);
    void send(Trabajo& t);
    void send_new(Trabajo& t);
    void verify(Trabajo& t);
    void fail_verification(Trabajo& t, const std::string& porque);
    void fetch_ready();
    bool fetch_one(Trabajo& t, const std::string& id_paquete);
    void plan_from_metadata();
    bool must_wait() const;
    void report_pending();
    void finish();

    Ledger& ledger_;
    const Fiel& fiel_;
    const ServicioSat& sat_;
    const OpcionesSincronizacion& o_;
    const HooksSincronizacion& hooks_;
    ResultadoSincronizacion out_;
    // A deque: splitting appends halves while a reference to the split one is held.
    std::deque<Trabajo> trabajos_;
    std::optional<IndiceUuid> indice_;
    fs::path carpeta_paquetes_, carpeta_metadata_;
    std::mutex mutex_;      // ledger, index, counters
    std::mutex say_mutex_;  // the progress hook
    std::mutex token_mutex_;
    std::string token_;
    std::chrono::steady_clock::time_point token_at_{};
};

bool Sincronizacion::wait(int ms) {
    if (hooks_.wait) return hooks_.wait(ms);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cancelled()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 1, 50)));
    }
    return !cancelled();
}

// One token serves every call for four minutes: SAT's last five, and a pass
// of many verifications and downloads should not authenticate for each.
std::string Sincronizacion::token(bool renew) {
    std::lock_guard<std::mutex> lock(token_mutex_);
    const auto t = std::chrono::steady_clock::now();
    if (renew || token_.empty() || t - token_at_ > std::chrono::minutes(4)) {
        token_ = get_token(fiel_, sat_);
        token_at_ = t;
    }
    return token_;
}

SolicitudUsuario Sincronizacion::usuario(const Trabajo& t) const {
    SolicitudUsuario s;
    s.rfc = o_.rfc;
    s.tipo_datos = t.tipo;
    s.tipo_consulta = o_.recibidos ? "Recibidos" : "Emitidos";
    s.tipo_comprobante = "Todos";
    if (o_.tipo_comprobante) {
        static const std::map<std::string, std::string> nombres = {
            {"I", "Ingreso"}, {"E", "Egreso"}, {"P", "Pago"}, {"N", "Nómina"}, {"T", "Traslado"}};
        auto it = nombres.find(*o_.tipo_comprobante);
        s.tipo_comprobante = it != nombres.end() ? it->second : *o_.tipo_comprobante;
    }
    s.inicio = t.tramo.desde;
    s.fin = t.tramo.hasta;
    return s;
}

ParametrosSolicitud Sincronizacion::parametros(const Trabajo& t) const {
    // The same bounds and filters the request page and `sat solicitar` send,
    // so that the ledger's guards see their requests and ours as identical.
    ParametrosSolicitud p = parametros_solicitud(usuario(t));
    p.tipo_comprobante = o_.tipo_comprobante;
    // A Metadata request that asks for "Vigente" never lists a cancellation,
    // and the reconciliation exists to show them.
    if (t.tipo == "Metadata") p.estado_comprobante = "Todos";
    return p;
}

void Sincronizacion::split(Trabajo& t, const std::string& porque) {
    if (t.tramo.dias() == 1) {
        t.estado = Estado::fallida;
        error("El día " + iso(t.tramo.desde) + " tiene más " + (t.tipo == "CFDI" ? "CFDI" : "registros de metadata") +
              " de los que el SAT entrega en una solicitud (" + porque + "); no se puede dividir más.");
        return;
    }
    t.estado = Estado::dividida;
    const auto [a, b] = split_tramo(t.tramo);
    say("Periodo " + texto_tramo(t.tramo) + ": " + porque + "; se divide en " + texto_tramo(a) + " y " +
        texto_tramo(b) + ".");
    const std::string tipo = t.tipo;  // `t` dies when the list grows
    add(tipo, a);
    add(tipo, b);
}

// Takes up what the ledger already holds for the same request before
// spending one of SAT's: a finished or open request is followed, one that
// SAT found too large is split again, one that found nothing is done.
void Sincronizacion::send(Trabajo& t) {
    const ParametrosSolicitud p = parametros(t);
    std::vector<SolicitudRegistrada> same;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        same = ledger_.same_solicitudes(p);
    }
    for (auto it = same.rbegin(); it != same.rend(); ++it) {
        const SolicitudRegistrada& r = *it;
        if (r.id_solicitud.empty()) {
            if (r.cod_estatus == "5003") return split(t, "el SAT lo rechazó antes por exceder el máximo");
            continue;
        }
        const bool terminada = r.estado == "3";
        if (terminada || r.abierta()) {
            t.id = r.id_solicitud;
            t.creada = r.creada;
            t.estado_sat = r.estado;
            t.paquetes = r.paquetes;
            t.estado = terminada ? (r.paquetes.empty() ? Estado::vacia : Estado::lista) : Estado::abierta;
            ++out_.reutilizadas;
            say("Se retoma la solicitud " + t.tipo + " " + t.id + " (" + texto_tramo(t.tramo) + "), " +
                (terminada ? "terminada" : "abierta desde hace " + texto_edad(now() - t.creada)) + ".");
            return;
        }
        if (r.codigo_estado == "5003") return split(t, "el SAT lo rechazó antes por exceder el máximo");
        if (r.codigo_estado == "5004") {
            t.id = r.id_solicitud;
            t.estado = Estado::vacia;
            return;
        }
        // Rejected, failed or expired: only a new request can help.
    }
    if (t.tipo == "CFDI") {
        GuardaSolicitud g;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            g = check_solicitud(ledger_, p);
        }
        switch (g.decision) {
            case GuardaSolicitud::Decision::enviar:
                break;
            case GuardaSolicitud::Decision::reutilizar:
                t.id = g.ids.empty() ? std::string() : g.ids.front();
                t.estado = Estado::abierta;
                t.creada = now();
                ++out_.reutilizadas;
                say(g.mensaje);
                return;
            case GuardaSolicitud::Decision::ultima:
                if (o_.forzar) {
                    say(g.mensaje);
                    break;
                }
                t.estado = Estado::fallida;
                error(g.mensaje + " Periodo " + texto_tramo(t.tramo) + ": use --forzar para enviarla.");
                return;
            case GuardaSolicitud::Decision::agotada:
                t.estado = Estado::fallida;
                error(g.mensaje);
                return;
        }
    }
    send_new(t);
}

void Sincronizacion::send_new(Trabajo& t) {
    const ParametrosSolicitud p = parametros(t);
    RespuestaSolicitud r;
    try {
        r = request_descarga(fiel_, token(), sat_, p);
    } catch (const DescargaCancelada&) {
        return;
    } catch (const std::exception& e) {
        t.estado = Estado::fallida;
        error("No se pudo enviar la solicitud " + t.tipo + " de " + texto_tramo(t.tramo) + ": " + e.what());
        return;
    }
    const std::int64_t ahora = now();
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        ledger_.record_solicitud(p, r, ahora);
    } catch (const LedgerError& e) {
        if (!r.id_solicitud || r.id_solicitud->empty()) throw;
        // SAT has counted this request against the period: its id must reach
        // the user and the next run, or that run spends another.
        throw LedgerError("El SAT aceptó la solicitud " + t.tipo + " " + *r.id_solicitud + " (" +
                          texto_tramo(t.tramo) + "), pero no se pudo anotar en el registro: " + e.what() +
                          keep_request_file(t, *r.id_solicitud));
    }
    ++out_.solicitudes_enviadas;
    if (r.id_solicitud && !r.id_solicitud->empty()) {
        t.id = *r.id_solicitud;
        t.creada = ahora;
        t.estado = Estado::abierta;
        t.recien_enviada = true;
        say("Solicitud " + t.tipo + " enviada: " + t.id + " (" + texto_tramo(t.tramo) + ").");
        return;
    }
    if (r.cod_estatus == "5003") return split(t, "el SAT respondió 5003, excede el máximo por solicitud");
    t.estado = Estado::fallida;
    error("El SAT rechazó la solicitud " + t.tipo + " de " + texto_tramo(t.tramo) + ". Código de estatus: " +
          r.cod_estatus + ". Mensaje: " + r.mensaje);
}

// The request file the window and `sat solicitar` save, under a name no
// other request holds; the next run imports it before it sends anything.
// Says where it went, or why it could not be saved.
std::string Sincronizacion::keep_request_file(const Trabajo& t, const std::string& id) {
    if (!o_.carpeta_solicitudes) return ".";
    const SolicitudUsuario s = usuario(t);
    const std::string nombre = nombre_solicitud(s, QDate::currentDate());  // ends in ".txt"
    fs::path archivo = *o_.carpeta_solicitudes / fs::u8path(nombre);
    std::error_code ec;
    for (int n = 2; fs::exists(archivo, ec) && n < 1000; ++n)
        archivo = *o_.carpeta_solicitudes /
                  fs::u8path(nombre.substr(0, nombre.size() - 4) + " (" + std::to_string(n) + ").txt");
    try {
        save_solicitud(archivo, contenido_solicitud(id, s));
    } catch (const std::exception& e) {
        return ". Tampoco se pudo guardar su archivo de solicitud (" + std::string(e.what()) +
               "); anote el número de la solicitud.";
    }
    return ". Se guardó en " + archivo.string() + "; la siguiente ejecución la retoma.";
}

void Sincronizacion::verify(Trabajo& t) {
    Verificacion v;
    try {
        v = verify_solicitud(fiel_, token(t.fallos > 0), sat_, o_.rfc, t.id);
    } catch (const DescargaCancelada&) {
        return;
    } catch (const std::exception& e) {
        return fail_verification(t, e.what());
    }
    t.verificada = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ledger_.record_verificacion(t.id, v, now());
    }
    t.estado_sat = v.estado_solicitud;
    const EstadoVerificacion estado = classify(v);
    // A token SAT no longer takes fails the pass: the next one authenticates
    // again inside its call, where a failure to do so is caught like any other.
    if (estado == EstadoVerificacion::token_invalido) return fail_verification(t, "el SAT no aceptó el token");
    t.fallos = 0;
    switch (estado) {
        case EstadoVerificacion::en_proceso:
            if (now() - t.creada > o_.espera_sat_s && !t.estancada) {
                t.estancada = true;
                say("La solicitud " + t.id + " (" + texto_tramo(t.tramo) + ") lleva " + texto_edad(now() - t.creada) +
                    " esperando al SAT; no se enviará de nuevo. Vuelva a ejecutar más tarde.");
            }
            return;
        case EstadoVerificacion::token_invalido:
            return;
        case EstadoVerificacion::terminada:
            t.paquetes = v.paquetes;
            t.estado = v.paquetes.empty() ? Estado::vacia : Estado::lista;
            say("Solicitud " + t.id + " terminada: " + std::to_string(v.numero_cfdis) + " " +
                (t.tipo == "CFDI" ? "CFDI" : "registros") + ", " + std::to_string(v.paquetes.size()) + " paquete(s).");
            return;
        case EstadoVerificacion::rechazada:
            if (v.codigo_estado_solicitud == "5003")
                return split(t, "el SAT respondió 5003, excede el máximo por solicitud");
            if (v.codigo_estado_solicitud == "5004") {
                t.estado = Estado::vacia;
                say("Solicitud " + t.id + " (" + texto_tramo(t.tramo) + "): el SAT no encontró información.");
                return;
            }
            t.estado = Estado::fallida;
            error("Solicitud " + t.id + " (" + texto_tramo(t.tramo) + "): " + d_solicitud(v.estado_solicitud) +
                  ". " + d_estado(v.codigo_estado_solicitud) + " " + v.mensaje);
            return;
        case EstadoVerificacion::desconocida:
            t.estado = Estado::fallida;
            error("El SAT no conoce la solicitud " + t.id + " (" + texto_tramo(t.tramo) + ").");
            return;
        case EstadoVerificacion::ilegible:
            t.estado = Estado::fallida;
            error("Estado de la solicitud " + t.id + " ilegible: " + v.estado_solicitud);
            return;
    }
}

// A connection that drops for a pass is common over hours; three failed
// passes in a row are an error.
void Sincronizacion::fail_verification(Trabajo& t, const std::string& porque) {
    if (++t.fallos >= 3) {
        t.estado = Estado::fallida;
        error("No se pudo verificar la solicitud " + t.id + ": " + porque);
    } else {
        say("No se pudo verificar la solicitud " + t.id + " (" + porque + "); se intentará de nuevo.");
    }
}

// One package: taken from disk when a verified ZIP of it is there, fetched
// otherwise (never a third time), then placed (CFDI) or read (Metadata).
bool Sincronizacion::fetch_one(Trabajo& t, const std::string& id) {
    PaqueteRegistrado r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r = ledger_.paquete(id);
    }
    const bool cfdi = t.tipo == "CFDI";
    if (cfdi && r.desempacado) return true;
    std::error_code ec;
    fs::path zip = (cfdi ? carpeta_paquetes_ : carpeta_metadata_) / (id + ".zip");
    const bool en_disco = r.verificado && !r.zip.empty() && fs::exists(r.zip, ec);
    if (en_disco) {
        zip = r.zip;
    } else {
        for (int intento = 0;; ++intento) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                r = ledger_.paquete(id);
                if (may_fetch(r)) ledger_.record_intento(t.id, id);
            }
            if (!may_fetch(r)) {
                error("El paquete " + id + " ya se entregó " + std::to_string(r.entregas) +
                      " veces; el SAT no lo entrega de nuevo.");
                return false;
            }
            try {
                download_paquete(fiel_, token(intento > 0), sat_, o_.rfc, id, zip);
                // SAT counts a delivery whether or not its ZIP reads back, so
                // the ledger does too: a third fetch is never asked for.
                const bool legible = zip_is_whole(zip);
                const std::uint64_t bytes = fs::file_size(zip);
                const std::string hash = sha256_archivo(zip);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ledger_.record_entrega(id, zip, bytes, hash, legible);
                    if (legible) ++out_.paquetes_descargados;
                }
                if (!legible) throw std::runtime_error("el ZIP recibido no se puede leer");
                break;
            } catch (const DescargaCancelada&) {
                return false;
            } catch (const std::exception& e) {
                if (intento == 0 && !cancelled()) continue;
                error("Error al descargar paquete " + id + ": " + e.what());
                return false;
            }
        }
    }
    if (!cfdi) {
        try {
            auto registros = read_metadata(zip);
            std::lock_guard<std::mutex> lock(mutex_);
            t.registros.insert(t.registros.end(), std::make_move_iterator(registros.begin()),
                               std::make_move_iterator(registros.end()));
            say("Paquete de metadata " + id + ": " + std::to_string(registros.size()) + " registros.");
            return true;
        } catch (const std::exception& e) {
            error("No se pudo leer la metadata del paquete " + id + ": " + e.what());
            return false;
        }
    }
    // The index takes one writer per UUID, so packages unpack in parallel.
    ResultadoColocacion c;
    try {
        c = place_paquete(zip, o_.destino, *indice_);
    } catch (const std::exception& e) {
        error("Error al desempacar " + id + ": " + e.what());
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    out_.nuevos += c.nuevos;
    out_.existentes += c.existentes;
    say("Paquete " + id + ": " + std::to_string(c.nuevos) + " nuevos, " + std::to_string(c.existentes) +
        " ya existente(s).");
    if (c.errores > 0) {
        for (const auto& m : c.mensajes) out_.errores.push_back(id + ": " + m);
        say("Paquete " + id + ": " + std::to_string(c.errores) + " archivo(s) con error; se conserva " + zip.string());
        return false;
    }
    ledger_.record_desempacado(id);
    fs::remove(zip, ec);
    return true;
}

void Sincronizacion::fetch_ready() {
    struct Pieza {
        std::size_t trabajo;
        std::string paquete;
    };
    std::vector<Pieza> piezas;
    std::vector<std::size_t> listos;
    for (std::size_t i = 0; i < trabajos_.size(); ++i) {
        if (trabajos_[i].estado != Estado::lista) continue;
        listos.push_back(i);
        for (const auto& p : trabajos_[i].paquetes) piezas.push_back({i, p});
    }
    if (piezas.empty()) return;
    std::vector<char> bien(trabajos_.size(), 1);
    std::atomic<std::size_t> siguiente{0};
    auto worker = [&] {
        for (std::size_t k; (k = siguiente++) < piezas.size();) {
            if (cancelled()) return;
            bool hecho = false;
            try {
                hecho = fetch_one(trabajos_[piezas[k].trabajo], piezas[k].paquete);
            } catch (const std::exception& e) {
                // The ledger failing under a worker: reported, the run goes on.
                error("Paquete " + piezas[k].paquete + ": " + e.what());
            }
            if (!hecho) {
                std::lock_guard<std::mutex> lock(mutex_);
                bien[piezas[k].trabajo] = 0;
            }
        }
    };
    std::vector<std::thread> threads;
    const int n = std::clamp<int>(o_.trabajadores, 1, static_cast<int>(piezas.size()));
    try {
        for (int i = 0; i < n; ++i) threads.emplace_back(worker);
    } catch (const std::system_error&) {
        // No thread to be had: the ones started, or this one, take every package.
        if (threads.empty()) worker();
    }
    for (auto& th : threads) th.join();
    if (cancelled()) return;
    for (std::size_t i : listos) trabajos_[i].estado = bien[i] ? Estado::hecha : Estado::fallida;
}

// Each finished Metadata stretch becomes CFDI requests sized by its records:
// only what SAT can still hand out (cancelled XML no longer is) counts.
void Sincronizacion::plan_from_metadata() {
    const std::size_t n = trabajos_.size();
    for (std::size_t i = 0; i < n; ++i) {
        Trabajo& m = trabajos_[i];
        if (m.tipo != "Metadata" || m.planeada) continue;
        if (m.estado == Estado::hecha) {
            m.planeada = true;
            std::map<QDate, std::int64_t> por_dia;
            for (const auto& r : m.registros) {
                if (r.cancelado()) continue;
                QDate d = QDate::fromString(QString::fromStdString(r.fecha_emision.substr(0, 10)), "yyyy-MM-dd");
                // A date that cannot be read still counts, so its stretch is asked for.
                if (!d.isValid() || d < m.tramo.desde || d > m.tramo.hasta) d = m.tramo.desde;
                ++por_dia[d];
            }
            const Tramo tramo = m.tramo;
            const Plan plan = plan_tramos(tramo, por_dia, o_.cap_cfdi);
            if (plan.tramos.size() > 1)
                say("Periodo " + texto_tramo(tramo) + ": " + std::to_string(count_in(tramo, por_dia)) +
                    " CFDI vigentes; se piden en " + std::to_string(plan.tramos.size()) + " solicitudes.");
            for (const auto& d : plan.excedidos)
                error("El día " + iso(d.desde) + " tiene " + std::to_string(count_in(d, por_dia)) +
                      " CFDI, más de los " + std::to_string(o_.cap_cfdi) +
                      " que el SAT entrega en una solicitud; no se pidió.");
            for (const auto& t : plan.tramos) add("CFDI", t);
        } else if (m.estado == Estado::vacia) {
            m.planeada = true;
        } else if (m.estado == Estado::fallida) {
            // Without its records the stretch is still asked for, split only
            // when SAT says it is too large.
            m.planeada = true;
            add("CFDI", m.tramo);
        }
    }
}

bool Sincronizacion::must_wait() const {
    for (const auto& t : trabajos_)
        if (t.estado == Estado::abierta && !t.estancada) return true;
    return false;
}

void Sincronizacion::report_pending() {
    int n = 0;
    for (const auto& t : trabajos_) {
        if (t.estado != Estado::abierta) continue;
        ++n;
        say("Pendiente: " + t.tipo + " " + t.id + " (" + texto_tramo(t.tramo) + "), " +
            (t.estado_sat.empty() ? std::string("sin verificar aún") : d_solicitud(t.estado_sat)) + ", enviada hace " +
            texto_edad(now() - t.creada) + ".");
    }
    if (n > 1) say(std::to_string(n) + " solicitudes pendientes en el SAT.");
}

void Sincronizacion::finish() {
    std::vector<RegistroMetadata> registros;
    for (auto& t : trabajos_) {
        if (t.estado == Estado::abierta || t.estado == Estado::por_enviar)
            out_.pendientes.push_back(t.tipo + " " + (t.id.empty() ? "sin enviar" : t.id) + " (" +
                                      texto_tramo(t.tramo) +
                                      (t.creada ? ", enviada hace " + texto_edad(now() - t.creada) : "") +
                                      (t.estancada ? ", esperando al SAT" : "") + ")");
        if (t.tipo == "Metadata")
            registros.insert(registros.end(), t.registros.begin(), t.registros.end());
    }
    if (cancelled()) {
        out_.fin = ResultadoSincronizacion::Fin::cancelada;
        return;
    }
    try {
        const std::string periodo = iso(o_.desde) + " a " + iso(o_.hasta);
        const AlcanceConciliacion alcance{iso(o_.desde), iso(o_.hasta), o_.recibidos};
        out_.conciliacion =
            write_conciliacion(o_.destino, o_.rfc, periodo, registros, *indice_, out_.pendientes, alcance);
        say("Conciliación: " + out_.conciliacion.string());
    } catch (const std::exception& e) {
        error(std::string("No se pudo escribir la conciliación: ") + e.what());
    }
    using Fin = ResultadoSincronizacion::Fin;
    out_.fin = !out_.errores.empty() ? Fin::error : !out_.pendientes.empty() ? Fin::pendiente : Fin::completa;
}

ResultadoSincronizacion Sincronizacion::run() {
    ledger_.lock_run();
    if (o_.carpeta_solicitudes) {
        std::error_code ec;
        if (fs::is_directory(*o_.carpeta_solicitudes, ec)) {
            const int n = ledger_.import_solicitudes(*o_.carpeta_solicitudes);
            if (n > 0) say(std::to_string(n) + " archivo(s) de solicitud agregados al registro.");
        }
    }
    fs::create_directories(o_.destino);
    carpeta_paquetes_ = o_.destino / "Paquetes SAT";
    carpeta_metadata_ = o_.destino / "Metadata SAT";
    fs::create_directories(carpeta_paquetes_);
    fs::create_directories(carpeta_metadata_);
    say("Indexando los CFDI de " + o_.destino.string() + "...");
    indice_ = IndiceUuid::build(o_.destino);
    say(std::to_string(indice_->size()) + " CFDI ya en la carpeta.");

    const Tramo periodo{o_.desde, o_.hasta};
    add(o_.sin_metadata ? "CFDI" : "Metadata", periodo);
    const auto limite = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<std::int64_t>(o_.max_horas * 3600e3));
    double espera = o_.espera_inicial_s;
    for (;;) {
        if (cancelled()) break;
        bool enviado = false;
        for (std::size_t i = 0; i < trabajos_.size() && !cancelled(); ++i) {
            if (trabajos_[i].estado != Estado::por_enviar) continue;
            const std::size_t antes = trabajos_.size();
            send(trabajos_[i]);
            enviado = enviado || trabajos_[i].recien_enviada || trabajos_.size() > antes;
        }
        // A request sent in this pass gets the first pause before its first
        // verification; one taken up from the ledger is verified at once, and
        // one left to SAT once per run.
        for (std::size_t i = 0; i < trabajos_.size() && !cancelled(); ++i) {
            Trabajo& t = trabajos_[i];
            if (t.estado != Estado::abierta) continue;
            if (t.recien_enviada) {
                t.recien_enviada = false;
                continue;
            }
            if (t.estancada && t.verificada) continue;
            verify(t);
        }
        fetch_ready();
        if (cancelled()) break;
        plan_from_metadata();
        const bool por_enviar = std::any_of(trabajos_.begin(), trabajos_.end(),
                                            [](const Trabajo& t) { return t.estado == Estado::por_enviar; });
        if (por_enviar) continue;
        if (!must_wait()) break;
        report_pending();
        const auto resta = limite - std::chrono::steady_clock::now();
        if (resta <= std::chrono::steady_clock::duration::zero()) {
            char horas[32];
            std::snprintf(horas, sizeof horas, "%g", o_.max_horas);
            say(std::string("Se alcanzó el tiempo máximo de la ejecución (") + horas + " h).");
            break;
        }
        if (enviado) espera = o_.espera_inicial_s;
        const auto ms = std::min<std::int64_t>(static_cast<std::int64_t>(espera * 1000),
                                               std::chrono::duration_cast<std::chrono::milliseconds>(resta).count());
        if (!wait(static_cast<int>(std::max<std::int64_t>(ms, 1)))) break;
        espera = next_espera(espera, o_.espera_maxima_s);
    }
    finish();
    return out_;
}

}  // namespace

ResultadoSincronizacion run_sincronizacion(Ledger& ledger, const Fiel& fiel, const ServicioSat& sat,
                                           const OpcionesSincronizacion& opciones, const HooksSincronizacion& hooks) {
    Sincronizacion s(ledger, fiel, sat, opciones, hooks);
    return s.run();
}

}  // namespace dovrel
