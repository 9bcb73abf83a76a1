// dovrel-cli sat: the mass download from a terminal, with the same client and
// request files as the request and verification pages.
//
// The FIEL password comes from DOVREL_FIEL_PASSWORD or is typed at the
// terminal without echo; it is never an argument, so it never shows in a
// process listing or a shell history.
#include <QDate>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_line.h"
#include "cli/commands.h"
#include "cli/fiel_input.h"
#include "cli/sat_input.h"
#include "cli/sincronizar_command.h"
#include "cli/usage.h"
#include "download/descarga_masiva.h"
#include "download/fiel.h"
#include "download/ledger.h"
#include "download/solicitud.h"
#include "download/validar.h"
#include "download/verificacion.h"

namespace fs = std::filesystem;

namespace {

using namespace dovrel;

// Implements the "sat" command: run_sat dispatches on argv[2] to solicitar, verificar, or the
// sincronizar entry point in cli, each parsing its options from index 3. solicitar validates
// options and period, opens the FIEL, asks the ledger whether the request may be sent, then sends
// it. It records the answer in the ledger, saves the request file, and prints that file's name.
// verificar resolves that name back to the file, reads its id, runs the verification with hooks
// that print, wait and record, then lists or downloads the packages. Ctrl+C reaches every wait and
// service call through the shared flag g_cancel.
const char* kSolicitarSynopsis =
    "dovrel-cli sat solicitar --cer ARCHIVO.cer --key ARCHIVO.key --desde AAAA-MM-DD --hasta AAAA-MM-DD\n"
    "                         [--datos CFDI|Metadata] [--consulta Emitidos|Recibidos]\n"
    "                         [--comprobante Todos|Ingreso|Egreso|Pago|Nómina|Traslado] [--reemplazar]\n"
    "                         [--forzar]";
const char* kSolicitarDetails =
    "Pide al SAT la descarga masiva del periodo y guarda la solicitud en la carpeta\n"
    "\"Solicitudes Dovrel CFDI\" de la carpeta actual; escribe su nombre en la salida.\n"
    "\n"
    "Opciones:\n"
    "  --cer, --key ARCHIVO   certificado y llave de la FIEL\n"
    "  --desde, --hasta       primer y último día del periodo\n"
    "  --datos                CFDI (si se omite) o Metadata\n"
    "  --consulta             Emitidos (si se omite) o Recibidos\n"
    "  --comprobante          Todos (si se omite) o un tipo de comprobante\n"
    "  --reemplazar           reemplaza una solicitud guardada con los mismos datos\n"
    "  --forzar               envía la última solicitud de CFDI que el SAT permite para el\n"
    "                         periodo (ya se pidió una vez)\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Cada solicitud y la respuesta del SAT quedan en el registro de descargas (ajuste\n"
    "sat_ledger_path). El SAT acepta dos solicitudes idénticas de CFDI por periodo: si una\n"
    "sigue abierta se reutiliza (escribe su id), la segunda necesita --forzar y una\n"
    "tercera no se envía.\n";
const char* kSolicitarExit =
    "Salida: 0 solicitud guardada o reutilizada, 1 error, rechazo o periodo agotado, 2 ya\n"
    "existe una solicitud con los mismos datos (sin --reemplazar) o sería la última que el\n"
    "SAT permite (sin --forzar).\n";
const char* kVerificarSynopsis =
    "dovrel-cli sat verificar --cer ARCHIVO.cer --key ARCHIVO.key SOLICITUD [--repetir] [--destino CARPETA]";
const char* kVerificarDetails =
    "Verifica la solicitud (su nombre en \"Solicitudes Dovrel CFDI\" o la ruta de su\n"
    "archivo .txt). Si está lista y se da --destino, descarga sus paquetes y los\n"
    "desempaca en una subcarpeta con el nombre de la solicitud; sin --destino, escribe\n"
    "los paquetes en la salida.\n"
    "\n"
    "Opciones:\n"
    "  --repetir              verifica cada 20 segundos hasta que la solicitud termine\n"
    "  --destino CARPETA      carpeta de los paquetes\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Cada verificación y cada paquete quedan en el registro de descargas (ajuste\n"
    "sat_ledger_path): un paquete guardado y comprobado no se vuelve a pedir, y uno que\n"
    "el SAT ya entregó dos veces no se pide una tercera.\n";
const char* kPassword =
    "La contraseña de la FIEL se toma de DOVREL_FIEL_PASSWORD o se pide sin eco; nunca es\n"
    "un argumento.\n";
const char* kVerificarExit =
    "Salida: 0 correcto, 1 error o rechazo, 2 aún en proceso, 130 cancelado (Ctrl+C).\n";

// The top-level "sat --help" text concatenates the three subcommands' synopses; details and exit
// texts follow below, with the password note once at the end.
const std::string kSatSynopsis =
    std::string(kSolicitarSynopsis) + "\n" + kVerificarSynopsis + "\n" + cli::kSincronizarSynopsis;
const std::string kSatDetails = std::string("Descarga masiva del SAT con la FIEL, con los mismos archivos de solicitud\n"
                                            "que la ventana.\n\n") +
                                "solicitar:\n" + kSolicitarDetails + kSolicitarExit + "\nverificar:\n" +
                                kVerificarDetails + kVerificarExit + "\nsincronizar:\n" +
                                cli::kSincronizarDetails + cli::kSincronizarExit + "\n" + kPassword;

constexpr int kOk = cli::kExitOk, kError = cli::kExitError, kNothing = cli::kExitNothing,
              kCancelled = cli::kExitCancelled;

// A reference, so this file, sat.cancel and the hooks all read the one flag returned by
// cli::sat_cancel_flag.
std::atomic<bool>& g_cancel = cli::sat_cancel_flag();

// A dialog's rich text as terminal lines.
std::string plain_text(std::string s) {
    // "<br>" plus an optional newline and any following spaces becomes one newline, for example
    // "a<br>\n   b" gives "a\nb".
    s = std::regex_replace(s, std::regex("<br>\\n? *"), "\n");
    // Only <b> and </b> are stripped; other tags are left as they are.
    return std::regex_replace(s, std::regex("</?b>"), "");
}

void print_message(const std::string& s) { std::cerr << plain_text(s) << std::endl; }
//! A failure, with the prefix every command's errors carry.
void print_failure(const std::string& s) { cli::print_error(plain_text(s)); }

int usage_error(const std::string& m) { return cli::usage_error("sat", m); }

// "sat SUBCOMANDO --help": the subcommand's own help.
int print_help(const char* synopsis, const char* details, const char* exit) {
    // A throwaway Command carrying the subcommand's synopsis and help. The entry point is null
    // because it is only formatted, never run.
    const cli::Command sub{"sat", "", synopsis, std::string(details) + "\n" + kPassword + "\n" + exit, nullptr};
    std::cout << cli::command_help(sub);
    return kOk;
}

using Args = cli::SatArgs;
using cli::parse_sat_args;

int run_solicitar(int argc, char** argv) {
    // Index 3 skips the program name, "sat" and the subcommand; the first list takes values and
    // the second is bare flags.
    Args a = parse_sat_args(argc, argv, 3,
                            {"--cer", "--key", "--desde", "--hasta", "--datos", "--consulta", "--comprobante"},
                            {"--reemplazar", "--forzar"});
    if (!a.error.empty()) return usage_error(a.error);
    if (!a.pos.empty()) return usage_error("argumento de más: " + a.pos.front());
    for (const char* req : {"--cer", "--key", "--desde", "--hasta"})
        if (!a.opts.count(req)) return usage_error(std::string("falta ") + req);
    SolicitudUsuario s;
    s.tipo_datos = a.opts.count("--datos") ? a.opts["--datos"] : "CFDI";
    s.tipo_consulta = a.opts.count("--consulta") ? a.opts["--consulta"] : "Emitidos";
    s.tipo_comprobante = a.opts.count("--comprobante") ? a.opts["--comprobante"] : "Todos";
    if (s.tipo_datos != "CFDI" && s.tipo_datos != "Metadata") return usage_error("--datos: CFDI o Metadata");
    if (std::string m = cli::consulta_problem(s.tipo_consulta); !m.empty()) return usage_error(m);
    if (std::string m = cli::comprobante_problem(s.tipo_comprobante); !m.empty()) return usage_error(m);
    // The one date read here serves both the period check and the file name, so the two cannot
    // straddle midnight.
    const QDate hoy = QDate::currentDate();
    const cli::SatPeriod periodo = cli::read_sat_period(a.opts["--desde"], a.opts["--hasta"], hoy);
    // A period the user wrote badly is a usage error; a well-formed but unacceptable period is a
    // plain failure with kError.
    if (!periodo.usage.empty()) return usage_error(periodo.usage);
    if (!periodo.failure.empty()) {
        print_failure(periodo.failure);
        return kError;
    }
    s.inicio = periodo.desde;
    s.fin = periodo.hasta;
    auto fiel = cli::open_fiel(a.opts["--cer"], a.opts["--key"]);
    if (!fiel) return kError;
    s.rfc = fiel->rfc();
    const fs::path carpeta = fs::current_path() / kCarpetaSolicitudes;
    // The name depends on the parameters and today's date. A second run with the same data on the
    // same day therefore finds the file, which --reemplazar overrides.
    const fs::path archivo = carpeta / fs::u8path(nombre_solicitud(s, hoy));
    const ParametrosSolicitud params = parametros_solicitud(s);

    // Held until the answer is recorded, so that two runs cannot both spend
    // the period's last request.
    std::unique_ptr<Ledger> ledger;
    GuardaSolicitud guarda;
    try {
        ledger = open_for_solicitud(carpeta);
        // A ledger that cannot be opened or read stops the command before anything is sent to the
        // SAT.
        guarda = check_solicitud(*ledger, params);
    } catch (const LedgerError& e) {
        print_failure(e.what());
        return kError;
    }
    switch (guarda.decision) {
        case GuardaSolicitud::Decision::enviar:
            break;
        case GuardaSolicitud::Decision::reutilizar:
            print_message(guarda.mensaje);
            log_line("Solicitud reutilizada.");
            // The reused request's id goes to standard output, unlike a new request, which prints
            // its file name.
            std::cout << guarda.ids.front() << std::endl;
            return kOk;
        case GuardaSolicitud::Decision::ultima:
            // The help promises exit 2 for the last allowed request without --forzar; kNothing is
            // that code.
            if (!a.opts.count("--forzar")) {
                print_failure(guarda.mensaje + "<br>Use --forzar para enviarla.");
                log_line("Proceso cancelado.");
                return kNothing;
            }
            print_message(guarda.mensaje);
            break;
        case GuardaSolicitud::Decision::agotada:
            print_failure(guarda.mensaje);
            log_line("Proceso cancelado.");
            return kError;
    }
    // This check runs after the guard, so a reused request returns even when its file already
    // exists.
    if (fs::exists(archivo) && !a.opts.count("--reemplazar")) {
        print_failure("Ya existe una solicitud con los mismos parámetros (use --reemplazar): " + archivo.string());
        log_line("Proceso cancelado.");
        return kNothing;
    }
    const ServicioSat sat = ServicioSat::desde_ajustes();
    RespuestaSolicitud r;
    try {
        // A token is obtained first and then the request is sent. Any exception from either,
        // including a lost connection, ends here before anything is recorded.
        r = request_descarga(*fiel, get_token(*fiel, sat), sat, params);
    } catch (const std::exception& e) {
        print_failure(e.what());
        return kError;
    }
    log_plain(texto_registro(r));
    try {
        // The answer is recorded even when it carries no id, so the ledger also counts rejections.
        // Time is in whole seconds since the epoch.
        ledger->record_solicitud(params, r, static_cast<std::int64_t>(std::time(nullptr)));
    } catch (const LedgerError& e) {
        // The request file below still keeps an accepted id; the next run imports it.
        print_failure(e.what());
    }
    // A missing id means the SAT did not accept the request; its status code and message are
    // shown.
    if (!r.id_solicitud) {
        log_line("Error al realizar la solicitud.");
        print_failure("Error al realizar la solicitud.<br>Código de estatus: " + r.cod_estatus + "<br>Mensaje: " + r.mensaje);
        return kError;
    }
    try {
        save_solicitud(archivo, contenido_solicitud(*r.id_solicitud, s));
    } catch (const std::exception& e) {
        print_failure(e.what());
        return kError;
    }
    log_line("Solicitud enviada.");
    // The stem is exactly what verificar accepts as a bare name, through request_path.
    std::cout << archivo.stem().string() << std::endl;
    return kOk;
}

// Sleeps in short steps so that Ctrl+C ends the wait at once.
bool sleep_unless_cancelled(int ms) {
    // With ms = 20000 the loop sleeps in 50 ms steps, checking the flag about 400 times. A smaller
    // ms sleeps in steps of ms, and ms <= 0 returns at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (g_cancel) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
    }
    // False means the wait was cut short by Ctrl+C, which the verification hook passes on.
    return !g_cancel;
}

