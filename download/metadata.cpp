/*
 * Reads SAT metadata records from a plain text file or from every .txt member of a ZIP.
 * read_metadata tells the two apart by the ZIP signature; a plain text goes straight to
 * parse_texto, while ZIP members go through read_member, which draws from one byte budget shared
 * by all members of the package. parse_texto finds each of the twelve kColumnas by name in the
 * header and fills the member at the same index of kCampos. It splits fields on '~' and joins line
 * breaks that fall inside a field. It reports whether the text held records, was a third-party
 * file, or was not SAT's format.
 */
#include "download/metadata.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "download/validar.h"

namespace fs = std::filesystem;

namespace dovrel {

// Only the exact text "0" counts as cancelled; an empty or any other estatus does not.
bool RegistroMetadata::cancelado() const { return estatus == "0"; }

namespace {

// SAT's column names, in the order SAT writes them; a file is read by name,
// so a column SAT adds or moves some day does not shift the others.
constexpr std::array<const char*, 12> kColumnas = {
    "Uuid",          "RfcEmisor", "NombreEmisor",      "RfcReceptor", "NombreReceptor", "RfcPac",
    "FechaEmision",  "FechaCertificacionSat", "Monto", "EfectoComprobante", "Estatus", "FechaCancelacion"};
// Index k here must name the same field as kColumnas[k], because parse_texto writes column
// posicion[k] into kCampos[k]; reordering one array without the other fills the wrong members.
constexpr std::array<std::string RegistroMetadata::*, 12> kCampos = {
    &RegistroMetadata::uuid,          &RegistroMetadata::rfc_emisor,
    &RegistroMetadata::nombre_emisor, &RegistroMetadata::rfc_receptor,
    &RegistroMetadata::nombre_receptor, &RegistroMetadata::rfc_pac,
    &RegistroMetadata::fecha_emision, &RegistroMetadata::fecha_certificacion_sat,
    &RegistroMetadata::monto,         &RegistroMetadata::efecto_comprobante,
    &RegistroMetadata::estatus,       &RegistroMetadata::fecha_cancelacion};

// Each byte goes through unsigned char so that bytes above 127 (UTF-8) are valid arguments to
// tolower.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ASCII case-insensitive equality; the size check comes first so std::equal only ever walks
// strings of the same length.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Returns empty for an all-whitespace string; " ab\r" gives "ab".
std::string trimmed(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// n separators always give n+1 fields: "a~~b" gives {"a","","b"} and an empty line gives {""}.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = line.find('~', start);
        out.push_back(line.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) return out;
        start = sep + 1;
    }
}

// The third-party file sits beside the records, named after a UUID or after
// the request; it lists who a CFDI was issued on behalf of, not CFDI.
bool is_tercero(const std::string& name) { return lower(name).find("_tercero") != std::string::npos; }

// The three outcomes of parse_texto: records read, a third-party file, or a text whose header is
// not SAT's.
enum class Lectura { metadata, tercero, ajeno };

// Reads one metadata text. `nombre` names it in errors. A third-party file,
// or a text whose header is not SAT's, is recognised and not read; records
// that break the layout under a proper header throw.
Lectura parse_texto(std::string texto, const std::string& nombre, std::vector<RegistroMetadata>& out) {
    // A UTF-8 byte order mark is dropped so that the first header name can still match "Uuid".
    if (texto.compare(0, 3, "\xEF\xBB\xBF") == 0) texto.erase(0, 3);
    // Without any LF the whole text is the header and no record follows.
    const std::size_t fin_encabezado = texto.find('\n');
    const std::vector<std::string> encabezado =
        split(trimmed(texto.substr(0, fin_encabezado == std::string::npos ? texto.size() : fin_encabezado)));
    // posicion[k] is the header index of kColumnas[k], or -1 while not found; on a repeated name
    // the first occurrence wins.
    std::array<int, 12> posicion;
    posicion.fill(-1);
    for (std::size_t i = 0; i < encabezado.size(); ++i)
        for (std::size_t k = 0; k < kColumnas.size(); ++k)
            if (posicion[k] < 0 && iequals(trimmed(encabezado[i]), kColumnas[k]))
                posicion[k] = static_cast<int>(i);
    // A third-party header is recognised by Uuid in the first column, no RfcEmisor, and a
    // RfcACuentaTerceros column. It is tested before the completeness check, which would otherwise
    // report it as ajeno.
    if (posicion[0] == 0 && posicion[1] < 0 &&
        std::find_if(encabezado.begin(), encabezado.end(), [](const std::string& h) {
            return iequals(trimmed(h), "RfcACuentaTerceros");
        }) != encabezado.end())
        return Lectura::tercero;
    // Any of the twelve names missing makes the text ajeno; extra columns are allowed.
    if (std::find(posicion.begin(), posicion.end(), -1) != posicion.end()) return Lectura::ajeno;

    // Every record must have exactly as many fields as the header, extra columns included.
    const std::size_t campos = encabezado.size();
    std::vector<std::string> registro(1);
    std::size_t linea = 2, linea_inicio = 2;
    // For a 12-column header, a record with 13 fields (a '~' inside a name) throws here and names
    // the line where it began.
    auto emit = [&] {
        if (registro.size() != campos)
            throw std::runtime_error(nombre + ": el registro de la línea " + std::to_string(linea_inicio) + " tiene " +
                                     std::to_string(registro.size()) + " campos; se esperaban " +
                                     std::to_string(campos));
        RegistroMetadata r;
        for (std::size_t k = 0; k < kCampos.size(); ++k)
            r.*kCampos[k] = trimmed(registro[static_cast<std::size_t>(posicion[k])]);
        r.uuid = upper(r.uuid);
        if (r.uuid.empty())
            throw std::runtime_error(nombre + ": el registro de la línea " + std::to_string(linea_inicio) +
                                     " no tiene UUID");
        out.push_back(std::move(r));
    };
    // A line that is blank or holds only whitespace, with no '~', is skipped rather than treated
    // as an error.
    auto vacio = [&] { return registro.size() == 1 && trimmed(registro[0]).empty(); };
    for (std::size_t i = fin_encabezado == std::string::npos ? texto.size() : fin_encabezado + 1; i < texto.size();
         ++i) {
        const char c = texto[i];
        if (c == '~') {
            registro.emplace_back();
        } else if (c == '\n' || c == '\r') {
            // CRLF counts as one break, and a lone CR counts as a break too.
            if (c == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
            ++linea;
            if (vacio()) {
                registro.assign(1, {});
                linea_inicio = linea;
            } else if (registro.size() < campos) {
                // A line break inside a name or an address: SAT writes it as
                // it is. The record goes on; the break becomes a space.
                std::string& campo = registro.back();
                // A space is added only when the field is non-empty and does not already end in
                // one, so "Calle" + LF + "Norte" becomes "Calle Norte" and several breaks in a row
                // give a single space.
                if (!campo.empty() && campo.back() != ' ') campo += ' ';
            } else {
                // A record that has reached its field count ends at this break; if it has too many
                // fields, emit throws.
                emit();
                registro.assign(1, {});
                linea_inicio = linea;
            }
        } else {
            registro.back() += c;
        }
    }
    // A last record with no final line break is still emitted; if it is cut short, emit throws.
    if (!vacio()) emit();
    return Lectura::metadata;
}

std::runtime_error not_metadata(const std::string& nombre) {
    return std::runtime_error(nombre + ": no es un archivo de metadatos del SAT (el encabezado no es el esperado)");
}

// Reads one member in 64 KiB chunks. restante is shared by every member of the package and drops
// with each chunk, so the total decompressed size, not just each member's, is capped. The guard
// closes the member even when this throws.
std::string read_member(zip_t* z, zip_uint64_t i, const std::string& nombre, std::uint64_t& restante) {
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (!f) throw std::runtime_error(nombre + ": " + zip_strerror(z));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
    std::string out;
    char buf[1 << 16];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
        if (static_cast<std::uint64_t>(got) > restante)
            throw std::runtime_error(nombre + ": el paquete excede el tamaño permitido");
        restante -= static_cast<std::uint64_t>(got);
        out.append(buf, static_cast<std::size_t>(got));
    }
    // zip_fread returns 0 at the end and a negative value on error.
    if (got < 0) throw std::runtime_error(nombre + ": " + zip_file_strerror(f));
    return out;
}

// Checks for the ZIP local-file-header signature; a file shorter than four bytes is treated as
// text.
bool starts_like_zip(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in.gcount() == 4 && std::string(magic, 4) == std::string("PK\x03\x04", 4);
}

}  // namespace

