// dovrel-cli sat: the mass download from a terminal, with the same client and
// request files as the request and verification pages.
//
// The FIEL password comes from DOVREL_FIEL_PASSWORD or is typed at the
// terminal without echo; it is never an argument, so it never shows in a
// process listing or a shell history.
#include <termios.h>
#include <unistd.h>

#include <QDate>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log_line.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "download/descarga_masiva.h"
#include "download/fiel.h"
#include "download/solicitud.h"
#include "download/validar.h"

namespace fs = std::filesystem;

namespace {

using namespace dovrel;

const char* kSolicitarSynopsis =
    "dovrel-cli sat solicitar --cer ARCHIVO.cer --key ARCHIVO.key --desde AAAA-MM-DD --hasta AAAA-MM-DD\n"
    "                         [--datos CFDI|Metadata] [--consulta Emitidos|Recibidos]\n"
    "                         [--comprobante Todos|Ingreso|Egreso|Pago|Nómina|Traslado] [--reemplazar]";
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
    "  -h, --help             muestra esta ayuda\n";
const char* kSolicitarExit =
    "Salida: 0 solicitud guardada, 1 error o rechazo, 2 ya existe una solicitud con los\n"
    "mismos datos (sin --reemplazar).\n";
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
    "  -h, --help             muestra esta ayuda\n";
const char* kPassword =
    "La contraseña de la FIEL se toma de DOVREL_FIEL_PASSWORD o se pide sin eco; nunca es\n"
    "un argumento.\n";
const char* kVerificarExit =
    "Salida: 0 correcto, 1 error o rechazo, 2 aún en proceso, 130 cancelado (Ctrl+C).\n";

const std::string kSatSynopsis = std::string(kSolicitarSynopsis) + "\n" + kVerificarSynopsis;
const std::string kSatDetails = std::string("Descarga masiva del SAT con la FIEL, con los mismos archivos de solicitud\n"
                                            "que la ventana.\n\n") +
                                "solicitar:\n" + kSolicitarDetails + kSolicitarExit + "\nverificar:\n" +
                                kVerificarDetails + kVerificarExit + "\n" + kPassword;

constexpr int kOk = cli::kExitOk, kError = cli::kExitError, kNada = cli::kExitNothing,
              kCancelado = cli::kExitCancelled;

std::atomic<bool> g_cancel{false};
void on_interrupt(int) {
    g_cancel = true;
    std::signal(SIGINT, SIG_DFL);
}

// A dialog's rich text as terminal lines.
std::string plano(std::string s) {
    s = std::regex_replace(s, std::regex("<br>\\n? *"), "\n");
    return std::regex_replace(s, std::regex("</?b>"), "");
}

void mensaje(const std::string& s) { std::cerr << plano(s) << std::endl; }

int error_uso(const std::string& m) { return cli::usage_error("sat", m); }

// "sat SUBCOMANDO --help": the subcommand's own help.
int ayuda(const char* synopsis, const char* details, const char* exit) {
    const cli::Command sub{"sat", "", synopsis, std::string(details) + "\n" + kPassword + "\n" + exit, nullptr};
    std::cout << cli::command_help(sub);
    return kOk;
}

std::string leer(const std::string& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (path.empty() || !in) throw std::runtime_error("no se pudo leer " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> contrasena() {
    if (const char* env = std::getenv("DOVREL_FIEL_PASSWORD")) return std::string(env);
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    std::cerr << "Contraseña de la FIEL: " << std::flush;
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::string line;
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << std::endl;
    return line;
}

struct Args {
    std::map<std::string, std::string> opts;
    std::vector<std::string> pos;
    std::string error;
};

Args leer_args(int argc, char** argv, int from, const std::vector<std::string>& with_value,
               const std::vector<std::string>& flags) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            if (std::find(flags.begin(), flags.end(), s) != flags.end()) {
                a.opts[s] = "1";
            } else if (std::find(with_value.begin(), with_value.end(), s) != with_value.end()) {
                if (i + 1 >= argc) a.error = "falta el valor de " + s;
                else a.opts[s] = argv[++i];
            } else {
                a.error = "opción desconocida: " + s;
            }
        } else {
            a.pos.push_back(s);
        }
    }
    return a;
}

