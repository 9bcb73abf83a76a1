// tests/pdf_layout_test.cpp
//
// The page-layout engine on its own: where words land (poppler's word boxes
// from pdftotext -bbox) for each alignment, table centring and padding,
// vertical alignment in a cell, wrapping, and rows kept whole across pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pdf/layout.h"

namespace fs = std::filesystem;
using namespace dovrel::pdf;

namespace {

struct Word {
    int page;
    double x0, y0, x1, y1;
    std::string text;
};

// Renders the flowables and reads back every word with its box.
std::vector<Word> words_of(const std::vector<Flowable>& flowables) {
    const fs::path file = fs::temp_directory_path() / ("dovrel-layout-" + std::to_string(getpid()) + ".pdf");
    {
        const std::string bytes = render(flowables, DocumentInfo{});
        std::ofstream(file, std::ios::binary) << bytes;
    }
    std::string html;
    FILE* pipe = popen(("pdftotext -bbox '" + file.string() + "' -").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) html.append(buf, n);
    pclose(pipe);
    fs::remove(file);
    std::vector<Word> out;
    int page = 0;
    const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    std::size_t at = 0;
    while (true) {
        const std::size_t next_page = html.find("<page ", at);
        const std::size_t next_word = html.find("<word ", at);
        if (next_word == std::string::npos) break;
        if (next_page != std::string::npos && next_page < next_word) {
            ++page;
            at = next_page + 1;
            continue;
        }
        std::smatch m;
        const std::string rest = html.substr(next_word, html.find("</word>", next_word) + 7 - next_word);
        if (std::regex_match(rest, m, word))
            out.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
        at = next_word + 1;
    }
    return out;
}

const Word& find(const std::vector<Word>& words, const std::string& text) {
    for (const Word& w : words)
        if (w.text == text) return w;
    static const Word none{-1, 0, 0, 0, 0, ""};
    ADD_FAILURE() << "no word " << text;
    return none;
}

RichText filler(const std::string& last) {
    RichText t;
    t.plain("uno dos tres cuatro cinco seis siete ocho nueve diez once doce trece catorce quince dieciseis "
            "diecisiete dieciocho diecinueve veinte veintiuno veintidos veintitres veinticuatro " + last);
    return t;
}

TEST(Layout, ParagraphAlignments) {
    const std::vector<Flowable> flow{
        Paragraph{RichText().plain("IZQUIERDA"), {9, 12, Align::left, 0}},
        Paragraph{RichText().plain("DERECHA"), {9, 12, Align::right, 0}},
        Paragraph{RichText().plain("CENTRO"), {9, 22, Align::centre, 6}},
        Paragraph{filler("ULTIMA").markup("<br/>CORTA"), {9, 12, Align::justify, 0}},
    };
    const auto words = words_of(flow);
    EXPECT_NEAR(find(words, "IZQUIERDA").x0, kMargin, 0.5);
    EXPECT_NEAR(find(words, "DERECHA").x1, kPageWidth - kMargin, 0.5);
    const Word& centre = find(words, "CENTRO");
    EXPECT_NEAR((centre.x0 + centre.x1) / 2, kPageWidth / 2, 0.5);
    // A justified paragraph fills every wrapped line to both margins; its last
    // line, and a line ended by a break, keep their natural spacing.
    const Word& uno = find(words, "uno");
    double line_end = 0;
    for (const Word& w : words)
        if (std::abs(w.y0 - uno.y0) < 0.1) line_end = std::max(line_end, w.x1);
    EXPECT_NEAR(line_end, kPageWidth - kMargin, 0.5);
    EXPECT_GT(find(words, "ULTIMA").y0, uno.y0);
    EXPECT_LT(find(words, "ULTIMA").x1, kPageWidth - kMargin - 50);
    EXPECT_NEAR(find(words, "CORTA").x0, kMargin, 0.5);
    // Leading and space after: 12 pt lines; the centred 22 pt line with 6 pt
    // after it, its text centred in the line, so 5 pt lower than in a 12 pt one.
    EXPECT_NEAR(find(words, "DERECHA").y0 - find(words, "IZQUIERDA").y0, 12, 0.5);
    EXPECT_NEAR(uno.y0 - centre.y0, 22 + 6 - 5, 0.5);
}

TEST(Layout, TablesAreCentredPaddedAndAlignedInTheirCells) {
    Table t;
    t.widths = {200, 100};
    t.rows.push_back({PlainText{"ARRIBA\nDOS\nTRES"}, PlainText{"ABAJO"}});
    t.align = Align::right;
    Table middle = t;
    middle.valign = VAlign::middle;
    middle.rows = {{PlainText{"A\nB\nC"}, PlainText{"MEDIO"}}};
    const auto words = words_of({t, middle});
    const double x0 = kMargin + (kFrameWidth - 300) / 2;
    EXPECT_NEAR(find(words, "ARRIBA").x1, x0 + 200 - 6, 0.5);  // right-aligned inside 6 pt padding
    EXPECT_NEAR(find(words, "ABAJO").x1, x0 + 300 - 6, 0.5);
    // Bottom alignment (the default) puts the single line level with the third.
    EXPECT_NEAR(find(words, "ABAJO").y0, find(words, "TRES").y0, 0.5);
    EXPECT_NEAR(find(words, "MEDIO").y0, find(words, "B").y0, 0.5);
}

TEST(Layout, LongWordsWrapInsideTheirCellAndRowsNeverSplit) {
    Table wide;
    wide.widths = {80};
    wide.rows.push_back({Paragraph{RichText().plain(std::string(60, 'W')), {8, 12, Align::left, 0}}});
    std::vector<Flowable> flow{wide};
    for (int i = 0; i < 80; ++i) {
        Table row;
        row.widths = {300};
        row.rows.push_back({PlainText{"inicio" + std::to_string(i) + "\nmedio\nfin" + std::to_string(i)}});
        flow.push_back(row);
    }
    const auto words = words_of(flow);
    const double x0 = kMargin + (kFrameWidth - 80) / 2;
    int pieces = 0;
    for (const Word& w : words)
        if (w.text.find('W') == 0) {
            ++pieces;
            EXPECT_LE(w.x1, x0 + 80 - 6 + 0.5);
        }
    EXPECT_GE(pieces, 6);
    int last_page = 0;
    for (int i = 0; i < 80; ++i) {
        const Word& a = find(words, "inicio" + std::to_string(i));
        const Word& b = find(words, "fin" + std::to_string(i));
        EXPECT_EQ(a.page, b.page) << "row " << i;
        EXPECT_GE(b.y1, 0);
        EXPECT_LE(b.y1, kPageHeight - kMargin + 0.5);
        last_page = b.page;
    }
    EXPECT_GE(last_page, 2);
}

// A page filled to its foot: the flowable kept with the next moves over with
// it, the running heading opens every later page, and a closing gap that
// no longer fits adds no empty page.
TEST(Layout, KeptFlowablesRunningHeadingAndNoTrailingPage) {
    auto line = [](const std::string& text) {
        Table t;
        t.widths = {300};
        t.rows.push_back({PlainText{text}});
        return t;
    };
    Table heading = line("CABEZA");
    heading.keep_with_next = true;
    std::vector<Flowable> flow{heading, RunningHeading{heading}};
    // 18 pt per row: 40 rows fill 720 pt, exactly the text area.
    for (int i = 0; i < 38; ++i) flow.push_back(line("fila" + std::to_string(i)));
    Table kept = line("titulo");
    kept.keep_with_next = true;
    flow.push_back(kept);
    flow.push_back(line("primera"));
    // Page 2 then holds the heading and 39 rows: full.
    for (int i = 0; i < 37; ++i) flow.push_back(line("resto" + std::to_string(i)));
    flow.push_back(RunningHeading{});
    flow.push_back(Spacer{12});
    const auto words = words_of(flow);
    EXPECT_EQ(find(words, "fila37").page, 1);
    EXPECT_EQ(find(words, "titulo").page, 2);
    EXPECT_EQ(find(words, "primera").page, 2);
    EXPECT_EQ(find(words, "resto36").page, 2);
    int headings = 0, last_page = 0;
    for (const Word& w : words) {
        headings += w.text == "CABEZA";
        last_page = std::max(last_page, w.page);
    }
    EXPECT_EQ(headings, 2);
    EXPECT_EQ(last_page, 2);
    const fs::path file = fs::temp_directory_path() / ("dovrel-pages-" + std::to_string(getpid()) + ".pdf");
    std::ofstream(file, std::ios::binary) << render(flow, DocumentInfo{});
    FILE* pipe = popen(("pdfinfo '" + file.string() + "'").c_str(), "r");
    char buf[4096];
    const std::string info(buf, fread(buf, 1, sizeof buf, pipe));
    pclose(pipe);
    fs::remove(file);
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
}

TEST(Layout, RowTallerThanAPageIsRefused) {
    Table t;
    t.widths = {100};
    std::string lines;
    for (int i = 0; i < 80; ++i) lines += "linea\n";
    t.rows.push_back({PlainText{lines}});
    EXPECT_THROW(render({t}, DocumentInfo{}), std::runtime_error);
}

}  // namespace
