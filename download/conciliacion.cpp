/*
 * Builds the reconciliation workbook from SAT metadata and the UUID index of files on disk.
 * write_conciliacion first reduces the metadata to one record per UUID. It then counts each record
 * into its month and into the missing or cancelled lists. Last, it gathers indexed files the
 * metadata does not list and that fall within the scope; the map of UUIDs must be complete before
 * that pass, which skips them. Each sheet is laid out by a Hoja sharing one WorkbookWriter and its
 * heading format, and the writer is closed only after all four sheets.
 */
#include "download/conciliacion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "cfdi/cell.h"
#include "reports/workbook_writer.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

// What the reconciliation needs of an XML the index was given without it.
DatosCfdi read_datos(const fs::path& archivo) {
    // The whole file is read as bytes. Only what uuid_timbre writes into d is used; its return
    // value is ignored.
    std::ifstream in(archivo, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    DatosCfdi d;
    uuid_timbre(s.str(), &d);
    return d;
}

// SAT writes "YYYY-MM-DD HH:MM:SS" in metadata, a CFDI "YYYY-MM-DDTHH:MM:SS".
std::optional<DateTime> parse_fecha(const std::string& t) {
    DateTime d;
    char sep = 0;
    // "2024-03-15 10:20:30" and "2024-03-15T10:20:30" both give seven fields. "2024-03-15" alone
    // stops at three and returns the date as read. Any other count, such as a date followed by one
    // stray character, is refused.
    int n = std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &d.year, &d.month, &d.day, &sep, &d.hour, &d.minute,
                        &d.second);
    if (n == 3) return d;
    if (n != 7 || (sep != ' ' && sep != 'T')) return std::nullopt;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 60)
        return std::nullopt;
    return d;
}

Cell fecha_cell(const std::string& t) {
    if (t.empty()) return Cell();
    if (auto d = parse_fecha(t)) return Cell(*d);
    return Cell(t);
}

Cell monto_cell(const std::string& t) {
    if (t.empty()) return Cell();
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Only a text that parses completely becomes a number: "1234.50" does, while "1,234.50" stays
    // text.
    if (end && *end == '\0') return Cell(v);
    return Cell(t);
}

// Unparsable dates share the key "Sin fecha", which sorts after every "YYYY-MM" key in the month
// map, so that row comes last in Resumen.
std::string mes_de(const std::string& fecha) {
    const auto d = parse_fecha(fecha);
    if (!d) return "Sin fecha";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d", d->year, d->month);
    return buf;
}

// The order must match metadata_cells, which fills the same columns by position.
const std::vector<std::string> kColumnasMetadata = {
    "Uuid",        "RfcEmisor",    "NombreEmisor", "RfcReceptor", "NombreReceptor",    "RfcPac",
    "FechaEmision", "FechaCertificacionSat", "Monto", "EfectoComprobante", "Estatus", "FechaCancelacion"};

// Estatus shows "Cancelado" whenever cancelado() holds and "Vigente" for a status of "1"; any
// other status is shown as it is.
std::vector<Cell> metadata_cells(const RegistroMetadata& r) {
    return {r.uuid,
            r.rfc_emisor,
            r.nombre_emisor,
            r.rfc_receptor,
            r.nombre_receptor,
            r.rfc_pac,
            fecha_cell(r.fecha_emision),
            fecha_cell(r.fecha_certificacion_sat),
            monto_cell(r.monto),
            r.efecto_comprobante,
            r.cancelado() ? std::string("Cancelado") : r.estatus == "1" ? std::string("Vigente") : r.estatus,
            fecha_cell(r.fecha_cancelacion)};
}

