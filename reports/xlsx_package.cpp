// reports/xlsx_package.cpp
//
// Only what libxlsxwriter's packages use of the zip format: no 64-bit
// extensions, no archive comment, members stored or deflated. Members are
// written with their sizes in the local header (no data descriptor), since
// every size is known before a member is written.
#include "reports/xlsx_package.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace dovrel {

namespace {

// Sheet XML is compressed with ISA-L's level 1 (igzip): on a 135 MB sheet
// it takes 0.06 s where zlib's level 3 took 0.31 s, for a file under a tenth
// larger (10.7 MB against 9.9 MB). Compression was the largest single cost of
// writing a large workbook. The stream is plain deflate, read by anything.
constexpr std::size_t kLevelBuffer = ISAL_DEF_LVL1_DEFAULT;

// Signatures that open a local header, a central-directory entry and the end record, followed by
// the fixed lengths of each before its variable name, extra and comment fields.
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kLocalHeader = 30, kCentralHeader = 46, kEndRecord = 22;
// The largest value a 32-bit size or offset field of the zip format can hold; with no 64-bit
// extensions, anything past it cannot be recorded.
constexpr std::uint64_t kZipLimit = std::numeric_limits<std::uint32_t>::max();

// Falls back to EIO when errno is zero, so a failure such as a short read that set no errno is
// never reported as success.
[[noreturn]] void fail_system(const char* what) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), what);
}

[[noreturn]] void fail_format(const std::string& why) {
    throw std::runtime_error("paquete de libro inesperado: " + why);
}

// Zip fields are little-endian: these read and write the low byte first whatever the host's byte
// order.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
// Takes a 64-bit value so sizes and offsets can be passed without casts; only the low 16 bits are
// written.
void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}

