// cfdi/cadena.cpp
//
// libxslt resolves includes through one process-wide loader hook. The hook
// here serves SAT addresses from the folders of the load that is compiling
// on the calling thread and refuses everything else; outside a load (that
// is, during transforms) it refuses every document, so a stylesheet can
// never read a file or the network while it runs.
#include "cfdi/cadena.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <QStandardPaths>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "net/https_client.h"
#include "net/settings.h"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

// SAT publishes under these hosts; the cache keeps one tree for all of them.
constexpr const char* kSatPrefixes[] = {
    "http://www.sat.gob.mx/", "https://www.sat.gob.mx/",
    "http://omawww.sat.gob.mx/", "https://omawww.sat.gob.mx/"};
// All four SAT prefixes map onto this one folder name, both in the cache and in the shipped copies
// under data_dir.
constexpr const char* kCacheHost = "www.sat.gob.mx";
constexpr const char* kFetchRoot = "sitio_internet/";
// Every stylesheet is parsed under this base, whichever of the four prefixes asked for it.
constexpr const char* kSatBase = "http://www.sat.gob.mx/";

struct Stylesheet {
    const char* key;
    const char* file;  // installed beside the program; empty for SAT-only ones
    const char* path;  // SAT's address below kSatBase
};

// Each of these has a file name, so compile reads it from data_dir and never fetches it.
const Stylesheet kCfdiStylesheets[] = {
    {"3.2", "cadenaoriginal_3_2.xslt", "sitio_internet/cfd/3/cadenaoriginal_3_2/cadenaoriginal_3_2.xslt"},
    {"3.3", "cadenaoriginal_3_3.xslt", "sitio_internet/cfd/3/cadenaoriginal_3_3/cadenaoriginal_3_3.xslt"},
    {"4.0", "cadenaoriginal_4_0.xslt", "sitio_internet/cfd/4/cadenaoriginal_4_0/cadenaoriginal_4_0.xslt"},
};
// With an empty file name, compile goes through fetch instead: cache, then shipped copy, then
// download.
const Stylesheet kTimbreStylesheets[] = {
    {"1.0", "", "sitio_internet/timbrefiscaldigital/cadenaoriginal_TFD_1_0.xslt"},
    {"1.1", "", "sitio_internet/cfd/TimbreFiscalDigital/cadenaoriginal_TFD_1_1.xslt"},
};

// ------------------------------------------------------------ diagnostics

// libxml2 and libxslt report through callbacks; a load or transform collects
// what they say on its own thread to explain a failure. SAT's stylesheets
// declare version 2.0, which libxslt notes on every compile although it
// runs them correctly: that is why nothing is printed unless asked for.
thread_local std::string* collected = nullptr;

// Formats into 1 KiB, so longer messages are cut. Appending stops once the collected text reaches
// 4096 bytes, which the last piece may overshoot by up to 1023.
void collect(void*, const char* format, ...) {
    if (!collected) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (collected->size() < 4096) *collected += buffer;
}

// Points this thread's collection at a string for a scope and restores the previous target on
// exit. A nested scope, such as a compile inside a load, hands the target back to the outer one.
class Collecting {
public:
    explicit Collecting(std::string& into) : previous_(collected) { collected = &into; }
    ~Collecting() { collected = previous_; }

private:
    std::string* previous_;
};

// Joins every non-empty line with spaces and drops the lines about version support. The result is
// capped at 600 characters plus "...", so "a\n\nb\n" becomes "a b".
std::string tidy_message(std::string text) {
    // Keep the last meaningful line: libxslt ends with the reason.
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.find("only 1.1 features") == std::string::npos &&
            line.find("element stylesheet") == std::string::npos) {
            if (!out.empty()) out += " ";
            out += line;
        }
        start = end + 1;
    }
    if (out.size() > 600) out = out.substr(0, 600) + "...";
    return out;
}

// ---------------------------------------------------------------- loading

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("no se puede leer " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The part of a SAT address below the host, when it is one and names a file
// with a plain relative path (no "..", no empty segment): it becomes a path
// inside our folders, so nothing else may pass.
bool sat_path(const std::string& uri, std::string& path) {
    for (const char* prefix : kSatPrefixes) {
        const std::string p = prefix;
        if (uri.compare(0, p.size(), p) != 0) continue;
        path = uri.substr(p.size());
        // A leading slash would make the path absolute, and joining an absolute path with
        // operator/ discards the folder it is joined to.
        if (path.empty() || path.front() == '/' || path.back() == '/') return false;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string segment = path.substr(start, end - start);
            // "." and ".." would let the joined path climb out of the folders.
            if (segment.empty() || segment == "." || segment == "..") return false;
            for (char c : segment)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
                    return false;
            start = end + 1;
        }
        return true;
    }
    return false;
}