// Every sheet of the program's workbooks: row 1 and column A empty, the
// headings in row 2 in the blue heading style, frozen under them, filtered.
class Hoja {
public:
    Hoja(WorkbookWriter& w, int heading, const std::string& nombre, const std::vector<std::string>& columnas)
        : w_(w), heading_(heading), sheet_(w.add_sheet(nombre)), columnas_(columnas.size()) {
        for (std::size_t c = 0; c < columnas.size(); ++c)
            w_.write(sheet_, 1, static_cast<int>(c + 1), Cell(columnas[c]), heading_);
        // Indices are zero-based: freezing at row 2 keeps the heading row and the empty row above
        // it in view.
        w_.freeze_panes(sheet_, 2, 0);
    }
    void add(const std::vector<Cell>& fila) {
        for (std::size_t c = 0; c < fila.size(); ++c) w_.write(sheet_, row_, static_cast<int>(c + 1), fila[c]);
        ++row_;
    }
    // The range runs from the headings to the last row added so far; rows added after this call
    // fall outside it.
    void filter() { w_.autofilter(sheet_, 1, 1, row_ - 1, static_cast<int>(columnas_)); }
    int sheet() const { return sheet_; }
    // Returns a reference so callers can write free rows below the table and move the counter past
    // them.
    int& row() { return row_; }

private:
    WorkbookWriter& w_;
    int heading_;
    int sheet_;
    std::size_t columnas_;
    int row_ = 2;
};

struct Mes {
    std::int64_t metadata = 0, vigentes = 0, cancelados = 0, en_disco = 0, faltantes = 0, sin_metadata = 0;
};

std::string nombre_archivo(const std::string& rfc, const std::string& periodo) {
    std::string name = "Conciliación " + rfc + " " + periodo + ".xlsx";
    // Characters a file name cannot hold become hyphens, so a periodo of "2024/01" gives "…
    // 2024-01.xlsx".
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
    return name;
}

bool en_alcance(const DatosCfdi& d, const std::string& rfc, const AlcanceConciliacion& a) {
    const bool emisor = d.rfc_emisor == rfc, receptor = d.rfc_receptor == rfc;
    // When recibidos is true the RFC must be the receiver, when false the issuer, and when unset
    // either one.
    if (a.recibidos ? (*a.recibidos ? !receptor : !emisor) : (!emisor && !receptor)) return false;
    // Dates compare as text, which follows calendar order for "YYYY-MM-DD". An empty fecha sorts
    // before any desde, so it is left out whenever desde is set.
    const std::string dia = d.fecha.substr(0, 10);
    if (!a.desde.empty() && dia < a.desde) return false;
    if (!a.hasta.empty() && dia > a.hasta) return false;
    return true;
}

}  // namespace

