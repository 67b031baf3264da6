/*
 * Reads and writes ustar header blocks. read_tar_members walks the headers of an archive found at
 * `base` in fd, checking each one's magic, checksum and size. It carries the path and size of a
 * pax 'x' or GNU 'L' header over to the member that follows, and lists each regular file by name,
 * data offset and size. tar_name_fits and tar_header build the header of a regular file, whose
 * name may be split into prefix and name.
 */
#include "io/tar.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace tra {
namespace {

// Where each field of a header block stands, and its length.
struct field {
  std::size_t at, length;
};
constexpr field name_field{0, 100}, mode_field{100, 8}, uid_field{108, 8}, gid_field{116, 8},
    size_field{124, 12}, mtime_field{136, 12}, sum_field{148, 8}, type_field{156, 1},
    magic_field{257, 6}, version_field{263, 2}, prefix_field{345, 155};

std::string_view text_of(const char* block, field f) {
  const char* p = block + f.at;
  // A field filled to its full length has no NUL, so the field's length caps the scan.
  return {p, strnlen(p, f.length)};
}

// A number field: octal digits (after blanks, up to a NUL or a blank), or base 256 when its
// first byte has its high bit set. False when it is neither, or too large.
bool number_of(const char* block, field f, std::uint64_t& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + f.at);
  value = 0;
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return false;  // negative, or more than 64 bits
    for (std::size_t i = 1; i < f.length; ++i) {
      // A nonzero top byte would be shifted out; a 12-byte size field has 88 bits after its marker
      // byte, so larger values are refused.
      if (value >> 56) return false;
      value = value << 8 | p[i];
    }
    return true;
  }
  std::size_t i = 0;
  while (i < f.length && p[i] == ' ') ++i;
  bool digits = false;
  for (; i < f.length && p[i] >= '0' && p[i] <= '7'; ++i) {
    // One more 3-bit shift would overflow 64 bits.
    if (value >> 60) return false;
    value = value << 3 | static_cast<std::uint64_t>(p[i] - '0');
    digits = true;
  }
  // Only blanks or NULs may follow the digits: "0000644 " passes, "12a" fails.
  for (; i < f.length; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return digits;
}

bool checksum_holds(const char* block) {
  std::uint64_t recorded = 0;
  if (!number_of(block, sum_field, recorded)) return false;
  // Summed with the checksum field as blanks; old writers summed signed bytes.
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) {
    const bool in_sum = i >= sum_field.at && i < sum_field.at + sum_field.length;
    const char c = in_sum ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return recorded == unsigned_sum || static_cast<std::int64_t>(recorded) == signed_sum;
}

// pread may return fewer bytes than asked, so it loops; EINTR is retried, and an error or end of
// file (0) gives false.
bool read_at(int fd, std::uint64_t offset, char* p, std::size_t n) {
  while (n != 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The records of a pax extended header ("<length> <key>=<value>\n"): a path and a size are kept.
bool read_pax(std::string_view data, std::optional<std::string>& path,
              std::optional<std::uint64_t>& size) {
  while (!data.empty()) {
    std::size_t length = 0, i = 0;
    // Stopping once length reaches the data's size keeps the accumulation from overflowing; the
    // record is then refused below.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && length < data.size())
      length = length * 10 + static_cast<std::size_t>(data[i++] - '0');
    // The length counts the whole record: "12 path=a/b\n" is 12 bytes, i is 2, and the record is
    // the 8 bytes "path=a/b".
    if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size() ||
        data[length - 1] != '\n')
      return false;
    const std::string_view record = data.substr(i + 1, length - i - 2);
    data.remove_prefix(length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) return false;
      for (const char c : value) {
        // A conservative bound: any v for which v*10+9 could pass UINT64_MAX is refused.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = v;
    }
  }
  return true;
}

}  // namespace

// Five bytes match both the POSIX magic "ustar\0" and the GNU "ustar ".
bool is_tar_header(std::string_view first_bytes) {
  return first_bytes.size() >= magic_field.at + 5 &&
         first_bytes.substr(magic_field.at, 5) == "ustar";
}

