// base/durable.h
//
// What was written, flushed to the disk. The program's own crash leaves
// files whole (they are renamed into place), but a power cut can still empty
// a file the system had not yet written out: these calls come before the
// last other copy of something is deleted, or before a record says it is on
// disk.
#pragma once

#include <filesystem>

namespace dovrel {

//! Flushes a file's data (fsync). Throws std::runtime_error naming the file.
void sync_file(const std::filesystem::path& file);

//! Flushes a folder's entries: the names created or renamed in it.
//! Throws std::runtime_error naming the folder.
void sync_folder(const std::filesystem::path& folder);

//! Flushes everything written on the filesystem that holds `folder`
//! (syncfs): one call for the thousands of files of a package.
//! Throws std::runtime_error naming the folder.
void sync_filesystem(const std::filesystem::path& folder);

}  // namespace dovrel
