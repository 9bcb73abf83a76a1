// refdata/indicadores.h
//
// The five reference-data exports of "Indicadores fiscales", shared by the
// utilities page and the command line: each one's sheet key and file-name
// suffix, and the workbook they all write.
#pragma once

#include <string>

#include "reports/report_table.h"

namespace dovrel {

enum class Indicador { dof, otras, inpc, udi, lista_69b };

struct IndicadorInfo {
    Indicador kind;
    const char* command;    //!< the command line's name ("dof", "otras", "inpc", "udi", "69b")
    const char* suffix;     //!< default file name after the date stamp
    const char* sheet_key;  //!< key given to style_sheet
    const char* alternate;  //!< setting of the SIE page opened on failure, or nullptr
};

const IndicadorInfo& indicador_info(Indicador kind);
//! The export of a command-line name, or nullptr.
const IndicadorInfo* indicador_by_command(const std::string& command);

//! Writes table as the export's only sheet of a new workbook (author
//! "Dovrel CFDI"). Throws std::runtime_error when it cannot be written.
void write_indicador(const std::string& path, Indicador kind, const ReportTable& table);

//! The SIE page of an export (banxico_web_url + its setting), or empty.
std::string alternate_page(Indicador kind);

}  // namespace dovrel
