// cfdi/parsing_xml.cpp
//
// Reading one XML file: parsing with libxml2, the ElementMap tree, the
// dispatcher that decides which sections a document gets, and the error
// record that any failure becomes.
//
// Files come from users and from SAT downloads, so the parser never touches
// the network, never loads a DTD or an external entity, and rejects documents
// that declare one; libxml2's default limits (nesting depth, entity
// amplification, text sizes) stay in force. Every thread has its own parser
// context and every call its own error sink, so many files are read at once.
#include "cfdi/parsing_xml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/log_line.h"
#include "cfdi/read_error.h"
#include "cfdi/sections.h"
#include "net/settings.h"

namespace dovrel {

namespace {

// ---------------------------------------------------------------- memory

// Reading one file makes libxml2 allocate and free a few hundred small
// blocks (nodes, attributes, text), all freed together when the document
// goes. The C library keeps only a handful of freed blocks per size ready
// for reuse, so most of them took its slow paths (merging and splitting
// free memory) at every file. libxml2's small blocks freed on a thread are
// kept here, per size, and handed back to its next allocations on the same
// thread. They are ordinary C library blocks (the size comes from
// malloc_usable_size), so a block allocated before this was installed, or
// on another thread, is freed the same way.
namespace xml_memory {

constexpr std::size_t kClasses = 16;        // usable sizes 24, 40, ..., 248 bytes
constexpr std::uint32_t kClassLimit = 2048;  // blocks kept per size and thread

struct FreeBlock {
    FreeBlock* next;
};

// Plain data, so a thread's first use needs no set-up; Releaser returns the
// blocks when the thread ends.
struct Cache {
    FreeBlock* head[kClasses + 1];
    std::uint32_t count[kClasses + 1];
    bool armed;   // the thread's Releaser exists
    bool closed;  // the thread is ending: free at once
};
thread_local Cache cache;

struct Releaser {
    ~Releaser() {
        Cache& c = cache;
        c.closed = true;
        for (std::size_t k = 0; k <= kClasses; ++k)
            while (FreeBlock* b = c.head[k]) {
                c.head[k] = b->next;
                std::free(b);
            }
    }
};

void arm() {
    thread_local Releaser releaser;
    (void)releaser;
    cache.armed = true;
}

void* allocate(std::size_t n) {
    if (n <= 16 * kClasses + 8) {
        const std::size_t k = n <= 24 ? 1 : (n - 8 + 15) / 16;
        Cache& c = cache;
        if (FreeBlock* b = c.head[k]) {
            c.head[k] = b->next;
            --c.count[k];
            return b;
        }
    }
    return std::malloc(n);
}

void release(void* p) {
    if (!p) return;
    const std::size_t usable = malloc_usable_size(p);
    if (usable >= 24 && usable <= 16 * kClasses + 8) {
        const std::size_t k = (usable - 8) / 16;
        Cache& c = cache;
        if (!c.closed && c.count[k] < kClassLimit) {
            if (!c.armed) arm();
            auto* b = static_cast<FreeBlock*>(p);
            b->next = c.head[k];
            c.head[k] = b;
            ++c.count[k];
            return;
        }
    }
    std::free(p);
}

void* reallocate(void* p, std::size_t n) { return std::realloc(p, n); }

char* duplicate(const char* s) {
    const std::size_t n = std::strlen(s) + 1;
    void* p = allocate(n);
    if (p) std::memcpy(p, s, n);
    return static_cast<char*>(p);
}

}  // namespace xml_memory

}  // namespace

void init_xml_reader() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlMemSetup(xml_memory::release, xml_memory::allocate, xml_memory::reallocate,
                    xml_memory::duplicate);
        xmlInitParser();
    });
}

