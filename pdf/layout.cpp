// pdf/layout.cpp
//
// Text is measured with libharu's own metrics of the two standard fonts,
// read once into byte-indexed width tables, so that laying out a page never
// calls back into the library. Drawing happens in one pass: each flowable is
// measured and placed at the cursor, starting a new page when it does not
// fit in what is left of the current one.
#include "pdf/layout.h"

#include <hpdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace dovrel::pdf {

// ----------------------------------------------------------------- colours

Colour Colour::hex(std::string_view s) {
    if (!s.empty() && s.front() == '#') s.remove_prefix(1);
    auto channel = [&](std::size_t at) {
        return double(std::stoi(std::string(s.substr(at, 2)), nullptr, 16)) / 255.0;
    };
    return Colour{channel(0), channel(2), channel(4)};
}

// ----------------------------------------------------------- WinAnsi text

namespace {

// Code page 1252 bytes 0x80-0x9F and the Unicode characters they show.
constexpr std::array<std::uint16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char winansi_byte(std::uint32_t cp) {
    if (cp == '\t' || cp == '\n' || cp == '\r') return ' ';
    if (cp >= 0x20 && cp < 0x7F) return static_cast<char>(cp);
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
    for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace

std::string to_winansi(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t n = 0;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            out += '?';
            ++i;
            continue;
        }
        bool valid = i + n <= s.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid) {
            out += '?';
            ++i;
            continue;
        }
        out += winansi_byte(cp);
        i += n;
    }
    return out;
}

// --------------------------------------------------------------- rich text

RichText& RichText::plain(std::string_view text, bool bold) {
    if (!text.empty()) spans.push_back(Span{std::string(text), bold, false});
    return *this;
}

RichText& RichText::line_break() {
    spans.push_back(Span{{}, false, true});
    return *this;
}

RichText& RichText::append(const RichText& other) {
    spans.insert(spans.end(), other.spans.begin(), other.spans.end());
    return *this;
}

RichText& RichText::markup(std::string_view text) {
    bool bold = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t tag = text.find('<', start);
        const std::size_t stop = tag == std::string_view::npos ? text.size() : tag;
        plain(text.substr(start, stop - start), bold);
        if (tag == std::string_view::npos) break;
        const std::size_t close = text.find('>', tag);
        if (close == std::string_view::npos) {
            plain(text.substr(tag), bold);
            break;
        }
        const std::string_view name = text.substr(tag, close - tag + 1);
        if (name == "<b>")
            bold = true;
        else if (name == "</b>")
            bold = false;
        else if (name == "<br/>" || name == "<br>" || name == "<br />")
            line_break();
        else
            plain(name, bold);
        start = close + 1;
    }
    return *this;
}

std::string RichText::flat() const {
    std::string out;
    for (const Span& s : spans) out += s.line_break ? std::string("\n") : s.text;
    return out;
}

// ----------------------------------------------------------------- metrics