fs::path write_conciliacion(const fs::path& carpeta, const std::string& rfc, const std::string& periodo,
                            const std::vector<RegistroMetadata>& metadata, const IndiceUuid& indice,
                            const std::vector<std::string>& pendientes, const AlcanceConciliacion& alcance) {
    // Overlapping metadata requests list a CFDI more than once, and one made
    // after a cancellation says so where an earlier one did not.
    std::unordered_map<std::string, const RegistroMetadata*> por_uuid;
    for (const auto& r : metadata) {
        auto [it, nuevo] = por_uuid.emplace(r.uuid, &r);
        // The first record per UUID is kept unless a later one is cancelled and the kept one is
        // not. An earlier "Vigente" record followed by a cancelled one leaves the cancelled one.
        if (!nuevo && r.cancelado() && !it->second->cancelado()) it->second = &r;
    }
    std::vector<const RegistroMetadata*> registros;
    registros.reserve(por_uuid.size());
    for (const auto& [uuid, r] : por_uuid) registros.push_back(r);
    // Sorting by emission text and then by UUID makes the sheet order independent of the hash
    // map's order.
    std::sort(registros.begin(), registros.end(), [](const RegistroMetadata* a, const RegistroMetadata* b) {
        return std::tie(a->fecha_emision, a->uuid) < std::tie(b->fecha_emision, b->uuid);
    });

    std::map<std::string, Mes> meses;
    std::vector<const RegistroMetadata*> faltantes, cancelados;
    for (const RegistroMetadata* r : registros) {
        Mes& m = meses[mes_de(r->fecha_emision)];
        ++m.metadata;
        // A cancelled CFDI counts toward en_disco when it is present, but it is never counted as
        // missing. Only a vigente one absent from disk is.
        const bool en_disco = indice.contains(r->uuid);
        if (en_disco) ++m.en_disco;
        if (r->cancelado()) {
            ++m.cancelados;
            cancelados.push_back(r);
        } else {
            ++m.vigentes;
            if (!en_disco) {
                ++m.faltantes;
                faltantes.push_back(r);
            }
        }
    }
    struct SinMetadata {
        std::string uuid;
        fs::path archivo;
        DatosCfdi datos;
    };
    std::vector<SinMetadata> sin_metadata;
    for (const auto& [uuid, archivo] : indice.archivos()) {
        if (por_uuid.count(uuid)) continue;
        DatosCfdi d = indice.datos(uuid).value_or(DatosCfdi{});
        // An empty fecha means the index holds no data for that file, so the XML itself is read.
        if (d.fecha.empty()) d = read_datos(archivo);
        // The destination may hold other periods, the other direction or
        // another RFC's files; they are not this reconciliation's business.
        if (!en_alcance(d, rfc, alcance)) continue;
        ++meses[mes_de(d.fecha)].sin_metadata;
        sin_metadata.push_back({uuid, archivo, std::move(d)});
    }
    std::sort(sin_metadata.begin(), sin_metadata.end(), [](const SinMetadata& a, const SinMetadata& b) {
        return std::tie(a.datos.fecha, a.uuid) < std::tie(b.datos.fecha, b.uuid);
    });

    const fs::path destino = carpeta / nombre_archivo(rfc, periodo);
    WorkbookWriter w(destino.string());
    w.set_author("Dovrel CFDI");
    CellFormat heading;
    heading.text_wrap = true;
    heading.border = 1;
    heading.valign_center = true;
    heading.align_center = true;
    heading.font_color = "#FFFFFF";
    heading.fill_color = "#0068B8";
    const int hf = w.add_format(heading);

    {
        Hoja h(w, hf, "Resumen",
               {"Mes", "En metadata", "Vigentes", "Cancelados", "XML en disco", "Faltantes", "Sin metadata"});
        Mes total;
        for (const auto& [mes, m] : meses) {
            h.add({mes, m.metadata, m.vigentes, m.cancelados, m.en_disco, m.faltantes, m.sin_metadata});
            total.metadata += m.metadata;
            total.vigentes += m.vigentes;
            total.cancelados += m.cancelados;
            total.en_disco += m.en_disco;
            total.faltantes += m.faltantes;
            total.sin_metadata += m.sin_metadata;
        }
        // Filtering before the Total row leaves that row outside the filter range, so filtering
        // the months cannot hide it.
        h.filter();
        h.add({"Total", total.metadata, total.vigentes, total.cancelados, total.en_disco, total.faltantes,
               total.sin_metadata});
        if (!pendientes.empty()) {
            int& row = h.row();
            // One blank row separates the total from the pending list.
            ++row;
            w.write(h.sheet(), row++, 1, Cell("Solicitudes pendientes"), hf);
            for (const auto& p : pendientes) w.write(h.sheet(), row++, 1, Cell(p));
        }
    }
    {
        Hoja h(w, hf, "Faltantes", kColumnasMetadata);
        for (const RegistroMetadata* r : faltantes) h.add(metadata_cells(*r));
        h.filter();
    }
    {
        std::vector<std::string> columnas = kColumnasMetadata;
        columnas.push_back("Archivo XML");
        Hoja h(w, hf, "Cancelados", columnas);
        for (const RegistroMetadata* r : cancelados) {
            std::vector<Cell> fila = metadata_cells(*r);
            const auto donde = indice.where(r->uuid);
            // The XML column is always added, empty when the UUID is not on disk, so every row has
            // the same width.
            fila.emplace_back();
            if (donde) fila.back() = Cell(donde->string());
            h.add(fila);
        }
        h.filter();
    }
    {
        Hoja h(w, hf, "Sin metadata", {"Uuid", "Archivo XML", "RfcEmisor", "RfcReceptor", "FechaEmision"});
        for (const auto& s : sin_metadata)
            h.add({s.uuid, s.archivo.string(), s.datos.rfc_emisor, s.datos.rfc_receptor, fecha_cell(s.datos.fecha)});
        h.filter();
    }
    // The path is returned even when every sheet holds only its headings.
    w.close();
    return destino;
}

}  // namespace dovrel
