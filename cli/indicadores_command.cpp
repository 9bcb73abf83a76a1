// dovrel-cli indicadores: one reference-data table of "Indicadores fiscales"
// to a workbook, with the messages of the utilities page.
#include <cstring>
#include <iostream>
#include <string>

#include "base/log_line.h"
#include "cli/commands.h"
#include "refdata/banxico.h"
#include "refdata/efo.h"
#include "refdata/indicadores.h"
#include "refdata/tipo_cambio.h"

namespace {

using namespace dovrel;

constexpr int kExitOk = 0;
constexpr int kExitError = 1;

const char* kUsage =
    "  indicadores {dof|otras|inpc|udi|69b} -o ARCHIVO.xlsx\n"
    "      Descarga un indicador fiscal y lo escribe en un libro de Excel: tipo de\n"
    "      cambio del DOF, tipos de cambio de otras divisas, INPC, UDI o el listado\n"
    "      69-B del CFF. Salida: 0 correcto, 1 error.\n";

int usage(const std::string& message) {
    std::cerr << "dovrel-cli indicadores: " << message << "\n\nUso:\n" << kUsage;
    return kExitError;
}

int run_indicadores(int argc, char** argv) {
    std::string which, output;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
        if (arg == "-o" || arg == "--salida") {
            if (i + 1 >= argc) return usage("falta el valor de " + arg);
            output = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("opción desconocida: " + arg);
        } else if (which.empty()) {
            which = arg;
        } else {
            return usage("argumento de más: " + arg);
        }
    }
    if (which.empty()) return usage("falta el indicador");
    const IndicadorInfo* info = indicador_by_command(which);
    if (!info) return usage("indicador desconocido: " + which);
    if (output.empty()) return usage("falta el archivo de salida (-o)");

    ReportTable table;
    switch (info->kind) {
        case Indicador::dof:
            table = tipo_cambio();  // logs "Sin internet." itself on failure
            if (table.empty()) {
                log_line("Error de conexión.");
                return kExitError;
            }
            break;
        case Indicador::lista_69b: {
            RefdataDownload d = listado_69b();
            if (!d.ok()) {
                log_line("Error de conexión.");
                std::cerr << d.detail << "\n";
                return kExitError;
            }
            table = std::move(d.table);
            break;
        }
        default: {
            RefdataDownload d = info->kind == Indicador::otras ? banxico_otras_divisas()
                         : banxico_series(info->kind == Indicador::inpc ? "INPC" : "UDIS");
            if (d.failure == RefdataFailure::status) {
                log_plain("Error al obtener los datos: " + std::to_string(d.status) + " " + d.reason);
                if (!d.detail.empty()) std::cerr << d.detail << "\n";
                std::cerr << "Consulte los datos en " << alternate_page(info->kind) << "\n";
                return kExitError;
            }
            if (!d.ok()) {
                std::cerr << "No se pudieron obtener los datos: " << d.detail << "\n"
                          << "Consulte los datos en " << alternate_page(info->kind) << "\n";
                return kExitError;
            }
            table = std::move(d.table);
        }
    }

    try {
        write_indicador(output, info->kind, table);
    } catch (const std::exception& e) {
        log_line(std::string("Error: ") + e.what());
        return kExitError;
    }
    log_line("Proceso concluido.");
    return kExitOk;
}

const dovrel::cli::Registration kRegistration{"indicadores", kUsage, run_indicadores};

}  // namespace