// CRC-32 of the uncompressed bytes, in the reflected form zip records, started from zero so it can
// be combined with crc32_combine.
std::uint32_t checksum(std::string_view text) {
    return crc32_gzip_refl(0, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Compresses text as a deflate piece; the last piece of a stream finishes
// it. Other pieces end with a sync flush on a byte boundary, so that pieces
// compressed apart, on any thread, join into one stream.
DeflatePiece deflate_text(std::string_view text, std::string& out, bool last) {
    // One level buffer per thread, allocated on first use and reused, so pieces compressed at once
    // on several threads never share it.
    thread_local std::unique_ptr<std::uint8_t[]> level_buffer(new std::uint8_t[kLevelBuffer]);
    isal_zstream z{};
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level_buffer.get();
    z.level_buf_size = static_cast<std::uint32_t>(kLevelBuffer);
    // Stored blocks, the worst case, add 5 bytes to every 64 KiB.
    out.resize(text.size() + text.size() / 64 + 1024);
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    std::size_t used = 0;
    // The stream's counters are 32-bit: input goes in parts of 1 GiB at most.
    constexpr std::size_t kPart = std::size_t(1) << 30;
    // Feeds the next part of at most 1 GiB. Only the final part carries the flag: end of stream
    // for the last piece, sync flush for any other; earlier parts get no flush. A 2.5 GiB text
    // goes in as 1, 1 and 0.5 GiB.
    auto next_part = [&] {
        const std::size_t part = std::min(left, kPart);
        z.next_in = const_cast<std::uint8_t*>(in);
        z.avail_in = static_cast<std::uint32_t>(part);
        in += part;
        left -= part;
        const bool final_part = left == 0;
        z.end_of_stream = last && final_part ? 1 : 0;
        z.flush = !last && final_part ? SYNC_FLUSH : NO_FLUSH;
    };
    next_part();
    for (;;) {
        if (z.avail_in == 0 && left > 0) next_part();
        // Doubles the output when under 1024 bytes remain, so each call has room to make progress.
        if (out.size() - used < 1024) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
        // The output window is capped at 1 GiB for the same 32-bit counter reason as the input.
        z.avail_out = static_cast<std::uint32_t>(std::min(out.size() - used, kPart));
        const std::uint32_t room = z.avail_out;
        if (isal_deflate(&z) != COMP_OK) throw std::runtime_error("deflate failed");
        // Bytes produced by this call: the room offered minus what is left unused.
        used += room - z.avail_out;
        // Done once every part is in and the output was not what stopped it
        // (a call ends when its input is used up or its output is full).
        if (left == 0 && z.avail_in == 0 && z.avail_out > 0 &&
            (!last || z.internal_state.state == ZSTATE_END))
            break;
    }
    out.resize(used);
    DeflatePiece piece;
    piece.size = used;
    piece.raw_size = text.size();
    // The CRC covers the raw text, so join_sheet_rows can chain the pieces' CRCs without reading
    // them again.
    piece.crc = checksum(text);
    return piece;
}

// Method 0 (stored) returns the bytes as they are; method 8 is raw deflate (window bits -15, no
// zlib header), inflated in one Z_FINISH call into a buffer of exactly raw_size bytes, and
// anything but a finished stream of that size is refused.
std::string inflate_member(const unsigned char* data, std::size_t size, std::size_t raw_size, int method) {
    if (method == 0) return std::string(reinterpret_cast<const char*>(data), size);
    if (method != 8) fail_format("método de compresión " + std::to_string(method));
    std::string out(raw_size, '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    inflateEnd(&z);
    if (result != Z_STREAM_END || produced != raw_size) fail_format("una hoja no se pudo descomprimir");
    return out;
}

// Reads in 64 KiB blocks until a short read, then uses ferror to tell end of file from a read
// error.
std::string read_whole(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) fail_system("open");
    std::string data;
    char buffer[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
        data.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    if (std::ferror(f.get())) fail_system("read");
    return data;
}

// A member as listed in the central directory; its fields are carried into the rewritten headers,
// with method, version needed, CRC and sizes replaced for rebuilt sheets.
struct Member {
    std::string name;
    std::uint16_t made_by = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, external = 0;
    std::uint64_t size = 0, raw_size = 0;
    // Points into the string read_members parsed, so it is valid only while that string lives.
    const unsigned char* data = nullptr;  // compressed bytes inside the skeleton
};

// Expects the end record in the last 22 bytes, which holds only with no archive comment; entry
// count and directory offset are taken from it and the entries walked in order.
std::vector<Member> read_members(const std::string& zip) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(zip.data());
    if (zip.size() < kEndRecord || get32(bytes + zip.size() - kEndRecord) != kEndSignature)
        fail_format("falta el final del directorio");
    const unsigned char* end = bytes + zip.size() - kEndRecord;
    const std::size_t count = get16(end + 10);
    std::size_t at = get32(end + 16);
    std::vector<Member> members;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + kCentralHeader > zip.size() || get32(bytes + at) != kCentralSignature)
            fail_format("directorio dañado");
        const unsigned char* h = bytes + at;
        Member m;
        m.made_by = get16(h + 4);
        m.needed = get16(h + 6);
        // Clears the data-descriptor bit, since every rewritten local header carries its sizes.
        m.flags = get16(h + 8) & ~std::uint16_t(0x0008);  // sizes go in the local header
        m.method = get16(h + 10);
        m.time = get16(h + 12);
        m.date = get16(h + 14);
        m.crc = get32(h + 16);
        m.size = get32(h + 20);
        m.raw_size = get32(h + 24);
        const std::size_t name_length = get16(h + 28), extra = get16(h + 30), comment = get16(h + 32);
        m.external = get32(h + 38);
        const std::size_t local = get32(h + 42);
        if (at + kCentralHeader + name_length > zip.size()) fail_format("directorio dañado");
        m.name.assign(reinterpret_cast<const char*>(h + kCentralHeader), name_length);
        if (local + kLocalHeader > zip.size() || get32(bytes + local) != kLocalSignature)
            fail_format("miembro dañado: " + m.name);
        // The data begins after the local header's own name and extra fields, read from the local
        // header because their lengths may differ from the central entry's.
        const std::size_t data = local + kLocalHeader + get16(bytes + local + 26) + get16(bytes + local + 28);
        if (data + m.size > zip.size()) fail_format("miembro dañado: " + m.name);
        m.data = bytes + data;
        members.push_back(std::move(m));
        // The next entry follows this one's name, extra and comment.
        at += kCentralHeader + name_length + extra + comment;
    }
    return members;
}