namespace {

struct Metrics {
    std::array<double, 256> regular{};  // width per byte, in 1/1000 of the size
    std::array<double, 256> bold{};
};

void ignore_error(HPDF_STATUS, HPDF_STATUS, void*) {}

const Metrics& metrics() {
    static Metrics m;
    static std::once_flag once;
    std::call_once(once, [] {
        HPDF_Doc doc = HPDF_New(ignore_error, nullptr);
        if (!doc) throw std::runtime_error("no se pudo iniciar la biblioteca de PDF");
        HPDF_Font regular = HPDF_GetFont(doc, "Helvetica", "WinAnsiEncoding");
        HPDF_Font bold = HPDF_GetFont(doc, "Helvetica-Bold", "WinAnsiEncoding");
        for (int b = 0; b < 256; ++b) {
            HPDF_BYTE byte = static_cast<HPDF_BYTE>(b == 0 ? ' ' : b);
            m.regular[b] = HPDF_Font_TextWidth(regular, &byte, 1).width;
            m.bold[b] = HPDF_Font_TextWidth(bold, &byte, 1).width;
        }
        HPDF_Free(doc);
    });
    return m;
}

double text_width(std::string_view bytes, bool bold, double size) {
    const auto& table = bold ? metrics().bold : metrics().regular;
    double w = 0;
    for (unsigned char c : bytes) w += table[c];
    return w * size / 1000.0;
}

// ------------------------------------------------------------- line breaking

struct Piece {
    std::string bytes;  // WinAnsi
    bool bold = false;
    double width = 0;
};

struct Word {
    std::vector<Piece> pieces;
    double width = 0;
};

struct Line {
    std::vector<Word> words;
    double width = 0;       // words and single spaces between them
    bool justify = false;   // spread over the width (not a paragraph's last line)
};

struct Token {
    bool line_break = false;
    Word word;
};

bool is_blank(char c) { return c == ' '; }

std::vector<Token> tokenize(const RichText& text, double size) {
    std::vector<Token> tokens;
    bool open = false;  // the last token is a word that the next piece may continue
    for (const Span& span : text.spans) {
        if (span.line_break) {
            tokens.push_back(Token{true, {}});
            open = false;
            continue;
        }
        const std::string bytes = to_winansi(span.text);
        std::size_t i = 0;
        while (i < bytes.size()) {
            if (is_blank(bytes[i])) {
                open = false;
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < bytes.size() && !is_blank(bytes[j])) ++j;
            Piece piece{bytes.substr(i, j - i), span.bold, 0};
            piece.width = text_width(piece.bytes, span.bold, size);
            if (!open) tokens.push_back(Token{false, {}});
            Word& word = tokens.back().word;
            word.width += piece.width;
            word.pieces.push_back(std::move(piece));
            open = j == bytes.size();
            i = j;
        }
    }
    return tokens;
}

// A word wider than the line is cut between characters, as long seals and
// cadenas have no blanks at all.
std::vector<Word> split_word(const Word& word, double avail, double size) {
    std::vector<Word> out(1);
    for (const Piece& piece : word.pieces) {
        Piece current{{}, piece.bold, 0};
        for (char c : piece.bytes) {
            const double w = text_width(std::string_view(&c, 1), piece.bold, size);
            if (out.back().width + current.width + w > avail &&
                (out.back().width > 0 || current.width > 0)) {
                if (!current.bytes.empty()) {
                    out.back().width += current.width;
                    out.back().pieces.push_back(current);
                }
                out.emplace_back();
                current = Piece{{}, piece.bold, 0};
            }
            current.bytes += c;
            current.width += w;
        }
        if (!current.bytes.empty()) {
            out.back().width += current.width;
            out.back().pieces.push_back(std::move(current));
        }
    }
    return out;
}

// A word up to `split_width` wide stays whole on a line of its own even when
// wider than `avail` (plain cell text may run into the cell's padding).
std::vector<Line> break_lines(const RichText& text, double size, double avail, double split_width = 0) {
    if (split_width < avail) split_width = avail;
    const double space = text_width(" ", false, size);
    std::vector<Line> lines;
    Line line;
    bool line_open = false;
    auto place = [&](Word word) {
        if (line_open && !line.words.empty() && line.width + space + word.width > avail) {
            line.justify = true;
            lines.push_back(std::move(line));
            line = Line{};
        }
        line_open = true;
        line.width += (line.words.empty() ? 0 : space) + word.width;
        line.words.push_back(std::move(word));
    };
    for (Token& token : tokenize(text, size)) {
        if (token.line_break) {
            lines.push_back(std::move(line));
            line = Line{};
            line_open = true;
            continue;
        }
        if (token.word.width > split_width) {
            for (Word& part : split_word(token.word, avail, size)) place(std::move(part));
        } else {
            place(std::move(token.word));
        }
    }
    // A text ending with a break has no empty line after it.
    if (!line.words.empty()) lines.push_back(std::move(line));
    return lines;
}

// ------------------------------------------------------------------ drawing

struct Fonts {
    HPDF_Font regular = nullptr;
    HPDF_Font bold = nullptr;
};

struct ErrorState {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void record_error(HPDF_STATUS error, HPDF_STATUS detail, void* user) {
    auto* state = static_cast<ErrorState*>(user);
    if (state->error == HPDF_OK) {
        state->error = error;
        state->detail = detail;
    }
}

// Where the first baseline of a block of lines lies below its top.
double first_baseline(double size, double leading) { return (leading - size) / 2 + 0.78 * size; }

void draw_lines(HPDF_Page page, const Fonts& fonts, const std::vector<Line>& lines,
                std::size_t first, std::size_t last, double size, double leading, Align align,
                double x, double top, double width, const Colour& colour) {
    if (first >= last) return;
    const double space = text_width(" ", false, size);
    HPDF_Page_SetRGBFill(page, HPDF_REAL(colour.r), HPDF_REAL(colour.g), HPDF_REAL(colour.b));
    HPDF_Page_BeginText(page);
    HPDF_Font current = nullptr;
    for (std::size_t i = first; i < last; ++i) {
        const Line& line = lines[i];
        const double baseline = top - (i - first) * leading - first_baseline(size, leading);
        double gap = space;
        double start = x;
        switch (align) {
            case Align::left:
                break;
            case Align::right:
                start = x + width - line.width;
                break;
            case Align::centre:
                start = x + (width - line.width) / 2;
                break;
            case Align::justify:
                if (line.justify && line.words.size() > 1)
                    gap = space + (width - line.width) / double(line.words.size() - 1);
                break;
        }
        double pen = start;
        for (const Word& word : line.words) {
            for (const Piece& piece : word.pieces) {
                HPDF_Font font = piece.bold ? fonts.bold : fonts.regular;
                if (font != current) {
                    HPDF_Page_SetFontAndSize(page, font, HPDF_REAL(size));
                    current = font;
                }
                HPDF_Page_TextOut(page, HPDF_REAL(pen), HPDF_REAL(baseline), piece.bytes.c_str());
                pen += piece.width;
            }
            pen += gap;
        }
    }
    HPDF_Page_EndText(page);
}

// One cell's content, measured for its inner width.
struct MeasuredCell {
    const CellContent* content = nullptr;
    std::vector<Line> lines;
    double size = 0, leading = 0;
    Align align = Align::left;
    HPDF_Image image = nullptr;
    double image_w = 0, image_h = 0;
    double height = 0;
};

class Writer {
public:
    explicit Writer(const DocumentInfo& info) {
        doc_ = HPDF_New(record_error, &errors_);
        if (!doc_) throw std::runtime_error("no se pudo iniciar la biblioteca de PDF");
        HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
        fonts_.regular = HPDF_GetFont(doc_, "Helvetica", "WinAnsiEncoding");
        fonts_.bold = HPDF_GetFont(doc_, "Helvetica-Bold", "WinAnsiEncoding");
        set_info(HPDF_INFO_AUTHOR, info.author);
        set_info(HPDF_INFO_CREATOR, info.creator);
        set_info(HPDF_INFO_TITLE, info.title);
        set_info(HPDF_INFO_SUBJECT, info.subject);
        set_info(HPDF_INFO_KEYWORDS, info.keywords);
        new_page();
    }
    ~Writer() { HPDF_Free(doc_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void add(const Flowable& f) {
        if (const auto* p = std::get_if<Paragraph>(&f)) paragraph(*p);
        else if (const auto* t = std::get_if<Table>(&f)) table(*t);
        else spacer(std::get<Spacer>(f).height);
        check();
    }

    std::string bytes() {
        if (HPDF_SaveToStream(doc_) != HPDF_OK) check();
        HPDF_ResetStream(doc_);
        std::string out(HPDF_GetStreamSize(doc_), '\0');
        HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
        HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()), &size);
        out.resize(size);
        check();
        return out;
    }

private:
    void set_info(HPDF_InfoType type, const std::string& value) {
        // Document information strings are in PDFDocEncoding, which agrees
        // with WinAnsi on the letters of Spanish.
        if (!value.empty()) HPDF_SetInfoAttr(doc_, type, to_winansi(value).c_str());
    }

