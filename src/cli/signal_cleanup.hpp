// Removes a temporary file when the process is ended by a signal whose default is to end it
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM), writes the summary of a run so
// ended where one was asked for (summary_output.hpp), then ends it by the same signal, so that
// its parent sees the usual status (128 + N in a shell).
#pragma once

namespace tra {

// Installs the handlers, except for signals that the process was started to ignore (nohup).
void install_signal_cleanup();

// A file to remove if one of those signals comes: `name` in the directory open as dir_fd. Up
// to eight at a time (a run writes the output and the file of q); a name that does not fit
// is not removed.
void remove_on_signal(int dir_fd, const char* name);

// That file is gone, or is no longer to be removed.
void forget_on_signal(int dir_fd, const char* name);

}  // namespace tra