// The sheet's XML cut where the rows go, its dimension replaced.
std::pair<std::string, std::string> split_sheet(std::string xml, const std::string& dimension, const std::string& name) {
    // The dimension's ref value is replaced with the range the joined rows cover; a sheet without
    // a dimension element is left as it is.
    static const std::string dim_open = "<dimension ref=\"";
    if (std::size_t d = xml.find(dim_open); d != std::string::npos) {
        const std::size_t from = d + dim_open.size();
        const std::size_t to = xml.find('"', from);
        if (to == std::string::npos) fail_format("dimensión dañada en " + name);
        xml.replace(from, to - from, dimension);
    }
    // Cut just before the closing tag, so the rows go between the two halves.
    if (std::size_t at = xml.find("</sheetData>"); at != std::string::npos)
        return {xml.substr(0, at), xml.substr(at)};
    // A sheet written with no rows has a self-closing element; it is opened into a pair so rows
    // can go inside.
    static const std::string empty = "<sheetData/>";
    if (std::size_t at = xml.find(empty); at != std::string::npos)
        return {xml.substr(0, at) + "<sheetData>", "</sheetData>" + xml.substr(at + empty.size())};
    fail_format("no hay datos de hoja en " + name);
}

// Buffered output file that counts the bytes written, giving each local header's offset and the
// directory's position.
class Output {
public:
    explicit Output(const std::string& path) : file_(std::fopen(path.c_str(), "wb"), std::fclose) {
        if (!file_) fail_system("open");
        buffer_ = std::make_unique<char[]>(kBuffer);
        std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBuffer);
    }
    void write(const void* data, std::size_t size) {
        if (size && std::fwrite(data, 1, size, file_.get()) != size) fail_system("write");
        offset_ += size;
    }
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Copies a piece from the file that holds it.
    void copy(std::FILE* from, const DeflatePiece& piece) {
        // Pieces sit in the file that holds them at their recorded offsets; each is copied through
        // a 64 KiB scratch buffer.
        if (fseeko(from, static_cast<off_t>(piece.offset), SEEK_SET) != 0) fail_system("seek");
        std::uint64_t left = piece.size;
        while (left > 0) {
            const std::size_t n = std::fread(scratch_, 1, std::min<std::uint64_t>(left, sizeof scratch_), from);
            // A read returning nothing before the piece is complete is treated as a failure.
            if (n == 0) fail_system("read");
            write(scratch_, n);
            left -= n;
        }
    }
    std::uint64_t offset() const { return offset_; }
    // Ownership is released first so the deleter cannot close the file a second time; errno from a
    // failed flush is kept across fclose, which may overwrite it.
    void close() {
        std::FILE* f = file_.release();
        if (std::fflush(f) != 0 || std::ferror(f)) {
            const int error = errno;
            std::fclose(f);
            errno = error;
            fail_system("write");
        }
        if (std::fclose(f) != 0) fail_system("close");
    }

private:
    static constexpr std::size_t kBuffer = 1 << 20;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t offset_ = 0;
    char scratch_[1 << 16];
};

// Builds a local or, when central is set, a directory header; the central one adds version made
// by, zero comment, disk and internal attributes, the external attributes and the local header's
// offset. The extra field is always written empty.
std::string header(const Member& m, std::uint64_t local_offset, bool central) {
    if (m.size > kZipLimit || m.raw_size > kZipLimit || local_offset > kZipLimit)
        throw std::length_error("el libro es demasiado grande (más de 4 GB)");
    std::string h;
    put32(h, central ? kCentralSignature : kLocalSignature);
    if (central) put16(h, m.made_by);
    put16(h, m.needed);
    put16(h, m.flags);
    put16(h, m.method);
    put16(h, m.time);
    put16(h, m.date);
    put32(h, m.crc);
    put32(h, m.size);
    put32(h, m.raw_size);
    put16(h, m.name.size());
    put16(h, 0);  // extra field
    if (central) {
        put16(h, 0);  // comment
        put16(h, 0);  // disk
        put16(h, 0);  // internal attributes
        put32(h, m.external);
        put32(h, local_offset);
    }
    h += m.name;
    return h;
}

}  // namespace