// A bare name is looked up among the saved requests; a path is taken as given.
fs::path request_path(const std::string& arg) {
    fs::path archivo = arg;
    // "dir/x.txt" is used as given, while "x" becomes "x.txt" in the requests folder of the
    // current directory. "x.txt" keeps its suffix.
    if (archivo.has_parent_path()) return archivo;
    std::string name = arg;
    if (!name.ends_with(".txt")) name += ".txt";
    return fs::current_path() / kCarpetaSolicitudes / fs::u8path(name);
}

int run_verificar(int argc, char** argv) {
    Args a = parse_sat_args(argc, argv, 3, {"--cer", "--key", "--destino"}, {"--repetir"});
    if (!a.error.empty()) return usage_error(a.error);
    // Exactly one positional argument, the request, is required.
    if (a.pos.size() != 1) return usage_error("indique una solicitud");
    for (const char* req : {"--cer", "--key"})
        if (!a.opts.count(req)) return usage_error(std::string("falta ") + req);
    const fs::path archivo = request_path(a.pos[0]);
    std::optional<std::string> id;
    try {
        // The id may be absent; the verification then gets an empty id and on_record skips the
        // ledger.
        id = read_id_solicitud(archivo);
    } catch (const std::exception& e) {
        log_line("No se pudo leer la solicitud.");
        print_failure(std::string("No se pudo leer la solicitud: ") + e.what());
        return kError;
    }
    // Not held for the run: a verification may wait for hours, and each of
    // its records is a step of its own.
    std::unique_ptr<Ledger> ledger;
    try {
        ledger = std::make_unique<Ledger>(Ledger::default_path());
        // Request files in the same folder are brought into the ledger, which is how an id saved
        // when recording failed becomes known later.
        ledger->import_solicitudes(archivo.parent_path());
    } catch (const LedgerError& e) {
        print_failure(e.what());
        return kError;
    }
    auto fiel = cli::open_fiel(a.opts["--cer"], a.opts["--key"]);
    if (!fiel) return kError;
    const bool repeat = a.opts.count("--repetir") > 0;
    ServicioSat sat = ServicioSat::desde_ajustes();
    // The service calls also see Ctrl+C, not only the waits between them.
    sat.cancel = &g_cancel;
    const int wait_ms = espera_verificacion_ms();
    const std::uint64_t max_zip = limite_zip();
    cli::catch_interrupt();
    if (repeat) print_message("Se validará la solicitud cada 20 segundos, por tiempo indefinido.");

    VerificationHooks hooks;
    // The argument is ignored; only cancellation stops the loop.
    hooks.keep_going = [](bool) { return !g_cancel; };
    // Each wait first prints the request's current state, then sleeps in cancellable steps.
    hooks.wait = [](const Verificacion& v, int ms) {
        std::cerr << "Solicitud: " << d_solicitud(v.estado_solicitud) << std::endl;
        return sleep_unless_cancelled(ms);
    };
    // A ledger write failure is printed but does not end the verification.
    hooks.on_record = [&](const Verificacion& v) {
        if (!id || id->empty()) return;
        try {
            ledger->record_verificacion(*id, v, static_cast<std::int64_t>(std::time(nullptr)));
        } catch (const LedgerError& e) {
            print_failure(e.what());
        }
    };
    const ResultadoVerificacion r = run_verification(*fiel, sat, fiel->rfc(), id.value_or(""), repeat, wait_ms, hooks);
    using Fin = ResultadoVerificacion::Fin;
    // detenida maps to kCancelled; en_proceso and token_invalido map to kNothing, which the help
    // calls "still in process". Every other end except terminada maps to kError.
    switch (r.fin) {
        case Fin::detenida:
            log_line("Validación detenida.");
            return kCancelled;
        case Fin::fallo_llamada:
            log_line("Error al subir la información contenida en el txt.");
            // No connection is said as such; the request file is not at fault.
            print_failure(r.sin_conexion ? r.error : "Error al subir la información contenida en el txt. " + r.error);
            return kError;
        case Fin::ilegible:
            print_failure("Estado de la solicitud ilegible: " + r.v.estado_solicitud);
            return kError;
        case Fin::en_proceso:
            print_message(mensaje_en_proceso(r.v));
            return kNothing;
        case Fin::token_invalido:
            print_message("El SAT respondió \"Token invalido\"; verifique la solicitud de nuevo.");
            return kNothing;
        case Fin::token_agotado:
        case Fin::renovacion_fallida:
            print_failure("Hubo un error al verificar la solicitud.");
            return kError;
        case Fin::desconocida:
            print_failure(mensaje_desconocida(r.v));
            log_line("Solicitud no encontrada.");
            return kError;
        case Fin::rechazada:
            print_failure(mensaje_rechazada(r.v));
            log_line("Solicitud rechazada.");
            return kError;
        case Fin::terminada:
            break;
    }
    if (!a.opts.count("--destino")) {
        // The offer without its question; the packages on standard output.
        const std::string offer = plain_text(mensaje_oferta(r.v));
        // Everything up to the last newline is kept, dropping the final line. A message with no
        // newline is printed whole, since rfind returns npos.
        print_message(offer.substr(0, offer.rfind('\n')));
        for (const auto& p : r.v.paquetes) std::cout << p << std::endl;
        return kOk;
    }
    const fs::path destino = a.opts["--destino"];
    std::error_code ec;
    // The error is ignored here; a folder that cannot be made shows up as a download or unpacking
    // failure.
    fs::create_directories(destino, ec);
    // hardware_concurrency may return 0, so at least 1 is used; with 4 CPUs the download uses 8
    // parallel transfers.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const ResultadoDescarga d = download_and_unpack(*fiel, r.token, sat, fiel->rfc(), r.v.paquetes, destino,
                                                    destino / fs::u8path(archivo.stem().string()),
                                                    static_cast<int>(2 * cpus), max_zip, ledger.get());
    switch (d.fin) {
        case ResultadoDescarga::Fin::cancelada:
            log_line("Descarga cancelada.");
            return kCancelled;
        case ResultadoDescarga::Fin::fallo_descarga:
            print_failure(kFalloDescarga);
            return kError;
        case ResultadoDescarga::Fin::fallo_desempaque:
            print_failure("Error al descomprimir. Los paquetes que no se desempacaron conservan su ZIP en " +
                          destino.string() + "; vuelva a verificar la solicitud para desempacarlos.");
            return kError;
        case ResultadoDescarga::Fin::completa:
            break;
    }
    print_message(mensaje_exito(r.v));
    log_line("Descarga exitosa.");
    return kOk;
}

