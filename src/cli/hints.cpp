/*
 * Appends to diagnostics the command-line option that helps with their kind of failure, and fills
 * conversion options from environment variables. add_option_hints passes the error and every
 * warning through add_hint; codes without a hint are left as they are. take_environment reads
 * threads, spool directory, the named-temporaries switch, creation date and block size, each only
 * where its variable parses. number_from turns a variable into a bounded whole number, with 0
 * meaning none.
 */
#include "cli/hints.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tra {
namespace {

void add_hint(diagnostic& d) {
  switch (d.code) {
    case failure::memory_limit:
      // The byte count is rounded up to whole MiB: 1 byte gives (1 + 1048575) >> 20 = 1, and
      // 1048577 bytes give 2.
      if (d.memory_needed != 0)
        d.message += " (allow it with --memory " +
                     std::to_string((d.memory_needed + (1 << 20) - 1) >> 20) + "MiB)";
      break;
    case failure::malformed_header:
      if (d.looks_like == input_form::explicit_list) d.message += " (--from explicit reads it)";
      break;
    case failure::rounded_to_one:
      d.message += " (--digits 17, --digits shortest or a UMB output writes them exactly)";
      break;
    case failure::margin_dominates:
      d.message += " (--factor 1.02 or a smaller --margin makes q smaller)";
      break;
    case failure::spool_unwritable:
      d.message += " (--temp-dir names another directory)";
      break;
    case failure::no_initial_states:
      d.message += " (--initial names them)";
      break;
    default:
      break;
  }
}

// A whole number from 1 up to `most` in the variable, or 0.
unsigned long long number_from(const char* variable, unsigned long long most) {
  const char* given = std::getenv(variable);
  // A leading sign or space, which strtoull would accept (a "-1" would wrap around), gives 0.
  if (given == nullptr || *given < '0' || *given > '9') return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(given, &end, 10);
  // Trailing text, "0", or a value above most, including an overflow to ULLONG_MAX, gives 0.
  return *end == '\0' && n <= most ? n : 0;
}

}  // namespace

void add_option_hints(conversion_result& result) {
  if (result.error) add_hint(*result.error);
  for (diagnostic& w : result.warnings) add_hint(w);
}

void take_environment(conversion_options& options) {
  // The variable applies only when the command line left threads at 0.
  if (options.threads == 0)
    options.threads = static_cast<unsigned>(
        number_from("TRA_UNIFORMIZE_THREADS", conversion_options::max_threads));
  if (const char* dir = std::getenv("TMPDIR");
      options.temp_dir.empty() && dir != nullptr && *dir != '\0')
    options.temp_dir = dir;
  const char* named = std::getenv("TRA_UNIFORMIZE_NAMED_TEMPORARY");
  // Only the exact text "1" turns it on; any other value or none turns it off.
  options.named_temporaries = named != nullptr && std::strcmp(named, "1") == 0;
  // A UMB output's creation date, where builds that must be reproducible set one.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(epoch, &end, 10);
    // The whole text must be a non-negative number without a range error; otherwise creation_date
    // keeps its value.
    if (end != epoch && *end == '\0' && errno == 0 && seconds >= 0) options.creation_date = seconds;
  }
  // Left at 0 when the variable is unset or invalid, and capped at 2^40.
  options.block_bytes =
      static_cast<std::size_t>(number_from("TRA_UNIFORMIZE_BLOCK_BYTES", 1ull << 40));
}

}  // namespace tra
