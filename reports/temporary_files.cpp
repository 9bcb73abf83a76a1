// reports/temporary_files.cpp
#include "reports/temporary_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "reports/workbook_failure.h"
#include "reports/workbook_writer.h"

namespace dovrel {

namespace xlsx {

namespace {

// Temporary files of the workbooks being written, for a signal handler to
// delete: fixed slots, claimed and freed with atomics, never allocated.
struct PendingFile {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path
    char path[4096] = {};
};
constexpr std::size_t pending_slots = 32;
PendingFile pending_files[pending_slots];
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

int remember_pending(const std::string& path) {
    if (path.size() >= sizeof(PendingFile::path)) return -1;
    for (std::size_t i = 0; i < pending_slots; ++i) {
        int expected = 0;
        if (pending_files[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(pending_files[i].path, path.c_str(), path.size() + 1);
            pending_files[i].state.store(2);
            return static_cast<int>(i);
        }
    }
    return -1;  // too many at once: only the signal path goes without
}

void forget_pending(int slot) {
    if (slot >= 0) pending_files[slot].state.store(0);
}

std::string create_temporary_beside(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path target_path(target);
    std::string name = target_path.filename().string();
    if (name.size() > 200) name.resize(200);  // room for the suffix within a file name
    const fs::path folder = target_path.parent_path();
    thread_local std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct stat existing {};
    const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    for (int attempt = 0;; ++attempt) {
        std::string suffix = ".tmp";
        for (int k = 0; k < 6; ++k) suffix += letters[random() % (sizeof letters - 1)];
        std::string path = (folder / (name + suffix)).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (replaces) (void)::fchmod(fd, existing.st_mode & 07777);
            ::close(fd);
            return path;
        }
        if (errno != EEXIST || attempt >= 100) fail_to_write(target, reason_of(errno, parent_folder(target)));
    }
}

}  // namespace xlsx

void remove_unfinished_workbooks() noexcept {
    for (xlsx::PendingFile& file : xlsx::pending_files)
        if (file.state.load() == 2) ::unlink(file.path);
}

}  // namespace dovrel