    void check() {
        if (errors_.error != HPDF_OK)
            throw std::runtime_error("error de la biblioteca de PDF 0x" + hex(errors_.error) +
                                     " (" + std::to_string(errors_.detail) + ")");
    }
    static std::string hex(unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04X", v);
        return buf;
    }

    void new_page() {
        page_ = HPDF_AddPage(doc_);
        HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_LETTER, HPDF_PAGE_PORTRAIT);
        y_ = kPageHeight - kMargin;
        at_top_ = true;
    }
    double room() const { return y_ - kMargin; }

    void spacer(double h) {
        if (at_top_) return;  // a gap at the head of a page is dropped
        if (h > room()) {
            new_page();
            return;
        }
        y_ -= h;
    }

    void paragraph(const Paragraph& p) {
        const std::vector<Line> lines = break_lines(p.text, p.style.size, kFrameWidth);
        std::size_t i = 0;
        while (i < lines.size()) {
            std::size_t fit = static_cast<std::size_t>(std::floor((room() + 1e-6) / p.style.leading));
            if (fit == 0) {
                if (at_top_) throw std::runtime_error("un párrafo no cabe en la página");
                new_page();
                continue;
            }
            const std::size_t last = std::min(lines.size(), i + fit);
            draw_lines(page_, fonts_, lines, i, last, p.style.size, p.style.leading, p.style.align,
                       kMargin, y_, kFrameWidth, Colour{});
            y_ -= double(last - i) * p.style.leading;
            at_top_ = false;
            i = last;
            if (i < lines.size()) new_page();
        }
        if (p.style.space_after > 0) spacer(p.style.space_after);
    }