// Writes to a sibling temporary named with the process id, so two processes never share one. It
// then renames it over the target, so readers see either the old file or the complete new one.
void write_atomically(const fs::path& file, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("no se puede crear la carpeta " + file.parent_path().string());
    const fs::path temporary = file.string() + ".part" + std::to_string(::getpid());
    {
        // The close flushes the last piece: on a full disk only it fails, and
        // a cut stylesheet must never reach the cache.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            throw std::runtime_error("no se puede escribir " + temporary.string());
        }
    }
    fs::rename(temporary, file, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw std::runtime_error("no se puede escribir " + file.string());
    }
}

// libxslt passes its dictionary when parsing included documents. The context's own dictionary is
// swapped for it, and the extra reference keeps it alive after the context is freed, so the
// included names share the stylesheet's dictionary.
xmlDocPtr parse_stylesheet_bytes(const std::string& bytes, const std::string& url, xmlDictPtr dict,
                                 int options) {
    // No DTDs, no entities, no network: a stylesheet is plain XML.
    options &= ~(XML_PARSE_DTDLOAD | XML_PARSE_NOENT | XML_PARSE_DTDVALID);
    options |= XML_PARSE_NONET;
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) return nullptr;
    if (dict) {
        if (context->dict) xmlDictFree(context->dict);
        context->dict = dict;
        xmlDictReference(dict);
    }
    xmlDocPtr doc = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()),
                                      url.c_str(), nullptr, options);
    xmlFreeParserCtxt(context);
    return doc;
}

}  // namespace

// One load: its folders, and what went wrong first.
struct CadenaLoader {
    // A reference only: the loader must not outlive the CadenaSources given to load_cadena.
    const CadenaSources& sources;
    std::string failure;
    // Created on the first download and reused for the remaining files of the same load.
    std::unique_ptr<HttpsClient> client;

    // The bytes of a SAT file: cache, installed copy, then SAT.
    std::string fetch(const std::string& path) {
        const fs::path cached = sources.resources_dir / kCacheHost / path;
        const fs::path shipped = sources.data_dir / "sat" / kCacheHost / path;
        std::error_code ec;
        // An empty resources_dir skips the cache entirely, for reading here and for writing below.
        if (!sources.resources_dir.empty() && fs::is_regular_file(cached, ec)) return read_whole(cached);
        if (fs::is_regular_file(shipped, ec)) return read_whole(shipped);
        // Anything outside the fetch root must already be cached or shipped; it is never
        // downloaded.
        if (path.compare(0, std::string(kFetchRoot).size(), kFetchRoot) != 0)
            throw std::runtime_error("el archivo " + std::string(kSatBase) + path +
                                     " no está disponible");
        std::string base = sources.resources_url;
        if (base.empty()) throw std::runtime_error("no hay dirección para descargar " + path);
        if (base.back() != '/') base += '/';
        const std::string url = base + path.substr(std::string(kFetchRoot).size());
        if (!client) client = std::make_unique<HttpsClient>(settings::get_seconds("http_timeout_s"));
        HttpResponse response;
        try {
            response = client->get(url);
        } catch (const std::exception& e) {
            throw std::runtime_error("no se pudo descargar " + url + ": " + e.what());
        }
        if (!response.ok())
            throw std::runtime_error("no se pudo descargar " + url + ": " +
                                     std::to_string(response.status) + " " + response.reason);
        // Only a file that is XML is kept: an error page must not poison the cache.
        xmlDocPtr probe = xmlReadMemory(response.body.data(), static_cast<int>(response.body.size()),
                                        url.c_str(), nullptr, XML_PARSE_NONET);
        if (!probe) throw std::runtime_error("la respuesta de " + url + " no es XML");
        xmlFreeDoc(probe);
        // Only written when a cache folder is configured; the body is returned either way.
        if (!sources.resources_dir.empty()) write_atomically(cached, response.body);
        return response.body;
    }

    // Called through loader_hook for the includes and imports of a stylesheet that compile is
    // parsing.
    xmlDocPtr load(const std::string& uri, xmlDictPtr dict, int options) {
        std::string path;
        if (!sat_path(uri, path)) {
            note("dirección no permitida para una hoja de estilo: " + uri);
            return nullptr;
        }
        try {
            std::string bytes = fetch(path);
            // The document keeps SAT's address, so that anything it includes
            // by a relative path resolves to SAT's tree as well.
            xmlDocPtr doc = parse_stylesheet_bytes(bytes, kSatBase + path, dict, options);
            if (!doc) note("la hoja " + std::string(kSatBase) + path + " no es XML válido");
            return doc;
        } catch (const std::exception& e) {
            // Errors become a null document so that libxslt sees a failed include. The text is
            // kept in failure so compile can explain why.
            note(e.what());
            return nullptr;
        }
    }

