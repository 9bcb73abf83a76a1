// reports/sheet_xml.h
//
// Internal to the workbook writer: how a value becomes sheet text and XML.
// Texts are made displayable (bytes XML cannot hold written "\xNN"), measured
// in the unit of a column width, and a table's rows are written as the sheet
// XML libxlsxwriter writes for the same cells, so that the writer can turn
// rows into XML on several threads and still give the library's bytes.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfdi/cell.h"
#include "reports/workbook_writer.h"

namespace dovrel::xlsx {

// Limits of the workbook format.
inline constexpr std::size_t max_rows = 1048576;
inline constexpr std::size_t max_cols = 16384;
// The fewest rows a writer may be told a sheet holds: an empty row, the
// headings and one row of data.
inline constexpr std::size_t min_sheet_rows = 3;
inline constexpr std::size_t max_string_bytes = 32767;  // characters, in fact; see fit_string
inline constexpr int max_sheet_name_chars = 31;

// Texts wider than this (paths, descriptions) are cut at the column edge.
inline constexpr double text_width_cap = 60;
// Room beyond the measured text, for font differences between programs.
inline constexpr double width_margin = 1;
// The filter's drop-down button covers the right end of a heading.
inline constexpr double filter_button_width = 2.5;
// Heading lines: a wrapped heading takes at most this many.
inline constexpr int max_heading_lines = 3;
inline constexpr double line_height_points = 15;

// ---------------------------------------------------------------------------
// Texts on their way to a cell

//! A cell holds at most 32,767 characters; a longer text is cut there (at a
//! character boundary) rather than failing the whole workbook. The result is
//! the text itself when it ends a whole string, else a copy in scratch.
const char* fit_string(std::string_view text, std::string& scratch);

//! "YYYY-MM-DD HH:MM:SS", for a date outside the workbook's calendar.
std::string datetime_text(const DateTime& t);

//! Whether a date-time is a date of the workbook's calendar: a year from
//! 1900 to 9999 and every other field within its range. Any other is
//! written as its text (datetime_text): the workbook library has no answer
//! for a thirteenth month, and for some it overflows its stack.
inline bool in_workbook_calendar(const DateTime& t) {
    return t.year >= 1900 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 &&
           t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

//! For metadata and sheet names, which take no backslash: each byte that
//! cannot be shown becomes the replacement character.
std::string valid_utf8(const std::string& text);

//! The text itself when every byte of it can go into a cell as it is, else a
//! copy in scratch where each byte that cannot is written "\xNN". When width
//! is given it receives the width of what is shown.
std::string_view displayable(std::string_view text, std::string& scratch, double* width = nullptr);

// ---------------------------------------------------------------------------
// Column widths, in the unit of the format's column width (the digit "0" of
// Calibri 11)

double text_width(std::string_view text);
//! Width of the narrowest wrap of a heading into at most three lines, broken
//! at blanks only (never inside a word), and the number of lines it takes.
std::pair<double, int> wrapped_width(std::string_view text);
//! Characters a number takes in the "General" format (at most 11).
double number_width(double d);

extern const double datetime_width;
extern const double date_width;
extern const double boolean_width;  //!< "VERDADERO", the longest yes/no

// ---------------------------------------------------------------------------
// Rows as sheet XML

//! Column letters of a zero-based column ("A", "AB").
std::string column_letters(std::size_t col);

//! Style indexes of the two date formats, made when first needed.
struct DateStyles {
    std::function<int()> datetime, date;
};

//! What a block of rows gave besides its XML.
struct RowsOutline {
    std::vector<float> widths;  //!< widest value of each column of the table, before the cap
    int first_row = INT_MAX, last_row = -1;  //!< first and last rows holding a cell
    std::size_t min_col = SIZE_MAX, max_col = 0;  //!< of the table, among cells written
};

//! Appends the rows of stored rows [from, to) as sheet XML, the first one at
//! row; returns the row after the last.
int append_rows(const TableCells& table, std::size_t from, std::size_t to, int row, int first_col,
                const std::vector<std::string>& letters, const DateStyles& styles, std::string& xml,
                RowsOutline& outline);

}  // namespace dovrel::xlsx
