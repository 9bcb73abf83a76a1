#include "download/indice_uuid.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/durable.h"
#include "download/validar.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

constexpr const char* kTfd = "http://www.sat.gob.mx/TimbreFiscalDigital";
// A CFDI is a few kilobytes; a file this large under the destination is
// something else, and reading it whole to find out would stall the index.
constexpr std::uintmax_t kMaxXml = 64u << 20;

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// 8-4-4-4-12 hexadecimal digits. Also what makes a UUID safe as a file name.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

bool named(const xmlNode* n, const char* local) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST local) == 0;
}

std::string prop(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The reader's options: no network, no entity substitution, no DTD loading.
Doc parse(const std::string& xml) {
    if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return Doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT));
}

// The stamp of a CFDI or a withholding certificate: a TimbreFiscalDigital
// in the Complemento of the root. One inside an addenda belongs to some
// other document and does not count.
const xmlNode* timbre(const xmlDoc* doc) {
    const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(doc));
    if (!root) return nullptr;
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (!named(c, "Complemento")) continue;
        for (const xmlNode* t = c->children; t; t = t->next)
            if (named(t, "TimbreFiscalDigital") && t->ns && xmlStrcmp(t->ns->href, BAD_CAST kTfd) == 0) return t;
    }
    return nullptr;
}

std::string uuid_of(const xmlDoc* doc) {
    const xmlNode* t = timbre(doc);
    if (!t) return {};
    const std::string uuid = upper(prop(t, "UUID"));
    return is_uuid(uuid) ? uuid : std::string();
}

DatosCfdi datos_of(const xmlDoc* doc) {
    DatosCfdi d;
    const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(doc));
    d.fecha = prop(root, "Fecha");
    if (d.fecha.empty()) d.fecha = prop(root, "FechaExp");
    for (const xmlNode* c = root->children; c; c = c->next) {
        if (named(c, "Emisor")) {
            d.rfc_emisor = prop(c, "Rfc");
            if (d.rfc_emisor.empty()) d.rfc_emisor = prop(c, "RfcE");
        } else if (named(c, "Receptor")) {
            d.rfc_receptor = prop(c, "Rfc");
            // A withholding certificate names a Mexican receiver one level down.
            for (const xmlNode* r = c->children; r && d.rfc_receptor.empty(); r = r->next)
                if (r->type == XML_ELEMENT_NODE) d.rfc_receptor = prop(r, "RfcR");
        }
    }
    return d;
}

bool read_whole(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

bool has_xml_extension(const fs::path& p) { return lower(p.extension().string()) == ".xml"; }

// A temporary name no other writer in this or another process uses.
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(counter++) + ".parcial");
}

// Written under a temporary name and renamed: the final name never shows a
// cut file. No fsync per file: a package holds thousands, and what a crash
// of the program leaves is whole either way; the package is flushed once,
// before its ZIP goes.
void write_atomically(const fs::path& target, const std::string& data) {
    const fs::path temp = temporary_beside(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("no se pudo crear " + temp.string() + ": " + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !error) error = errno;
    std::error_code ec;
    if (!error) {
        fs::rename(temp, target, ec);
        if (!ec) return;
    }
    fs::remove(temp);
    throw std::runtime_error("no se pudo escribir " + target.string() + ": " +
                             (error ? std::strerror(error) : ec.message()));
}

}  // namespace

std::string uuid_timbre(const std::string& xml, DatosCfdi* datos) {
    Doc doc = parse(xml);
    if (!doc) return {};
    std::string uuid = uuid_of(doc.get());
    if (datos && !uuid.empty()) *datos = datos_of(doc.get());
    return uuid;
}

IndiceUuid IndiceUuid::build(const fs::path& carpeta) {
    IndiceUuid indice;
    std::error_code ec;
    if (!fs::is_directory(carpeta, ec)) return indice;
    std::string xml;
    for (fs::recursive_directory_iterator it(carpeta, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2) || !has_xml_extension(it->path())) continue;
        if (it->file_size(e2) > kMaxXml || e2) continue;
        if (!read_whole(it->path(), xml)) continue;
        DatosCfdi datos;
        const std::string uuid = uuid_timbre(xml, &datos);
        if (uuid.empty()) continue;
        // The same CFDI twice under the folder: the first name in path order
        // stands for it, whatever order the folder lists them in.
        auto [pos, nuevo] = indice.archivos_.emplace(uuid, it->path());
        if (!nuevo && it->path() < pos->second) pos->second = it->path();
        if (nuevo) indice.datos_.emplace(uuid, std::move(datos));
    }
    return indice;
}

bool IndiceUuid::contains(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(cerrojo_.m);
    return archivos_.count(upper(uuid)) > 0;
}

