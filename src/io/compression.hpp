// The compression formats that inputs and outputs may come in: how an input's first bytes tell
// its format, and the formats' names.
#pragma once

#include <string>
#include <string_view>

namespace tra {

enum class compression { none, gzip, zstd, xz, bzip2 };

// The format that the first bytes of a file (six are enough) show; none for plain text.
inline compression compression_of(const std::string& first_bytes) {
  const std::string_view b = first_bytes;
  if (b.starts_with("\x1f\x8b")) return compression::gzip;
  if (b.starts_with("\x28\xb5\x2f\xfd")) return compression::zstd;
  // A skippable frame, as pzstd writes one first: only zstd has them.
  if (b.size() >= 4 && (b[0] & 0xf0) == 0x50 && b.substr(1, 3) == "\x2a\x4d\x18")
    return compression::zstd;
  if (b.starts_with(std::string_view("\xfd"
                                     "7zXZ\0",
                                     6)))
    return compression::xz;
  if (b.starts_with("BZh")) return compression::bzip2;
  return compression::none;
}

// "gzip", "zstd", "xz", "bzip2"; "" for none.
inline const char* name_of(compression c) {
  switch (c) {
    case compression::gzip:
      return "gzip";
    case compression::zstd:
      return "zstd";
    case compression::xz:
      return "xz";
    case compression::bzip2:
      return "bzip2";
    case compression::none:
      break;
  }
  return "";
}

}  // namespace tra