std::optional<Fiel> abrir_fiel(const std::string& cer, const std::string& key) {
    auto pass = contrasena();
    if (!pass) {
        mensaje("Falta la contraseña de la FIEL: defina DOVREL_FIEL_PASSWORD o ejecute en una terminal.");
        return std::nullopt;
    }
    pass->erase(std::remove(pass->begin(), pass->end(), '\n'), pass->end());
    try {
        Fiel f = Fiel::crear(leer(cer), leer(key), *pass);
        pass->assign(pass->size(), '\0');
        return f;
    } catch (const std::exception& e) {
        pass->assign(pass->size(), '\0');
        log_line("Los datos de acceso son incorrectos.");
        mensaje(std::string("Los datos de acceso son incorrectos. ") + e.what());
        return std::nullopt;
    }
}

int solicitar(int argc, char** argv) {
    Args a = leer_args(argc, argv, 3, {"--cer", "--key", "--desde", "--hasta", "--datos", "--consulta", "--comprobante"},
                       {"--reemplazar"});
    if (!a.error.empty()) return error_uso(a.error);
    if (!a.pos.empty()) return error_uso("argumento de más: " + a.pos.front());
    for (const char* req : {"--cer", "--key", "--desde", "--hasta"})
        if (!a.opts.count(req)) return error_uso(std::string("falta ") + req);
    SolicitudUsuario s;
    s.tipo_datos = a.opts.count("--datos") ? a.opts["--datos"] : "CFDI";
    s.tipo_consulta = a.opts.count("--consulta") ? a.opts["--consulta"] : "Emitidos";
    s.tipo_comprobante = a.opts.count("--comprobante") ? a.opts["--comprobante"] : "Todos";
    const std::vector<std::string> datos = {"CFDI", "Metadata"}, consultas = {"Emitidos", "Recibidos"},
                                   tipos = {"Todos", "Ingreso", "Egreso", "Pago", "Nómina", "Traslado"};
    if (std::find(datos.begin(), datos.end(), s.tipo_datos) == datos.end()) return error_uso("--datos: CFDI o Metadata");
    if (std::find(consultas.begin(), consultas.end(), s.tipo_consulta) == consultas.end())
        return error_uso("--consulta: Emitidos o Recibidos");
    if (std::find(tipos.begin(), tipos.end(), s.tipo_comprobante) == tipos.end())
        return error_uso("--comprobante: Todos, Ingreso, Egreso, Pago, Nómina o Traslado");
    s.inicio = QDate::fromString(QString::fromStdString(a.opts["--desde"]), "yyyy-MM-dd");
    s.fin = QDate::fromString(QString::fromStdString(a.opts["--hasta"]), "yyyy-MM-dd");
    if (!s.inicio.isValid() || !s.fin.isValid()) return error_uso("fechas en la forma AAAA-MM-DD");
    const QDate hoy = QDate::currentDate();
    if (s.inicio > s.fin) {
        mensaje("La fecha inicial no puede ser mayor a la fecha final.");
        return kError;
    }
    if (s.inicio < fecha_minima(hoy) || s.fin > hoy) {
        mensaje("El SAT solo acepta periodos desde el " + fecha_minima(hoy).toString("dd/MM/yyyy").toStdString() +
                " hasta hoy.");
        return kError;
    }
    auto fiel = abrir_fiel(a.opts["--cer"], a.opts["--key"]);
    if (!fiel) return kError;
    s.rfc = fiel->rfc();
    const fs::path carpeta = fs::current_path() / kCarpetaSolicitudes;
    const fs::path archivo = carpeta / fs::u8path(nombre_solicitud(s, hoy));
    if (fs::exists(archivo) && !a.opts.count("--reemplazar")) {
        mensaje("Ya existe una solicitud con los mismos parámetros (use --reemplazar): " + archivo.string());
        log_line("Proceso cancelado.");
        return kNada;
    }
    const ServicioSat sat = ServicioSat::desde_ajustes();
    RespuestaSolicitud r;
    try {
        r = solicitar_descarga(*fiel, obtener_token(*fiel, sat), sat, parametros_solicitud(s));
    } catch (const std::exception& e) {
        mensaje(e.what());
        return kError;
    }
    log_plain(texto_registro(r));
    if (!r.id_solicitud) {
        log_line("Error al realizar la solicitud.");
        mensaje("Error al realizar la solicitud.<br>Código de estatus: " + r.cod_estatus + "<br>Mensaje: " + r.mensaje);
        return kError;
    }
    try {
        if (!fs::exists(carpeta)) {
            fs::create_directories(carpeta);
            log_plain(day_first_stamp() + " Directorio creado.");
        } else {
            log_plain(day_first_stamp() + " Ya existe el directorio.");
        }
        std::ofstream out(archivo, std::ios::binary | std::ios::trunc);
        out << contenido_solicitud(*r.id_solicitud, s);
        out.close();
        if (!out) throw std::runtime_error("no se pudo escribir " + archivo.string());
    } catch (const std::exception& e) {
        mensaje(e.what());
        return kError;
    }
    log_line("Solicitud enviada.");
    std::cout << archivo.stem().string() << std::endl;
    return kOk;
}