std::optional<fs::path> IndiceUuid::where(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(cerrojo_.m);
    auto it = archivos_.find(upper(uuid));
    if (it == archivos_.end()) return std::nullopt;
    return it->second;
}

void IndiceUuid::add(const std::string& uuid, const fs::path& archivo) { add_if_absent(uuid, archivo); }

bool IndiceUuid::add_if_absent(const std::string& uuid, const fs::path& archivo, DatosCfdi datos) {
    const std::string key = upper(uuid);
    std::lock_guard<std::mutex> lock(cerrojo_.m);
    if (!archivos_.emplace(key, archivo).second) return false;
    datos_[key] = std::move(datos);
    return true;
}

void IndiceUuid::remove(const std::string& uuid) {
    const std::string key = upper(uuid);
    std::lock_guard<std::mutex> lock(cerrojo_.m);
    archivos_.erase(key);
    datos_.erase(key);
}

std::size_t IndiceUuid::size() const {
    std::lock_guard<std::mutex> lock(cerrojo_.m);
    return archivos_.size();
}

std::optional<DatosCfdi> IndiceUuid::datos(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(cerrojo_.m);
    auto it = datos_.find(upper(uuid));
    if (it == datos_.end() || (it->second.fecha.empty() && it->second.rfc_emisor.empty() &&
                               it->second.rfc_receptor.empty()))
        return std::nullopt;
    return it->second;
}

ResultadoColocacion place_paquete(const fs::path& zip, const fs::path& carpeta, IndiceUuid& indice) {
    ResultadoColocacion r;
    auto fallo = [&](const std::string& texto) {
        ++r.errores;
        r.mensajes.push_back(texto);
    };
    int err = 0;
    zip_t* z = zip_open(zip.string().c_str(), ZIP_RDONLY, &err);
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        fallo(zip.string() + ": " + zip_error_strerror(&e));
        zip_error_fini(&e);
        return r;
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { zip_discard(p); });
    std::error_code ec;
    fs::create_directories(carpeta, ec);
    if (ec) {
        fallo("no se pudo crear " + carpeta.string() + ": " + ec.message());
        return r;
    }
    std::uint64_t restante = limite_zip();
    std::string xml;
    std::vector<char> buf(1 << 16);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(z, index, 0);
        const std::string miembro = raw ? raw : "#" + std::to_string(i);
        // The member's name only picks the files to read; where one lands is
        // decided by the UUID inside, so no name can lead outside the folder.
        if (miembro.empty() || miembro.back() == '/' || !has_xml_extension(fs::path(miembro))) continue;
        zip_file_t* f = zip_fopen_index(z, index, 0);
        if (!f) {
            fallo(zip.string() + ": " + miembro + ": " + zip_strerror(z));
            continue;
        }
        xml.clear();
        zip_int64_t got;
        bool grande = false;
        while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
            if (static_cast<std::uint64_t>(got) > restante) {
                grande = true;
                break;
            }
            restante -= static_cast<std::uint64_t>(got);
            xml.append(buf.data(), static_cast<std::size_t>(got));
        }
        const std::string error_lectura = got < 0 ? zip_file_strerror(f) : "";
        zip_fclose(f);
        if (grande) {
            fallo(zip.string() + ": el paquete excede el tamaño permitido");
            break;
        }
        if (!error_lectura.empty()) {
            fallo(zip.string() + ": " + miembro + ": " + error_lectura);
            continue;
        }
        DatosCfdi datos;
        const std::string uuid = uuid_timbre(xml, &datos);
        if (uuid.empty()) {
            fallo(zip.string() + ": " + miembro + ": no es un CFDI timbrado");
            continue;
        }
        const fs::path destino = carpeta / (uuid + ".xml");
        if (!indice.add_if_absent(uuid, destino, std::move(datos))) {
            ++r.existentes;
            continue;
        }
        if (fs::exists(fs::symlink_status(destino, ec))) {
            // Not in the index, so not this CFDI: somebody's file, left alone.
            indice.remove(uuid);
            fallo(destino.string() + " ya existe y no es el CFDI " + uuid + "; no se reemplazó");
            continue;
        }
        try {
            write_atomically(destino, xml);
        } catch (const std::exception& e) {
            indice.remove(uuid);
            fallo(e.what());
            continue;
        }
        ++r.nuevos;
    }
    // The caller deletes the ZIP once this returns without errors: its files
    // must be on the disk first, or a power cut loses both copies. Those an
    // earlier run placed count too, if it ended before flushing them.
    if (r.errores == 0) {
        try {
            sync_filesystem(carpeta);
        } catch (const std::exception& e) {
            fallo(e.what());
        }
    }
    return r;
}

}  // namespace dovrel