    MeasuredCell measure(const CellContent& content, double inner, const Table& t) {
        MeasuredCell m;
        m.content = &content;
        if (const auto* p = std::get_if<Paragraph>(&content)) {
            m.size = p->style.size;
            m.leading = p->style.leading;
            m.align = p->style.align;
            m.lines = break_lines(p->text, m.size, inner);
            m.height = double(m.lines.size()) * m.leading;
        } else if (const auto* s = std::get_if<PlainText>(&content)) {
            m.size = t.font_size;
            m.leading = 12;
            RichText text;
            std::size_t start = 0;
            const std::string& all = s->text;
            while (start <= all.size()) {
                std::size_t end = all.find('\n', start);
                if (end == std::string::npos) end = all.size();
                if (start > 0) text.line_break();
                text.plain(std::string_view(all).substr(start, end - start));
                start = end + 1;
            }
            m.lines = break_lines(text, m.size, inner, inner + t.pad_left + t.pad_right);
            m.height = double(m.lines.size()) * m.leading;
        } else if (const auto* img = std::get_if<Image>(&content)) {
            m.image = HPDF_LoadPngImageFromMem(doc_, reinterpret_cast<const HPDF_BYTE*>(img->png.data()),
                                               static_cast<HPDF_UINT>(img->png.size()));
            check();
            if (!m.image) throw std::runtime_error("imagen PNG no válida");
            const double w = HPDF_Image_GetWidth(m.image), h = HPDF_Image_GetHeight(m.image);
            const double scale = w > inner ? inner / w : 1.0;
            m.image_w = w * scale;
            m.image_h = h * scale;
            m.height = m.image_h;
        }
        return m;
    }

    void table(const Table& t) {
        const std::size_t columns = t.widths.size();
        double table_width = 0;
        for (double w : t.widths) table_width += w;
        const double x0 = kMargin + (kFrameWidth - table_width) / 2;
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            const auto& row = t.rows[r];
            std::vector<MeasuredCell> cells;
            double height = 0;
            for (std::size_t c = 0; c < columns; ++c) {
                static const CellContent kEmpty;
                const CellContent& content = c < row.size() ? row[c] : kEmpty;
                const double inner = t.widths[c] - t.pad_left - t.pad_right;
                cells.push_back(measure(content, inner, t));
                height = std::max(height, cells.back().height + t.pad_top + t.pad_bottom);
            }
            if (height > kPageHeight - 2 * kMargin + 1e-6)
                throw std::runtime_error("una fila de la tabla no cabe en una página");
            if (height > room() + 1e-6) new_page();
            draw_row(t, r, cells, x0, height, table_width);
            y_ -= height;
            at_top_ = false;
        }
    }

