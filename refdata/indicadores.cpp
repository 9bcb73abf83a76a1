// refdata/indicadores.cpp
#include "refdata/indicadores.h"

#include <stdexcept>

#include "net/settings.h"
#include "reports/workbook.h"

namespace dovrel {

namespace {

// The exports in one table. indicador_info and indicador_by_command search it from the top, so a
// kind or command listed twice would only ever find its first entry. A null alternate means the
// export has no SIE page to open on failure, as for dof and 69b.
constexpr IndicadorInfo kIndicadores[] = {
    {Indicador::dof, "dof", "Tipo de cambio", "tipo cambio", nullptr},
    {Indicador::otras, "otras", "Otras divisas", "Otras divisas", "ex_alternate"},
    {Indicador::inpc, "inpc", "INPC", "INPC", "inpc_alternate"},
    {Indicador::udi, "udi", "UDI", "UDI", "udi_alternate"},
    {Indicador::lista_69b, "69b", "Listado 69B del CFF", "69-b", nullptr},
};

}  // namespace

const IndicadorInfo& indicador_info(Indicador kind) {
    for (const auto& info : kIndicadores)
        if (info.kind == kind) return info;
    // Reached only for a kind missing from kIndicadores.
    throw std::invalid_argument("indicador desconocido");
}

const IndicadorInfo* indicador_by_command(const std::string& command) {
    for (const auto& info : kIndicadores)
        if (command == info.command) return &info;
    return nullptr;
}

void write_indicador(const std::string& path, Indicador kind, const ReportTable& table) {
    WorkbookWriter writer(path);
    writer.set_author("Dovrel CFDI");
    // The export's sheet_key picks the styling that style_sheet applies to the table.
    style_sheet(indicador_info(kind).sheet_key, table, writer);
    writer.close();
}

std::string alternate_page(Indicador kind) {
    const IndicadorInfo& info = indicador_info(kind);
    // Exports without a SIE page yield an empty address.
    if (!info.alternate) return {};
    std::string host = settings::get("banxico_web_url");
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + settings::get(info.alternate);
}

}  // namespace dovrel
