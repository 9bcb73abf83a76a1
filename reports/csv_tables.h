// reports/csv_tables.h
//
// The tables of a workbook as CSV files, one per sheet, for loading into a
// database: a year of line items outgrows a sheet long before it outgrows
// a table.
//
// Shape of every file (RFC 4180):
// - named after its sheet: "Global.csv", "Nómina.csv", "Tipo cambio.csv";
// - UTF-8 without a byte-order mark (database loaders would take the mark
//   for part of the first heading);
// - a header row with the sheet's headings in the sheet's column order,
//   then one record per sheet row, however many;
// - records end in CR LF; a field is quoted when it holds a comma, a quote,
//   a CR or an LF, with its quotes doubled;
// - an empty cell is an empty field, a number its shortest text that reads
//   back as the same value (a point, no thousands separators, an exponent
//   only where shorter), a date-time "2024-01-31T12:00:00" and a date
//   "2024-01-31" (ISO 8601), a yes/no value "true" or "false";
// - a text is the text the sheet shows: bytes that are not UTF-8 and
//   control characters a sheet cannot hold are written "\xNN", as in the
//   workbook, but a text is never cut (a sheet's cell holds 32,767
//   characters at most).
#pragma once

#include <string>
#include <vector>

#include "reports/report_table.h"
#include "reports/workbook_writer.h"

namespace dovrel {

//! The file name of a sheet key's table: the sheet's name and ".csv".
std::string csv_file_name(const std::string& key);

//! Throws std::runtime_error, in Spanish and naming the folder and the
//! reason, when CSV files cannot be written in folder (missing, not a
//! folder, not writable). Meant to run before a long reading.
void check_csv_folder(const std::string& folder);

//! One set of tables written as CSV files in a folder. Each table goes to a
//! temporary file in the folder as it comes; commit() moves them all into
//! place at the end. A failed, cancelled or interrupted run (the temporary
//! files are deleted by remove_unfinished_workbooks) leaves the folder as it
//! was: no file half written, none replaced.
//!
//! Tables are written on the calling thread, whose rows are turned into text
//! on a few threads at once; one object is used by one thread.
class CsvTables {
public:
    //! Checks the folder (check_csv_folder).
    explicit CsvTables(std::string folder);
    //! Without commit(): deletes the temporary files.
    ~CsvTables();
    CsvTables(const CsvTables&) = delete;
    CsvTables& operator=(const CsvTables&) = delete;

    //! Writes the table of a sheet key. An empty table writes nothing, and
    //! commit() removes the file an earlier run left under its name, as the
    //! workbook has no such sheet: a database loaded from the folder must
    //! not get the last run's rows. Throws when the file cannot be written.
    void write(const std::string& key, const ReportTable& table);
    void write(const std::string& key, const FoldedTable& table);

    //! Moves every file written into place and removes the files of the
    //! empty tables. Throws when a file cannot be moved.
    void commit();

    //! The names of the files written, in the order written.
    const std::vector<std::string>& file_names() const { return written_; }
    const std::string& folder() const { return folder_; }

private:
    struct Pending {
        std::string temporary, target;
        int slot = -1;
    };
    void write_cells(const std::string& key, const std::vector<std::string>& headings, const TableCells& cells);
    void discard() noexcept;

    std::string folder_;
    std::vector<Pending> pending_;
    std::vector<std::string> emptied_;  // targets to remove at commit
    std::vector<std::string> written_;
};

}  // namespace dovrel
