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

//! The cells of a table for WorkbookWriter::write_table: stored rows, each
//! standing for count(r) sheet rows (one each when count is empty), and the
//! cell of the element-th sheet row of stored row r in column c. Both are
//! called from several threads at once.
struct TableCells {
    std::size_t stored_rows = 0;
    std::size_t columns = 0;
    std::function<std::size_t(std::size_t r)> count;
    std::function<const Cell&(std::size_t r, std::size_t element, std::size_t c)> cell;
};

//! XLSX workbook writer over libxlsxwriter. Throws std::runtime_error on
//! failure (sheet name refused, table too large, file not writable); a file
//! that cannot be written is told in Spanish, naming the path and the reason.
//!
//! The workbook is built in a temporary file beside the target and moved
//! over it only by a successful close(): a failed, abandoned or interrupted
//! run leaves the previous file as it was and no temporary file behind, and
//! of two writers closing on one path the last one wins whole.
//!
//! Every text is made displayable on its way to a cell: bytes that are not
//! UTF-8, and control characters that XML 1.0 forbids (all below U+0020 but
//! tab, line feed and carriage return; U+FFFE and U+FFFF), are shown as
//! "\xNN" escapes of their bytes, so an undecodable file name stays
//! recognisable. Column widths follow the widest value written (texts up to
//! a cap; numbers and dates always whole), and a row holding wrapped texts
//! gets the height of its longest one.
class WorkbookWriter {
public:
    //! Checks the target (see check_workbook_target) and opens a new
    //! workbook for it; an existing file is replaced only on close.
    explicit WorkbookWriter(const std::string& path);
    //! Without a successful close: discards everything, target untouched.
    ~WorkbookWriter();
    WorkbookWriter(const WorkbookWriter&) = delete;
    WorkbookWriter& operator=(const WorkbookWriter&) = delete;

    void set_author(const std::string& author);
    //! Adds a sheet; returns its index for the calls below. A name the format
    //! refuses (empty, over 31 characters, one of [ ] : * ? / \, taken) throws.
    //! Bytes of a name that are not UTF-8 become U+FFFD.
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
    //! A text written with a format is a heading: its column is made wide
    //! enough for it whatever the cap (a wrapping one at its narrowest wrap
    //! into at most three lines, its row tall enough for them).
    void write(int sheet, int row, int col, const Cell& value, int format = -1);
    //! Writes a whole table as write() would write its cells without a format
    //! (nulls skipped), the first sheet row at first_row and the first column
    //! at first_col, below every row written to the sheet so far; nothing can
    //! be written to the sheet's rows after it. The rows are turned into XML
    //! and compressed on several threads; the workbook is the same as one
    //! written cell by cell. Returns the last row written, or first_row - 1.
    int write_table(int sheet, int first_row, int first_col, const TableCells& table);
    void freeze_panes(int sheet, int row, int col);
    //! A filter on the range (rows and columns from zero, inclusive); its
    //! first row holds the headings, which get room for the filter button.
    void autofilter(int sheet, int first_row, int first_col, int last_row, int last_col);
    //! Builds the file and moves it into place. When abandon is given and says
    //! so once the file is built, the file is dropped instead and false is
    //! returned (the target untouched). Throws when it cannot be written.
    bool close(const std::function<bool()>& abandon = {});

private:
    std::unique_ptr<WorkbookWriterImpl> impl_;
};

//! Throws std::runtime_error, in Spanish and naming the path and the reason,
//! when a workbook cannot be written at path: its folder is missing or not a
//! folder, the folder cannot be written to, the path is a folder. Meant to
//! run before a long reading, so the user hears of it at once.
void check_workbook_target(const std::string& path);

//! Deletes the temporary files of the workbooks being written by this
//! process. Safe to call from a signal handler (it only unlinks), for a
//! process that is about to end in the middle of a write.
void remove_unfinished_workbooks() noexcept;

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
//! The same conversion on the cells in place: all of them, and true, or none.
bool convert_cells(const std::vector<Cell*>& cells, const std::string& kind);

//! The standard "CFDI a Excel" workbook: exchange sheet, then the ten tables.
void write_standard_workbook(const std::string& save_file, const ReportTables& tables,
                             const ReportTable& exchange_df);

//! The same workbook written as its tables come: next_table(i) hands over the
//! table at index i of report_sheets (waiting for it if need be), and each is
//! released as soon as its sheet is written. When abandon, asked after the
//! last sheet or once the file is built, says so, no file is written (the
//! target untouched) and false is returned.
bool write_standard_workbook(const std::string& save_file, const ReportTable& exchange_df,
                             const std::function<FoldedTable(std::size_t)>& next_table,
                             const std::function<bool()>& abandon = {});

}  // namespace dovrel