std::optional<std::string> read_tar_members(int fd, std::uint64_t base, std::uint64_t length,
                                            std::vector<tar_member>& members) {
  members.clear();
  std::set<std::string, std::less<>> names;
  char block[tar_block];
  std::optional<std::string> next_path;             // from an extended header, for the next member
  std::optional<std::uint64_t> next_size;           // likewise
  // Limits the data of an extended header that is read into memory.
  constexpr std::uint64_t most_metadata = 1 << 20;  // of an extended header's data
  for (std::uint64_t at = 0;;) {
    const std::string where = "the tar header at byte " + std::to_string(at);
    if (at >= length) {
      // at passes length when the padded data of the last member reaches beyond the region.
      if (at > length) return "the archive is cut short at byte " + std::to_string(length);
      if (next_path || next_size) return "the archive ends after an extended header";
      // A region that ends exactly on a header boundary is accepted.
      return std::nullopt;  // (without the two zero blocks that should end it)
    }
    if (length - at < tar_block)
      return at == 0 ? "it is no tar archive: its " + std::to_string(length) +
                           " bytes are less than a header"
                     : "the archive is cut short at byte " + std::to_string(at);
    if (!read_at(fd, base + at, block, tar_block))
      return "cannot read the archive at byte " + std::to_string(at);
    // The first zero block ends the listing; a second one is not looked for.
    if (std::all_of(block, block + tar_block, [](char c) { return c == '\0'; })) {
      if (next_path || next_size) return "the archive ends after an extended header";
      return std::nullopt;
    }
    if (text_of(block, magic_field) != "ustar" && text_of(block, magic_field) != "ustar ")
      return where + " is not a ustar header";
    if (!checksum_holds(block)) return where + " has a wrong checksum";
    std::uint64_t size = 0;
    if (!number_of(block, size_field, size)) return where + " has no valid size";
    const char type = block[type_field.at];
    std::string name;
    // text_of stops at the NUL, so only the POSIX magic reads as "ustar" here; with the GNU magic
    // the prefix bytes are not joined to the name.
    if (!text_of(block, prefix_field).empty() && text_of(block, magic_field) == "ustar")
      name = std::string(text_of(block, prefix_field)) + "/";
    name += text_of(block, name_field);
    const std::uint64_t data = at + tar_block;
    // A 'g' header's data is read and skipped; only 'x' and 'L' set values for the next member.
    if (type == 'x' || type == 'L' || type == 'g') {
      // data is at most length here, since a full header block fit at `at`.
      if (size > most_metadata || size > length - data)
        return where + " has an extended header of " + std::to_string(size) + " bytes";
      std::string content(static_cast<std::size_t>(size), '\0');
      if (!read_at(fd, base + data, content.data(), content.size()))
        return "cannot read the archive at byte " + std::to_string(data);
      if (type == 'x' && !read_pax(content, next_path, next_size))
        return where + " has a malformed pax extended header";
      // c_str stops at the first NUL, so a NUL that ends the name is dropped.
      if (type == 'L') next_path = std::string(content.c_str());
      at = data + tar_padded(size);
      continue;
    }
    // Extended values override this header's own, and are reset so that they apply only to this
    // member.
    if (next_size) size = *next_size;
    if (next_path) name = *next_path;
    next_path.reset();
    next_size.reset();
    if (size > length - data)
      return "the archive is cut short in member " + name + " (" + std::to_string(size) +
             " bytes from byte " + std::to_string(data) + ", of " + std::to_string(length) + ")";
    // '0', '\0' and '7' are kept as files and '5' (directory) is skipped; links, devices and any
    // other type are refused.
    if (type == '0' || type == '\0' || type == '7') {
      while (name.starts_with("./")) name.erase(0, 2);
      if (name.empty()) return where + " has no name";
      if (!names.insert(name).second) return "the archive holds " + name + " twice";
      members.push_back({name, data, size});
    } else if (type != '5') {
      return where + " (" + name + ") is an entry of type '" + std::string(1, type) +
             "', not a file";
    }
    at = data + tar_padded(size);
  }
}

// rfind from 155 finds the last slash at or before that position, so the prefix is at most 155
// bytes. The prefix must not be empty, and the rest must hold 1 to 100 bytes. For example, 40
// bytes, a slash and 79 bytes fit.
bool tar_name_fits(std::string_view name) {
  if (name.size() <= name_field.length) return true;
  const std::size_t slash = name.rfind('/', prefix_field.length);
  return slash != std::string_view::npos && slash != 0 &&
         name.size() - slash - 1 <= name_field.length && name.size() - slash - 1 != 0;
}

// Expects a name that tar_name_fits accepts, since it splits the name at the same slash.
void tar_header(char block[tar_block], std::string_view name, std::uint64_t size,
                std::int64_t mtime) {
  std::memset(block, 0, tar_block);
  auto put_text = [&](field f, std::string_view text) {
    std::memcpy(block + f.at, text.data(), std::min(text.size(), f.length));
  };
  auto put_octal = [&](field f, std::uint64_t value) {
    // f.length - 1 digits and a NUL.
    for (std::size_t i = f.length - 1; i-- > 0; value >>= 3)
      block[f.at + i] = static_cast<char>('0' + (value & 7));
  };
  if (name.size() > name_field.length) {
    const std::size_t slash = name.rfind('/', prefix_field.length);
    put_text(prefix_field, name.substr(0, slash));
    put_text(name_field, name.substr(slash + 1));
  } else {
    put_text(name_field, name);
  }
  put_octal(mode_field, 0644);
  put_octal(uid_field, 0);
  put_octal(gid_field, 0);
  // Below 8^11 the value fits eleven octal digits. Larger sizes are written in base 256 after a
  // 0x80 byte, big-endian, which number_of reads back.
  if (size < (std::uint64_t{1} << 33)) {
    put_octal(size_field, size);
  } else {
    block[size_field.at] = static_cast<char>(0x80);
    for (std::size_t i = size_field.length; i-- > 1; size >>= 8)
      block[size_field.at + i] = static_cast<char>(size & 0xff);
  }
  // A negative mtime is written as 0.
  put_octal(mtime_field, mtime > 0 ? static_cast<std::uint64_t>(mtime) : 0);
  block[type_field.at] = '0';
  put_text(magic_field, std::string_view("ustar\0", 6));
  put_text(version_field, "00");
  // The checksum is summed with its own field as blanks, as checksum_holds expects.
  std::memset(block + sum_field.at, ' ', sum_field.length);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < tar_block; ++i) sum += static_cast<unsigned char>(block[i]);
  // Six octal digits, a NUL and a blank, as tar writes it.
  for (std::size_t i = 6; i-- > 0; sum >>= 3)
    block[sum_field.at + i] = static_cast<char>('0' + (sum & 7));
  block[sum_field.at + 6] = '\0';
  block[sum_field.at + 7] = ' ';
}

}  // namespace tra
