// reports/temporary_files.h
//
// Internal to the workbook writer: a workbook is built in a temporary file
// beside its target and moved over it only when complete. The temporary
// files being written are kept where a signal handler can delete them
// (remove_unfinished_workbooks in reports/workbook_writer.h).
#pragma once

#include <string>

namespace dovrel::xlsx {

//! Creates a new empty file beside the target, named after it, and returns
//! its path; the permissions are those a new file gets, or the target's when
//! it exists. Throws the Spanish failure when the folder cannot take it.
std::string create_temporary_beside(const std::string& target);

//! Records a temporary file for remove_unfinished_workbooks; returns its slot,
//! or -1 when it cannot be recorded (then only the signal path goes without).
//! Allocates nothing, so that the handler reads only fixed memory.
int remember_pending(const std::string& path);
//! The file of the slot is no longer pending (moved into place or deleted).
void forget_pending(int slot);

}  // namespace dovrel::xlsx
