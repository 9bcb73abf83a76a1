// reports/text_files.h
//
// Delimited text files to one workbook, one sheet per file: customs
// data-stage files (".asc", fields split at "|", sheets named from c_glosa)
// and any other delimited text such as SAT's CFDI metadata (fields split at
// "~"). Also the column typing and the single-byte decoding that the 69-B
// list shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reports/report_table.h"

namespace dovrel {

//! Data-stage file endings (the last seven characters of the file name,
//! letter case counting) and the sheet keys they get.
const std::vector<std::pair<std::string, std::string>>& c_glosa();

//! How one file is read: its field separator and the key of its sheet (not
//! yet made unique within the workbook).
struct TextFileRule {
    char separator = '~';
    std::string sheet_key;
};

//! The rule for a file name (no folder): ".asc" in any letter case is data
//! stage ("|", c_glosa or the name without its extension), anything else "~"
//! and the name without its extension. The key is cut to 31 characters and
//! the characters a sheet name cannot hold ([ ] : * ? / \, an apostrophe at
//! either end) become "_"; an empty key becomes "Hoja".
TextFileRule text_file_rule(const std::string& file_name);

//! Single-byte Western text to UTF-8. Latin-1 maps each byte to the code
//! point of its value; with windows1252 the bytes 0x80-0x9F take their
//! Windows-1252 letters (euro sign, typographic quotes) instead of the
//! invisible control characters Latin-1 puts there.
std::string latin1_to_utf8(std::string_view bytes, bool windows1252 = false);
//! True when bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

//! How a column of fields is typed.
struct ColumnTyping {
    //! A column of whole numbers with empty cells becomes doubles (the 69-B
    //! list) instead of whole numbers with empty cells.
    bool whole_with_empties_as_double = false;
};

//! Types a column of fields: whole numbers when every non-empty field reads
//! as one, else decimal numbers when every one reads as such, else text.
//! Empty fields are empty cells. Numbers with a leading zero ("01000", a
//! postal or tariff code) or whole numbers of more than 15 digits (beyond the
//! precision a workbook keeps) make the column text, so no digit is lost.
std::vector<Cell> type_column(const std::vector<std::string_view>& fields,
                              const ColumnTyping& typing = {});

//! The name of a column whose heading is empty: "Columna N", N counting
//! columns from 1.
std::string empty_heading_name(std::size_t position);

//! Reads one delimited text file. A file starting with a UTF-16 byte-order
//! mark is decoded from UTF-16; otherwise text is taken as UTF-8 when the
//! whole file is well-formed UTF-8 (SAT's metadata) and as Latin-1 otherwise
//! (data-stage files); an encoding other than UTF-8 is logged. The first line
//! gives the headings; a separator at its end adds no column; every further
//! non-blank line is a row, padded to the headings. Records end at LF; in a
//! file whose first line ends in CR LF, a lone LF inside a quoted field is
//! part of the field. A pipe or FIFO is read once. A field longer than a cell
//! holds is logged with its line and column. Throws std::runtime_error with a
//! Spanish reason when the file cannot be read, has no heading line, or has a
//! line with a non-empty field beyond the headings (naming the line).
ReportTable read_text_file(const std::string& path, char separator);

//! A file that gave no sheet for a reason other than having no rows.
struct TextFileFailure {
    std::string file;    //!< the file's name, without its folder
    std::string reason;  //!< Spanish, for the log and the closing message
};

//! What a run in which no file gives a sheet leaves: a workbook of one empty
//! sheet, as the window writes, or nothing.
enum class EmptyWorkbook { write, skip };

struct TextFilesResult {
    std::size_t sheets = 0;  //!< sheets written
    std::vector<TextFileFailure> failures;
};

//! Writes every file, in order, as one sheet of a new workbook at save_file
//! (author "Dovrel CFDI"). A file that fails is logged ("No se pudo convertir
//! el archivo {name}: {reason}") and listed in the result; the others go on.
//! A file whose table is empty only logs "Reporte {key} sin datos.". Two files
//! of one sheet name both keep their data: the later sheet is named with
//! " (2)", " (3)", ... Throws std::runtime_error when the workbook itself
//! cannot be written.
TextFilesResult text_files_to_excel(const std::vector<std::string>& files,
                                    const std::string& save_file,
                                    EmptyWorkbook when_empty = EmptyWorkbook::write);

}  // namespace dovrel
