// reports/xlsx_package.h
//
// Sheet rows compressed apart from the workbook, and the package that joins
// them to the rest of a workbook. libxlsxwriter compresses the whole package
// on one thread when it closes, and writes each cell through the C library's
// formatted output: for a sheet of a million rows that is most of a run. Rows
// are instead turned into XML and compressed in blocks on several threads
// (each block a piece of one deflate stream, ended by a flush so that the
// pieces join), and the package libxlsxwriter wrote for everything else (the
// headings, widths, panes, filters and styles) is copied with those rows put
// into its sheets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {

//! One compressed piece of a zip member's deflate stream: it ends on a flush
//! boundary and is not the last piece, so pieces can be joined in order.
struct DeflatePiece {
    std::uint64_t offset = 0;     //!< where it lies in the file that holds it
    std::uint64_t size = 0;       //!< compressed bytes
    std::uint64_t raw_size = 0;   //!< bytes it stands for
    std::uint32_t crc = 0;        //!< CRC-32 of those bytes
};

//! Compresses text as one piece (raw deflate, ended by a full flush) into out.
//! Returns the piece's CRC-32 and sizes (offset left zero).
DeflatePiece deflate_piece(std::string_view text, std::string& out);

//! Rows to put into one sheet of the package.
struct SheetRows {
    std::string member;                //!< "xl/worksheets/sheetN.xml"
    std::string dimension;             //!< new "ref" of its dimension element
    std::FILE* file = nullptr;         //!< holds the pieces
    std::vector<DeflatePiece> pieces;  //!< in row order
};

//! Writes to target the package at skeleton with each sheet's rows appended
//! to its sheet data (after any rows it holds already) and its dimension
//! replaced. Every other member is copied as it is, compressed bytes and all.
//! Throws std::system_error (the system's error number) when a file cannot be
//! read or written, std::length_error when the package would exceed what a
//! zip without 64-bit extensions holds (4 GB), and std::runtime_error when the
//! skeleton is not a package as libxlsxwriter writes them.
void join_sheet_rows(const std::string& skeleton, const std::string& target, const std::vector<SheetRows>& rows);

}  // namespace dovrel