namespace {

// libxml2 must be initialised before the first reading thread starts; the
// program loads this file before it starts any thread.
const bool xml_reader_ready = (init_xml_reader(), true);

std::atomic<PdfStage> pdf_stage{nullptr};

// ---------------------------------------------------------------- parsing

// Where a parse failure is reported: the first error libxml2 raised, or our
// own refusal of an external entity.
class MapBuilder;

struct ParseFailure {
    MapBuilder* builder = nullptr;  // the maps are built from the parser's events
    bool failed = false;
    std::string library_file;
    int line = 0;
    std::string function;
    std::string message;
};

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

const char* library_file_of(int domain) {
    switch (domain) {
        case XML_FROM_PARSER: return "parser.c";
        case XML_FROM_NAMESPACE: return "SAX2.c";
        case XML_FROM_IO: return "xmlIO.c";
        case XML_FROM_MEMORY: return "xmlmemory.c";
        case XML_FROM_TREE: return "tree.c";
        case XML_FROM_DTD: return "valid.c";
        default: return "libxml2";
    }
}

ParseFailure* failure_of(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt ? static_cast<ParseFailure*>(ctxt->_private) : nullptr;
}

// Per-context error sink: keeps the first error, prints nothing.
void on_parse_error(void* ctx, xmlErrorPtr error) {
    ParseFailure* f = failure_of(ctx);
    if (!f || f->failed || !error || error->level < XML_ERR_ERROR) return;
    f->failed = true;
    f->library_file = library_file_of(error->domain);
    f->line = error->line;
    f->function = "xmlCtxtReadMemory";
    f->message = trimmed(error->message);
    if (error->line > 0)
        f->message += ", line " + std::to_string(error->line) + ", column " +
                      std::to_string(error->int2);
}

// Documents may declare plain internal entities (expanded within libxml2's
// limits) but nothing that reaches outside the file or multiplies text:
// external entities, parameter entities and entities built from other
// entities stop the parse at once.
bool refers_to_entities(const xmlChar* content) {
    if (!content) return false;
    for (const xmlChar* p = content; *p; ++p) {
        if (*p != '&') continue;
        const xmlChar c = p[1];  // a name start: a reference to another entity
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80)
            return true;
    }
    return false;
}

void refuse(xmlParserCtxtPtr ctxt, const char* function, int source_line, std::string message) {
    ParseFailure* f = failure_of(ctxt);
    if (f && !f->failed) {
        f->failed = true;
        f->library_file = "parsing_xml.cpp";
        f->line = source_line;
        f->function = function;
        f->message = std::move(message);
        if (ctxt && ctxt->input) f->message += ", line " + std::to_string(ctxt->input->line);
    }
    xmlStopParser(ctxt);
}

void on_entity_decl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id,
                    const xmlChar* system_id, xmlChar* content) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    const std::string entity = name ? reinterpret_cast<const char*>(name) : "";
    if (type != XML_INTERNAL_GENERAL_ENTITY)
        return refuse(ctxt, __func__, __LINE__,
                      "no se admite la entidad externa o de parámetro '" + entity + "'");
    if (refers_to_entities(content))
        return refuse(ctxt, __func__, __LINE__,
                      "no se admite la entidad '" + entity + "' construida con otras entidades");
    xmlSAX2EntityDecl(ctx, name, type, public_id, system_id, content);
}

xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr ctxt) {
    refuse(ctxt, __func__, __LINE__, "no se cargan recursos externos");
    return nullptr;
}

