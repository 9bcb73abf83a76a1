// pdf/layout.h
//
// A small page-layout engine over libharu: paragraphs of rich text (bold
// runs, forced line breaks) wrapped and aligned, tables with fixed column
// widths, padding, backgrounds, grid lines and cell alignment, PNG images
// and spacers, flowing top to bottom over US Letter pages with 36 pt margins.
// A table row is never split across pages; a flowable marked keep_with_next
// goes to the next page with what follows it; a running heading is repeated
// at the top of continuation pages. Text is set in the standard Helvetica and
// Helvetica-Bold fonts in WinAnsi encoding; a word holding a character that
// encoding cannot show is set in DejaVu Sans (embedded, subset), and a
// character that font lacks as well (most emoji) prints as U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::pdf {

constexpr double kPageWidth = 612, kPageHeight = 792, kMargin = 36;
constexpr double kFrameWidth = kPageWidth - 2 * kMargin;
constexpr double kCm = 72.0 / 2.54;

enum class Align { left, right, centre, justify };
enum class VAlign { top, middle, bottom };

struct Colour {
    double r = 0, g = 0, b = 0;
    static Colour hex(std::string_view rrggbb);  //!< "#0068B8"
    bool operator==(const Colour&) const = default;
};

//! One run of rich text: text in one weight, or a forced line break.
struct Span {
    std::string text;  //!< UTF-8
    bool bold = false;
    bool line_break = false;
};

//! Text with bold runs and line breaks. Values taken from a document go in
//! with plain() and are shown literally; the program's own labels use the
//! markup "<b>", "</b>" and "<br/>".
class RichText {
public:
    RichText() = default;
    RichText& markup(std::string_view text);
    RichText& plain(std::string_view text, bool bold = false);
    RichText& line_break();
    RichText& append(const RichText& other);
    bool empty() const { return spans.empty(); }
    //! The text with "\n" for breaks and no weights (tests, messages).
    std::string flat() const;

    std::vector<Span> spans;
};

struct ParagraphStyle {
    double size = 9;
    double leading = 12;
    Align align = Align::left;
    double space_after = 0;
};

struct Paragraph {
    RichText text;
    ParagraphStyle style;
    //! Its last line goes to the next page with the flowable that follows.
    bool keep_with_next = false;
};

//! Regular text, each "\n"-separated line on a line of its own (wrapped
//! when wider than its cell), 12 pt leading.
struct PlainText {
    std::string text;
};

struct Image {
    std::string png;  //!< PNG bytes; drawn one pixel per point, scaled down
                      //!< to the cell's inner width when wider
};

using CellContent = std::variant<std::monostate, Paragraph, PlainText, Image>;

struct Table {
    std::vector<double> widths;
    std::vector<std::vector<CellContent>> rows;
    // Style, for every cell unless a per-row or per-column entry says otherwise.
    double pad_left = 6, pad_right = 6, pad_top = 3, pad_bottom = 3;
    double font_size = 8;  //!< plain text only
    Align align = Align::left;  //!< plain text and images
    std::vector<std::optional<Align>> column_align;  //!< by column
    VAlign valign = VAlign::bottom;
    std::optional<Colour> background;
    std::vector<std::optional<Colour>> row_background;  //!< by row
    Colour text_colour{};  //!< plain text
    std::vector<std::optional<Colour>> row_text_colour;  //!< by row
    std::optional<Colour> inner_grid;  //!< 1 pt lines between cells
    std::optional<Colour> box;         //!< 1 pt line around the table
    std::vector<std::pair<std::size_t, Colour>> line_after_column;  //!< 1 pt vertical line
    double line_width = 1;
    //! Starts a new page rather than leave its end and the next flowable's
    //! start on different pages.
    bool keep_with_next = false;
    //! The first row is a heading: it never stands alone at a page's foot.
    bool heading_row = false;
};

struct Spacer {
    double height = 0;
    bool keep_with_next = false;
};

//! From here on, every new page starts with this table (a heading row),
//! until a RunningHeading without table.
struct RunningHeading {
    std::optional<Table> table;
};

using Flowable = std::variant<Paragraph, Table, Spacer, RunningHeading>;

struct DocumentInfo {
    std::string author, creator, title, subject, keywords;
    //! With page_footer, every page ends with a small line: `footer` on the
    //! left and "Página n de m" on the right, in the bottom margin.
    bool page_footer = false;
    std::string footer;
};

//! Lays the flowables out and returns the PDF file's bytes. Throws
//! std::runtime_error when the document cannot be made (a table row taller
//! than a page, a PNG the library rejects, a failure of the library).
std::string render(const std::vector<Flowable>& flowables, const DocumentInfo& info);

//! The WinAnsi (code page 1252) bytes of UTF-8 text; "?" for anything else.
std::string to_winansi(std::string_view utf8);

//! Whether every character of the UTF-8 text has a WinAnsi byte.
bool fits_winansi(std::string_view utf8);

}  // namespace dovrel::pdf
