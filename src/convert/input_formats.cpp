// The table of input formats: each is defined in its own file (convert/inputs/), and named here
// once.
#include "convert/input_format.hpp"

namespace tra {

extern const input_format explicit_input, tra_input, umb_input_format;

namespace {

// In the order detection tries them: the tra format takes what the others do not.
constexpr const input_format* formats[] = {&umb_input_format, &explicit_input, &tra_input};

}  // namespace

std::vector<std::string> input_format_names(bool with_containers) {
  std::vector<std::string> names;
  for (const input_format* f : {&tra_input, &explicit_input, &umb_input_format})
    if (with_containers || f->form != input_form::umb) names.emplace_back(f->name);
  return names;
}

const input_format& input_format_for(input_form from, const line& first) {
  for (const input_format* f : formats)
    if (from == input_form::detect ? f->recognises(first) : f->form == from) return *f;
  return tra_input;
}

}  // namespace tra