xmlParserInputPtr refuse_entity(void* ctx, const xmlChar* public_id, const xmlChar* system_id) {
    return refuse_external(reinterpret_cast<const char*>(system_id),
                           reinterpret_cast<const char*>(public_id),
                           static_cast<xmlParserCtxtPtr>(ctx));
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

[[noreturn]] void raise_parse_failure(const ParseFailure& f) {
    throw ReadError(f.message, f.library_file, f.line, f.function);
}

// Where the document comes from: bytes in memory, or an open file too large
// to hold whole (it is then read in pieces by the parser, never more than
// `limit` bytes of it).
struct Source {
    const char* data = nullptr;
    std::size_t size = 0;
    int fd = -1;
    std::size_t limit = 0;
};

// The parser's reads from a file, stopped once they pass the size limit (the
// file may have grown since it was measured).
struct CappedReader {
    int fd;
    std::size_t left;
    bool over = false;
    int error = 0;
};

int read_capped(void* context, char* buffer, int length) {
    auto* r = static_cast<CappedReader*>(context);
    for (;;) {
        ssize_t n = ::read(r->fd, buffer, static_cast<std::size_t>(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r->error = errno;
            return -1;
        }
        if (static_cast<std::size_t>(n) > r->left) {
            r->over = true;
            return -1;
        }
        r->left -= static_cast<std::size_t>(n);
        return static_cast<int>(n);
    }
}

std::string errno_text(int error, const std::string& file) {
    return "[Errno " + std::to_string(error) + "] " +
           std::error_code(error, std::generic_category()).message() + ": '" + file + "'";
}

std::string too_large_text(std::size_t limit) {
    return "el archivo mide más de " + std::to_string(limit) +
           " bytes, el límite para un XML (ajuste max_xml_bytes)";
}

// Each reading thread keeps one parser context and reuses it from file to
// file: creating and freeing a context (and its name dictionary) per file
// costs allocations and a lock that libxml2 shares between all threads. A
// context is only reused after a clean parse; any failure, or a dictionary
// grown past kDictionaryRefresh, replaces it with a fresh one.
constexpr std::size_t kDictionaryRefresh = 256 << 10;

struct ThreadContext {
    xmlParserCtxt* ctxt = nullptr;
    ~ThreadContext() { discard(); }
    void discard() {
        if (ctxt) xmlFreeParserCtxt(ctxt);
        ctxt = nullptr;
    }
};

thread_local ThreadContext thread_context;

// Lends the thread's context for one parse and takes it back, or frees it
// when the parse did not end cleanly.
class ContextLoan {
public:
    explicit ContextLoan(ParseFailure& failure) {
        if (!thread_context.ctxt) thread_context.ctxt = xmlNewParserCtxt();
        ctxt_ = thread_context.ctxt;
        if (!ctxt_) DOVREL_READ_ERROR("no se pudo crear el analizador XML");
        thread_context.ctxt = nullptr;  // a nested read on this thread gets its own
        ctxt_->_private = &failure;
        xmlSAXHandler* sax = ctxt_->sax;
        sax->serror = on_parse_error;
        sax->error = nullptr;
        sax->warning = nullptr;
        sax->fatalError = nullptr;
        sax->entityDecl = on_entity_decl;
        sax->resolveEntity = refuse_entity;
        sax->externalSubset = nullptr;
        // The names of earlier files stay in the shared dictionary; the file
        // at hand gets the whole of libxml2's usual allowance on top of them.
        if (ctxt_->dict)
            xmlDictSetLimit(ctxt_->dict, xmlDictGetUsage(ctxt_->dict) + XML_MAX_DICTIONARY_LIMIT);
    }
    ~ContextLoan() {
        ctxt_->_private = nullptr;
        const bool reusable = clean_ && ctxt_->dict &&
                              xmlDictGetUsage(ctxt_->dict) <= kDictionaryRefresh &&
                              !thread_context.ctxt;
        if (reusable)
            thread_context.ctxt = ctxt_;
        else
            xmlFreeParserCtxt(ctxt_);
    }
    ContextLoan(const ContextLoan&) = delete;
    ContextLoan& operator=(const ContextLoan&) = delete;

    xmlParserCtxt* get() const { return ctxt_; }
    void mark_clean() { clean_ = true; }

private:
    xmlParserCtxt* ctxt_ = nullptr;
    bool clean_ = false;
};

// Beyond a few distinct child names a hash index avoids quadratic lookups
// on hostile documents with thousands of differently named children.
constexpr std::size_t kLinearNames = 16;

// The new map of a child element named name, in its name's entry of map:
// the entry is made at the name's first appearance and marked repeated at
// the next. index, kept by the caller for map, finds the names past the
// first few; it is keyed by copies, since the entries' own strings move when
// the vector grows.
ElementMap& new_child(ElementMap& map, std::unordered_map<std::string, std::size_t>& index, std::string_view name) {
    ElementChild* entry = nullptr;
    if (map.children.size() <= kLinearNames) {
        for (auto& c : map.children)
            if (c.first == name) {
                entry = &c.second;
                break;
            }
    } else {
        if (index.empty())
            for (std::size_t i = 0; i < map.children.size(); ++i) index.emplace(map.children[i].first, i);
        if (auto it = index.find(std::string(name)); it != index.end()) entry = &map.children[it->second].second;
    }
    if (entry) {
        entry->repeated = true;
    } else {
        map.children.emplace_back(std::string(name), ElementChild{});
        entry = &map.children.back().second;
        if (!index.empty()) index.emplace(map.children.back().first, map.children.size() - 1);
    }
    return entry->items.emplace_back();
}

// The key of a namespaced attribute: "{uri}local".
std::string namespaced_key(const char* uri, const char* local) {
    std::string key;
    key.reserve(std::strlen(uri) + std::strlen(local) + 2);
    key += '{';
    key += uri;
    key += '}';
    key += local;
    return key;
}

// Builds a document's ElementMap straight from the parser's events, with no
// libxml2 tree: building, walking and freeing the tree took more time than
// parsing. It gives the map fill_map gives from the tree. A document with a
// document type declaration (entities, default or ID attributes) is left to
// the tree, whose reading of those is the reference: needs_tree says so, and
// the parse is stopped.
class MapBuilder {
public:
    ElementMap root;
    bool has_root = false;
    bool needs_tree = false;
    std::exception_ptr failure;

    void start(xmlParserCtxtPtr ctxt, const xmlChar* localname, int nb_attributes, int nb_defaulted,
               const xmlChar** attributes) {
        if (stack_.empty() && ctxt->myDoc && ctxt->myDoc->intSubset) return leave_to_tree(ctxt);
        ElementMap* map = stack_.empty() ? &root
                                         : &new_child(*stack_.back().map, stack_.back().index,
                                                      reinterpret_cast<const char*>(localname));
        has_root = true;
        // Defaulted attributes come from a declaration, and there is none.
        const int count = nb_attributes - nb_defaulted;
        map->attributes.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (int i = 0; i < count; ++i) {
            const xmlChar* const* a = attributes + 5 * i;  // name, prefix, URI, value, value end
            const char* local = reinterpret_cast<const char*>(a[0]);
            const char* uri = reinterpret_cast<const char*>(a[2]);
            if (uri && std::strcmp(local, "id") == 0 && a[1] && std::strcmp(reinterpret_cast<const char*>(a[1]), "xml") == 0)
                return leave_to_tree(ctxt);
            std::string value(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3]));
            // The parser hands "&amp;" on as "&#38;" for the tree to read
            // again; without declarations no other reference is left.
            if (value.find('&') != std::string::npos && !decode_ampersands(value)) return leave_to_tree(ctxt);
            if (uri) {
                map->attributes.emplace_back(namespaced_key(uri, local), std::move(value));
            } else {
                map->attributes.emplace_back(local, std::move(value));
            }
        }
        stack_.push_back(Frame{map, {}});
    }
    void end() {
        if (!stack_.empty()) stack_.pop_back();
    }

private:
    struct Frame {
        ElementMap* map;
        std::unordered_map<std::string, std::size_t> index;  // see new_child
    };

    // "&#38;" back to "&"; false for any other reference.
    static bool decode_ampersands(std::string& value) {
        std::string out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '&') {
                out += value[i];
                continue;
            }
            if (value.compare(i, 5, "&#38;") != 0) return false;
            out += '&';
            i += 4;
        }
        value = std::move(out);
        return true;
    }

    void leave_to_tree(xmlParserCtxtPtr ctxt) {
        needs_tree = true;
        xmlStopParser(ctxt);
    }

    std::vector<Frame> stack_;
};

