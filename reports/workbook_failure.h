// reports/workbook_failure.h
//
// Internal to the workbook writer: why a workbook could not be written, in
// the Spanish the user reads. A failure names the target and one reason.
#pragma once

#include <xlsxwriter.h>

#include <string>

namespace dovrel::xlsx {

//! The folder of a path; "." for a bare file name.
std::string parent_folder(const std::string& path);

//! The reason a file could not be written in folder, from the system's error
//! number.
std::string reason_of(int error, const std::string& folder);

//! The reason a workbook could not be built, when the system gave none.
std::string reason_of(lxw_error err);

//! Throws std::runtime_error "No se pudo escribir el libro de Excel "{path}": {reason}."
[[noreturn]] void fail_to_write(const std::string& path, const std::string& reason);

}  // namespace dovrel::xlsx
