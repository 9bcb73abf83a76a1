// tests/support/xlsx_reader.h
//
// A small XLSX reader for tests: a workbook written by the program is read
// back and checked cell by cell (values and their kinds, formats, sheet
// order, frozen panes, document author).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dovrel {

//! How a cell is stored in the sheet XML.
enum class XlsxCellType { empty, number, shared_string, inline_string, boolean, formula_string, error };

//! One stored cell. `text` holds the string of string cells, the raw value
//! text otherwise; `number` the parsed value of number and boolean cells.
struct XlsxCell {
    XlsxCellType type = XlsxCellType::empty;
    std::string text;
    double number = 0;
    int style = 0;  //!< index into XlsxBook::formats (cellXfs)

    bool is_string() const {
        return type == XlsxCellType::shared_string || type == XlsxCellType::inline_string ||
               type == XlsxCellType::formula_string;
    }
};

//! The resolved properties of one cell format (one cellXfs entry).
struct XlsxFormat {
    std::string num_format = "General";  //!< format code, e.g. "yyyy-mm-dd hh:mm:ss"
    bool wrap = false;
    std::string horizontal;  //!< "center", ... or empty
    std::string vertical;    //!< "center", ... or empty
    std::string font_color;  //!< "#RRGGBB" or empty
    bool bold = false;
    std::string fill_pattern;  //!< "solid", ... or empty
    std::string fill_color;    //!< "#RRGGBB" of the pattern's foreground, or empty
    std::string border_left, border_right, border_top, border_bottom;  //!< "thin", ... or empty
};

struct XlsxSheet {
    std::string name;
    std::map<std::pair<int, int>, XlsxCell> cells;  //!< (row, col) from zero
    bool frozen = false;
    std::string pane_top_left;  //!< pane topLeftCell, e.g. "A3"; empty without a pane
    int x_split = 0, y_split = 0;
    int max_row = -1, max_col = -1;  //!< highest stored row and column, -1 when none
    std::map<int, double> column_widths;  //!< column (from zero) -> width of its <col>, when set
    std::map<int, double> row_heights;    //!< row (from zero) -> its height in points, when set
    std::string autofilter;               //!< the sheet's filter range ("B2:D10"), empty without

    //! The cell at (row, col), or nullptr when none is stored.
    const XlsxCell* at(int row, int col) const;
    //! The cell at an A1 reference ("B3"), or nullptr.
    const XlsxCell* at(const std::string& ref) const;
};

struct XlsxBook {
    std::vector<XlsxSheet> sheets;  //!< in workbook order
    std::vector<XlsxFormat> formats;
    std::string author;  //!< dc:creator of docProps/core.xml

    std::vector<std::string> sheet_names() const;
    //! The sheet of that name; throws std::out_of_range when absent.
    const XlsxSheet& sheet(const std::string& name) const;
    //! The format of a stored cell.
    const XlsxFormat& format_of(const XlsxCell& cell) const;
};

//! Reads a workbook; throws std::runtime_error when it cannot be read.
XlsxBook read_xlsx(const std::string& path);

//! "B3" -> (2, 1); throws std::invalid_argument on a malformed reference.
std::pair<int, int> xlsx_cell_position(const std::string& ref);

//! The serial number the workbook uses for a date-time (1900 date system).
double xlsx_serial(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace dovrel
