// pdf/layout.cpp
//
// Text is measured with libharu's own metrics of the two standard fonts,
// read once into byte-indexed width tables, so that laying out a page never
// calls back into the library. Drawing happens in one pass: each flowable is
// measured and placed at the cursor, starting a new page when it does not
// fit in what is left of the current one.
//
// Words that WinAnsi cannot hold are set in DejaVu Sans through libharu's
// UTF-8 encoder; its widths come from a document of their own, kept for the
// process behind a lock, since such words are rare.
#include "pdf/layout.h"

#include <hpdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

namespace dovrel::pdf {

// ----------------------------------------------------------------- colours

Colour Colour::hex(std::string_view s) {
    // Accepts an optional leading '#', then reads three two-digit hex channels scaled to 0-1:
    // "#FF8000" gives (1, 0.502, 0). A pair that is not hex makes std::stoi throw.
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

// Maps a code point to its code page 1252 byte. Tab, newline and carriage return become a space;
// ASCII and U+00A0-U+00FF keep their value; the 0x80-0x9F characters are looked up in kCp1252High
// (U+20AC gives 0x80). The zero holes are skipped so that no code point lands on an unused byte,
// and anything else becomes '?'.
char winansi_byte(std::uint32_t cp) {
    if (cp == '\t' || cp == '\n' || cp == '\r') return ' ';
    if (cp >= 0x20 && cp < 0x7F) return static_cast<char>(cp);
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
    for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] != 0 && kCp1252High[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace

// Decodes UTF-8 by hand and writes one WinAnsi byte per character: "é" (C3 A9) gives 0x03 << 6 |
// 0x29 = 0xE9. A bad lead byte, a missing continuation byte or a sequence cut short by the end
// writes one '?' and advances a single byte, so the bytes after it are read again as new
// characters.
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

namespace {

// Code points of UTF-8 text; a malformed byte reads as U+FFFD.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. n is 0 for a continuation byte or an invalid lead, which
        // then counts as malformed below.
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool valid = n > 0 && i + n <= s.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += cp;
        i += n;
    }
    return out;
}

// Encodes one code point in one to four UTF-8 bytes, chosen by its range.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// A literal '?' fits, even though winansi_byte also returns '?' for it. A malformed byte decodes
// to U+FFFD, which does not fit.
bool fits_winansi(std::string_view s) {
    for (char32_t cp : decode_utf8(s))
        if (cp != U'?' && winansi_byte(cp) == '?') return false;
    return true;
}

// --------------------------------------------------------------- rich text

RichText& RichText::plain(std::string_view text, bool bold) {
    // Empty text adds no span, so the empty stretches that markup finds between tags leave nothing
    // behind.
    if (!text.empty()) spans.push_back(Span{std::string(text), bold, false});
    return *this;
}

RichText& RichText::line_break() {
    // A break is a span with no text and line_break set; flat and tokenize treat it as a forced
    // new line.
    spans.push_back(Span{{}, false, true});
    return *this;
}

RichText& RichText::append(const RichText& other) {
    spans.insert(spans.end(), other.spans.begin(), other.spans.end());
    return *this;
}

// Only <b>, </b> and the three forms of <br> are tags. Bold does not nest, since </b> turns it off
// whatever came before. Any other text in angle brackets is kept as literal text in the current
// weight, and a '<' with no '>' after it keeps the rest as text: "a <b>x</b> <i>" gives "a ", bold
// "x", " " and "<i>".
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
    // Each break becomes "\n"; weights are lost.
    for (const Span& s : spans) out += s.line_break ? std::string("\n") : s.text;
    return out;
}

// ----------------------------------------------------------------- metrics

namespace {

// Widths of the 256 WinAnsi bytes in Helvetica and Helvetica-Bold, in thousandths of the font
// size.
struct Metrics {
    std::array<double, 256> regular{};  // width per byte, in 1/1000 of the size
    std::array<double, 256> bold{};
};

// A libharu error handler that drops errors, for documents used only to measure.
void ignore_error(HPDF_STATUS, HPDF_STATUS, void*) {}

// Fills the tables on first use. std::call_once makes this safe across threads, and if the lambda
// throws, the flag stays unset so that a later call tries again. Byte 0 is measured as a space.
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

// Sums the byte widths and scales by size: a byte 556 wide at size 10 adds 5.56 points. The bytes
// must already be WinAnsi.
double text_width(std::string_view bytes, bool bold, double size) {
    const auto& table = bold ? metrics().bold : metrics().regular;
    double w = 0;
    for (unsigned char c : bytes) w += table[c];
    return w * size / 1000.0;
}

// ------------------------------------------------------------ Unicode font

// fonts-dejavu-core, regular and bold.
const char* const kUnicodeFontPath[2] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                         "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};

// The code points a TrueType font has glyphs for, read from its cmap
// (format 12 when present, else format 4). libharu would draw a character
// without glyph as a blank, which would hide it.
class Coverage {
public:
    // Below U+10000 the answer comes from the bitmap filled by read. If read never got that far,
    // the bitmap is empty and every lookup falls through to the map.
    bool has(char32_t cp) const { return cp < bmp_.size() ? bmp_[cp] : wide_.count(cp) > 0; }

