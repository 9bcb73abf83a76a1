/*
 * Turns SAT's verification codes into readable messages, lists saved request files, reads the
 * download settings, and fetches and unpacks a request's packages. download_paquetes hands the
 * package ids to worker threads through a locked queue. Each worker first looks for an unpack
 * marker, a whole ZIP on disk, or a verified copy the ledger knows elsewhere, and downloads only
 * when none is there. Any failed package gets one more try with a fresh token.
 * extract_and_delete_zip checks a ZIP against a size limit, writes its members under temporary
 * names, and renames them only after every member matches its size and CRC. It then writes the
 * marker and deletes the ZIP, so the marker is what later runs rely on.
 */
#include "download/validar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/durable.h"
#include "base/log_line.h"
#include "base/text.h"
#include "net/settings.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

// Codes of the request's state as SAT sends them, keyed as strings.
const std::map<std::string, std::string> kDSolicitud = {
    {"0", "Token invalido"}, {"1", "Aceptada"}, {"2", "En proceso"}, {"3", "Terminada"},
    {"4", "Error"},          {"5", "Rechazada"}, {"6", "Vencida"},
};
const std::map<std::string, std::string> kDEstatus = {
    {"300", "Usuario No Válido"},
    {"301", "XML Mal Formado Este código de error se regresa cuando el request posee información invalida, "
            "ejemplo: un RFC de receptor no válido"},
    {"302", "Sello Mal Formado"},
    {"303", "Sello no corresponde con RfcSolicitante"},
    {"304", "Certificado Revocado o Caduco El certificado fue revocado o bien la fecha de vigencia expiró"},
    {"305", "Certificado Inválido El certificado puede ser invalido por múltiples razones como son el tipo, "
            "codificación incorrecta, etc"},
};
const std::map<std::string, std::string> kDEstado = {
    {"5000", "Solicitud recibida con éxito"},
    {"5002", "Se agotó las solicitudes de por vida"},
    {"5003", "Tope máximo (Más de ~200,000 CFDI)"},
    {"5004", "No se encontró la información"},
    {"5005", "Solicitud duplicada"},
    {"404", "Error no controlado"},
};

// An unknown key comes back as itself, so a new code still shows: looking up "7" in the state
// table gives "7".
std::string look_up(const std::map<std::string, std::string>& t, const std::string& k) {
    auto it = t.find(k);
    return it == t.end() ? k : it->second;
}

// Parts are joined by a line break plus an indent, for the HTML message boxes; an empty list gives
// an empty string.
std::string join_lines(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += "<br>\n    ";
        out += p;
    }
    return out;
}

// Thread-safe FIFO: the work queue and the result queue of a download.
template <typename T>
class Queue {
public:
    void push(T v) {
        std::lock_guard<std::mutex> lock(m_);
        q_.push_back(std::move(v));
    }
    // Empty gives nullopt rather than waiting. Every id is pushed before the workers start, so an
    // empty queue means the work is done.
    std::optional<T> pop() {
        std::lock_guard<std::mutex> lock(m_);
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

private:
    std::mutex m_;
    std::deque<T> q_;
};

// Package identifiers come from SAT's answer and name files: only the
// characters SAT uses (a UUID and a "_NN" suffix) are taken.
void check_id(const std::string& id) {
    // An empty id is refused, and so is any id with a dot or a slash, so "../x" never reaches a
    // file name.
    const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
    if (!ok) throw std::runtime_error("identificador de paquete inválido: " + id);
}

fs::path marker_path(const fs::path& subcarpeta, const std::string& id) {
    // A hidden file in the subfolder, for example .ID_01.descargado, written only after the
    // package unpacked.
    return subcarpeta / ("." + id + ".descargado");
}

// A verified ZIP the ledger knows at another path takes the place of a
// download: copied beside under a temporary name, then renamed.
bool copy_saved(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".copia");
    // A failed copy leaves no file at to. A failed rename removes the temporary copy, and the
    // result reports the rename's error.
    if (!fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec)) return false;
    fs::rename(temp, to, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
}