int run_sat(int argc, char** argv) {
    // Fewer than three arguments means no subcommand was named.
    if (argc < 3) return usage_error("indique solicitar, verificar o sincronizar");
    const std::string sub = argv[2];
    if (sub == "--help" || sub == "-h") {
        std::cout << cli::command_help(*cli::find_command("sat"));
        return kOk;
    }
    // Exceptions from any subcommand, for example a malformed setting, become kError with the
    // shared error prefix.
    try {
        if (sub == "solicitar")
            return cli::wants_help(argc, argv, 3) ? print_help(kSolicitarSynopsis, kSolicitarDetails, kSolicitarExit) : run_solicitar(argc, argv);
        if (sub == "verificar")
            return cli::wants_help(argc, argv, 3) ? print_help(kVerificarSynopsis, kVerificarDetails, kVerificarExit) : run_verificar(argc, argv);
        if (sub == "sincronizar")
            return cli::wants_help(argc, argv, 3) ? print_help(cli::kSincronizarSynopsis, cli::kSincronizarDetails, cli::kSincronizarExit) : cli::run_sincronizar(argc, argv);
    } catch (const std::exception& e) {
        // A malformed setting or an unexpected failure: reported, not a crash.
        print_failure(e.what());
        return kError;
    }
    // Reached only when the word matches none of the three subcommands.
    return usage_error("subcomando desconocido: " + sub);
}

const cli::Registration reg{
    {"sat", "solicitar, verificar y sincronizar descargas masivas del SAT con la FIEL", kSatSynopsis, kSatDetails, run_sat}};

}  // namespace