    // Walks the sfnt table directory (a count at offset 4, then 16-byte records from offset 12) to
    // find cmap, then scans its encoding records, keeping only platform 0 or 3 subtables. A read
    // past the end of the file throws std::out_of_range from u16 or from f.compare. That is caught
    // below and the font counts as unreadable, so a missing or truncated file returns false.
    bool read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto u16 = [&](std::size_t at) -> std::uint32_t {
            if (at + 2 > f.size()) throw std::out_of_range("cmap");
            return (std::uint32_t(std::uint8_t(f[at])) << 8) | std::uint8_t(f[at + 1]);
        };
        auto u32 = [&](std::size_t at) -> std::uint32_t { return (u16(at) << 16) | u16(at + 2); };
        try {
            std::size_t cmap = 0;
            for (std::uint32_t t = 0, n = u16(4); t < n; ++t)
                if (f.compare(12 + 16 * t, 4, "cmap") == 0) cmap = u32(12 + 16 * t + 8);
            // With no cmap table the font cannot be used.
            if (cmap == 0) return false;
            std::size_t format4 = 0, format12 = 0;
            for (std::uint32_t r = 0, n = u16(cmap + 2); r < n; ++r) {
                const std::size_t at = cmap + 4 + 8 * r;
                const std::size_t table = cmap + u32(at + 4);
                if (u16(at) != 3 && u16(at) != 0) continue;
                // A later format 12 subtable replaces an earlier one; for format 4 the first one
                // found is kept.
                if (u16(table) == 12) format12 = table;
                if (u16(table) == 4 && !format4) format4 = table;
            }
            bmp_.assign(0x10000, false);
            if (format12) {
                // Format 12: groups of 12 bytes (start, end, start glyph) follow a 16-byte header,
                // and every code point of each group is marked. The 0x110000 bound stops a corrupt
                // end value from running past Unicode.
                for (std::uint32_t g = 0, n = u32(format12 + 12); g < n; ++g) {
                    const std::size_t at = format12 + 16 + 12 * g;
                    for (std::uint32_t cp = u32(at), end = u32(at + 4); cp <= end && cp < 0x110000; ++cp)
                        mark(cp);
                }
                return true;
            }
            if (!format4) return false;
            // Format 4: segCountX2 at offset 6 is halved. The parallel arrays of segment ends, a
            // 2-byte pad, then starts, deltas and range offsets are laid out from offset 14.
            const std::size_t segments = u16(format4 + 6) / 2;
            const std::size_t ends = format4 + 14, starts = ends + 2 * segments + 2;
            const std::size_t deltas = starts + 2 * segments, offsets = deltas + 2 * segments;
            for (std::size_t i = 0; i < segments; ++i) {
                const std::uint32_t start = u16(starts + 2 * i), end = u16(ends + 2 * i);
                const std::uint32_t delta = u16(deltas + 2 * i), offset = u16(offsets + 2 * i);
                // U+FFFF is left out, since format 4 closes its last segment there.
                for (std::uint32_t cp = start; cp <= end && cp < 0xFFFF; ++cp) {
                    std::uint32_t glyph = 0;
                    // Glyph 0 is the missing glyph, so a code point is covered only when it maps
                    // to another glyph. With a range offset, the glyph id is read at that offset
                    // counted from the entry's own position in the offsets array.
                    if (offset == 0) {
                        glyph = (cp + delta) & 0xFFFF;
                    } else {
                        glyph = u16(offsets + 2 * i + offset + 2 * (cp - start));
                        if (glyph != 0) glyph = (glyph + delta) & 0xFFFF;
                    }
                    if (glyph != 0) mark(cp);
                }
            }
            return true;
        } catch (const std::out_of_range&) {
            return false;
        }
    }

private:
    // BMP code points go into the bitmap, the rest into the map.
    void mark(char32_t cp) {
        if (cp < bmp_.size()) bmp_[cp] = true;
        else wide_.insert({cp, true});
    }
    std::vector<bool> bmp_;
    std::map<char32_t, bool> wide_;
};

// Process-wide DejaVu Sans state: the coverage of the regular (0) and bold (1) faces, a document
// used only to measure, and a cache of widths per code point. available is true only when both
// cmaps were read and both fonts loaded.
struct UnicodeFonts {
    bool available = false;
    Coverage coverage[2];
    HPDF_Doc doc = nullptr;
    HPDF_Font font[2] = {nullptr, nullptr};
    // Guards doc, font and widths, which unicode_width uses from any thread.
    std::mutex mutex;
    std::map<char32_t, double> widths[2];
};

UnicodeFonts& unicode_fonts() {
    static UnicodeFonts u;
    static std::once_flag once;
    // Any failed step returns with available still false, and make_piece then falls back to
    // Helvetica with '?'.
    std::call_once(once, [] {
        if (!u.coverage[0].read(kUnicodeFontPath[0]) || !u.coverage[1].read(kUnicodeFontPath[1])) return;
        u.doc = HPDF_New(ignore_error, nullptr);
        if (!u.doc || HPDF_UseUTFEncodings(u.doc) != HPDF_OK) return;
        for (int b = 0; b < 2; ++b) {
            // Loaded without embedding, since this document is only used to measure.
            const char* name = HPDF_LoadTTFontFromFile(u.doc, kUnicodeFontPath[b], HPDF_FALSE);
            u.font[b] = name ? HPDF_GetFont(u.doc, name, "UTF-8") : nullptr;
            if (!u.font[b]) return;
        }
        u.available = true;
    });
    return u;
}

// Width of one character in DejaVu Sans, in 1/1000 of the size.
double unicode_width(char32_t cp, bool bold) {
    UnicodeFonts& u = unicode_fonts();
    std::lock_guard lock(u.mutex);
    // try_emplace inserts a 0 placeholder and reports whether the entry is new. Only a new code
    // point is measured, under the lock, because the libharu document is shared.
    auto [at, fresh] = u.widths[bold].try_emplace(cp, 0.0);
    if (fresh) {
        std::string bytes;
        append_utf8(bytes, cp);
        at->second = HPDF_Font_TextWidth(u.font[bold], reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                         static_cast<HPDF_UINT>(bytes.size()))
                         .width;
    }
    return at->second;
}

// ------------------------------------------------------------- line breaking

struct Piece {
    std::string bytes;  // WinAnsi, or UTF-8 when unicode
    bool bold = false;
    double width = 0;
    bool unicode = false;  // set in DejaVu Sans
};

// A word in Helvetica when WinAnsi holds all of it, else in DejaVu Sans,
// where a character the font lacks becomes U+FFFD.
Piece make_piece(std::u32string_view word, bool bold, double size) {
    // A word stays in Helvetica when each character maps to WinAnsi (a literal '?' included). It
    // also stays there when DejaVu Sans is not available, and then unmappable characters become
    // '?'. Otherwise the whole word goes to DejaVu Sans, where characters above U+FFFF or without
    // a glyph are shown and measured as U+FFFD. unicode_fonts is only touched when a word needs
    // it.
    Piece p{{}, bold, 0, false};
    bool winansi = true;
    for (char32_t cp : word) winansi = winansi && (cp == U'?' || winansi_byte(cp) != '?');
    UnicodeFonts* u = winansi ? nullptr : &unicode_fonts();
    if (!u || !u->available) {
        for (char32_t cp : word) p.bytes += winansi_byte(cp);
        p.width = text_width(p.bytes, bold, size);
        return p;
    }
    p.unicode = true;
    for (char32_t cp : word) {
        const char32_t shown = cp < 0x10000 && u->coverage[bold].has(cp) ? cp : U'\uFFFD';
        append_utf8(p.bytes, shown);
        p.width += unicode_width(shown, bold) * size / 1000.0;
    }
    return p;
}

// The characters of a piece, each as its bytes.
std::vector<std::string_view> characters(const Piece& piece) {
    // In a DejaVu piece a character is its lead byte plus the continuation bytes after it; in a
    // WinAnsi piece each byte is one character.
    std::vector<std::string_view> out;
    const std::string_view b = piece.bytes;
    for (std::size_t i = 0; i < b.size();) {
        std::size_t n = 1;
        if (piece.unicode)
            while (i + n < b.size() && (static_cast<unsigned char>(b[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(b.substr(i, n));
        i += n;
    }
    return out;
}

double character_width(std::string_view c, const Piece& piece, double size) {
    if (!piece.unicode) return text_width(c, piece.bold, size);
    // The bytes are a single UTF-8 character, so the first decoded code point is all of it.
    return unicode_width(decode_utf8(c)[0], piece.bold) * size / 1000.0;
}

struct Word {
    // A word holds several pieces when a span boundary falls inside it (bold and regular letters,
    // or mixed fonts). The pieces are drawn touching, and width is their sum.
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

bool is_blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

// Splits the spans into words at blanks, plus break tokens. Text of consecutive spans with no
// blank between them forms one word: "<b>Fo</b>o bar" gives the word [Fo, o] and the word [bar].
std::vector<Token> tokenize(const RichText& text, double size) {
    std::vector<Token> tokens;
    bool open = false;  // the last token is a word that the next piece may continue
    for (const Span& span : text.spans) {
        if (span.line_break) {
            tokens.push_back(Token{true, {}});
            open = false;
            continue;
        }
        const std::u32string text = decode_utf8(span.text);
        std::size_t i = 0;
        while (i < text.size()) {
            if (is_blank(text[i])) {
                open = false;
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < text.size() && !is_blank(text[j])) ++j;
            Piece piece = make_piece(std::u32string_view(text).substr(i, j - i), span.bold, size);
            if (!open) tokens.push_back(Token{false, {}});
            Word& word = tokens.back().word;
            word.width += piece.width;
            word.pieces.push_back(std::move(piece));
            // The word stays open only if the span ended inside it, so that the next span's first
            // characters join it; a blank or a break closes it.
            open = j == text.size();
            i = j;
        }
    }
    return tokens;
}

// A word wider than the line is cut between characters, as long seals and
// cadenas have no blanks at all.
std::vector<Word> split_word(const Word& word, double avail, double size) {
    // Fills each part greedily, character by character. A character that would push the part past
    // avail starts a new part, unless the part is still empty, so each part holds at least one
    // character even when that character is wider than avail. Piece boundaries are kept, so a part
    // may hold pieces of both weights.
    std::vector<Word> out(1);
    for (const Piece& piece : word.pieces) {
        Piece current{{}, piece.bold, 0, piece.unicode};
        for (std::string_view c : characters(piece)) {
            const double w = character_width(c, piece, size);
            if (out.back().width + current.width + w > avail &&
                (out.back().width > 0 || current.width > 0)) {
                if (!current.bytes.empty()) {
                    out.back().width += current.width;
                    out.back().pieces.push_back(current);
                }
                out.emplace_back();
                current = Piece{{}, piece.bold, 0, piece.unicode};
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
    // split_width is never below avail. Words wider than split_width are cut at avail, while a
    // word between the two goes whole onto a line of its own.
    if (split_width < avail) split_width = avail;
    // Words are joined by one regular-weight space, the same gap draw_lines uses.
    const double space = text_width(" ", false, size);
    std::vector<Line> lines;
    Line line;
    bool line_open = false;
    // Greedy filling: a word that would pass avail after a space ends the line, which is then
    // marked for justification. The first word of a line is taken whatever its width. With avail
    // 100 and space 3, words of 60 and 50 need 113, so the 50 starts the next line.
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
        // A forced break ends the line unjustified, like a paragraph's last line. Two breaks in a
        // row leave an empty line, which still takes a leading.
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
    HPDF_Doc doc = nullptr;
    HPDF_Font regular = nullptr;
    HPDF_Font bold = nullptr;
    HPDF_Font unicode[2] = {nullptr, nullptr};

    // DejaVu Sans is embedded only in the documents that need it.
    HPDF_Font get(bool is_bold, bool is_unicode) {
        // WinAnsi pieces use Helvetica. A DejaVu face is loaded and embedded into this document
        // the first time a piece needs it, and a failure to load throws.
        if (!is_unicode) return is_bold ? bold : regular;
        HPDF_Font& font = unicode[is_bold];
        if (!font) {
            // libharu's UTF encodings are enabled once, before the first TrueType font, so that
            // the "UTF-8" encoder can be used.
            if (!unicode[0] && !unicode[1]) HPDF_UseUTFEncodings(doc);
            const char* name = HPDF_LoadTTFontFromFile(doc, kUnicodeFontPath[is_bold], HPDF_TRUE);
            font = name ? HPDF_GetFont(doc, name, "UTF-8") : nullptr;
            if (!font) throw std::runtime_error(std::string("no se pudo cargar la fuente ") + kUnicodeFontPath[is_bold]);
        }
        return font;
    }
};

// Keeps only the first error libharu reports, so the message that check builds names the earliest
// failure.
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

// Draws lines [first, last) with the top of the first line at top, one leading lower per line; y
// grows upward, as in PDF. x and width are the frame the alignment works in.
void draw_lines(HPDF_Page page, Fonts& fonts, const std::vector<Line>& lines,
                std::size_t first, std::size_t last, double size, double leading, Align align,
                double x, double top, double width, const Colour& colour) {
    if (first >= last) return;
    const double space = text_width(" ", false, size);
    HPDF_Page_SetRGBFill(page, HPDF_REAL(colour.r), HPDF_REAL(colour.g), HPDF_REAL(colour.b));
    HPDF_Page_BeginText(page);
    HPDF_Font current = nullptr;
    for (std::size_t i = first; i < last; ++i) {
        const Line& line = lines[i];
        // With size 10 and leading 12, the first baseline lies (12 - 10) / 2 + 7.8 = 8.8 below
        // top, and each next one 12 further down.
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
                // Only lines ended by wrapping and holding two or more words are spread: the
                // leftover width is shared among the gaps, so frame width 200, line width 180 and
                // 5 words add 5 to each space. Right and centre alignment use the measured width,
                // so a line wider than the frame starts left of x.
                if (line.justify && line.words.size() > 1)
                    gap = space + (width - line.width) / double(line.words.size() - 1);
                break;
        }
        double pen = start;
        for (const Word& word : line.words) {
            for (const Piece& piece : word.pieces) {
                HPDF_Font font = fonts.get(piece.bold, piece.unicode);
                // The font is set only when it changes between pieces; current starts null, so the
                // first piece sets it.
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
    // Points into the table's row or at the shared empty cell, so the table must outlive the
    // measurement.
    const CellContent* content = nullptr;
    std::vector<Line> lines;
    double size = 0, leading = 0;
    Align align = Align::left;
    // Set only when the image was loaded into the document; measuring ahead leaves it null.
    HPDF_Image image = nullptr;
    double image_w = 0, image_h = 0;
    double height = 0;
};

// The pixel size a PNG declares in its header.
bool png_size(const std::string& png, double& w, double& h) {
    // Reads the big-endian width and height at offsets 16 and 20, inside the IHDR chunk. Data
    // shorter than 24 bytes, or without IHDR at offset 12, is rejected.
    if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return false;
    auto u32 = [&](std::size_t at) {
        return double((std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
                      (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]));
    };
    w = u32(16);
    h = u32(20);
    return true;
}

bool keeps_with_next(const Flowable& f) {
    if (const auto* p = std::get_if<Paragraph>(&f)) return p->keep_with_next;
    if (const auto* t = std::get_if<Table>(&f)) return t->keep_with_next;
    if (const auto* s = std::get_if<Spacer>(&f)) return s->keep_with_next;
    return true;  // a running heading takes no room and joins what is around it
}

class Writer {
public:
    // The document's errors go to errors_ and are raised by check. The constructor opens the first
    // page, so a page exists before anything is added.
    explicit Writer(const DocumentInfo& info) : info_(info) {
        doc_ = HPDF_New(record_error, &errors_);
        if (!doc_) throw std::runtime_error("no se pudo iniciar la biblioteca de PDF");
        HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
        fonts_.doc = doc_;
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

    //! Places flowable i of the list; the list lets it look at what follows.
    void add(const std::vector<Flowable>& all, std::size_t i) {
        const Flowable& f = all[i];
        // A running heading sets or clears the table redrawn at the top of each new page, and its
        // height is kept for page_room. It takes no room where it appears.
        if (const auto* h = std::get_if<RunningHeading>(&f)) {
            running_ = h->table;
            running_height_ = running_ ? table_height(*running_, false) : 0;
            // It is drawn from copies: keep no cells measured for this one.
            if (running_)
                for (std::size_t r = 0; r < running_->rows.size(); ++r) measured_.erase({&*running_, r});
            return;
        }
        const bool keep = keeps_with_next(f);
        // Only the first flowable of a chain makes this check. The ones after it were counted in
        // chain, and in_chain_ keeps them from moving the chain again. On a fresh page, moving
        // would gain nothing, hence !at_top_.
        if (keep && !in_chain_) {
            // The whole chain, up to the first part of the flowable that
            // ends it, goes to a new page when it fits there but not here.
            const double chain = height_of(f, false) + chain_after(all, i + 1);
            if (chain > room() + 1e-6 && chain <= page_room() + 1e-6 && !at_top_) new_page();
        }
        in_chain_ = keep;
        // A paragraph that keeps with its next learns how much must follow its last line on the
        // same page.
        if (const auto* p = std::get_if<Paragraph>(&f)) paragraph(*p, p->keep_with_next ? chain_after(all, i + 1) : 0);
        else if (const auto* t = std::get_if<Table>(&f)) table(*t);
        else spacer(std::get<Spacer>(f).height);
        // Library errors are raised after each flowable, close to their cause.
        check();
    }

    std::string bytes() {
        // Footers come last because "Página n de N" needs the final page count. The document is
        // saved to libharu's memory stream, rewound and copied out, and size is updated to the
        // bytes actually read.
        if (info_.page_footer) footers();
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
        // At least four hex digits: 0x10 gives "0010".
        std::snprintf(buf, sizeof buf, "%04X", v);
        return buf;
    }

    // Pages are letter size, portrait. The cursor goes to the top margin and at_top_ is set; a
    // running heading is then drawn from a local copy, which clears at_top_ again.
    void new_page() {
        page_ = HPDF_AddPage(doc_);
        HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_LETTER, HPDF_PAGE_PORTRAIT);
        pages_.push_back(page_);
        y_ = kPageHeight - kMargin;
        at_top_ = true;
        if (running_) {
            const Table heading = *running_;
            table(heading);
        }
    }
    // y_ counts up from the page bottom, so room is what lies between the cursor and the bottom
    // margin.
    double room() const { return y_ - kMargin; }
    // What a fresh page offers below the running heading.
    double page_room() const { return kPageHeight - 2 * kMargin - running_height_; }

    // Height of the flowables from `from` on that keep with their next, and
    // of the first part (first line, first row) of the one that ends them.
    double chain_after(const std::vector<Flowable>& all, std::size_t from) {
        // For a paragraph with keep_with_next followed by a table, this adds only the table's
        // first row. Flowables that keep count whole, the first one that does not counts only its
        // first part, and running headings keep and count 0.
        double h = 0;
        for (std::size_t j = from; j < all.size(); ++j) {
            const bool keep = keeps_with_next(all[j]);
            h += height_of(all[j], !keep);
            if (!keep) break;
        }
        return h;
    }

    double height_of(const Flowable& f, bool first_part) {
        if (const auto* p = std::get_if<Paragraph>(&f)) {
            // Paragraphs are measured at the full frame width, as paragraph() breaks them; an
            // empty one counts no line.
            const std::size_t lines = break_lines(p->text, p->style.size, kFrameWidth).size();
            return double(first_part ? std::min<std::size_t>(lines, 1) : lines) * p->style.leading;
        }
        if (const auto* t = std::get_if<Table>(&f)) return table_height(*t, first_part);
        if (const auto* s = std::get_if<Spacer>(&f)) return s->height;
        return 0;
    }

    double table_height(const Table& t, bool first_row_only) {
        double h = 0;
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            // Rows measured here without images are cached in measured_ for the drawing.
            h += row_height(t, r, nullptr);
            if (first_row_only) break;
        }
        return h;
    }

    void spacer(double h) {
        if (at_top_) return;  // a gap at the head of a page is dropped
        // A gap that does not fit ends the page; the next page is started
        // only by something to put on it, so a trailing gap adds none.
        y_ = h > room() ? kMargin : y_ - h;
    }

    // `reserve`: the height that must follow the paragraph's last line on its page.
    void paragraph(const Paragraph& p, double reserve) {
        // Draws as many whole lines as the room allows, then starts a new page for the rest; the
        // 1e-6 absorbs rounding in the division. With room 100 and leading 12, 8 lines go on this
        // page.
        const std::vector<Line> lines = break_lines(p.text, p.style.size, kFrameWidth);
        std::size_t i = 0;
        while (i < lines.size()) {
            std::size_t fit = static_cast<std::size_t>(std::floor((room() + 1e-6) / p.style.leading));
            if (fit == 0) {
                // Even an empty page has less room than one leading.
                if (at_top_) throw std::runtime_error("un párrafo no cabe en la página");
                new_page();
                continue;
            }
            const std::size_t remaining = lines.size() - i;
            // Trace: 5 lines remain, room 70, leading 12, reserve 20. Then 70 - 60 = 10 < 20, so 4
            // lines are drawn here and the last one goes with what follows, provided 12 + 20 fits
            // on a fresh page.
            if (fit >= remaining && reserve > 0 &&
                room() - double(remaining) * p.style.leading + 1e-6 < reserve &&
                p.style.leading + reserve <= page_room() + 1e-6) {
                // What follows would start the next page alone: the last
                // line goes with it.
                if (remaining == 1) {
                    if (!at_top_) {
                        new_page();
                        continue;
                    }
                } else {
                    fit = remaining - 1;
                }
            }
            const std::size_t last = std::min(lines.size(), i + fit);
            draw_lines(page_, fonts_, lines, i, last, p.style.size, p.style.leading, p.style.align,
                       kMargin, y_, kFrameWidth, Colour{});
            y_ -= double(last - i) * p.style.leading;
            at_top_ = false;
            i = last;
            if (i < lines.size()) new_page();
        }
        // Space after goes through spacer, so it is dropped at the head of a page.
        if (p.style.space_after > 0) spacer(p.style.space_after);
    }

    // With `load` false the size of an image comes from its header and no
    // image enters the document (for measuring ahead).
    MeasuredCell measure(const CellContent& content, double inner, const Table& t, bool load = true) {
        // Works out a cell's lines or image size for the inner width (the cell width less its
        // horizontal padding), and the height of its content.
        MeasuredCell m;
        m.content = &content;
        if (const auto* p = std::get_if<Paragraph>(&content)) {
            m.size = p->style.size;
            m.leading = p->style.leading;
            m.align = p->style.align;
            m.lines = break_lines(p->text, m.size, inner);
            m.height = double(m.lines.size()) * m.leading;
        } else if (const auto* s = std::get_if<PlainText>(&content)) {
            // Plain cells use the table's font size and a fixed leading of 12. Each '\n' becomes a
            // break, so "a\n\nb" gives three lines with an empty middle one, while a trailing '\n'
            // adds none. Words may run into the padding before being cut.
            m.size = t.font_size;
            m.leading = 12;
            RichText text;
            std::size_t start = 0;
            const std::string& all = s->text;
            // The <= also reads the text after the last '\n', even when it is empty.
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
            double w = 0, h = 0;
            if (load) {
                m.image = HPDF_LoadPngImageFromMem(doc_, reinterpret_cast<const HPDF_BYTE*>(img->png.data()),
                                                   static_cast<HPDF_UINT>(img->png.size()));
                check();
                if (!m.image) throw std::runtime_error("imagen PNG no válida");
                w = HPDF_Image_GetWidth(m.image);
                h = HPDF_Image_GetHeight(m.image);
            } else if (!png_size(img->png, w, h)) {
                throw std::runtime_error("imagen PNG no válida");
            }
            // Images only shrink, keeping their aspect: 400 by 200 pixels in an inner width of 100
            // become 100 by 50. A narrower image keeps its pixel size, counted as points.
            const double scale = w > inner ? inner / w : 1.0;
            m.image_w = w * scale;
            m.image_h = h * scale;
            m.height = m.image_h;
        }
        return m;
    }

    // Height of row r; with `cells`, its measured cells for drawing. A row
    // measured ahead (for a chain) keeps its cells for the drawing, unless
    // it holds an image, which is only loaded when drawn.
    double row_height(const Table& t, std::size_t r, std::vector<MeasuredCell>* cells) {
        // Cells missing from a short row are measured as a default CellContent, so each row has
        // one cell per column.
        static const CellContent kEmpty;
        const auto& row = t.rows[r];
        if (cells) {
            // A cached measurement is used once: its cells are moved out and the entry erased.
            const auto ahead = measured_.find({&t, r});
            if (ahead != measured_.end()) {
                *cells = std::move(ahead->second.first);
                const double height = ahead->second.second;
                measured_.erase(ahead);
                return height;
            }
        }
        std::vector<MeasuredCell> out;
        bool image = false;
        double height = 0;
        for (std::size_t c = 0; c < t.widths.size(); ++c) {
            const CellContent& content = c < row.size() ? row[c] : kEmpty;
            const double inner = t.widths[c] - t.pad_left - t.pad_right;
            image = image || std::holds_alternative<Image>(content);
            // Images are loaded only when drawing; measuring ahead reads their size from the PNG
            // header instead.
            MeasuredCell m = measure(content, inner, t, cells != nullptr);
            // The row is as tall as its tallest cell plus the top and bottom padding.
            height = std::max(height, m.height + t.pad_top + t.pad_bottom);
            out.push_back(std::move(m));
        }
        if (cells) *cells = std::move(out);
        else if (!image) measured_[{&t, r}] = {std::move(out), height};
        return height;
    }

    void table(const Table& t) {
        double table_width = 0;
        for (double w : t.widths) table_width += w;
        // The table is centred in the frame.
        const double x0 = kMargin + (kFrameWidth - table_width) / 2;
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            std::vector<MeasuredCell> cells;
            const double height = row_height(t, r, &cells);
            // A row taller than the printable height could not be placed on any page.
            if (height > kPageHeight - 2 * kMargin + 1e-6)
                throw std::runtime_error("una fila de la tabla no cabe en una página");
            double needed = height;
            // A heading row also needs room for the row after it, so that it is not left alone at
            // the foot of a page.
            if (r == 0 && t.heading_row && t.rows.size() > 1) needed += row_height(t, 1, nullptr);
            if (needed > room() + 1e-6 && !at_top_) {
                new_page();
                // The cells were measured for this document; a new page
                // does not change them.
            }
            draw_row(t, r, cells, x0, height, table_width);
            y_ -= height;
            at_top_ = false;
        }
    }

    void footers() {
        // Numbers each page "Página n de N" at the right, with the footer text at the left, in
        // 7-point grey Helvetica on a baseline half a margin above the bottom. Both strings are
        // converted to WinAnsi.
        const std::string total = std::to_string(pages_.size());
        const double size = 7;
        for (std::size_t n = 0; n < pages_.size(); ++n) {
            HPDF_Page page = pages_[n];
            const std::string number = to_winansi("Página " + std::to_string(n + 1) + " de " + total);
            const std::string left = to_winansi(info_.footer);
            HPDF_Page_SetRGBFill(page, 0.35f, 0.35f, 0.35f);
            HPDF_Page_BeginText(page);
            HPDF_Page_SetFontAndSize(page, fonts_.regular, HPDF_REAL(size));
            const double baseline = kMargin / 2;
            if (!left.empty()) HPDF_Page_TextOut(page, HPDF_REAL(kMargin), HPDF_REAL(baseline), left.c_str());
            HPDF_Page_TextOut(page, HPDF_REAL(kPageWidth - kMargin - text_width(number, false, size)),
                              HPDF_REAL(baseline), number.c_str());
            HPDF_Page_EndText(page);
        }
        check();
    }

    void draw_row(const Table& t, std::size_t r, const std::vector<MeasuredCell>& cells, double x0,
                  double height, double table_width) {
        const double top = y_, bottom = y_ - height;
        // A row's own background or text colour, when set, overrides the table's. The text colour
        // applies only to plain-text cells; paragraph cells keep Colour{}.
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
            // Vertical alignment works within the padded box: an inner height of 30 and content of
            // 12 give a middle offset of 9.
            if (t.valign == VAlign::middle) content_top = inner_top - (inner_h - m.height) / 2;
            if (t.valign == VAlign::bottom) content_top = inner_top - (inner_h - m.height);
            const double left = x + t.pad_left;
            Align cell_align = t.align;
            // Column alignment applies to plain text and images; a paragraph cell follows its own
            // style.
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

        // Lines are stroked after the background and the content, so they lie on top.
        auto stroke = [&](const Colour& colour, double ax, double ay, double bx, double by) {
            HPDF_Page_SetRGBStroke(page_, HPDF_REAL(colour.r), HPDF_REAL(colour.g), HPDF_REAL(colour.b));
            HPDF_Page_SetLineWidth(page_, HPDF_REAL(t.line_width));
            HPDF_Page_MoveTo(page_, HPDF_REAL(ax), HPDF_REAL(ay));
            HPDF_Page_LineTo(page_, HPDF_REAL(bx), HPDF_REAL(by));
            HPDF_Page_Stroke(page_);
        };
        // The inner grid draws the lines between columns and a line above each row but the first.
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
            // The line after column n lies at that column's right edge, the sum of widths 0 to n.
            for (std::size_t c = 0; c <= column && c < t.widths.size(); ++c) gx += t.widths[c];
            stroke(colour, gx, top, gx, bottom);
        }
        // The box adds both sides to every row, the top on row 0 and the bottom on the last row.
        if (t.box) {
            stroke(*t.box, x0, top, x0, bottom);
            stroke(*t.box, x0 + table_width, top, x0 + table_width, bottom);
            if (r == 0) stroke(*t.box, x0, top, x0 + table_width, top);
            if (r + 1 == t.rows.size()) stroke(*t.box, x0, bottom, x0 + table_width, bottom);
        }
    }

    DocumentInfo info_;
    HPDF_Doc doc_ = nullptr;
    ErrorState errors_;
    Fonts fonts_;
    HPDF_Page page_ = nullptr;
    // Every page, for the footers drawn at the end.
    std::vector<HPDF_Page> pages_;
    std::optional<Table> running_;
    double running_height_ = 0;
    // Rows measured ahead, keyed by table address and row index, with their cells and height;
    // row_height takes an entry out when it draws the row.
    std::map<std::pair<const Table*, std::size_t>, std::pair<std::vector<MeasuredCell>, double>> measured_;
    // The cursor: the top of the next thing drawn, in points from the page bottom.
    double y_ = 0;
    // True while the page holds nothing; drawing anything, the running heading included, clears
    // it.
    bool at_top_ = true;
    // True when the previous flowable keeps with its next, so this one belongs to a chain that has
    // already been checked.
    bool in_chain_ = false;
};

}  // namespace

std::string render(const std::vector<Flowable>& flowables, const DocumentInfo& info) {
    // Loads the Helvetica widths before the document, so a failure to start the library throws
    // early.
    metrics();
    Writer writer(info);
    for (std::size_t i = 0; i < flowables.size(); ++i) writer.add(flowables, i);
    return writer.bytes();
}

}  // namespace dovrel::pdf