// Sleeps in short steps so that Ctrl+C ends the wait at once.
bool esperar(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (g_cancel) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 50)));
    }
    return !g_cancel;
}

int verificar(int argc, char** argv) {
    Args a = leer_args(argc, argv, 3, {"--cer", "--key", "--destino"}, {"--repetir"});
    if (!a.error.empty()) return error_uso(a.error);
    if (a.pos.size() != 1) return error_uso("indique una solicitud");
    for (const char* req : {"--cer", "--key"})
        if (!a.opts.count(req)) return error_uso(std::string("falta ") + req);
    // A bare name is looked up among the saved requests; a path is taken as given.
    fs::path archivo = a.pos[0];
    if (!archivo.has_parent_path()) {
        std::string name = a.pos[0];
        if (!name.ends_with(".txt")) name += ".txt";
        archivo = fs::current_path() / kCarpetaSolicitudes / fs::u8path(name);
    }
    const std::string entry = archivo.stem().string();
    std::optional<std::string> id;
    try {
        id = leer_id_solicitud(archivo);
    } catch (const std::exception& e) {
        log_line("Los datos de acceso son incorrectos.");
        mensaje("Los datos de acceso son incorrectos. " + std::string(e.what()));
        return kError;
    }
    auto fiel = abrir_fiel(a.opts["--cer"], a.opts["--key"]);
    if (!fiel) return kError;
    const bool repetir = a.opts.count("--repetir") > 0;
    const ServicioSat sat = ServicioSat::desde_ajustes();
    const int espera_ms = espera_verificacion_ms();
    std::signal(SIGINT, on_interrupt);
    if (repetir) mensaje("Se validará la solicitud cada 20 segundos, por tiempo indefinido.");

    int invalidos = 0;
    for (bool first = true;; first = false) {
        if (g_cancel) {
            log_line("Validación detenida.");
            return kCancelado;
        }
        if (!first && !repetir) return kNada;
        std::string token;
        Verificacion v;
        try {
            token = obtener_token(*fiel, sat);
            v = verificar_solicitud(*fiel, token, sat, fiel->rfc(), id.value_or(""));
        } catch (const std::exception& e) {
            log_line("Error al subir la información contenida en el txt.");
            mensaje(std::string("Error al subir la información contenida en el txt. ") + e.what());
            return kError;
        }
        int estado = -1;
        try {
            estado = std::stoi(v.estado_solicitud);
        } catch (const std::exception&) {
            mensaje("Estado de la solicitud ilegible: " + v.estado_solicitud);
            return kError;
        }
        log_plain(texto_registro(v));
        if (estado == 1 || estado == 2) {
            log_line("Solicitud en proceso.");
            if (!repetir) {
                mensaje(mensaje_en_proceso(v));
                return kNada;
            }
            std::cerr << "Solicitud: " << d_solicitud(v.estado_solicitud) << std::endl;
            if (!esperar(espera_ms)) {
                log_line("Validación detenida.");
                return kCancelado;
            }
            continue;
        }
        if (estado == 0) {
            if (++invalidos >= 3) {
                mensaje("Hubo un error al verificar la solicitud.");
                return kError;
            }
            if (!repetir) return kNada;
            continue;  // the next pass authenticates again
        }
        if (estado >= 4) {
            mensaje(mensaje_rechazada(v));
            log_line("Solicitud rechazada.");
            return kError;
        }
        if (!a.opts.count("--destino")) {
            mensaje(plano(mensaje_oferta(v)).substr(0, plano(mensaje_oferta(v)).rfind('\n')));
            for (const auto& p : v.paquetes) std::cout << p << std::endl;
            return kOk;
        }
        const fs::path destino = a.opts["--destino"];
        const fs::path subcarpeta = destino / fs::u8path(entry);
        std::error_code ec;
        fs::create_directories(destino, ec);
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        const auto resultados = descargar_paquetes(*fiel, token, sat, fiel->rfc(), v.paquetes, destino, subcarpeta,
                                                   static_cast<int>(2 * cpus));
        bool fallo = false;
        std::vector<std::string> desempacar;
        for (const auto& [pid, status] : resultados) {
            if (status.find("Error") != std::string::npos) {
                fallo = true;
                log_line("Error al descargar paquete " + pid + ": " + status);
            } else if (status == kYaDescargado) {
                log_plain(pid + " ya estaba descargado y desempacado.");
            } else {
                log_plain(pid + " procesado exitosamente.");
                desempacar.push_back(pid);
            }
        }
        if (fallo) {
            mensaje(
                "La descarga no se completó con éxito. Asegúrate de que<br>tu conexión a internet esté activa. Este "
                "problema puede<br>presentarse si la solicitud ya ha sido descargada<br>anteriormente o si el "
                "servicio web del SAT no está<br>operando correctamente.");
            return kError;
        }
        log_line("Descarga completada.");
        std::mutex m;
        bool fallo_desempaque = false;
        auto no_iniciado = desempacar_paquetes(desempacar, destino, subcarpeta, limite_zip(),
                                               [&](const std::string& pid, const std::string& error) {
                                                   std::lock_guard<std::mutex> lock(m);
                                                   fallo_desempaque = true;
                                                   std::cerr << "Error al descomprimir " << pid << ": " << error
                                                             << std::endl;
                                               });
        if (no_iniciado) {
            log_line("Error al descomprimir " + no_iniciado->first + ": " + no_iniciado->second);
            fallo_desempaque = true;
        }
        mensaje(mensaje_exito(v));
        log_line("Descarga exitosa.");
        return fallo_desempaque ? kError : kOk;
    }
}

int run_sat(int argc, char** argv) {
    if (argc < 3) return error_uso("indique solicitar o verificar");
    const std::string sub = argv[2];
    if (sub == "--help" || sub == "-h") {
        std::cout << cli::command_help(*cli::find_command("sat"));
        return kOk;
    }
    try {
        if (sub == "solicitar")
            return cli::wants_help(argc, argv, 3) ? ayuda(kSolicitarSynopsis, kSolicitarDetails, kSolicitarExit) : solicitar(argc, argv);
        if (sub == "verificar")
            return cli::wants_help(argc, argv, 3) ? ayuda(kVerificarSynopsis, kVerificarDetails, kVerificarExit) : verificar(argc, argv);
    } catch (const std::exception& e) {
        // A malformed setting or an unexpected failure: reported, not a crash.
        mensaje(e.what());
        return kError;
    }
    return error_uso("subcomando desconocido: " + sub);
}

const cli::Registration reg{
    {"sat", "solicitar y verificar descargas masivas del SAT con la FIEL", kSatSynopsis, kSatDetails, run_sat}};

}  // namespace