void on_start_element(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**,
                      int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ParseFailure* f = failure_of(ctx);
    if (!f || !f->builder) return;
    // Nothing may be thrown through the parser.
    try {
        f->builder->start(ctxt, localname, nb_attributes, nb_defaulted, attributes);
    } catch (...) {
        f->builder->failure = std::current_exception();
        xmlStopParser(ctxt);
    }
}

void on_end_element(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    if (ParseFailure* f = failure_of(ctx); f && f->builder) f->builder->end();
}

// Without keep_text the tree has elements and attributes only: the records
// are made from attributes, and a pretty-printed CFDI has as many runs of
// white space between its elements as elements, each a node to build, walk
// and free. The parser still checks all of the text; it only makes no node
// of it.
//
// Given a builder, no tree is built at all: the builder makes the map. When
// it gives up (needs_tree), the document returned is of no use and the
// caller reads the file again with the tree.
DocPtr parse_document(const std::string& file, const Source& source, bool keep_text, MapBuilder* builder = nullptr) {
    ParseFailure failure;
    failure.builder = builder;
    ContextLoan ctxt(failure);
    {
        xmlSAXHandler* sax = ctxt.get()->sax;
        sax->startElementNs = builder ? on_start_element : xmlSAX2StartElementNs;
        sax->endElementNs = builder ? on_end_element : xmlSAX2EndElementNs;
        sax->characters = keep_text ? xmlSAX2Characters : nullptr;
        sax->ignorableWhitespace = keep_text ? xmlSAX2Characters : nullptr;
        sax->cdataBlock = keep_text ? xmlSAX2CDataBlock : nullptr;
        sax->comment = keep_text ? xmlSAX2Comment : nullptr;
        sax->processingInstruction = keep_text ? xmlSAX2ProcessingInstruction : nullptr;
    }
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                        XML_PARSE_NOCDATA | XML_PARSE_COMPACT;
    const char* function = source.fd >= 0 ? "xmlCtxtReadIO" : "xmlCtxtReadMemory";
    DocPtr doc;
    if (source.fd >= 0) {
        CappedReader reader{source.fd, source.limit};
        doc.reset(xmlCtxtReadIO(ctxt.get(), read_capped, nullptr, &reader, file.c_str(), nullptr,
                                options));
        if (reader.over) DOVREL_READ_ERROR(too_large_text(source.limit));
        if (reader.error) DOVREL_READ_ERROR(errno_text(reader.error, file));
    } else {
        if (source.size > static_cast<std::size_t>(INT32_MAX))
            DOVREL_READ_ERROR("el archivo es demasiado grande");
        doc.reset(xmlCtxtReadMemory(ctxt.get(), source.data, static_cast<int>(source.size),
                                    file.c_str(), nullptr, options));
    }
    if (builder) {
        if (builder->failure) std::rethrow_exception(builder->failure);
        // Read again with the tree, which meets every error of this parse.
        if (builder->needs_tree) return doc;
    }
    if (failure.failed) {
        if (failure.library_file != "parsing_xml.cpp") failure.function = function;
        raise_parse_failure(failure);
    }
    if (!doc || !ctxt.get()->wellFormed) {
        const xmlError& last = ctxt.get()->lastError;
        on_parse_error(ctxt.get(), const_cast<xmlErrorPtr>(&last));
        if (!failure.failed) {
            failure.library_file = "parser.c";
            failure.message = "el documento no está bien formado";
        }
        failure.function = function;
        raise_parse_failure(failure);
    }
    ctxt.mark_clean();
    if (builder ? !builder->has_root : !xmlDocGetRootElement(doc.get()))
        DOVREL_READ_ERROR("el documento no tiene elemento raíz");
    return doc;
}

