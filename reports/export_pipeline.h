// reports/export_pipeline.h
//
// The "CFDI a Excel" and tax pipelines without any window: read a list of
// files on a pool, build the report tables, write the workbook. The Qt
// worker and the command line both drive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cfdi/cell.h"
#include "reports/report_table.h"
#include "reports/workbook.h"

namespace dovrel {

//! Every file whose name ends in ".xml" (any letter case) under folder and
//! its subfolders, in walk order (a folder's files, then its subfolders).
//! Given regular, it receives for each file whether the listing gave it as
//! a regular file (ExportRequest::listed_regular).
std::vector<std::string> collect_xml_files(const std::string& folder, std::vector<bool>* regular = nullptr);

struct ExportRequest {
    std::vector<std::string> directory_list;
    //! For each file of directory_list, whether collect_xml_files listed it
    //! as a regular file; empty when not known. Such a file is opened
    //! without a look at it by name first (see parsing_xml).
    std::vector<bool> listed_regular;
    bool cfdi_status = false;
    bool catalogo_nomina = false;
    bool calculate = false;
    std::string rfc;
    //! The workbook to write; empty for CSV files alone.
    std::string save_file;
    //! A folder for the workbook's tables as CSV files (reports/csv_tables.h),
    //! beside the workbook or, without save_file, instead of it; empty for none.
    std::string csv_folder;
    ReportTable exchange_df;
};

struct ExportResult {
    std::string save_file;
    std::size_t directory_list_len = 0;
    std::size_t global_len = 0;
    std::size_t withhold_len = 0;
    std::size_t error_len = 0;
    bool calculate = false;
    //! With the status option: SAT's status service could not be reached
    //! (the front ends then say so, kStatusUnreachableMessage).
    bool status_unreachable = false;
    //! The tables that went past one sheet, in the workbook's order (the
    //! front ends say so, continuation_sentence).
    std::vector<TableSheets> continued;
    //! The CSV files written in the request's csv_folder, in sheet order.
    std::vector<std::string> csv_files;
};

enum class ExportOutcome { finished, no_cfdi, cancelled };

struct ExportCallbacks {
    std::function<void(int current, int total)> progress;
    std::function<void(const std::string& text)> status;
    const std::atomic<bool>* cancel = nullptr;  //!< set by another thread to cancel
};

//! Runs the whole export. A failure throws (its what() is the text shown to
//! the user); a file that cannot be read is never a failure.
ExportOutcome run_export(const ExportRequest& request, const ExportCallbacks& callbacks,
                         ExportResult& result);

//! The size of the reading pool: min(32, processors + 4).
std::size_t reading_pool_size();

//! The four figures of the summary of a standard run: every file is a
//! correct one (a general or withholding row), an error, or a duplicate
//! (a repeated UUID, or an XML file that holds no CFDI data).
struct ExportCounts {
    long long duplicados = 0;
    long long errores = 0;
    long long correctos = 0;
    long long total = 0;
};
ExportCounts export_counts(const ExportResult& result);

//! The summary lines "Duplicados: {d}", "Errores: {e}", "Correctos: {c}",
//! "Total: {t}", in that order.
std::vector<std::string> summary_lines(const ExportCounts& counts);

}  // namespace dovrel