// A piece for the middle of a sheet: never the end of the stream, always ending with a sync flush
// so it can be joined.
DeflatePiece deflate_piece(std::string_view text, std::string& out) { return deflate_text(text, out, false); }

// Copies every member of the skeleton unchanged except those named in rows, which are inflated,
// split around their sheet data and rebuilt as head, the given pieces in order, then tail; the
// central directory and end record follow.
void join_sheet_rows(const std::string& skeleton, const std::string& target, const std::vector<SheetRows>& rows) {
    const std::string zip = read_whole(skeleton);
    std::vector<Member> members = read_members(zip);
    Output out(target);
    std::vector<std::uint64_t> offsets;
    for (Member& m : members) {
        const SheetRows* sheet = nullptr;
        for (const SheetRows& s : rows)
            if (s.member == m.name) sheet = &s;
        offsets.push_back(out.offset());
        if (!sheet) {
            out.write(header(m, offsets.back(), false));
            out.write(m.data, m.size);
            continue;
        }
        auto [before, after] = split_sheet(inflate_member(m.data, m.size, m.raw_size, m.method), sheet->dimension, m.name);
        std::string head, tail;
        const DeflatePiece first = deflate_text(before, head, false);
        const DeflatePiece last = deflate_text(after, tail, true);
        // The member's CRC chains head, each piece and tail: crc32_combine takes the two CRCs and
        // the raw length of the second, so a 100-byte head and a 5,000-byte piece give the CRC of
        // the 5,100 bytes.
        std::uint64_t size = first.size, raw = first.raw_size;
        std::uint32_t crc = first.crc;
        for (const DeflatePiece& p : sheet->pieces) {
            size += p.size;
            raw += p.raw_size;
            crc = static_cast<std::uint32_t>(crc32_combine(crc, p.crc, static_cast<z_off_t>(p.raw_size)));
        }
        size += last.size;
        raw += last.raw_size;
        crc = static_cast<std::uint32_t>(crc32_combine(crc, last.crc, static_cast<z_off_t>(last.raw_size)));
        // Rebuilt sheets are always deflated; version 2.0 is the minimum a reader needs for
        // deflate.
        m.method = 8;
        m.needed = std::max<std::uint16_t>(m.needed, 20);
        m.crc = crc;
        m.size = size;
        m.raw_size = raw;
        out.write(header(m, offsets.back(), false));
        out.write(head);
        for (const DeflatePiece& p : sheet->pieces) out.copy(sheet->file, p);
        out.write(tail);
    }
    const std::uint64_t directory = out.offset();
    // Directory entries follow the members' order, each pointing at the offset recorded when its
    // local header was written.
    for (std::size_t i = 0; i < members.size(); ++i) out.write(header(members[i], offsets[i], true));
    const std::uint64_t directory_size = out.offset() - directory;
    // The directory's offset must fit its 32-bit field as well.
    if (directory > kZipLimit) throw std::length_error("el libro es demasiado grande (más de 4 GB)");
    std::string end;
    put32(end, kEndSignature);
    // Disk numbers are zero: the archive is a single file.
    put16(end, 0);
    put16(end, 0);
    // The entry count appears twice, once for this disk and once in total.
    put16(end, members.size());
    put16(end, members.size());
    put32(end, directory_size);
    put32(end, directory);
    // Archive comment length zero, matching what read_members expects when it looks for the end
    // record.
    put16(end, 0);
    out.write(end);
    out.close();
}

}  // namespace dovrel