// Files up to this size are read whole, which is faster than the parser's
// own small reads; a CFDI is a few kilobytes.
constexpr off_t kWholeFile = 32 << 20;

// Folders and files are chosen by name (".xml"), so the name can belong to
// anything: a FIFO would block the reading thread forever and a device such
// as /dev/zero never ends. Only regular files are read.
const char* not_regular(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "es una carpeta";
    if (S_ISFIFO(mode)) return "es una tubería (FIFO)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "es un dispositivo";
    if (S_ISSOCK(mode)) return "es un socket";
    return "no es un archivo común";
}

[[noreturn]] void refuse_kind(const std::string& file, const char* kind) {
    DOVREL_READ_ERROR("no se lee '" + file + "': " + kind + ", no un archivo regular");
}

template <class Parse>
auto read_file(const std::string& file, Parse&& parse, bool listed_regular = false) {
    const std::size_t limit = settings::get_bytes("max_xml_bytes");
    // Non-blocking, in case the name was swapped for a FIFO since it was
    // looked at; the file actually opened is checked again below.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = -1;
    // A name the folder's listing gave as a regular file is opened at once,
    // but not through a link: one put there since could lead to a device.
    // Failing that (a link, or anything else since the listing), the name is
    // looked at as any other.
    if (listed_regular) fd = ::open(file.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) {
        // Looked at by name first, so that what is not a regular file is
        // never opened (opening a device can act on it).
        struct stat named {};
        if (::stat(file.c_str(), &named) != 0) DOVREL_READ_ERROR(errno_text(errno, file));
        if (const char* kind = not_regular(named.st_mode)) refuse_kind(file, kind);
        if (static_cast<std::uintmax_t>(named.st_size) > limit) DOVREL_READ_ERROR(too_large_text(limit));
        fd = ::open(file.c_str(), flags);
        if (fd < 0) DOVREL_READ_ERROR(errno_text(errno, file));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) DOVREL_READ_ERROR(errno_text(errno, file));
    if (const char* kind = not_regular(st.st_mode)) refuse_kind(file, kind);
    if (static_cast<std::uintmax_t>(st.st_size) > limit) DOVREL_READ_ERROR(too_large_text(limit));
    if (st.st_size > kWholeFile) return parse(Source{nullptr, 0, fd, limit});
    // Read straight into the buffer; it grows only for files whose size
    // fstat did not tell (files of /proc, files growing while read), and
    // never past the limit.
    const std::size_t most = limit < SIZE_MAX ? limit + 1 : limit;
    std::string data(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1
                                    : std::min<std::size_t>(65536, most),
                     '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (used >= most) DOVREL_READ_ERROR(too_large_text(limit));
            data.resize(std::min(data.size() * 2, most));
        }
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            DOVREL_READ_ERROR(errno_text(errno, file));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > limit) DOVREL_READ_ERROR(too_large_text(limit));
        // A regular file read short of what was asked is at its end: its
        // size and one byte more were asked for, so a file grown since
        // fstat fills the buffer and is read on.
        if (st.st_size > 0 && used == static_cast<std::size_t>(st.st_size) && used < data.size()) break;
    }
    return parse(Source{data.data(), used, -1});
}

