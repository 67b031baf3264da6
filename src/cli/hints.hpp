// What the command line adds to the library's outcome: the options a user can take about a
// failure or a note (the library's messages name none), and what it takes from the environment.
#pragma once

#include <tra_uniformize/tra_uniformize.hpp>

namespace tra {

// Ends the error's and the warnings' messages with the option that helps, where one does:
// "--memory" for data that needs more memory, "--from explicit" for a first line that looks
// like the explicit format's header, "--factor"/"--margin" for the note on a large q, "--digits"
// for probabilities rounded up to 1.
void add_option_hints(conversion_result& result);

// What the environment gives a conversion whose command line does not say: the threads
// (TRA_UNIFORMIZE_THREADS, 1 to 1024), the directory of spool files ($TMPDIR, unless one is
// given), and two switches
// for tests: TRA_UNIFORMIZE_NAMED_TEMPORARY=1 (every output named from the start) and
// TRA_UNIFORMIZE_BLOCK_BYTES=N (the blocks the threads take).
void take_environment(conversion_options& options);

}  // namespace tra