std::string system_error_text(const fs::path& p) {
    // Reads errno at the time of the call, so it must follow the failing call directly.
    return "no se pudo escribir " + p.string() + ": " + std::strerror(errno);
}

// A file written with every write and the close checked: a full disk or a
// file-size limit shows at whichever step the system reports it.
class CheckedFile {
public:
    explicit CheckedFile(const fs::path& p) : path_(p) {
        // O_NOFOLLOW refuses a link as the last component, and O_TRUNC empties an existing file.
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0) throw std::runtime_error(system_error_text(p));
    }
    ~CheckedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            // A write cut by a signal is repeated. A write that returns zero bytes is reported as
            // a full disk.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                throw std::runtime_error(system_error_text(path_));
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void close() {
        // fd_ is set to -1 first, so the destructor never closes the descriptor a second time,
        // even when close fails.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw std::runtime_error(system_error_text(path_));
    }

private:
    fs::path path_;
    int fd_ = -1;
};

// Members written under temporary names; whatever was not moved into place
// is removed when the unpacking ends.
struct StagedMembers {
    struct Item {
        fs::path temp, target;
    };
    std::vector<Item> items;
    // A renamed item is erased from items, so only leftovers are removed.
    ~StagedMembers() {
        std::error_code ec;
        for (const auto& i : items) fs::remove(i.temp, ec);
    }
};

// The member's path relative to the subfolder, or empty when nothing of it is left.
fs::path safe_relative_path(std::string name) {
    // Backslashes count as separators. A drive letter on the first part, empty parts, "." and ".."
    // are dropped, not followed: "C:\a\..\b/./c.xml" gives a/b/c.xml, "/etc/x" gives etc/x, and
    // "../.." gives an empty path.
    std::replace(name.begin(), name.end(), '\\', '/');
    fs::path out;
    std::size_t start = 0;
    bool first = true;
    // The <= lets a name ending in a slash finish on an empty last part: "dir/" gives dir.
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (first && part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0])))
            part = part.substr(2);
        first = false;
        if (!part.empty() && part != "." && part != "..") out /= part;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_link(zip_t* z, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
    // Unix archivers keep the file mode in the upper 16 bits of the external attributes.
    // Attributes that cannot be read count as not a link.
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// No component between the subfolder and the target may be a link planted
// beforehand: following it would write outside.
void refuse_links(const fs::path& base, const fs::path& relativa) {
    fs::path p = base;
    // Each prefix of the target is checked in turn, from the subfolder's first child down to the
    // target itself.
    for (const auto& part : relativa) {
        p /= part;
        if (fs::is_symlink(p)) throw std::runtime_error("enlace en la ruta de destino: " + p.string());
    }
}

}  // namespace

// Gives callers the marker path that download_paquetes and extract_and_delete_zip use.
fs::path marcador_desempacado(const fs::path& subcarpeta, const std::string& id) {
    return marker_path(subcarpeta, id);
}

// A ZIP left by an earlier run counts as complete only when every member
// reads back whole: its declared size, and its CRC, which libzip checks at
// the end of each member. A cut transfer or a damaged file is fetched again.
bool zip_is_whole(const fs::path& p) {
    int err = 0;
    // ZIP_CHECKCONS also rejects a file whose central directory does not fit its contents, such as
    // one cut short.
    zip_t* z = zip_open(p.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) return false;
    // Read-only, so the archive is discarded rather than written back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* q) { zip_discard(q); });
    std::vector<char> buf(1 << 16);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) return false;
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) return false;
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(f, zip_fclose);
        std::uint64_t total = 0;
        zip_int64_t got;
        while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
            total += static_cast<std::uint64_t>(got);
            // Reading stops as soon as a member passes its declared size.
            if ((st.valid & ZIP_STAT_SIZE) && total > st.size) return false;
        }
        // A negative read covers a read error and a CRC mismatch.
        if (got < 0 || ((st.valid & ZIP_STAT_SIZE) && total != st.size)) return false;
    }
    return true;
}

