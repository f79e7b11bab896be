// Small image files made byte by byte (and JPEGs by libjpeg) for the tests of the upload checks and the
// image converter, on every platform.
#pragma once

#include <cstdio>
// After cstdio: jpeglib.h uses FILE and size_t without including them.
#include <jpeglib.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintora::test_support {

inline std::string big_endian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return big_endian(static_cast<std::uint32_t>(data.size())) + body +
         big_endian(static_cast<std::uint32_t>(crc));
}

/// pHYs in pixels per metre (unit 1) or as an aspect ratio only (unit 0).
inline std::string phys_chunk(std::uint32_t x, std::uint32_t y, char unit = 1) {
  return png_chunk("pHYs", big_endian(x) + big_endian(y) + std::string(1, unit));
}

inline std::string ihdr_chunk(int width, int height, int colour_type) {
  const std::string data =
      big_endian(width) + big_endian(height) + std::string{8, static_cast<char>(colour_type), 0, 0, 0};
  return png_chunk("IHDR", data);
}

inline int png_channels(int colour_type) {
  switch (colour_type) {
    case 0:
      return 1;  // grey
    case 2:
      return 3;  // RGB
    case 3:
      return 1;  // palette index
    case 4:
      return 2;  // grey + alpha
    default:
      return 4;  // RGBA
  }
}

/// An 8-bit PNG; pixels holds width x height samples of png_channels(colour_type) bytes, row by row.
/// extra_chunks (PLTE, tRNS, pHYs) go between IHDR and IDAT.
inline std::string png_file(int width, int height, int colour_type, const std::string& pixels,
                            const std::string& extra_chunks = "") {
  const std::size_t row = static_cast<std::size_t>(width) * png_channels(colour_type);
  std::string raw;
  for (int y = 0; y < height; ++y) raw += '\0' + pixels.substr(y * row, row);  // filter "none"
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  return "\x89PNG\r\n\x1a\n" + ihdr_chunk(width, height, colour_type) + extra_chunks +
         png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

/// An 8-bit PNG of one pixel value everywhere, deflated row by row (so large ones cost little to make).
inline std::string flat_png(int width, int height, int colour_type, const std::string& pixel,
                            const std::string& extra_chunks = "") {
  std::string row(1, '\0');
  for (int x = 0; x < width; ++x) row += pixel;
  z_stream z{};
  deflateInit(&z, 1);
  std::string packed;
  std::vector<unsigned char> out(1 << 16);
  for (int y = 0; y < height; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + ihdr_chunk(width, height, colour_type) + extra_chunks +
         png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

/// A PNG whose header declares width x height but whose image data is empty: enough for anything that
/// reads only the header, and a failure for anything that decodes.
inline std::string png_header_only(int width, int height) {
  return "\x89PNG\r\n\x1a\n" + ihdr_chunk(width, height, 0) + png_chunk("IDAT", "") + png_chunk("IEND", "");
}

/// Every pixel the same sample bytes.
inline std::string repeat_pixel(int count, const std::string& pixel) {
  std::string out;
  for (int i = 0; i < count; ++i) out += pixel;
  return out;
}

struct Density {
  int unit;  ///< JFIF: 0 none (aspect only), 1 per inch, 2 per centimetre
  int x, y;
};

/// A baseline JPEG of one colour (components 1 = grey, 3 = RGB, 4 = CMYK with libjpeg's Adobe marker,
/// which readers take as inverted inks) with the given JFIF density; progressive in libjpeg's usual scans.
inline std::string jpeg_file(int width, int height, int components, const std::vector<unsigned char>& colour,
                             Density density = {0, 1, 1}, bool progressive = false) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error{};
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 4 ? JCS_CMYK : components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  cinfo.density_unit = static_cast<UINT8>(density.unit);
  cinfo.X_density = static_cast<UINT16>(density.x);
  cinfo.Y_density = static_cast<UINT16>(density.y);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = colour[i % components];
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  free(buffer);
  return out;
}

inline std::string jpeg_segment(unsigned char marker, const std::string& data) {
  const auto length = static_cast<std::uint32_t>(data.size() + 2);
  return std::string{'\xff', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length)} +
         data;
}

/// A progressive JPEG of `components` 1x1-sampled components, made by hand: its frame, one-code tables
/// and `scans` scans of DC coefficients, each coding every block as "no change" (one bit a block, the
/// same scan repeated). With data = false the scans hold one byte each, as a file cut short does.
inline std::string progressive_jpeg(int width, int height, int components, int scans, bool data = true) {
  std::string frame{8,
                    static_cast<char>(height >> 8),
                    static_cast<char>(height),
                    static_cast<char>(width >> 8),
                    static_cast<char>(width),
                    static_cast<char>(components)};
  std::string scan_header{static_cast<char>(components)};
  for (int c = 1; c <= components; ++c) {
    frame += std::string{static_cast<char>(c), 0x11, 0};
    scan_header += std::string{static_cast<char>(c), 0};
  }
  scan_header += std::string{0, 0, 0};  // Ss 0, Se 0, Ah 0 Al 0: DC first
  const std::uint64_t bits =
      data ? std::uint64_t((width + 7) / 8) * ((height + 7) / 8) * components : 1;  // code "0" per block
  std::string entropy((bits + 7) / 8, '\0');
  if (bits % 8) entropy.back() = static_cast<char>((1 << (8 - bits % 8)) - 1);  // padded with ones
  std::string out = "\xff\xd8" + jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, '\x01')) +
                    jpeg_segment(0xC2, frame) +
                    jpeg_segment(0xC4, std::string{0, 1} + std::string(15, '\0') + std::string(1, '\0'));
  for (int i = 0; i < scans; ++i) out += jpeg_segment(0xDA, scan_header) + entropy;
  return out + "\xff\xd9";
}

/// A progressive JPEG of `scans` scans.
inline std::string jpeg_with_scans(int width, int height, int scans) {
  return progressive_jpeg(width, height, 1, scans);
}

/// A progressive JPEG whose header claims width x height but whose only scan is cut after one byte.
inline std::string progressive_jpeg_header(int width, int height, int components) {
  return progressive_jpeg(width, height, components, 1, false);
}

/// A 1 x 1 GIF89a whose only pixel has the given colour.
inline std::string gif_file(std::array<unsigned char, 3> colour) {
  std::string gif = "GIF89a";
  gif += std::string{1, 0, 1, 0, static_cast<char>(0x80), 0, 0};  // 1 x 1, global table of 2 colours
  gif += std::string{
      static_cast<char>(colour[0]), static_cast<char>(colour[1]), static_cast<char>(colour[2]), 0, 0, 0};
  gif += std::string{',', 0, 0, 0, 0, 1, 0, 1, 0, 0};  // image descriptor
  gif += std::string{2, 2, 0x44, 1, 0};                // LZW: clear, index 0, end
  gif += ';';
  return gif;
}

}  // namespace tintora::test_support
