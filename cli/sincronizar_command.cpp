// dovrel-cli sat sincronizar: a period kept in step with SAT's mass download,
// run again and again by a scheduler. Each run continues from the ledger:
// no request is sent twice, no package fetched again, and every CFDI lands
// once under the destination.
#include "cli/sincronizar_command.h"

#include <QDate>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/fiel_input.h"
#include "cli/sat_input.h"
#include "cli/usage.h"
#include "download/ledger.h"
#include "download/sincronizacion.h"
#include "download/solicitud.h"

namespace fs = std::filesystem;

namespace dovrel::cli {

const char* const kSincronizarSynopsis =
    "dovrel-cli sat sincronizar --cer ARCHIVO.cer --key ARCHIVO.key --desde AAAA-MM-DD --hasta AAAA-MM-DD\n"
    "                           --consulta Emitidos|Recibidos --destino CARPETA\n"
    "                           [--comprobante Todos|Ingreso|Egreso|Pago|Nómina|Traslado]\n"
    "                           [--sin-metadata] [--forzar]";
const char* const kSincronizarDetails =
    "Descarga del SAT todos los CFDI del periodo a la carpeta destino y la mantiene al\n"
    "día: se puede ejecutar una y otra vez (por ejemplo desde el programador de tareas)\n"
    "y cada ejecución continúa donde terminó la anterior, según el registro de\n"
    "descargas (ajuste sat_ledger_path).\n"
    "\n"
    "Primero pide la metadata del periodo (todos los estatus) y con ella decide las\n"
    "solicitudes de CFDI; un periodo con más CFDI de los que el SAT entrega en una\n"
    "solicitud se divide por fechas. Reutiliza las solicitudes abiertas, no descarga un\n"
    "paquete dos veces y guarda un solo archivo por UUID: los que ya están en la carpeta\n"
    "(con cualquier nombre) cuentan como \"ya existente\". Al final escribe el libro\n"
    "\"Conciliación <RFC> <periodo>.xlsx\" en la carpeta destino.\n"
    "\n"
    "Opciones:\n"
    "  --cer, --key ARCHIVO   certificado y llave de la FIEL\n"
    "  --desde, --hasta       primer y último día del periodo\n"
    "  --consulta             Emitidos o Recibidos\n"
    "  --destino CARPETA      carpeta de los CFDI y de la conciliación\n"
    "  --comprobante          Todos (si se omite) o un tipo de comprobante\n"
    "  --sin-metadata         no pide metadata; divide el periodo solo si el SAT lo rechaza\n"
    "  --forzar               envía también la última solicitud que el SAT permite para un\n"
    "                         periodo ya solicitado una vez\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Ajustes: sat_espera_inicial_s (20) y sat_espera_maxima_s (600), la pausa entre\n"
    "verificaciones, que se duplica en cada vuelta; sat_sincronizar_max_h (6), la\n"
    "duración máxima de una ejecución.\n";
// These are the statuses the switch at the end of run_sincronizar returns: kExitOk, kExitError,
// kExitNothing and kExitCancelled.
const char* const kSincronizarExit =
    "Salida: 0 todo en disco, 1 error, 2 solicitudes aún pendientes en el SAT (vuelva a\n"
    "ejecutar más tarde), 130 cancelado (Ctrl+C; la siguiente ejecución continúa).\n";

namespace {

// Errors are reported under the "sat" command, so the synopsis printed is that of sat. When
// nothing is registered under that name, only the message is printed.
int usage(const std::string& m) { return usage_error("sat", m); }

// The ledger's guard texts are written for a dialog; a terminal line gets
// their breaks as spaces.
std::string plain(std::string s) {
    // Each pass searches from the start again and replaces the four characters of one "<br>" with
    // a space, so "a<br>b<br>" becomes "a b ".
    for (std::size_t at; (at = s.find("<br>")) != std::string::npos;) s.replace(at, 4, " ");
    return s;
}

}  // namespace

// Every command-line check runs before the FIEL is opened or the ledger touched, so a bad line
// sends no request. argv[3] is the first argument after "sat sincronizar".
int run_sincronizar(int argc, char** argv) {
    SatArgs args = parse_sat_args(argc, argv, 3,
                                  {"--cer", "--key", "--desde", "--hasta", "--consulta", "--destino", "--comprobante"},
                                  {"--sin-metadata", "--forzar"});
    if (!args.error.empty()) return usage(args.error);
    if (!args.pos.empty()) return usage("argumento de más: " + args.pos.front());
    std::map<std::string, std::string>& a = args.opts;
    // Only the first missing option is reported.
    for (const char* req : {"--cer", "--key", "--desde", "--hasta", "--consulta", "--destino"})
        if (!a.count(req)) return usage(std::string("falta ") + req);
    if (std::string m = consulta_problem(a["--consulta"]); !m.empty()) return usage(m);
    const std::string comprobante = a.count("--comprobante") ? a["--comprobante"] : "Todos";
    if (std::string m = comprobante_problem(comprobante); !m.empty()) return usage(m);
    // hoy is the local clock's date, so the accepted range moves with each run.
    const SatPeriod periodo = read_sat_period(a["--desde"], a["--hasta"], QDate::currentDate());
    if (!periodo.usage.empty()) return usage(periodo.usage);
    // A period SAT refuses is not a command-line mistake, so it gets the plain error line without
    // the synopsis.
    if (!periodo.failure.empty()) {
        print_error(periodo.failure);
        return kExitError;
    }
    const fs::path destino = fs::u8path(a["--destino"]);
    std::error_code ec;
    // A destination that does not exist yet is accepted; only an existing path that is not a
    // folder is refused. An error from exists() counts as not existing.
    if (fs::exists(destino, ec) && !fs::is_directory(destino, ec)) {
        print_error("No es una carpeta: " + destino.string());
        return kExitError;
    }

    // The settings give the defaults first; each assignment below overrides them with the command
    // line.
    OpcionesSincronizacion o = OpcionesSincronizacion::desde_ajustes();
    o.recibidos = a["--consulta"] == "Recibidos";
    o.desde = periodo.desde;
    o.hasta = periodo.hasta;
    o.tipo_comprobante = valor_tipo_comprobante(comprobante);
    o.sin_metadata = a.count("--sin-metadata") > 0;
    o.forzar = a.count("--forzar") > 0;
    o.destino = destino;
    // The requests folder is resolved against the current working directory, not the destination,
    // so the scheduler's working directory decides where it goes.
    o.carpeta_solicitudes = fs::current_path() / kCarpetaSolicitudes;

    auto fiel = open_fiel(a["--cer"], a["--key"]);
    // When open_fiel fails, this function returns 1 without printing anything of its own.
    if (!fiel) return kExitError;
    o.rfc = fiel->rfc();
    ServicioSat sat = ServicioSat::desde_ajustes();
    // ServicioSat gets the same flag that catch_interrupt() lets a Ctrl+C raise, which is how the
    // interruption reaches the running synchronisation.
    sat.cancel = &sat_cancel_flag();

    // Only LedgerError is caught below; any other exception leaves run_sincronizar.
    ResultadoSincronizacion r;
    try {
        Ledger ledger(Ledger::default_path());
        // The handler is installed only after the ledger opened, so a Ctrl+C while it is being
        // opened still ends the process the default way.
        catch_interrupt();
        HooksSincronizacion hooks;
        // Progress and the summary go to standard error. Standard output carries only the
        // reconciliation's path, so a script can capture it.
        hooks.progress = [](const std::string& linea) { std::cerr << plain(linea) << std::endl; };
        r = run_sincronizacion(ledger, *fiel, sat, o, hooks);
    } catch (const LedgerError& e) {
        // Another run holding the ledger, or a ledger that cannot be used;
        // the message names any request SAT accepted that it could not record.
        print_error(e.what());
        return kExitError;
    }

    using Fin = ResultadoSincronizacion::Fin;
    // The counts are printed whatever the outcome, including cancelled and failed runs.
    std::cerr << "Solicitudes enviadas: " << r.solicitudes_enviadas << ", retomadas: " << r.reutilizadas
              << ". Paquetes descargados: " << r.paquetes_descargados << ". Archivos nuevos: " << r.nuevos
              << ", ya existentes: " << r.existentes << "." << std::endl;
    for (const auto& p : r.pendientes) std::cerr << "Pendiente en el SAT: " << p << std::endl;
    for (const auto& e : r.errores) print_error(plain(e));
    if (!r.conciliacion.empty()) std::cout << r.conciliacion.string() << std::endl;
    // Fin::error falls through to exit status 1, and so does any value not listed.
    switch (r.fin) {
        case Fin::completa:
            std::cerr << "Sincronización completa." << std::endl;
            return kExitOk;
        case Fin::pendiente:
            std::cerr << "Hay solicitudes pendientes en el SAT; vuelva a ejecutar más tarde." << std::endl;
            return kExitNothing;
        case Fin::cancelada:
            std::cerr << "Sincronización cancelada; la siguiente ejecución continúa donde quedó." << std::endl;
            return kExitCancelled;
        case Fin::error:
            break;
    }
    return kExitError;
}

}  // namespace dovrel::cli
