// cfdi/cadena.h
//
// SAT's cadena original stylesheets: compiled once at start-up (load A) and
// then shared read-only by every thread that prints a CFDI.
//
// Every SAT address a stylesheet pulls in (xsl:include, xsl:import) is
// resolved, in this order, from the user's cache folder (setting
// sat_resources_dir), from the copies installed beside the program, and
// last from SAT over verified HTTPS (setting sat_resources_url), keeping the
// fetched file in the cache folder so the next start works offline. Any
// other address is refused, and the transforms run with libxslt's security
// preferences forbidding file writes, folder creation and network access.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

struct _xmlDoc;
struct _xmlNode;
struct _xsltStylesheet;

namespace dovrel {

//! Where the stylesheets come from.
struct CadenaSources {
    //! Folder of "cadenaoriginal_3_2.xslt", "cadenaoriginal_3_3.xslt",
    //! "cadenaoriginal_4_0.xslt" and of "sat/", the installed copies of the
    //! stylesheets they include, laid out as "sat/www.sat.gob.mx/<path>".
    std::filesystem::path data_dir;
    //! The cache folder, laid out as "<dir>/www.sat.gob.mx/<path>".
    std::filesystem::path resources_dir;
    //! Address that stands for "http://www.sat.gob.mx/sitio_internet/" when
    //! a missing file is fetched.
    std::string resources_url;
};

//! The program's own sources: the folder of the running program, the
//! setting sat_resources_dir (default: "Dovrel CFDI/sat" in the user's
//! cache folder) and the setting sat_resources_url.
CadenaSources default_cadena_sources();

//! The compiled transforms: the CFDI stylesheets by CFDI version ("3.2",
//! "3.3", "4.0") and the TimbreFiscalDigital stylesheets by stamp version
//! ("1.0", "1.1"). Immutable once built; safe to apply from many threads.
class CadenaSet {
public:
    CadenaSet() = default;
    ~CadenaSet();
    CadenaSet(const CadenaSet&) = delete;
    CadenaSet& operator=(const CadenaSet&) = delete;

    //! The CFDI's cadena original: the stylesheet of `version` applied to the
    //! whole document, every line feed removed. Throws std::runtime_error
    //! when the version has no stylesheet or the transform fails.
    std::string cfdi(const std::string& version, const _xmlDoc* document) const;
    //! The stamp's cadena original: the TimbreFiscalDigital stylesheet of the
    //! stamp's version applied to the stamp element alone, line feeds removed.
    std::string timbre(const _xmlNode* tfd) const;

    bool has_version(const std::string& version) const { return cfdi_.count(version) != 0; }

private:
    friend struct CadenaLoader;
    friend struct CadenaLoad load_cadena(const CadenaSources& sources);
    std::map<std::string, _xsltStylesheet*> cfdi_;
    std::map<std::string, _xsltStylesheet*> tfd_;
};

//! The outcome of compiling: the transforms, or why they are not there.
struct CadenaLoad {
    std::shared_ptr<const CadenaSet> transforms;  //!< null on failure
    std::string error;                            //!< empty on success
};

//! Compiles the three CFDI stylesheets in the order "3.2", "3.3", "4.0" and
//! then the two stamp stylesheets. All or nothing: any failure (a file
//! missing, a stylesheet that does not parse or compile, an include that
//! cannot be found or fetched) gives no transforms and the failure's text.
//! Never throws.
CadenaLoad load_cadena(const CadenaSources& sources);

//! Load A: load_cadena with the program's sources; publishes the transforms
//! as c_cadena when they all compiled. Returns the failure ("" on success)
//! for the holder xslt_error.
std::string cadena();

//! The published transforms, or null while none are published.
std::shared_ptr<const CadenaSet> c_cadena();
//! Publishes (or, with null, withdraws) the transforms; tests use it.
void set_c_cadena(std::shared_ptr<const CadenaSet> transforms);

}  // namespace dovrel
