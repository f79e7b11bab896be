#include "core/jpeg_layout.h"

#include <algorithm>

namespace tintora {
namespace {

// Bytes one at a time, from memory or from a stream; -1 at the end.
class MemoryBytes {
 public:
  explicit MemoryBytes(std::string_view data) : data_(data) {}
  int next() { return at_ < data_.size() ? static_cast<unsigned char>(data_[at_++]) : -1; }
  bool skip(std::size_t n) {
    if (data_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

class StreamBytes {
 public:
  explicit StreamBytes(std::istream& in) : in_(in) {}
  int next() {
    if (at_ == end_) {
      in_.read(buffer_, sizeof buffer_);
      at_ = 0;
      end_ = static_cast<std::size_t>(in_.gcount());
      if (end_ == 0) return -1;
    }
    return static_cast<unsigned char>(buffer_[at_++]);
  }
  bool skip(std::size_t n) {
    for (; n > 0; --n)
      if (next() < 0) return false;
    return true;
  }

 private:
  std::istream& in_;
  char buffer_[64 << 10];
  std::size_t at_ = 0, end_ = 0;
};

// Start-of-frame markers (C0-CF but for DHT C4, JPG C8 and DAC CC); C2, C6, CA, CE are progressive.
bool is_frame(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

template <typename Bytes>
int read_u16(Bytes& in) {
  const int high = in.next(), low = in.next();
  return high < 0 || low < 0 ? -1 : high << 8 | low;
}

template <typename Bytes>
bool read_frame(Bytes& in, int marker, JpegLayout& layout) {
  const int length = read_u16(in);
  if (length < 8) return false;
  in.next();  // sample precision
  layout.height = read_u16(in);
  layout.width = read_u16(in);
  const int components = in.next();
  if (layout.height < 0 || layout.width < 0 || components <= 0 || length != 8 + 3 * components) return false;
  layout.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
  for (int c = 0; c < components; ++c) {
    in.next();  // component id
    const int factors = in.next();
    if (in.next() < 0 || factors < 0) return false;
    layout.sampling.push_back({std::max(1, factors >> 4), std::max(1, factors & 15)});
  }
  return true;
}

// Entropy-coded data runs to the next marker that is neither a stuffed FF00 nor a restart marker; the
// marker after it, or -1 at the end.
template <typename Bytes>
int skip_scan_data(Bytes& in) {
  for (int b = in.next(); b >= 0;) {
    if (b != 0xFF) {
      b = in.next();
      continue;
    }
    b = in.next();
    while (b == 0xFF) b = in.next();  // fill bytes
    if (b < 0) return -1;
    if (b != 0x00 && (b < 0xD0 || b > 0xD7)) return b;
    b = in.next();
  }
  return -1;
}

template <typename Bytes>
std::optional<JpegLayout> read_layout(Bytes in) {
  if (in.next() != 0xFF || in.next() != 0xD8) return std::nullopt;
  JpegLayout layout;
  bool framed = false;
  int marker = -1;
  for (;;) {
    if (marker < 0) {  // the next marker: FF, any fill bytes, its code; stray bytes before it are skipped
      int b = in.next();
      while (b >= 0 && b != 0xFF) b = in.next();
      while (b == 0xFF) b = in.next();
      marker = b;
    }
    if (marker < 0 || marker == 0xD9) break;                     // the end of the data or of the image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
      marker = -1;
      continue;
    }
    if (is_frame(marker) && !framed) {
      if (!read_frame(in, marker, layout)) return std::nullopt;
      framed = true;
      marker = -1;
      continue;
    }
    const int length = read_u16(in);
    if (length < 2 || !in.skip(length - 2)) break;
    if (marker != 0xDA) {
      marker = -1;
      continue;
    }
    if (!framed) return std::nullopt;
    ++layout.scans;
    marker = skip_scan_data(in);
  }
  if (!framed) return std::nullopt;
  return layout;
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

}  // namespace

std::uint64_t JpegLayout::coefficient_bytes() const {
  int h_max = 1, v_max = 1;
  for (const auto& [h, v] : sampling) {
    h_max = std::max(h_max, h);
    v_max = std::max(v_max, v);
  }
  std::uint64_t blocks = 0;
  for (const auto& [h, v] : sampling) {
    const std::uint64_t across =
        (std::uint64_t{static_cast<unsigned>(width)} * h + 8 * h_max - 1) / (8 * h_max);
    const std::uint64_t down =
        (std::uint64_t{static_cast<unsigned>(height)} * v + 8 * v_max - 1) / (8 * v_max);
    blocks += round_up(across, h) * round_up(down, v);
  }
  return blocks * 64 * 2;
}

std::optional<JpegLayout> read_jpeg_layout(std::string_view data) {
  return read_layout(MemoryBytes(data));
}

std::optional<JpegLayout> read_jpeg_layout(std::istream& in) {
  return read_layout(StreamBytes(in));
}

}  // namespace tintora