    void draw_row(const Table& t, std::size_t r, const std::vector<MeasuredCell>& cells, double x0,
                  double height, double table_width) {
        const double top = y_, bottom = y_ - height;
        std::optional<Colour> background = t.background;
        if (r < t.row_background.size() && t.row_background[r]) background = t.row_background[r];
        if (background) {
            HPDF_Page_SetRGBFill(page_, HPDF_REAL(background->r), HPDF_REAL(background->g),
                                 HPDF_REAL(background->b));
            HPDF_Page_Rectangle(page_, HPDF_REAL(x0), HPDF_REAL(bottom), HPDF_REAL(table_width),
                                HPDF_REAL(height));
            HPDF_Page_Fill(page_);
        }
        Colour text_colour = t.text_colour;
        if (r < t.row_text_colour.size() && t.row_text_colour[r]) text_colour = *t.row_text_colour[r];

        double x = x0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const MeasuredCell& m = cells[c];
            const double inner_w = t.widths[c] - t.pad_left - t.pad_right;
            const double inner_top = top - t.pad_top;
            const double inner_h = height - t.pad_top - t.pad_bottom;
            double content_top = inner_top;
            if (t.valign == VAlign::middle) content_top = inner_top - (inner_h - m.height) / 2;
            if (t.valign == VAlign::bottom) content_top = inner_top - (inner_h - m.height);
            const double left = x + t.pad_left;
            Align cell_align = t.align;
            if (c < t.column_align.size() && t.column_align[c]) cell_align = *t.column_align[c];
            if (std::holds_alternative<Paragraph>(*m.content)) {
                draw_lines(page_, fonts_, m.lines, 0, m.lines.size(), m.size, m.leading, m.align, left,
                           content_top, inner_w, Colour{});
            } else if (std::holds_alternative<PlainText>(*m.content)) {
                draw_lines(page_, fonts_, m.lines, 0, m.lines.size(), m.size, m.leading, cell_align,
                           left, content_top, inner_w, text_colour);
            } else if (m.image) {
                double ix = left;
                if (cell_align == Align::right) ix = left + inner_w - m.image_w;
                if (cell_align == Align::centre) ix = left + (inner_w - m.image_w) / 2;
                HPDF_Page_DrawImage(page_, m.image, HPDF_REAL(ix), HPDF_REAL(content_top - m.image_h),
                                    HPDF_REAL(m.image_w), HPDF_REAL(m.image_h));
            }
            x += t.widths[c];
        }

        auto stroke = [&](const Colour& colour, double ax, double ay, double bx, double by) {
            HPDF_Page_SetRGBStroke(page_, HPDF_REAL(colour.r), HPDF_REAL(colour.g), HPDF_REAL(colour.b));
            HPDF_Page_SetLineWidth(page_, HPDF_REAL(t.line_width));
            HPDF_Page_MoveTo(page_, HPDF_REAL(ax), HPDF_REAL(ay));
            HPDF_Page_LineTo(page_, HPDF_REAL(bx), HPDF_REAL(by));
            HPDF_Page_Stroke(page_);
        };
        if (t.inner_grid) {
            double gx = x0;
            for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
                gx += t.widths[c];
                stroke(*t.inner_grid, gx, top, gx, bottom);
            }
            if (r > 0) stroke(*t.inner_grid, x0, top, x0 + table_width, top);
        }
        for (const auto& [column, colour] : t.line_after_column) {
            double gx = x0;
            for (std::size_t c = 0; c <= column && c < t.widths.size(); ++c) gx += t.widths[c];
            stroke(colour, gx, top, gx, bottom);
        }
        if (t.box) {
            stroke(*t.box, x0, top, x0, bottom);
            stroke(*t.box, x0 + table_width, top, x0 + table_width, bottom);
            if (r == 0) stroke(*t.box, x0, top, x0 + table_width, top);
            if (r + 1 == t.rows.size()) stroke(*t.box, x0, bottom, x0 + table_width, bottom);
        }
    }

    HPDF_Doc doc_ = nullptr;
    ErrorState errors_;
    Fonts fonts_;
    HPDF_Page page_ = nullptr;
    double y_ = 0;
    bool at_top_ = true;
};

}  // namespace

std::string render(const std::vector<Flowable>& flowables, const DocumentInfo& info) {
    metrics();
    Writer writer(info);
    for (const Flowable& f : flowables) writer.add(f);
    return writer.bytes();
}

}  // namespace dovrel::pdf