std::vector<RegistroMetadata> read_metadata(const fs::path& zip_o_txt) {
    const std::string nombre = zip_o_txt.string();
    std::error_code ec;
    // The error_code overload turns a missing path or a permission failure into this message
    // instead of a filesystem_error.
    if (!fs::is_regular_file(zip_o_txt, ec)) throw std::runtime_error(nombre + ": no existe o no es un archivo");
    std::vector<RegistroMetadata> out;
    if (!starts_like_zip(zip_o_txt)) {
        // A plain text named as a third-party file returns no records and is never opened.
        if (is_tercero(zip_o_txt.filename().string())) return out;
        std::ifstream in(zip_o_txt, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        // A failure other than end of file means the text could not be read.
        if (!in && !in.eof()) throw std::runtime_error(nombre + ": no se pudo leer");
        // A foreign header throws; a third-party header returns an empty vector.
        if (parse_texto(s.str(), nombre, out) == Lectura::ajeno) throw not_metadata(nombre);
        return out;
    }
    int err = 0;
    zip_t* z = zip_open(nombre.c_str(), ZIP_RDONLY, &err);
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        const std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error(nombre + ": " + text);
    }
    // zip_discard closes the archive without writing anything back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { zip_discard(p); });
    std::uint64_t restante = limite_zip();
    // Set only by a member that yields Lectura::metadata; third-party or foreign members leave it
    // false.
    bool alguno = false;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        if (!raw) continue;
        const std::string miembro = raw;
        // Only members whose names end in ".txt" in any case are read, excluding third-party
        // names; names shorter than four characters are skipped.
        if (miembro.size() < 4 || lower(miembro.substr(miembro.size() - 4)) != ".txt" || is_tercero(miembro))
            continue;
        // Packages have been seen carrying other texts beside the records
        // (an archiver's resource files, notes); those are told by their
        // header and passed over.
        const std::string donde = nombre + ": " + miembro;
        // Records from all members accumulate in the same vector.
        if (parse_texto(read_member(z, static_cast<zip_uint64_t>(i), donde, restante), donde, out) ==
            Lectura::metadata)
            alguno = true;
    }
    // A ZIP whose members were all third-party or foreign texts still throws.
    if (!alguno) throw std::runtime_error(nombre + ": el paquete no contiene metadatos del SAT");
    return out;
}

}  // namespace dovrel
