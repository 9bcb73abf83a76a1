// reports/workbook_failure.cpp
#include "reports/workbook_failure.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace dovrel::xlsx {

// The folder is taken from the path's text alone: "informe.xlsx" has an empty parent, so "."
// stands for the current folder, while "/tmp/a.xlsx" gives "/tmp".
std::string parent_folder(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

// Turns a system error number into a Spanish reason, naming the folder where that helps; any
// number not listed falls to the default and is reported as the number itself.
std::string reason_of(int error, const std::string& folder) {
    switch (error) {
        case ENOENT: return "la carpeta \"" + folder + "\" no existe";
        case ENOTDIR: return "la ruta \"" + folder + "\" no es una carpeta";
        case EACCES:
        case EPERM: return "no hay permiso para escribir en la carpeta \"" + folder + "\"";
        case EROFS: return "la carpeta \"" + folder + "\" es de solo lectura";
        case ENOSPC: return "el disco está lleno";
#ifdef EDQUOT
        // EDQUOT is not defined on every system, so this case exists only where it is.
        case EDQUOT: return "se agotó el espacio en disco asignado al usuario";
#endif
        case EISDIR: return "ya existe una carpeta con ese nombre";
        case EBUSY:
        case ETXTBSY: return "el archivo está en uso por otro programa";
        case ENAMETOOLONG: return "el nombre del archivo es demasiado largo";
        case EIO: return "falló la lectura o escritura en el disco";
        case ENOMEM: return "no hay memoria suficiente";
        case EMFILE:
        case ENFILE: return "hay demasiados archivos abiertos";
        default: return "error del sistema número " + std::to_string(error);
    }
}

// Every failure path of the writer ends here, so a failure always carries the target path and a
// single reason.
[[noreturn]] void fail_to_write(const std::string& path, const std::string& reason) {
    throw std::runtime_error("No se pudo escribir el libro de Excel \"" + path + "\": " + reason + ".");
}

std::string reason_of(lxw_error err) {
    switch (err) {
        case LXW_ERROR_MEMORY_MALLOC_FAILED: return "no hay memoria suficiente";
        case LXW_ERROR_CREATING_TMPFILE:
        case LXW_ERROR_READING_TMPFILE: return "falló un archivo temporal en la carpeta temporal del sistema";
        // The writer opens workbooks with use_zip64 off, so this code is read as the package
        // passing the 4 GB limit.
        case LXW_ERROR_ZIP_BAD_ZIP_FILE: return "el libro es demasiado grande (más de 4 GB)";
        default: return "falló la escritura del archivo comprimido (código " + std::to_string(int(err)) + ")";
    }
}

}  // namespace dovrel::xlsx