// ---------------------------------------------------------------- tree

// An attribute value made of several nodes holds references to internal
// entities; they are expanded here, since libxml2 keeps them unexpanded when
// it does not substitute entities. The allowance is for the whole document,
// not per attribute: a short file can refer to one large entity from
// thousands of attributes, and each reference would otherwise cost the
// entity's whole size again. Real CFDI use a handful of small entities at most.
constexpr std::size_t kExpansionBudget = 1 << 20;
constexpr int kEntityDepth = 32;

void append_value(std::string& out, const xmlNode* node, int depth, std::size_t limit) {
    if (depth > kEntityDepth) DOVREL_READ_ERROR("las referencias a entidades se anidan demasiado");
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE && node->content) {
            out += reinterpret_cast<const char*>(node->content);
        } else if (node->type == XML_ENTITY_REF_NODE) {
            const auto* entity = reinterpret_cast<const xmlEntity*>(node->children);
            if (entity && entity->type == XML_ENTITY_DECL &&
                entity->etype == XML_INTERNAL_GENERAL_ENTITY)
                append_value(out, entity->children, depth + 1, limit);
        }
        if (out.size() > limit)
            DOVREL_READ_ERROR("las entidades del documento se expanden a más de " +
                              std::to_string(kExpansionBudget) + " bytes en sus atributos");
    }
}

// `budget` is what is left of the document's expansion allowance; every
// attribute that needs expanding is charged its whole expanded length.
std::string attribute_value(const xmlAttr* a, std::size_t& budget) {
    const xmlNode* first = a->children;
    if (!first) return {};
    if (!first->next && first->type == XML_TEXT_NODE && first->content)
        return reinterpret_cast<const char*>(first->content);
    std::string out;
    append_value(out, first, 0, budget);
    budget -= out.size();
    return out;
}

void fill_map(ElementMap& map, const xmlNode* element, std::size_t& budget) {
    std::size_t attribute_count = 0;
    for (const xmlAttr* a = element->properties; a; a = a->next) ++attribute_count;
    map.attributes.reserve(attribute_count);
    for (const xmlAttr* a = element->properties; a; a = a->next) {
        const char* local = reinterpret_cast<const char*>(a->name);
        if (a->ns && a->ns->href) {
            map.attributes.emplace_back(namespaced_key(reinterpret_cast<const char*>(a->ns->href), local),
                                        attribute_value(a, budget));
        } else {
            map.attributes.emplace_back(local, attribute_value(a, budget));
        }
    }
    // Room for every child element at once: a few entries too many where
    // names repeat, in a map that only lives while the file is read.
    std::size_t child_count = 0;
    for (const xmlNode* child = element->children; child; child = child->next)
        child_count += child->type == XML_ELEMENT_NODE;
    if (child_count == 0) return;
    map.children.reserve(child_count);
    std::unordered_map<std::string, std::size_t> index;
    for (const xmlNode* child = element->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        fill_map(new_child(map, index, reinterpret_cast<const char*>(child->name)), child, budget);
    }
}

// ---------------------------------------------------------------- error record

