// dovrel-cli indicadores: one reference-data table of "Indicadores fiscales"
// to a workbook, with the messages of the utilities page.
#include <cstring>
#include <iostream>
#include <string>

#include "base/log_line.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "refdata/banxico.h"
#include "refdata/efo.h"
#include "refdata/indicadores.h"
#include "refdata/tipo_cambio.h"

namespace {

using namespace dovrel;

using namespace dovrel::cli;

const char* kSynopsis = "dovrel-cli indicadores {dof|otras|inpc|udi|69b} -o ARCHIVO.xlsx";
const char* kDetails =
    "Descarga un indicador fiscal y lo escribe en un libro de Excel, como la página\n"
    "\"Indicadores fiscales\":\n"
    "  dof     tipo de cambio del DOF\n"
    "  otras   tipos de cambio de otras divisas (Banco de México)\n"
    "  inpc    índice nacional de precios al consumidor (Banco de México)\n"
    "  udi     valor de la UDI (Banco de México)\n"
    "  69b     listado del artículo 69-B del CFF (SAT)\n"
    "\n"
    "Opciones:\n"
    "  -o, --salida ARCHIVO   libro de Excel que se escribe\n"
    "  -h, --help             muestra esta ayuda\n"
    "\n"
    "Salida: 0 correcto, 1 error.\n";

int run_indicadores(int argc, char** argv) {
    // The command looks itself up by the name it registers at the end of this file, so the two
    // names must stay equal.
    const Command& self = *find_command("indicadores");
    if (wants_help(argc, argv, 2)) {
        std::cout << command_help(self);
        return kExitOk;
    }
    std::string which, output;
    // Parsing starts at 2 because argv[1] is the command name. A lone "-" is not treated as an
    // option, since size must exceed 1, so it becomes the indicator name and is then refused as
    // unknown.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o" || arg == "--salida") {
            if (i + 1 >= argc) return usage_error(self, "falta el valor de " + arg);
            output = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error(self, "opción desconocida: " + arg);
        } else if (which.empty()) {
            which = arg;
        } else {
            return usage_error(self, "argumento de más: " + arg);
        }
    }
    // Checks run in this order, so an unknown indicator is reported before a missing -o.
    if (which.empty()) return usage_error(self, "falta el indicador");
    const IndicadorInfo* info = indicador_by_command(which);
    if (!info) return usage_error(self, "indicador desconocido: " + which);
    if (output.empty()) return usage_error(self, "falta el archivo de salida (-o)");

    ReportTable table;
    switch (info->kind) {
        case Indicador::dof:
            table = tipo_cambio();  // logs "Sin internet." itself on failure
            // An empty table is the only sign of failure that tipo_cambio gives here.
            if (table.empty()) {
                log_line("Error de conexión.");
                print_error("Error de conexión: no se pudo descargar el tipo de cambio del DOF.");
                return kExitError;
            }
            break;
        // The 69-B download reports success through ok(), and its detail text goes straight into
        // the error message.
        case Indicador::lista_69b: {
            RefdataDownload d = listado_69b();
            if (!d.ok()) {
                log_line("Error de conexión.");
                print_error("Error de conexión: " + d.detail);
                return kExitError;
            }
            table = std::move(d.table);
            break;
        }
        default: {
            // Kind otras uses the currency download; inpc asks for the series "INPC", and any
            // other kind that reaches here asks for "UDIS".
            RefdataDownload d = info->kind == Indicador::otras ? banxico_otras_divisas()
                         : banxico_series(info->kind == Indicador::inpc ? "INPC" : "UDIS");
            // A status failure is logged with its code and reason, and the detail is added only
            // when it is non-empty. Other failures are printed without a log line. Both point the
            // user to the alternate page for that kind.
            if (d.failure == RefdataFailure::status) {
                log_plain("Error al obtener los datos: " + std::to_string(d.status) + " " + d.reason);
                print_error("Error al obtener los datos: " + std::to_string(d.status) + " " + d.reason +
                            (d.detail.empty() ? std::string() : " (" + d.detail + ")") + ". Consulte los datos en " +
                            alternate_page(info->kind));
                return kExitError;
            }
            if (!d.ok()) {
                print_error("No se pudieron obtener los datos: " + d.detail + ". Consulte los datos en " +
                            alternate_page(info->kind));
                return kExitError;
            }
            table = std::move(d.table);
        }
    }

    // Errors while writing are caught, so a failed workbook ends with exit status 1 and a message
    // instead of an escaping exception.
    try {
        write_indicador(output, info->kind, table);
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        print_error(std::string("Ocurrió un error durante el proceso: ") + e.what());
        return kExitError;
    }
    log_line("Proceso concluido.");
    return kExitOk;
}

// Built during static initialisation, this adds the command to the registry, which is kept sorted
// by name.
const Registration kRegistration{{"indicadores", "un indicador fiscal (DOF, divisas, INPC, UDI, 69-B) a un libro de Excel",
                                  kSynopsis, kDetails, run_indicadores}};

}  // namespace
