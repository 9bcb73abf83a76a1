// base/durable.cpp
#include "base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dovrel {

namespace {

// Opens `path` read-only (enough for fsync and syncfs) and runs `flush` on it.
template <class Flush>
void flush_path(const std::filesystem::path& path, int flags, Flush flush, const char* what) {
    // O_DIRECTORY makes the open fail unless the path is a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // A call interrupted by a signal is retried; any other error is kept for the exception.
        while (flush(fd) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        ::close(fd);
    }
    // The descriptor is already closed here, so throwing leaves no file open.
    if (error)
        throw std::runtime_error(std::string("no se pudo asegurar en disco ") + what + " " + path.string() + ": " +
                                 std::strerror(error));
}

}  // namespace

void sync_file(const std::filesystem::path& file) { flush_path(file, 0, ::fsync, "el archivo"); }

void sync_folder(const std::filesystem::path& folder) {
    flush_path(folder, O_DIRECTORY, ::fsync, "la carpeta");
}

void sync_filesystem(const std::filesystem::path& folder) {
    // syncfs flushes the whole filesystem holding the folder, not only that folder's entries.
    flush_path(folder, O_DIRECTORY, ::syncfs, "la carpeta");
}

}  // namespace dovrel