    // Keeps only the first message, since later failures usually follow from it.
    void note(const std::string& text) {
        if (failure.empty()) failure = text;
    }

    _xsltStylesheet* compile(const Stylesheet& sheet) {
        const std::string address = std::string(kSatBase) + sheet.path;
        std::string bytes;
        if (*sheet.file) {
            const fs::path file = sources.data_dir / sheet.file;
            std::error_code ec;
            if (!fs::is_regular_file(file, ec))
                throw std::runtime_error("falta el archivo " + file.string());
            bytes = read_whole(file);
        } else {
            std::string path = sheet.path;
            bytes = fetch(path);
        }
        // Parsed without a dictionary; the document is then handed to xsltParseStylesheetDoc.
        xmlDocPtr doc = parse_stylesheet_bytes(bytes, address, nullptr, XSLT_PARSE_OPTIONS);
        if (!doc) throw std::runtime_error("la hoja " + address + " no es XML válido");
        std::string messages;
        xsltStylesheetPtr style;
        {
            Collecting collecting(messages);
            style = xsltParseStylesheetDoc(doc);
        }
        // The document is freed here only when no stylesheet came back; otherwise
        // xsltFreeStylesheet releases it together with the stylesheet.
        if (!style || style->errors > 0) {
            if (style)
                xsltFreeStylesheet(style);
            else
                xmlFreeDoc(doc);
            // A loader failure, such as a refused address or a failed download, is preferred over
            // libxslt's own messages.
            std::string why = failure.empty() ? tidy_message(messages) : failure;
            throw std::runtime_error("no se pudo compilar " + address + (why.empty() ? "" : ": " + why));
        }
        return style;
    }
};

namespace {

// Non-null only while load_cadena runs on this thread, which is what lets the hook tell compiling
// from transforming.
thread_local CadenaLoader* active_loader = nullptr;

// Stylesheet loads, meaning includes and imports, pass through only while a loader is active.
// document() loads are refused always.
xmlDocPtr loader_hook(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt,
                      xsltLoadType type) {
    (void)ctxt;
    if (!uri || !active_loader || type == XSLT_LOAD_DOCUMENT) return nullptr;
    return active_loader->load(reinterpret_cast<const char*>(uri), dict, options);
}

// Set once and shared by every transform. It forbids reading and writing files and the network,
// and creating folders.
xsltSecurityPrefsPtr transform_prefs = nullptr;

// call_once installs the hooks exactly once, even when several threads start loads together.
void init_xslt() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xsltSetLoaderFunc(loader_hook);
        // Generic errors go to collect, which drops them unless a Collecting scope is active on
        // the calling thread.
        xsltSetGenericErrorFunc(nullptr, collect);
        xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
        xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_FILE, xsltSecurityForbid);
        transform_prefs = prefs;
    });
}

std::string apply(xsltStylesheetPtr style, xmlDocPtr doc) {
    std::string messages;
    Collecting collecting(messages);
    xsltTransformContextPtr context = xsltNewTransformContext(style, doc);
    if (!context) throw std::runtime_error("no se pudo preparar la transformación");
    xsltSetCtxtSecurityPrefs(transform_prefs, context);
    xmlGenericErrorFunc silence = collect;
    xsltSetTransformErrorFunc(context, nullptr, silence);
    xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, context);
    // A transform can return a document yet end in an error state; either case counts as failure.
    const bool ok = result && context->state == XSLT_STATE_OK;
    xsltFreeTransformContext(context);
    if (!ok) {
        if (result) xmlFreeDoc(result);
        const std::string why = tidy_message(messages);
        throw std::runtime_error("la transformación de la cadena original falló" +
                                 (why.empty() ? std::string() : ": " + why));
    }
    xmlChar* text = nullptr;
    int length = 0;
    const int rc = xsltSaveResultToString(&text, &length, result, style);
    xmlFreeDoc(result);
    std::string out;
    // Strips every newline from the output, so "a\nb\n" becomes "ab". A failed save returns an
    // empty string.
    if (rc == 0 && text) {
        out.reserve(static_cast<std::size_t>(length));
        for (int i = 0; i < length; ++i)
            if (text[i] != '\n') out += static_cast<char>(text[i]);
    }
    xmlFree(text);
    return out;
}