std::string sha256_archivo(const fs::path& archivo) {
    std::ifstream in(archivo, std::ios::binary);
    if (!in) throw std::runtime_error("no se pudo leer " + archivo.string());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    // The last, shorter chunk fails read() but still has a gcount, so it is hashed too.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error("no se pudo leer " + archivo.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    // Two lowercase hex digits per byte: 64 characters for SHA-256.
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string hace(std::int64_t segundos) {
    // 59 s gives "menos de 1 min", 3599 s gives "59 min", and hours run up to 47. From 48 h it
    // shows days: 172800 s gives "2 d". A negative span falls in the first case.
    if (segundos < 60) return "hace menos de 1 min";
    if (segundos < 3600) return "hace " + std::to_string(segundos / 60) + " min";
    if (segundos < 48 * 3600) return "hace " + std::to_string(segundos / 3600) + " h";
    return "hace " + std::to_string(segundos / 86400) + " d";
}

std::string resumen_registro(const Ledger& ledger, const SolicitudRegistrada& s, std::int64_t ahora) {
    // An empty state means the request was never verified, so no age of the last check is shown.
    std::string out = s.estado.empty() ? "Último estado: sin verificar"
                                       : "Último estado: " + d_solicitud(s.estado) + ", " + hace(ahora - s.actualizada);
    out += "\nSolicitada " + hace(ahora - s.creada);
    if (!s.paquetes.empty()) {
        std::size_t guardados = 0;
        for (const auto& id : s.paquetes) {
            const PaqueteRegistrado p = ledger.paquete(id);
            // A package counts as saved when it was verified or unpacked. One of each among three
            // gives "2/3".
            guardados += p.verificado || p.desempacado;
        }
        out += "\nPaquetes guardados: " + std::to_string(guardados) + "/" + std::to_string(s.paquetes.size());
    }
    return out;
}

std::vector<std::string> list_solicitudes(const fs::path& carpeta, const std::string& rfc) {
    std::vector<std::string> out;
    std::error_code ec;
    // RFC from its seventh character on (code points; RFCs are ASCII but may hold Ñ or &).
    std::size_t i = 0, seen = 0;
    // Counts code points, not bytes: continuation bytes (10xxxxxx) are skipped with their lead
    // byte. For a nine-character RFC, the filter is its last three characters.
    while (i < rfc.size() && seen < 6) {
        ++i;
        while (i < rfc.size() && (static_cast<unsigned char>(rfc[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    // An RFC of six code points or fewer gives an empty filter, which matches every file.
    const std::string filtro = seen < 6 ? std::string() : rfc.substr(i);
    // A folder that cannot be read gives an empty list, and an error midway stops the listing.
    for (fs::directory_iterator it(carpeta, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find(filtro) == std::string::npos) continue;
        // Only the ".txt" suffix is stripped; any other name is listed whole.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0) name.resize(name.size() - 4);
        out.push_back(name);
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
}

std::string d_solicitud(const std::string& e) { return look_up(kDSolicitud, e); }
std::string d_estatus(const std::string& c) { return look_up(kDEstatus, c); }
std::string d_estado(const std::string& c) { return look_up(kDEstado, c); }

std::string mensaje_en_proceso(const Verificacion& v) {
    return join_lines({"<b>Solicitud en proceso</b>", "Estado de la solicitud: " + d_solicitud(v.estado_solicitud),
                   "Código de estatus: " + d_estatus(v.cod_estatus),
                   "Código de estado de solicitud: " + d_estado(v.codigo_estado_solicitud),
                   "Mensaje: " + v.mensaje});
}

std::string mensaje_rechazada(const Verificacion& v) {
    return join_lines({"<b>Solicitud rechazada</b>", "Estado de la solicitud: " + d_solicitud(v.estado_solicitud),
                   "Código de estatus: " + d_estatus(v.cod_estatus),
                   "Código de estado de solicitud: " + d_estado(v.codigo_estado_solicitud)});
}

std::string mensaje_oferta(const Verificacion& v) {
    return join_lines({"<b>Descarga disponible</b>", "Número de CFDI: " + group_thousands(v.numero_cfdis),
                   "Número de paquetes: " + group_thousands(static_cast<std::int64_t>(v.paquetes.size())),
                   "¿Desea realizar la descarga?"});
}

std::string mensaje_exito(const Verificacion& v) {
    return join_lines({"<b>Solicitud exitosa</b>", "Número de CFDI: " + group_thousands(v.numero_cfdis)});
}

std::string mensaje_desconocida(const Verificacion& v) {
    return join_lines({"<b>Solicitud no encontrada</b>",
                       "Código de estado de solicitud: " + d_estado(v.codigo_estado_solicitud),
                       "Mensaje: " + v.mensaje});
}

// The whole text must be a number above zero: "100MB" fails because parsing stops before "MB".
std::uint64_t limite_zip() {
    const std::string v = settings::get("sat_zip_max_bytes");
    try {
        std::size_t used = 0;
        const std::uint64_t n = std::stoull(v, &used);
        if (used == v.size() && n > 0) return n;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("setting sat_zip_max_bytes is not a positive number");
}

// Zero is accepted and means no wait.
int espera_verificacion_ms() {
    const std::string v = settings::get("sat_verificacion_espera_ms");
    try {
        std::size_t used = 0;
        const int n = std::stoi(v, &used);
        if (used == v.size() && n >= 0) return n;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("setting sat_verificacion_espera_ms is not a whole number");
}

std::vector<ResultadoPaquete> download_paquetes(const Fiel& fiel, const std::string& token,
                                                const ServicioSat& sat, const std::string& rfc,
                                                const std::vector<std::string>& paquetes, const fs::path& destino,
                                                const fs::path& subcarpeta, int trabajadores, Ledger* ledger) {
    Queue<std::string> work;
    Queue<ResultadoPaquete> results;
    for (const auto& id : paquetes) work.push(id);
    // Checked before each package and before each retry, so a cancel stops the packages not yet
    // begun.
    const auto cancelled = [&] { return sat.cancel && sat.cancel->load(); };

    // The ledger's bookkeeping must not cost a package: a ledger that cannot
    // be written (a full disk) is said on the error output and the download
    // goes on as it would without one.
    const auto note = [&](const auto& step) {
        try {
            step();
        } catch (const LedgerError& e) {
            std::cerr << e.what() << std::endl;
        }
    };
    auto download_one = [&](const std::string& id, const std::string& with_token) -> ResultadoPaquete {
        if (cancelled()) return {id, EstadoPaquete::cancelado, {}};
        try {
            check_id(id);
            PaqueteRegistrado antes;
            // If the snapshot cannot be read, antes keeps its defaults, and the package is handled
            // as one the ledger never saw.
            if (ledger) note([&] { antes = ledger->paquete(id); });
            // An unpacked package is never fetched again. The ledger is told only when it did not
            // know.
            if (fs::exists(marker_path(subcarpeta, id))) {
                if (ledger && !antes.desempacado) note([&] { ledger->record_desempacado(id); });
                return {id, EstadoPaquete::ya_desempacado, {}};
            }
            const fs::path zip = destino / (id + ".zip");
            if (fs::exists(zip) && zip_is_whole(zip)) {
                // A whole ZIP already at its place is kept. The ledger is updated unless it
                // already lists this path and size as verified.
                if (ledger && !(antes.verificado && fs::path(antes.zip) == zip && antes.bytes == fs::file_size(zip)))
                    note([&] { ledger->record_guardado(id, zip, fs::file_size(zip), sha256_archivo(zip)); });
                return {id, EstadoPaquete::descargado, {}};
            }
            if (ledger) {
                std::error_code ec;
                // The ledger's copy elsewhere is used only when it exists, reads whole and still
                // has its recorded hash.
                if (antes.verificado && !antes.zip.empty() && fs::path(antes.zip) != zip &&
                    fs::exists(antes.zip, ec) && zip_is_whole(antes.zip) && sha256_archivo(antes.zip) == antes.sha256 &&
                    copy_saved(antes.zip, zip)) {
                    log_plain(id + " copiado de " + antes.zip + ", sin descargarlo de nuevo.");
                    return {id, EstadoPaquete::descargado, {}};
                }
                // SAT delivers a package a limited number of times, so the ledger can refuse a
                // fetch before it is asked for.
                if (!may_fetch(antes))
                    return {id, EstadoPaquete::fallido,
                            "el SAT ya entregó el paquete " + std::to_string(antes.entregas) +
                                " veces y no permite una tercera descarga; no se volvió a pedir."};
                // The attempt is noted before the download, so an interrupted fetch still counts.
                note([&] { ledger->record_intento(antes.id_solicitud, id); });
            }
            download_paquete(fiel, with_token, sat, rfc, id, zip);
            if (ledger)
                note([&] { ledger->record_entrega(id, zip, fs::file_size(zip), sha256_archivo(zip), zip_is_whole(zip)); });
            return {id, EstadoPaquete::descargado, {}};
        } catch (const DescargaCancelada&) {
            return {id, EstadoPaquete::cancelado, {}};
        } catch (const std::exception& e) {
            return {id, EstadoPaquete::fallido, e.what()};
        }
    };

    std::vector<std::thread> threads;
    // Zero or a negative count still gives one worker. The threads capture locals by reference and
    // are all joined before those locals go.
    for (int i = 0; i < std::max(trabajadores, 1); ++i)
        threads.emplace_back([&] {
            while (auto id = work.pop()) results.push(download_one(*id, token));
        });
    for (auto& t : threads) t.join();

    std::vector<ResultadoPaquete> out;
    while (auto r = results.pop()) out.push_back(std::move(*r));
    // A package that failed gets one more try, alone, once the others are done,
    // with a fresh token: the first one lasts five minutes, and a long download
    // of many packages outlives it.
    std::optional<std::string> fresh;
    for (auto& r : out) {
        if (r.estado != EstadoPaquete::fallido || cancelled()) continue;
        // One fresh token serves every retry. If it cannot be had, the first token is tried again.
        if (!fresh) {
            try {
                fresh = get_token(fiel, sat);
            } catch (const std::exception&) {
                fresh = token;
            }
        }
        // Retries run one after another on the calling thread, and a retried package's result
        // replaces its first one.
        r = download_one(r.id, *fresh);
    }
    return out;
}

void extract_and_delete_zip(const std::string& id, const fs::path& destino, const fs::path& subcarpeta,
                            std::uint64_t max_bytes) {
    check_id(id);
    const fs::path archivo = destino / (id + ".zip");
    int err = 0;
    zip_t* z = zip_open(archivo.string().c_str(), ZIP_RDONLY, &err);
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        throw std::runtime_error(archivo.string() + ": " + text);
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { zip_discard(p); });
    const zip_int64_t n = zip_get_num_entries(z, 0);
    std::uint64_t declared = 0;
    // Declared sizes are added up before anything is written, so an oversized package fails with
    // nothing on disk. Members whose size is unknown add nothing here and are limited while they
    // are read.
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
        if (declared > max_bytes) throw std::runtime_error(id + ": el paquete excede el tamaño permitido");
    }
    fs::create_directories(subcarpeta);
    StagedMembers staged;
    std::uint64_t real = 0;
    std::vector<char> buf(1 << 16);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = zip_get_name(z, i, 0);
        // Members without a name and link members are skipped, not unpacked.
        if (!raw || is_link(z, i)) continue;
        const std::string name = raw;
        const fs::path rel = safe_relative_path(name);
        if (rel.empty()) continue;
        // Checked before any directory is created along the path.
        refuse_links(subcarpeta, rel);
        const fs::path target = subcarpeta / rel;
        // A name ending in a separator is a directory entry, which is only created.
        if (name.back() == '/' || name.back() == '\\') {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        zip_stat_t st;
        if (zip_stat_index(z, i, 0, &st) != 0) throw std::runtime_error(id + ": " + name + ": " + zip_strerror(z));
        zip_file_t* f = zip_fopen_index(z, i, 0);
        if (!f) throw std::runtime_error(id + ": " + name + ": " + zip_strerror(z));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> fguard(f, zip_fclose);
        // Hidden, and named after the package: packages unpack side by side
        // into the same subfolder.
        const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + id + ".parcial");
        // Listed before the file is opened, so a failure from here on removes it.
        staged.items.push_back({temp, target});
        CheckedFile out(temp);
        std::uint64_t member = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        zip_int64_t got;
        while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
            member += static_cast<std::uint64_t>(got);
            real += static_cast<std::uint64_t>(got);
            // The package limit counts bytes actually read across all members. A member may not
            // grow past its own declared size either.
            if (real > max_bytes || ((st.valid & ZIP_STAT_SIZE) && member > st.size))
                throw std::runtime_error(id + ": el paquete excede el tamaño permitido");
            out.write(buf.data(), static_cast<std::size_t>(got));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(got));
        }
        if (got < 0) throw std::runtime_error(id + ": " + name + ": " + zip_file_strerror(f));
        out.close();
        std::error_code ec;
        const auto written = fs::file_size(temp, ec);
        // After close, the file on disk must hold exactly what was read, and that must match the
        // declared size and CRC when the archive gives them. Otherwise the package fails and the
        // ZIP stays.
        if (ec || written != member || ((st.valid & ZIP_STAT_SIZE) && member != st.size) ||
            ((st.valid & ZIP_STAT_CRC) && crc != st.crc))
            throw std::runtime_error(id + ": " + name + ": el archivo desempacado no coincide con el paquete");
    }
    // Every member passed: only now do they take their names.
    for (auto it = staged.items.begin(); it != staged.items.end();) {
        std::error_code ec;
        fs::rename(it->temp, it->target, ec);
        if (ec) throw std::runtime_error("no se pudo escribir " + it->target.string() + ": " + ec.message());
        // Erasing the item tells StagedMembers not to remove the file that now bears the target
        // name.
        it = staged.items.erase(it);
    }
    // The archive is closed before the sync and before its file is deleted.
    guard.reset();
    // On the disk before the ZIP, their other copy, goes.
    sync_filesystem(subcarpeta);
    // The marker is written before the ZIP is removed. A run stopped between the two finds the
    // marker, and download_paquetes treats the package as unpacked.
    CheckedFile marker(marker_path(subcarpeta, id));
    marker.close();
    std::error_code ec;
    fs::remove(archivo, ec);
    if (ec) throw std::runtime_error("no se pudo eliminar " + archivo.string() + ": " + ec.message());
}

std::optional<std::pair<std::string, std::string>> unpack_paquetes(
    const std::vector<std::string>& ids, const fs::path& destino, const fs::path& subcarpeta,
    std::uint64_t max_bytes, const std::function<void(const std::string&, const std::string&)>& on_error) {
    // Set only when a thread could not be started.
    std::optional<std::pair<std::string, std::string>> not_started;
    std::vector<std::thread> threads;
    for (const auto& id : ids) {
        try {
            // One thread per package. on_error is called from these threads, so it may be entered
            // by several at once.
            threads.emplace_back([&, id] {
                try {
                    extract_and_delete_zip(id, destino, subcarpeta, max_bytes);
                    log_plain("Extraido y eliminado " + id);
                } catch (const std::exception& e) {
                    on_error(id, e.what());
                }
            });
        } catch (const std::system_error& e) {
            // The packages after this one are not started; the ones already running still finish
            // and are joined.
            not_started = {id, e.what()};
            break;
        }
    }
    for (auto& t : threads) t.join();
    return not_started;
}

}  // namespace dovrel
