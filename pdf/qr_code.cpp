// pdf/qr_code.cpp
#include "pdf/qr_code.h"

#include <qrencode.h>
#include <png.h>

#include <vector>

namespace dovrel {

namespace {

// libpng's write callback appends each chunk of bytes to the std::string registered as the io
// pointer.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), size);
}

// Output goes straight into the string, so flushing has nothing to do.
void png_flush(png_structp) {}

}  // namespace

std::string create_qr_code(const std::string& data) {
    // Version 0 lets libqrencode pick the smallest version that fits; 8-bit mode encodes the
    // payload's bytes as given.
    QRcode* code = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L);
    if (!code) return {};
    constexpr int kModule = 2, kQuiet = 4;
    // Example: a symbol 25 modules wide plus 4 quiet modules on each side is 33 modules, that is
    // 66 pixels square.
    const int modules = code->width + 2 * kQuiet;
    const int pixels = modules * kModule;
    // One grayscale byte per pixel, all white (255) to start.
    std::vector<unsigned char> image(static_cast<std::size_t>(pixels) * pixels, 255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < kModule; ++dy)
                    for (int dx = 0; dx < kModule; ++dx)
                        image[static_cast<std::size_t>((y + kQuiet) * kModule + dy) * pixels +
                              (x + kQuiet) * kModule + dx] = 0;
    QRcode_free(code);

    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // On a libpng error, control returns here through longjmp; the structures are freed and an
    // empty string is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_append, png_flush);
    // Large flat areas compress well at the fastest level; the image is small.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, pixels, pixels, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are written top to bottom, each `pixels` bytes long.
    for (int y = 0; y < pixels; ++y) png_write_row(png, &image[static_cast<std::size_t>(y) * pixels]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace dovrel