// Guards published. Readers get their own shared_ptr copy, so a set in use stays alive after it is
// replaced.
std::mutex published_mutex;
std::shared_ptr<const CadenaSet> published;

}  // namespace

// Each compiled stylesheet owns its parsed document, so freeing the stylesheet releases both.
CadenaSet::~CadenaSet() {
    for (auto& [key, style] : cfdi_) xsltFreeStylesheet(style);
    for (auto& [key, style] : tfd_) xsltFreeStylesheet(style);
}

// The version must match one of the three CFDI keys. const_cast is needed only because the C API
// takes a non-const document.
std::string CadenaSet::cfdi(const std::string& version, const _xmlDoc* document) const {
    auto it = cfdi_.find(version);
    if (it == cfdi_.end())
        throw std::runtime_error("no hay transformación de cadena original para la versión " + version);
    return apply(it->second, const_cast<xmlDocPtr>(document));
}

std::string CadenaSet::timbre(const _xmlNode* tfd) const {
    // Prefers the "Version" attribute and falls back to "version". When both are absent, v is
    // empty and the error says "nula".
    const xmlChar* version = xmlHasProp(tfd, BAD_CAST "Version") ? BAD_CAST "Version" : BAD_CAST "version";
    xmlChar* value = xmlGetProp(tfd, version);
    const std::string v = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    auto it = tfd_.find(v);
    if (it == tfd_.end())
        throw std::runtime_error("no hay transformación para el TimbreFiscalDigital versión " +
                                 (v.empty() ? std::string("nula") : v));
    // SAT defines the stamp's cadena over the stamp as a document of its own.
    xmlDocPtr alone = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNodePtr>(tfd), alone, 1);
    if (!copy) {
        xmlFreeDoc(alone);
        throw std::runtime_error("no se pudo copiar el TimbreFiscalDigital");
    }
    xmlDocSetRootElement(alone, copy);
    // The standalone document is freed both on success and when apply throws.
    try {
        std::string out = apply(it->second, alone);
        xmlFreeDoc(alone);
        return out;
    } catch (...) {
        xmlFreeDoc(alone);
        throw;
    }
}

// data_dir is the folder of the running executable, or the current folder when /proc/self/exe
// cannot be read. resources_dir comes from the setting, or otherwise from the generic cache
// location under "Dovrel CFDI/sat".
CadenaSources default_cadena_sources() {
    CadenaSources s;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    s.data_dir = ec ? fs::current_path(ec) : self.parent_path();
    std::string dir = settings::get("sat_resources_dir");
    if (dir.empty()) {
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        s.resources_dir = fs::path(cache.toStdString()) / "Dovrel CFDI" / "sat";
    } else {
        s.resources_dir = dir;
    }
    s.resources_url = settings::get("sat_resources_url");
    return s;
}

// Compiles five stylesheets, three for CFDI and two for the stamp. On the first failure,
// transforms stays null, error holds the reason, and the partly filled set frees what it compiled.
CadenaLoad load_cadena(const CadenaSources& sources) {
    init_xslt();
    CadenaLoad out;
    try {
        auto set = std::make_shared<CadenaSet>();
        CadenaLoader loader{sources, {}, {}};
        CadenaLoader* previous = active_loader;
        active_loader = &loader;
        // Declared after loader, so it is destroyed first: active_loader is restored, even on a
        // throw, before the loader it points to dies.
        struct Restore {
            CadenaLoader* previous;
            ~Restore() { active_loader = previous; }
        } restore{previous};
        for (const Stylesheet& sheet : kCfdiStylesheets) set->cfdi_[sheet.key] = loader.compile(sheet);
        for (const Stylesheet& sheet : kTimbreStylesheets) set->tfd_[sheet.key] = loader.compile(sheet);
        out.transforms = std::move(set);
    } catch (const std::exception& e) {
        out.error = e.what();
    } catch (...) {
        out.error = "error desconocido al compilar las hojas de la cadena original";
    }
    return out;
}

// Publishes only a complete set; on failure the previously published set stays. Returns an empty
// string on success.
std::string cadena() {
    CadenaLoad load = load_cadena(default_cadena_sources());
    if (load.transforms) set_c_cadena(load.transforms);
    return load.error;
}

std::shared_ptr<const CadenaSet> c_cadena() {
    std::lock_guard lock(published_mutex);
    return published;
}

// Replacing the set does not invalidate copies already handed out by c_cadena.
void set_c_cadena(std::shared_ptr<const CadenaSet> transforms) {
    std::lock_guard lock(published_mutex);
    published = std::move(transforms);
}

}  // namespace dovrel