std::string base_name(const std::string& path) {
    auto pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string last_extension(const std::string& file) {
    std::string name = std::filesystem::path(file).filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

std::string directory_of(const std::string& file) {
    std::string dir = std::filesystem::path(file).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

ParsedInvoice error_record(const std::string& file, const std::string& where_file, int line,
                           const std::string& function, const std::string& message) {
    std::string text = "File: " + where_file + ", Line: " + std::to_string(line) +
                       ", Function: " + function + ", Error: " + message;
    std::string trace = "Error al leer " + file + "\n  " + text + "\n";
    log_trace(trace);
    Record r;
    r.reserve(4);
    r.set("Documento", file);
    r.set("Extensión", last_extension(file));
    r.set("Directorio", directory_of(file));
    r.set("Error", std::move(text));
    ParsedInvoice out;
    out.set("error", std::move(r));
    return out;
}

// Raised in PDF mode for a document whose kind has no PDF.
class KindWithoutPdf : public ReadError {
    using ReadError::ReadError;
};

template <class Body>
ParsedInvoice guarded(const std::string& file, Body&& body, bool* kind_without_pdf = nullptr) {
    try {
        return body();
    } catch (const KindWithoutPdf& e) {
        if (kind_without_pdf) *kind_without_pdf = true;
        return error_record(file, base_name(e.file()), e.line(), e.function(), e.what());
    } catch (const ReadError& e) {
        return error_record(file, base_name(e.file()), e.line(), e.function(), e.what());
    } catch (const std::exception& e) {
        return error_record(file, "parsing_xml.cpp", __LINE__, "parsing_xml", e.what());
    } catch (...) {
        return error_record(file, "parsing_xml.cpp", __LINE__, "parsing_xml", "unknown failure");
    }
}

// The map of a document held in memory, built from the parser's events;
// nullopt when the document is left to the tree (see MapBuilder).
std::optional<ElementMap> map_from_events(const std::string& file, const Source& source) {
    MapBuilder builder;
    parse_document(file, source, false, &builder);
    if (builder.needs_tree) return std::nullopt;
    return std::move(builder.root);
}

ParsedInvoice read_document(const std::string& file, const Source& source, bool status,
                            bool catalogo_nomina, bool pdf) {
    // The records need no tree; a PDF's page does, and so does a file too
    // large to hold (read again from the start, it would be read twice).
    if (!pdf && source.fd < 0) {
        if (std::optional<ElementMap> map = map_from_events(file, source))
            return parsing_tree(*map, nullptr, status, catalogo_nomina, file, pdf);
    }
    DocPtr doc = parse_document(file, source, pdf);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    ElementMap tree = iter_xml(root);
    return parsing_tree(tree, root, status, catalogo_nomina, file, pdf);
}

bool is_cadena_version(const Cell& version) {
    if (!version.is_text()) return false;
    const std::string_view v = version.text();
    return v == "3.2" || v == "3.3" || v == "4.0";
}

}  // namespace

ElementMap read_element_map(const std::string& xml) {
    const Source source{xml.data(), xml.size(), -1};
    if (std::optional<ElementMap> map = map_from_events("documento", source)) return std::move(*map);
    DocPtr doc = parse_document("documento", source, false);
    return iter_xml(xmlDocGetRootElement(doc.get()));
}

ElementMap iter_xml(const _xmlNode* element) {
    ElementMap map;
    std::size_t budget = kExpansionBudget;
    if (element) fill_map(map, element, budget);
    return map;
}

void set_pdf_stage(PdfStage stage) { pdf_stage.store(stage); }

ParsedInvoice parsing_tree(const ElementMap& tree, const _xmlNode* root, bool status,
                           bool catalogo_nomina, const std::string& file, bool pdf) {
    // 1-4: version, family, name table and voucher type.
    const std::string* version_text = tree.attr("Version");
    if (!version_text) version_text = tree.attr("version");
    const Cell version = Cell::text_or_null(version_text);
    const std::string* retenc = tree.attr("CveRetenc");
    const bool withholding = retenc && !retenc->empty();
    const InvoiceNames& names = c_invoice(version);
    const std::string* type = withholding ? nullptr : tree.attr(names.tipo);
    const bool has_type = type && !type->empty();

    ParsedInvoice invoice;
    GeneralValues general;
    // 5: general record and line items.
    if (has_type) {
        general = read_general_values(tree, names, file, version);
        Record global = build_global(tree, names, general);
        Record concepto = build_concepto(tree, names, general);
        append_global_summary(global, concepto, tree, names);
        invoice.set("global", std::move(global));
        invoice.set("concepto", std::move(concepto));
        // 6-7: payments and payroll (a 3.2 type is spelled out and never matches).
        if (*type == "P" || *type == "N") {
            if (!tree.child("Complemento"))
                DOVREL_READ_ERROR("el CFDI de tipo " + *type + " no tiene el elemento Complemento");
            if (*type == "P")
                invoice.set("pago", build_pago(tree, names, general));
            else
                invoice.set("nomina", build_nomina(tree, names, general, catalogo_nomina));
        }
    }

    // 8: PDF mode ends here.
    if (pdf) {
        if (!is_cadena_version(version)) {
            const std::string why = "PDF no disponible: la versión " +
                                    (version.is_text() ? "'" + std::string(version.text()) + "'" : std::string("nula")) +
                                    " no tiene transformación de cadena original";
            if (withholding) throw KindWithoutPdf(why, __FILE__, __LINE__, __func__);
            DOVREL_READ_ERROR(why);
        }
        if (PdfStage stage = pdf_stage.load())
            return stage(std::move(invoice), tree, root, version, file);
        return invoice;
    }

    // 9: other complements.
    const ElementMap* complemento = tree.child("Complemento");
    struct Complement {
        const char* element;
        const char* section;
        Record (*build)(const ElementMap&, const InvoiceNames&, const GeneralValues&);
    };
    static const Complement complements[] = {
        {"ValesDeDespensa", "despensa", &build_despensa},
        {"EstadoDeCuentaCombustible", "combustible", &build_combustible},
        {"ConsumoDeCombustibles", "estado combustible", &build_estado_combustible},
        {"Donatarias", "donataria", &build_donataria},
    };
    if (complemento) {
        for (const Complement& c : complements) {
            if (!complemento->has_child(c.element)) continue;
            if (!has_type)
                DOVREL_READ_ERROR(std::string("el complemento ") + c.element +
                                  " está en un documento sin tipo de comprobante");
            invoice.set(c.section, c.build(tree, names, general));
        }
    }

    // 10: SAT status, after every other section of the CFDI.
    if (status)
        if (Record* global = invoice.find("global")) {
            global->reserve(global->size() + 4);  // the four status columns
            append_status_columns(*global, general);
        }

    // 11: withholding certificates.
    if (withholding) invoice.set("retencion", build_retencion(tree, file, version));
    return invoice;
}

ParsedInvoice parsing_xml(const std::string& file, bool status, bool catalogo_nomina, bool pdf,
                          bool listed_regular) {
    return guarded(file, [&] {
        return read_file(
            file, [&](const Source& source) { return read_document(file, source, status, catalogo_nomina, pdf); },
            listed_regular);
    });
}

ParsedInvoice parsing_xml_pdf(const std::string& file, bool& kind_without_pdf) {
    kind_without_pdf = false;
    return guarded(
        file,
        [&] {
            return read_file(file, [&](const Source& source) { return read_document(file, source, false, false, true); });
        },
        &kind_without_pdf);
}

ParsedInvoice parsing_xml_buffer(const std::string& file, const std::string& xml, bool status,
                                 bool catalogo_nomina, bool pdf) {
    return guarded(file, [&] {
        return read_document(file, Source{xml.data(), xml.size(), -1}, status, catalogo_nomina,
                             pdf);
    });
}

Record flatten_maps(const std::vector<Record>& records) {
    Record out;
    for (std::size_t i = 0; i < records.size(); ++i)
        for (const auto& [key, value] : records[i]) {
            Cell* column = out.find(key);
            if (!column) column = &out.set(key, Cell(CellList(records.size())));
            column->list()[i] = value;
        }
    return out;
}

void equalize_row(Record& row, const std::vector<std::string>& columns) {
    std::size_t longest = 0;
    for (const auto& name : columns)
        if (const Cell* c = row.find(name); c && c->is_list())
            longest = std::max(longest, c->list().size());
    for (const auto& name : columns)
        if (Cell* c = row.find(name); c && c->is_list()) c->list().resize(longest);
}

}  // namespace dovrel
