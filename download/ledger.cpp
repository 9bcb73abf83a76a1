/*
 * Keeps a SQLite ledger of the download requests sent to SAT, their verifications and their
 * packages, so that separate runs agree on what was already asked and fetched. The constructor
 * checks that the file is an SQLite file holding this schema, or none, before changing anything,
 * and creates the schema in one transaction. Every public call holds `mutex_` for the shared
 * connection, and each `record_*` call runs one immediate transaction. `open_for_solicitud` opens
 * the ledger, takes the run lock and imports request files. `check_solicitud` then reads
 * `same_solicitudes` to decide whether a request may be sent, and `may_fetch` decides whether a
 * package may be downloaded again.
 */
#include "download/ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "download/solicitud.h"
#include "net/settings.h"

namespace fs = std::filesystem;

namespace dovrel {

namespace {

// Raised with every change of the tables below; a ledger written by a newer
// program is refused rather than read wrongly or "repaired".
constexpr int kSchemaVersion = 1;

// `id_solicitud` is NULL for a request SAT did not accept. The unique index covers only non-NULL
// ids, so any number of rejected rows can coexist while an accepted id appears once. A package row
// may exist before its request is known, because `solicitud` is nullable. `archivos_importados`
// remembers each (file name, id) pair already imported.
constexpr const char* kSchema = R"sql(
CREATE TABLE solicitudes (
    clave         INTEGER PRIMARY KEY,
    id_solicitud  TEXT,
    rfc           TEXT NOT NULL,
    rfc_sufijo    TEXT NOT NULL DEFAULT '',
    consulta      TEXT NOT NULL,
    tipo_datos    TEXT NOT NULL,
    fecha_inicial TEXT NOT NULL,
    fecha_final   TEXT NOT NULL,
    filtros       TEXT NOT NULL,
    cod_estatus   TEXT NOT NULL DEFAULT '',
    mensaje       TEXT NOT NULL DEFAULT '',
    estado        TEXT NOT NULL DEFAULT '',
    codigo_estado TEXT NOT NULL DEFAULT '',
    numero_cfdis  INTEGER NOT NULL DEFAULT 0,
    creada        INTEGER NOT NULL,
    actualizada   INTEGER NOT NULL DEFAULT 0,
    origen        TEXT NOT NULL CHECK (origen IN ('enviada', 'importada', 'verificada')),
    archivo       TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX solicitudes_id ON solicitudes(id_solicitud) WHERE id_solicitud IS NOT NULL;
CREATE INDEX solicitudes_periodo ON solicitudes(consulta, tipo_datos, fecha_inicial, fecha_final);
CREATE TABLE verificaciones (
    clave         INTEGER PRIMARY KEY,
    solicitud     INTEGER NOT NULL REFERENCES solicitudes(clave),
    estado        TEXT NOT NULL,
    cod_estatus   TEXT NOT NULL,
    codigo_estado TEXT NOT NULL,
    mensaje       TEXT NOT NULL,
    numero_cfdis  INTEGER NOT NULL,
    paquetes      INTEGER NOT NULL,
    momento       INTEGER NOT NULL
);
CREATE INDEX verificaciones_solicitud ON verificaciones(solicitud);
CREATE TABLE paquetes (
    id_paquete  TEXT PRIMARY KEY,
    solicitud   INTEGER REFERENCES solicitudes(clave),
    orden       INTEGER NOT NULL DEFAULT 0,
    intentos    INTEGER NOT NULL DEFAULT 0,
    entregas    INTEGER NOT NULL DEFAULT 0,
    bytes       INTEGER NOT NULL DEFAULT 0,
    sha256      TEXT NOT NULL DEFAULT '',
    zip         TEXT NOT NULL DEFAULT '',
    verificado  INTEGER NOT NULL DEFAULT 0,
    desempacado INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX paquetes_solicitud ON paquetes(solicitud);
CREATE TABLE archivos_importados (
    archivo      TEXT NOT NULL,
    id_solicitud TEXT NOT NULL,
    importado    INTEGER NOT NULL,
    PRIMARY KEY (archivo, id_solicitud)
);
)sql";

// Wraps one prepared statement. Any SQLite failure in preparing, binding or stepping throws
// LedgerError naming the ledger file and SQLite's message, so callers never check return codes.
class Statement {
public:
    Statement(sqlite3* db, const fs::path& archivo, const char* sql) : db_(db), archivo_(archivo) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) fail();
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the text. This is why chained binds of temporaries such
    // as `consulta_de(p)` stay valid after the temporary is gone.
    Statement& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(st_, i, v));
        return *this;
    }
    Statement& bind_null(int i) {
        check(sqlite3_bind_null(st_, i));
        return *this;
    }
    //! True while a row is there.
    bool step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail();
    }
    // For statements whose rows, if any, are not wanted: it steps until done.
    void run() {
        while (step()) {
        }
    }
    // The length comes from sqlite3_column_bytes, so embedded NULs are kept. A NULL column reads
    // as an empty string, which is how a rejected request's NULL id reaches `check_solicitud` as
    // empty.
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(st_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
                 : std::string();
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
    bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() {
        throw LedgerError("Error en el registro de descargas " + archivo_.string() + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    // Held by reference: the path must outlive the statement. Every use here passes the Ledger's
    // own `archivo_`.
    const fs::path& archivo_;
    sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const fs::path& archivo, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string text = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw LedgerError("Error en el registro de descargas " + archivo.string() + ": " + text);
    }
}

// The `consulta` column as stored and searched, so every row of one kind compares equal.
std::string consulta_de(const ParametrosSolicitud& p) { return p.recibidos ? "Recibidos" : "Emitidos"; }

// Every filter of the request but the period, kind and data type, as
// "Nombre=valor" in a fixed order. The own RFC as issuer or receiver goes
// with the kind and is left out, so that a request known only from its file
// (which names the RFC by its last characters) reads the same.
std::string canonical_filtros(const ParametrosSolicitud& p) {
    // Example: received CFDI, state "Vigente", `rfc` "AAA010101AAA" different from the requester,
    // no voucher type. The result is "EstadoComprobante=Vigente;RfcReceptor=AAA010101AAA". With
    // `rfc` equal to the requester, only "EstadoComprobante=Vigente" remains.
    std::vector<std::pair<std::string, std::string>> f;
    if (p.estado_comprobante) f.emplace_back("EstadoComprobante", *p.estado_comprobante);
    if (!p.rfc.empty() && p.rfc != p.rfc_solicitante) f.emplace_back(p.recibidos ? "RfcReceptor" : "RfcEmisor", p.rfc);
    if (p.tipo_comprobante) f.emplace_back("TipoComprobante", *p.tipo_comprobante);
    std::string out;
    for (const auto& [k, v] : f) out += (out.empty() ? "" : ";") + k + "=" + v;
    return out;
}

// "2024-01-31 23:59:59.999999" of a request file as the "2024-01-31T23:59:59"
// that went to SAT.
std::string fecha_enviada(std::string texto) {
    // Only a text of at least 19 characters with a space at position 10 gets the 'T'. Anything
    // past 19 characters is cut, so "2024-01-31" passes unchanged.
    if (texto.size() >= 19 && texto[10] == ' ') texto[10] = 'T';
    if (texto.size() > 19) texto.resize(19);
    return texto;
}

// The RFC's part in a request file name ("241225 E C To 3173C9 1 Dec 24 - ...").
std::string rfc_sufijo_de(const std::string& nombre) {
    // Reads at most five whitespace-separated words. The second and third must be one character
    // each, and the fifth word is the result. Example: "241225 E C To 3173C9 1 Dec 24" gives
    // "3173C9". Fewer words, or a longer second or third word, gives "".
    std::istringstream in(nombre);
    std::vector<std::string> parts;
    for (std::string w; in >> w && parts.size() < 5;) parts.push_back(w);
    if (parts.size() < 5 || parts[1].size() != 1 || parts[2].size() != 1) return "";
    return parts[4];
}

// A full RFC must match exactly. A suffix "3173C9" matches any RFC ending in it, and an empty
// suffix matches every RFC.
bool same_rfc(const std::string& rfc, const std::string& sufijo, const std::string& buscado) {
    if (!rfc.empty()) return rfc == buscado;
    // Known only from a file name: its last characters, or nothing at all.
    return sufijo.empty() || buscado.ends_with(sufijo);
}

// Column positions are fixed: `read_row` reads 0–15 by index, and `same_solicitudes` reads
// `rfc_sufijo` as column 16. The trailing space lets callers append WHERE or ORDER BY.
constexpr const char* kSelectSolicitud =
    "SELECT clave, id_solicitud, rfc, consulta, tipo_datos, fecha_inicial, fecha_final, filtros, cod_estatus, "
    "mensaje, estado, codigo_estado, numero_cfdis, creada, actualizada, archivo, rfc_sufijo FROM solicitudes ";

// Column 0, the internal key, is used only to gather the request's packages, and is queried while
// `st` still stands on its row. Packages sort by `orden`, then id. Those only seen through
// attempts or deliveries keep `orden` 0 and so come before the ones a verification numbered from
// 1.
SolicitudRegistrada read_row(sqlite3* db, const fs::path& archivo, const Statement& st) {
    SolicitudRegistrada s;
    s.id_solicitud = st.text(1);
    s.rfc = st.text(2);
    s.consulta = st.text(3);
    s.tipo_datos = st.text(4);
    s.fecha_inicial = st.text(5);
    s.fecha_final = st.text(6);
    s.filtros = st.text(7);
    s.cod_estatus = st.text(8);
    s.mensaje = st.text(9);
    s.estado = st.text(10);
    s.codigo_estado = st.text(11);
    s.numero_cfdis = st.integer(12);
    s.creada = st.integer(13);
    s.actualizada = st.integer(14);
    s.archivo = st.text(15);
    Statement p(db, archivo, "SELECT id_paquete FROM paquetes WHERE solicitud = ? ORDER BY orden, id_paquete");
    p.bind(1, st.integer(0));
    while (p.step()) s.paquetes.push_back(p.text(0));
    return s;
}

// Joins ids with ", " for the messages of `check_solicitud`.
std::string lista_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
    return out;
}

}  // namespace

