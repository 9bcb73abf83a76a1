// reports/workbook_writer.h
//
// The XLSX writer every workbook of the program goes through.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfdi/cell.h"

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
    //! Rows a sheet holds: the format's 1,048,576. The environment variable
    //! DOVREL_MAX_SHEET_ROWS, read when the writer is made, gives fewer (at
    //! least 3): it is meant for tests, which then see a table continued on
    //! further sheets after a few rows. Callers split their tables by it.
    std::size_t max_sheet_rows() const;
    //! Sets it, between 3 and 1,048,576 (other values throw); for tests.
    void set_max_sheet_rows(std::size_t rows);
    //! Column by column, the sheets take the width of the widest of them: a
    //! table continued on several sheets looks the same on each.
    void match_column_widths(const std::vector<int>& sheets);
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

}  // namespace dovrel
