// reports/workbook.h
//
// The XLSX writer every workbook of the program goes through, and the two
// shared operations on it: style_sheet (one table as one styled sheet) and
// custom_conversion (a column to numbers or dates, all or nothing).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfdi/cell.h"
#include "reports/report_table.h"

namespace dovrel {

//! Properties of a cell format.
struct CellFormat {
    bool text_wrap = false;
    int border = 0;
    bool valign_center = false;
    bool align_center = false;
    std::string font_color;  //!< "#RRGGBB" or empty
    std::string fill_color;  //!< "#RRGGBB" or empty (solid fill)
};

class WorkbookWriterImpl;

//! XLSX workbook writer over libxlsxwriter. Throws std::runtime_error on
//! failure (sheet name refused, table too large, file not writable).
class WorkbookWriter {
public:
    //! Opens a new workbook at path; an existing file is replaced on close.
    explicit WorkbookWriter(const std::string& path);
    ~WorkbookWriter();
    WorkbookWriter(const WorkbookWriter&) = delete;
    WorkbookWriter& operator=(const WorkbookWriter&) = delete;

    void set_author(const std::string& author);
    //! Adds a sheet; returns its index for the calls below. A name the format
    //! refuses (empty, over 31 characters, one of [ ] : * ? / \, taken) throws.
    int add_sheet(const std::string& name);
    //! A sheet of that name exists already (letter case ignored, as the format does).
    bool has_sheet(const std::string& name) const;
    //! Creates a format; returns its handle.
    int add_format(const CellFormat& format);
    //! Writes a value (row and column from zero); format -1 for none. Null
    //! writes nothing; date-times and dates get their number formats unless a
    //! format is given. A list cell throws: lists never reach a sheet.
    //! Rows of a sheet are written in ascending order (cells of one row in any
    //! order): a write to a row above the last one written throws.
    void write(int sheet, int row, int col, const Cell& value, int format = -1);
    void freeze_panes(int sheet, int row, int col);
    //! Writes the file. Throws when it cannot be written.
    void close();

private:
    std::unique_ptr<WorkbookWriterImpl> impl_;
};

//! The sheet name of a key: first character upper case, the rest lower case.
std::string sheet_name_for_key(const std::string& key);

//! Writes a table as a styled sheet named by the capitalised key; an empty
//! table only logs "Reporte {key} sin datos.". A table larger than a sheet
//! throws std::runtime_error without adding the sheet.
void style_sheet(const std::string& key, const ReportTable& table, WorkbookWriter& writer);
//! Same for a folded table, expanded row by row as it is written.
void style_sheet(const std::string& key, const FoldedTable& table, WorkbookWriter& writer);

//! kind "numeric" or "date": the column converted, or unchanged.
std::vector<Cell> custom_conversion(const std::vector<Cell>& column, const std::string& kind);

//! The standard "CFDI a Excel" workbook: exchange sheet, then the ten tables.
void write_standard_workbook(const std::string& save_file, const ReportTables& tables,
                             const ReportTable& exchange_df);

//! The same workbook written as its tables come: next_table(i) hands over the
//! table at index i of report_sheets (waiting for it if need be), and each is
//! released as soon as its sheet is written. When abandon, asked after the
//! last sheet, says so, no file is written and false is returned.
bool write_standard_workbook(const std::string& save_file, const ReportTable& exchange_df,
                             const std::function<FoldedTable(std::size_t)>& next_table,
                             const std::function<bool()>& abandon = {});

}  // namespace dovrel
