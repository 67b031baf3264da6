// What an exception that was caught says, for a failure that carries it on as a value.
#pragma once

#include <exception>
#include <string>

namespace tra {

// The message of the exception being handled (call it only within a catch block): its what(),
// or a word on its type.
inline std::string what_was_thrown() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace tra