// Open means SAT accepted it (it has an id) and its last state is "1" or "2" or was never
// recorded. A request that was never verified therefore counts as open.
bool SolicitudRegistrada::abierta() const {
    return !id_solicitud.empty() && (estado.empty() || estado == "1" || estado == "2");
}

// The `sat_ledger_path` setting, when set, wins over the default location.
fs::path Ledger::default_path() {
    const std::string set = settings::get("sat_ledger_path");
    if (!set.empty()) return fs::path(set);
    // The generic folder, not the per-program one: the window and the
    // command line are two programs that must share one ledger.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(base.toStdString()) / "Dovrel CFDI" / "descargas.sqlite";
}

Ledger::Ledger(const fs::path& archivo) : archivo_(archivo) {
    const std::string nombre = archivo_.string();
    std::error_code ec;
    // Errors creating the folder are ignored here; opening the database reports them.
    if (archivo_.has_parent_path()) fs::create_directories(archivo_.parent_path(), ec);
    // SQLite would take a file of anything for a database and fail later, or
    // (an empty one) quietly start over; only our own file is opened.
    if (fs::exists(archivo_, ec)) {
        if (fs::is_directory(archivo_, ec))
            throw LedgerError("El registro de descargas " + nombre + " es una carpeta, no un archivo.");
        // A size of zero, or one that cannot be read, skips the header test. An empty file then
        // reaches the schema creation below as a new ledger.
        const auto size = fs::file_size(archivo_, ec);
        if (!ec && size > 0) {
            std::ifstream in(archivo_, std::ios::binary);
            char head[16] = {};
            in.read(head, sizeof head);
            // Every SQLite database starts with this 16-byte header. A file shorter than 16 bytes
            // fails the read and is refused the same way.
            if (!in || std::memcmp(head, "SQLite format 3\0", 16) != 0)
                throw LedgerError("El registro de descargas " + nombre +
                                  " está dañado o no es un registro de Dovrel CFDI; no se modificó. "
                                  "Restáurelo de un respaldo o muévalo a otro lugar para empezar uno nuevo.");
        }
    }
    // FULLMUTEX opens the connection in serialized mode, so it may be used from several threads;
    // each call here also holds `mutex_`.
    if (sqlite3_open_v2(nombre.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // `db_` may be null when SQLite could not allocate the handle; closing a null handle does
        // nothing.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "sin memoria";
        sqlite3_close(db_);
        db_ = nullptr;
        throw LedgerError("No se pudo abrir el registro de descargas " + nombre + ": " + why);
    }
    try {
        // Another run may be writing: wait for it rather than fail.
        sqlite3_busy_timeout(db_, 15000);
        // Extended codes are on, so the handler below masks with 0xff to get the primary code.
        sqlite3_extended_result_codes(db_, 1);
        int version = 0;
        {
            // `user_version` is 0 in a new file and in a database that is not ours.
            Statement st(db_, archivo_, "PRAGMA user_version");
            if (st.step()) version = static_cast<int>(st.integer(0));
        }
        if (version > kSchemaVersion)
            throw LedgerError("El registro de descargas " + nombre + " es de una versión más nueva de Dovrel CFDI (esquema " +
                              std::to_string(version) + "); actualice el programa. No se modificó.");
        {
            // `quick_check` returns the single row "ok" when it finds nothing wrong; otherwise its
            // first row names the first problem.
            Statement st(db_, archivo_, "PRAGMA quick_check");
            std::string first;
            if (st.step()) first = st.text(0);
            if (first != "ok")
                throw LedgerError("El registro de descargas " + nombre + " está dañado (" + first +
                                  "); no se modificó. Restáurelo de un respaldo o muévalo a otro lugar para empezar uno nuevo.");
        }
        // Version 0 with tables already in it is someone else's database and is refused before
        // anything is written.
        if (version == 0) {
            Statement t(db_, archivo_, "SELECT count(*) FROM sqlite_master");
            if (t.step() && t.integer(0) != 0)
                throw LedgerError("El archivo " + nombre +
                                  " es una base de datos, pero no un registro de descargas de Dovrel CFDI; no se modificó.");
        }
        exec(db_, archivo_, "PRAGMA journal_mode=WAL");
        // Each step reaches the disk before the call returns: a killed run
        // or a lost power supply loses at most the step it was writing.
        exec(db_, archivo_, "PRAGMA synchronous=FULL");
        exec(db_, archivo_, "PRAGMA foreign_keys=ON");
        if (version == 0) {
            // BEGIN IMMEDIATE takes the write lock at once. A second run creating the same file
            // waits, within the busy timeout, and afterwards finds `user_version` already set.
            exec(db_, archivo_, "BEGIN IMMEDIATE");
            try {
                // Checked again inside the transaction: two runs may create it at once.
                Statement v(db_, archivo_, "PRAGMA user_version");
                const bool creada = v.step() && v.integer(0) != 0;
                Statement t(db_, archivo_, "SELECT count(*) FROM sqlite_master");
                const bool vacia = t.step() && t.integer(0) == 0;
                if (!creada && !vacia)
                    throw LedgerError("El archivo " + nombre +
                                      " es una base de datos, pero no un registro de descargas de Dovrel CFDI; no se modificó.");
                // Another run got there first: nothing to create, and the empty transaction is
                // committed.
                if (!creada) {
                    exec(db_, archivo_, kSchema);
                    exec(db_, archivo_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
                }
                exec(db_, archivo_, "COMMIT");
            } catch (...) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        }
    } catch (const LedgerError& e) {
        // The code is read before closing, since closing discards the connection's last error.
        // Only LedgerError, including every Statement and exec failure, is caught here.
        const int code = sqlite3_errcode(db_) & 0xff;
        sqlite3_close(db_);
        db_ = nullptr;
        // SQLite's own words for a damaged file ("file is not a database",
        // "database disk image is malformed") say what; the advice is ours.
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
            throw LedgerError(std::string(e.what()) +
                              ". El archivo está dañado; no se modificó. Restáurelo de un respaldo o muévalo a "
                              "otro lugar para empezar uno nuevo.");
        throw;
    }
}

// Closing the lock file's descriptor releases the flock taken by `lock_run`.
Ledger::~Ledger() {
    if (db_) sqlite3_close(db_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

// Takes an exclusive, non-blocking flock on "<ledger>.lock", which is held until the Ledger is
// destroyed. A second call on the same Ledger returns at once. A lock held elsewhere throws
// LedgerOcupado, distinct from other failures, so the caller can tell another run is busy.
void Ledger::lock_run() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lock_fd_ >= 0) return;
    const std::string lock = archivo_.string() + ".lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw LedgerError("No se pudo bloquear el registro de descargas " + archivo_.string() + ": " + lock + ": " +
                          std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            throw LedgerOcupado("Otra ejecución de Dovrel CFDI está usando el registro de descargas " +
                                archivo_.string() + "; espere a que termine y vuelva a intentarlo.");
        throw LedgerError("No se pudo bloquear el registro de descargas " + archivo_.string() + ": " +
                          std::strerror(err));
    }
    lock_fd_ = fd;
}

// The caller must hold `mutex_`, as every caller here does. Any exception from `step`, or a failed
// COMMIT, rolls back and rethrows the original error. The ROLLBACK's own result is ignored so that
// it cannot hide that error.
template <typename F>
void Ledger::in_transaction(F&& step) {
    exec(db_, archivo_, "BEGIN IMMEDIATE");
    try {
        step();
        exec(db_, archivo_, "COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// An accepted request updates the row of the same id if one exists, for example one imported from
// its file, keeping that row's `creada` and `archivo`. Otherwise a new row is inserted. A rejected
// request, with no id, is always inserted with a NULL id, so each rejection stays as its own row
// that `check_solicitud` can read.
void Ledger::record_solicitud(const ParametrosSolicitud& p, const RespuestaSolicitud& r, std::int64_t ahora) {
    std::lock_guard<std::mutex> guard(mutex_);
    in_transaction([&] {
        const bool aceptada = r.id_solicitud && !r.id_solicitud->empty();
        if (aceptada) {
            // Known already (imported from its file before this answer was
            // recorded): the request's own details take over.
            Statement up(db_, archivo_,
                         "UPDATE solicitudes SET rfc = ?, consulta = ?, tipo_datos = ?, fecha_inicial = ?, "
                         "fecha_final = ?, filtros = ?, cod_estatus = ?, mensaje = ?, origen = 'enviada' "
                         "WHERE id_solicitud = ?");
            up.bind(1, p.rfc_solicitante).bind(2, consulta_de(p)).bind(3, p.tipo_solicitud).bind(4, p.fecha_inicial);
            up.bind(5, p.fecha_final).bind(6, canonical_filtros(p)).bind(7, r.cod_estatus).bind(8, r.mensaje);
            up.bind(9, *r.id_solicitud).run();
            // sqlite3_changes counts the rows of this UPDATE. Zero means the id is new, and
            // control falls through to the insert.
            if (sqlite3_changes(db_) > 0) return;
        }
        Statement st(db_, archivo_,
                     "INSERT INTO solicitudes (id_solicitud, rfc, consulta, tipo_datos, fecha_inicial, fecha_final, "
                     "filtros, cod_estatus, mensaje, creada, origen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'enviada')");
        if (aceptada) st.bind(1, *r.id_solicitud);
        else st.bind_null(1);
        st.bind(2, p.rfc_solicitante).bind(3, consulta_de(p)).bind(4, p.tipo_solicitud).bind(5, p.fecha_inicial);
        st.bind(6, p.fecha_final).bind(7, canonical_filtros(p)).bind(8, r.cod_estatus).bind(9, r.mensaje);
        st.bind(10, ahora).run();
    });
}

void Ledger::record_verificacion(const std::string& id_solicitud, const Verificacion& v, std::int64_t ahora) {
    std::lock_guard<std::mutex> guard(mutex_);
    in_transaction([&] {
        std::int64_t clave = 0;
        {
            Statement st(db_, archivo_, "SELECT clave FROM solicitudes WHERE id_solicitud = ?");
            st.bind(1, id_solicitud);
            if (st.step()) clave = st.integer(0);
        }
        // Keys are assigned from 1, so 0 means no row has this id.
        if (clave == 0) {
            // Verified without ever being seen here (a file from elsewhere):
            // kept so that its packages are counted; its period is unknown.
            Statement st(db_, archivo_,
                         "INSERT INTO solicitudes (id_solicitud, rfc, consulta, tipo_datos, fecha_inicial, "
                         "fecha_final, filtros, creada, origen) VALUES (?, '', '', '', '', '', '', ?, 'verificada')");
            st.bind(1, id_solicitud).bind(2, ahora).run();
            clave = sqlite3_last_insert_rowid(db_);
        }
        Statement h(db_, archivo_,
                    "INSERT INTO verificaciones (solicitud, estado, cod_estatus, codigo_estado, mensaje, numero_cfdis, "
                    "paquetes, momento) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        h.bind(1, clave).bind(2, v.estado_solicitud).bind(3, v.cod_estatus).bind(4, v.codigo_estado_solicitud);
        h.bind(5, v.mensaje).bind(6, v.numero_cfdis).bind(7, static_cast<std::int64_t>(v.paquetes.size()));
        h.bind(8, ahora).run();
        // State 0 (an invalid token) and unreadable states are no state of
        // the request's: the history keeps them, the last state stays what
        // SAT said before. State 0 with 5004 is SAT not knowing the id: the
        // request is settled, or it would look open, and be reused, forever.
        static const char* kEstados[] = {"1", "2", "3", "4", "5", "6"};
        // States "1" to "6" are taken as the request's state. Example: "0" with "5004" also
        // updates the state, while "0" with any other code only moves `actualizada`. The
        // verification is in the history either way.
        const bool de_sat = std::find_if(std::begin(kEstados), std::end(kEstados), [&](const char* e) {
                                return v.estado_solicitud == e;
                            }) != std::end(kEstados) ||
                            (v.estado_solicitud == "0" && v.codigo_estado_solicitud == "5004");
        if (de_sat) {
            Statement up(db_, archivo_,
                         "UPDATE solicitudes SET estado = ?, codigo_estado = ?, numero_cfdis = ?, actualizada = ? "
                         "WHERE clave = ?");
            up.bind(1, v.estado_solicitud).bind(2, v.codigo_estado_solicitud).bind(3, v.numero_cfdis);
            up.bind(4, ahora).bind(5, clave).run();
        } else {
            Statement up(db_, archivo_, "UPDATE solicitudes SET actualizada = ? WHERE clave = ?");
            up.bind(1, ahora).bind(2, clave).run();
        }
        // Packages are numbered from 1 in SAT's list order. The upsert relinks a known package to
        // this request and renumbers it, keeping its attempt and delivery counters.
        std::int64_t orden = 0;
        for (const auto& id : v.paquetes) {
            Statement p(db_, archivo_,
                        "INSERT INTO paquetes (id_paquete, solicitud, orden) VALUES (?, ?, ?) "
                        "ON CONFLICT(id_paquete) DO UPDATE SET solicitud = excluded.solicitud, orden = excluded.orden");
            p.bind(1, id).bind(2, clave).bind(3, ++orden).run();
        }
    });
}

// The first row for the id, which is unique among non-NULL ids; nullopt when unknown.
std::optional<SolicitudRegistrada> Ledger::solicitud(const std::string& id_solicitud) const {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement st(db_, archivo_, (std::string(kSelectSolicitud) + "WHERE id_solicitud = ?").c_str());
    st.bind(1, id_solicitud);
    if (!st.step()) return std::nullopt;
    return read_row(db_, archivo_, st);
}

// SQL matches the kind, data type, period and filters; the RFC is compared afterwards because
// imported rows hold only a suffix. Rows come oldest first and include rejected requests with an
// empty id.
std::vector<SolicitudRegistrada> Ledger::same_solicitudes(const ParametrosSolicitud& p) const {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement st(db_, archivo_,
                 (std::string(kSelectSolicitud) +
                  "WHERE consulta = ? AND tipo_datos = ? AND fecha_inicial = ? AND fecha_final = ? AND filtros = ? "
                  "ORDER BY creada, clave")
                     .c_str());
    st.bind(1, consulta_de(p)).bind(2, p.tipo_solicitud).bind(3, p.fecha_inicial).bind(4, p.fecha_final);
    st.bind(5, canonical_filtros(p));
    std::vector<SolicitudRegistrada> out;
    while (st.step())
        if (same_rfc(st.text(2), st.text(16), p.rfc_solicitante)) out.push_back(read_row(db_, archivo_, st));
    return out;
}

// Every request, oldest first, each with its packages.
std::vector<SolicitudRegistrada> Ledger::solicitudes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement st(db_, archivo_, (std::string(kSelectSolicitud) + "ORDER BY creada, clave").c_str());
    std::vector<SolicitudRegistrada> out;
    while (st.step()) out.push_back(read_row(db_, archivo_, st));
    return out;
}

// An unknown package yields a PaqueteRegistrado holding only its id. The LEFT JOIN keeps packages
// without a request, whose `id_solicitud` then reads as empty.
PaqueteRegistrado Ledger::paquete(const std::string& id_paquete) const {
    std::lock_guard<std::mutex> guard(mutex_);
    PaqueteRegistrado p;
    p.id_paquete = id_paquete;
    Statement st(db_, archivo_,
                 "SELECT s.id_solicitud, p.intentos, p.entregas, p.bytes, p.sha256, p.zip, p.verificado, p.desempacado "
                 "FROM paquetes p LEFT JOIN solicitudes s ON s.clave = p.solicitud WHERE p.id_paquete = ?");
    st.bind(1, id_paquete);
    if (!st.step()) return p;
    p.id_solicitud = st.text(0);
    p.intentos = static_cast<int>(st.integer(1));
    p.entregas = static_cast<int>(st.integer(2));
    p.bytes = static_cast<std::uint64_t>(st.integer(3));
    p.sha256 = st.text(4);
    p.zip = st.text(5);
    p.verificado = st.integer(6) != 0;
    p.desempacado = st.integer(7) != 0;
    return p;
}

// The first attempt inserts `intentos` 1, and later ones add 1. The request key is NULL when the
// id is unknown. `coalesce` fills a missing link but never replaces an existing one.
void Ledger::record_intento(const std::string& id_solicitud, const std::string& id_paquete) {
    std::lock_guard<std::mutex> guard(mutex_);
    in_transaction([&] {
        Statement st(db_, archivo_,
                     "INSERT INTO paquetes (id_paquete, solicitud, intentos) VALUES "
                     "(?, (SELECT clave FROM solicitudes WHERE id_solicitud = ?), 1) "
                     "ON CONFLICT(id_paquete) DO UPDATE SET intentos = intentos + 1, "
                     "solicitud = coalesce(solicitud, excluded.solicitud)");
        st.bind(1, id_paquete).bind(2, id_solicitud).run();
    });
}

// Counts a delivery and replaces size, hash and path with this one's. `verificado` follows
// `legible`, so an unreadable later delivery clears an earlier verification.
void Ledger::record_entrega(const std::string& id_paquete, const fs::path& zip, std::uint64_t bytes,
                            const std::string& sha256, bool legible) {
    std::lock_guard<std::mutex> guard(mutex_);
    in_transaction([&] {
        Statement st(db_, archivo_,
                     "INSERT INTO paquetes (id_paquete, entregas, bytes, sha256, zip, verificado) VALUES (?, 1, ?, ?, ?, ?) "
                     "ON CONFLICT(id_paquete) DO UPDATE SET entregas = entregas + 1, bytes = excluded.bytes, "
                     "sha256 = excluded.sha256, zip = excluded.zip, verificado = excluded.verificado");
        st.bind(1, id_paquete).bind(2, static_cast<std::int64_t>(bytes)).bind(3, sha256).bind(4, zip.string());
        st.bind(5, std::int64_t{legible ? 1 : 0}).run();
    });
}

// Marks a stored zip as verified without counting a delivery; `entregas` is untouched, or 0 for a
// new row.
void Ledger::record_guardado(const std::string& id_paquete, const fs::path& zip, std::uint64_t bytes,
                             const std::string& sha256) {
    std::lock_guard<std::mutex> guard(mutex_);
    in_transaction([&] {
        Statement st(db_, archivo_,
                     "INSERT INTO paquetes (id_paquete, bytes, sha256, zip, verificado) VALUES (?, ?, ?, ?, 1) "
                     "ON CONFLICT(id_paquete) DO UPDATE SET bytes = excluded.bytes, sha256 = excluded.sha256, "
                     "zip = excluded.zip, verificado = 1");
        st.bind(1, id_paquete).bind(2, static_cast<std::int64_t>(bytes)).bind(3, sha256).bind(4, zip.string()).run();
    });
}

// Sets the flag, creating a bare row when the package is unknown.
void Ledger::record_desempacado(const std::string& id_paquete) {
    std::lock_guard<std::mutex> guard(mutex_);
    in_transaction([&] {
        Statement st(db_, archivo_,
                     "INSERT INTO paquetes (id_paquete, desempacado) VALUES (?, 1) "
                     "ON CONFLICT(id_paquete) DO UPDATE SET desempacado = 1");
        st.bind(1, id_paquete).run();
    });
}

// Only regular `.txt` files directly in `carpeta` are read. A listing error ends the scan quietly,
// and sorting by path fixes the import order. The result counts new requests only. Each file gets
// its own lock and transaction, so files are read outside the lock.
int Ledger::import_solicitudes(const fs::path& carpeta) {
    std::error_code ec;
    if (!fs::is_directory(carpeta, ec)) return 0;
    std::vector<fs::path> archivos;
    for (fs::directory_iterator it(carpeta, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".txt" && it->is_regular_file(ec)) archivos.push_back(it->path());
    std::sort(archivos.begin(), archivos.end());
    int nuevas = 0;
    const std::int64_t ahora = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& archivo : archivos) {
        std::optional<std::string> id;
        try {
            id = read_id_solicitud(archivo);
        } catch (const SolicitudError&) {
            continue;  // not a request file; the verification page says so when it is chosen
        }
        if (!id || id->empty()) continue;
        const std::string nombre = archivo.filename().string();
        // The request file is small and was just read whole: read again for the rest.
        nlohmann::json j = nlohmann::json::parse(std::ifstream(archivo, std::ios::binary), nullptr, false);
        const auto texto = [&](const char* k) {
            auto it = j.is_object() ? j.find(k) : j.end();
            return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        ParametrosSolicitud p;
        p.recibidos = texto("Tipo_de_consulta") == "Recibidos";
        p.tipo_solicitud = texto("Tipo_de_datos");
        p.fecha_inicial = fecha_enviada(texto("Fecha_inicial"));
        p.fecha_final = fecha_enviada(texto("Fecha_final"));
        if (j.is_object() && j.contains("Tipo_de_comprobante") && j["Tipo_de_comprobante"].is_string())
            p.tipo_comprobante = j["Tipo_de_comprobante"].get<std::string>();
        // As the request page sends it.
        if (p.recibidos || p.tipo_solicitud == "CFDI") p.estado_comprobante = "Vigente";
        // When it was saved, not when first seen here: its age is the request's.
        std::int64_t creada = ahora;
        struct stat info {};
        // When stat fails, the time of import stands in.
        if (stat(archivo.c_str(), &info) == 0) creada = static_cast<std::int64_t>(info.st_mtime);
        std::lock_guard<std::mutex> guard(mutex_);
        in_transaction([&] {
            Statement seen(db_, archivo_, "SELECT 1 FROM archivos_importados WHERE archivo = ? AND id_solicitud = ?");
            seen.bind(1, nombre).bind(2, *id);
            // The pair was imported before: nothing changes, and the empty transaction commits.
            if (seen.step()) return;
            Statement known(db_, archivo_, "SELECT archivo FROM solicitudes WHERE id_solicitud = ?");
            known.bind(1, *id);
            if (known.step()) {
                // A request already known gets this file's name only when it has none, so the
                // first file seen keeps its place.
                if (known.text(0).empty()) {
                    Statement up(db_, archivo_, "UPDATE solicitudes SET archivo = ? WHERE id_solicitud = ?");
                    up.bind(1, nombre).bind(2, *id).run();
                }
            } else {
                Statement st(db_, archivo_,
                             "INSERT INTO solicitudes (id_solicitud, rfc, rfc_sufijo, consulta, tipo_datos, "
                             "fecha_inicial, fecha_final, filtros, creada, origen, archivo) "
                             "VALUES (?, '', ?, ?, ?, ?, ?, ?, ?, 'importada', ?)");
                st.bind(1, *id).bind(2, rfc_sufijo_de(archivo.stem().string())).bind(3, consulta_de(p));
                st.bind(4, p.tipo_solicitud).bind(5, p.fecha_inicial).bind(6, p.fecha_final);
                st.bind(7, canonical_filtros(p)).bind(8, creada).bind(9, nombre).run();
                ++nuevas;
            }
            Statement mark(db_, archivo_,
                           "INSERT INTO archivos_importados (archivo, id_solicitud, importado) VALUES (?, ?, ?)");
            mark.bind(1, nombre).bind(2, *id).bind(3, ahora).run();
        });
    }
    return nuevas;
}

// The order is required: the lock comes before the import, so a busy ledger throws LedgerOcupado
// before any write. The count of imported requests is dropped.
std::unique_ptr<Ledger> open_for_solicitud(const fs::path& carpeta) {
    auto ledger = std::make_unique<Ledger>(Ledger::default_path());
    ledger->lock_run();
    ledger->import_solicitudes(carpeta);
    return ledger;
}

GuardaSolicitud check_solicitud(const Ledger& ledger, const ParametrosSolicitud& p) {
    using Decision = GuardaSolicitud::Decision;
    GuardaSolicitud g;
    // Metadata requests are not checked and return the default guard.
    if (p.tipo_solicitud == "Metadata") return g;
    std::vector<std::string> abiertas, aceptadas;
    bool agotada_en_sat = false;
    for (const auto& s : ledger.same_solicitudes(p)) {
        if (s.id_solicitud.empty()) {
            // SAT's own word that the period is spent.
            agotada_en_sat |= s.cod_estatus == "5002";
            continue;
        }
        // A request SAT later answered 5002 or 5005 for was no request of
        // this period's two; every other accepted one counts, settled or not.
        if (s.codigo_estado == "5005") continue;
        agotada_en_sat |= s.codigo_estado == "5002";
        aceptadas.push_back(s.id_solicitud);
        if (s.abierta()) abiertas.push_back(s.id_solicitud);
    }
    // Examples: accepted A settled with code "5000" and B never verified, so B is open and is
    // reused. Two settled accepted requests give `agotada`. One settled gives `ultima`. A rejected
    // row with `cod_estatus` "5002" gives `agotada` even with no accepted request.
    if (!abiertas.empty()) {
        g.decision = Decision::reutilizar;
        // `same_solicitudes` returns oldest first, so reversing puts the newest open request
        // first.
        g.ids.assign(abiertas.rbegin(), abiertas.rend());  // newest open first
        std::string archivo;
        if (auto s = ledger.solicitud(g.ids.front()); s && !s->archivo.empty()) archivo = " (" + s->archivo + ")";
        g.mensaje = "Ya hay una solicitud idéntica abierta en el SAT: " + g.ids.front() + archivo +
                    ".<br>No se envió otra; verifique esa solicitud.";
        return g;
    }
    g.ids = aceptadas;
    if (aceptadas.size() >= 2 || agotada_en_sat) {
        g.decision = Decision::agotada;
        g.mensaje = aceptadas.size() >= 2
                        ? "Este periodo ya se solicitó dos veces: " + lista_ids(aceptadas) +
                              ".<br>El SAT no acepta una tercera solicitud idéntica de CFDI; no se envió."
                        : "El SAT ya respondió que se agotaron las solicitudes de este periodo (5002)" +
                              (aceptadas.empty() ? std::string() : ": " + lista_ids(aceptadas)) +
                              ".<br>No se envió otra solicitud.";
        return g;
    }
    if (aceptadas.size() == 1) {
        g.decision = Decision::ultima;
        g.mensaje = "Este periodo ya se solicitó una vez: " + aceptadas.front() +
                    ".<br>El SAT solo permite dos solicitudes idénticas de CFDI; esta sería la última para este periodo.";
    }
    return g;
}

// A verified zip still on disk is never fetched again. Otherwise a fetch is allowed while fewer
// than two deliveries are recorded. Example: `entregas` 1 with the zip deleted gives true;
// `entregas` 2 gives false even when the zip is missing.
bool may_fetch(const PaqueteRegistrado& p) {
    std::error_code ec;
    if (p.verificado && !p.zip.empty() && fs::exists(p.zip, ec)) return false;
    return p.entregas < 2;
}

}  // namespace dovrel
