// pdf/pdf_parts.h
//
// What the blocks of the printed CFDI share: the paragraph styles, colours
// and column widths of the frame, and the small readers of a record's cells.
// Only the files of pdf/ that build blocks include it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfdi/cell.h"
#include "pdf/layout.h"

namespace dovrel::pdf_parts {

using pdf::Align;
using pdf::Colour;
using pdf::Flowable;
using pdf::Paragraph;
using pdf::ParagraphStyle;
using pdf::PlainText;
using pdf::RichText;
using pdf::Spacer;
using pdf::Table;
using pdf::VAlign;

// ------------------------------------------------------------------ styles

inline const ParagraphStyle kTitle{9, 22, Align::centre, 6};
inline const ParagraphStyle kRightAligned{9, 12, Align::right, 0};
inline const ParagraphStyle kItems{8, 12, Align::left, 0};
inline const ParagraphStyle kNormal{9, 12, Align::justify, 0};

inline const Colour kItemHeading = Colour::hex("#0068B8");
inline const Colour kRelatedHeading = Colour::hex("#1F497D");
inline const Colour kWhite{1, 1, 1};
inline const Colour kWhitesmoke{245 / 255.0, 245 / 255.0, 245 / 255.0};

constexpr double cm(double v) { return v * pdf::kCm; }
inline const std::vector<double> kTwoColumns{cm(9.5), cm(9.5)};
inline const std::vector<double> kItemColumns{cm(2), cm(6), cm(1.5), cm(1.5), cm(2.5), cm(2.5), cm(2.5)};
inline const std::vector<double> kFullLine{cm(18.5)};
inline const std::vector<double> kTotals{cm(13), cm(6)};
inline const std::vector<double> kRelated{cm(8), cm(6)};
inline const std::vector<double> kSeals{cm(15), cm(4)};
inline const std::vector<double> kPayrollRow{cm(7), cm(2.5), cm(7), cm(2.5)};

// ------------------------------------------------------------------ values

bool starts_with(std::string_view s, std::string_view prefix);
bool contains(const std::vector<std::string>& list, const std::string& s);

//! A cell shown as text: text as read, numbers in their shortest form.
std::string cell_text(const Cell& c);

//! The named cell of a record; a null cell when the record or entry is missing.
const Cell& entry(const Record* record, std::string_view name);
//! Element i of a list cell; a null cell past its end or for a non-list.
const Cell& item(const Cell& list, std::size_t i);
std::size_t length(const Cell& list);

std::string replace_all(std::string s, std::string_view from, std::string_view to);

RichText join_lines(const std::vector<RichText>& lines);
RichText labelled(std::string_view label_markup, std::string_view value);
Paragraph para(RichText text, const ParagraphStyle& style);
//! A one-row table.
Table table(std::vector<double> widths, std::vector<pdf::CellContent> row);

}  // namespace dovrel::pdf_parts
