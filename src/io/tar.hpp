// Tar archives (POSIX ustar, 512-byte blocks), as far as a container of named binary members
// needs them: the members of an archive read where they stand (each one's name, where its data
// begins and its size), and the header blocks of an archive written member by member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tra {

inline constexpr std::size_t tar_block = 512;

// The bytes a member's data takes in the archive, padded to whole blocks.
constexpr std::uint64_t tar_padded(std::uint64_t size) {
  return (size + tar_block - 1) / tar_block * tar_block;
}

struct tar_member {
  std::string name;
  std::uint64_t offset = 0;  // of its data, from the archive's start
  std::uint64_t size = 0;
};

// Whether a block (at least 262 bytes of it) is a ustar header: "ustar" at byte 257.
bool is_tar_header(std::string_view first_bytes);

// Reads the members of the archive that stands at `base` in fd and takes `length` bytes there
// (pread: the descriptor's offset is left alone). Regular files are listed; directories and the
// extended headers that carry a long name or a large size (pax, GNU) are taken as they describe
// the next member; any other kind of entry, a header whose checksum or fields do not hold, a
// member that the archive cuts short, or a name given twice is a fault, returned as its
// message (which names the member or the byte where it is found).
std::optional<std::string> read_tar_members(int fd, std::uint64_t base, std::uint64_t length,
                                            std::vector<tar_member>& members);

// Whether a name fits a header: at most 100 bytes, or a prefix of at most 155 and at most 100
// after the '/' that ends it.
bool tar_name_fits(std::string_view name);

// The header block of a regular file member (mode 0644, owner 0, the given time), its size in
// octal or, past what 11 octal digits hold, in the base-256 form that tar readers take. The name
// must fit the header's 100 bytes, or its 155-byte prefix and 100 bytes split at a '/'.
void tar_header(char block[tar_block], std::string_view name, std::uint64_t size,
                std::int64_t mtime = 0);

}  // namespace tra
