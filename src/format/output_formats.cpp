// The table of output formats: each is defined in its own file (format/outputs/), and named here
// once.
#include "format/output_format.hpp"

#include "text/names.hpp"

namespace tra {

extern const output_format tra_output, explicit_output, matrix_market_output, umb_output;

namespace {

// Searched in this order by output_format_for, first by extension and then by form, so the first
// format listing a matching extension wins.
constexpr const output_format* formats[] = {&tra_output, &matrix_market_output, &explicit_output,
                                            &umb_output};

}  // namespace

std::vector<std::string> output_format_names(bool with_containers) {
  std::vector<std::string> names;
  // Names come in their own order (tra, explicit, mtx, umb), not the table's; a format with
  // `container` set is left out unless with_containers.
  for (const output_format* f : {&tra_output, &explicit_output, &matrix_market_output, &umb_output})
    if (with_containers || !f->container) names.emplace_back(f->name);
  return names;
}

value_format values_of(const output_format& form, const value_format& asked) {
  // Where digits do not apply, the format's own defaults are ignored and 17 non-shortest digits
  // are reported.
  if (!form.digits_apply) return {17, false};
  // Zero digits without shortest means nothing was asked, so the format's default applies: {12,
  // false} for explicit.
  if (!asked.shortest && asked.digits == 0) return form.default_values;
  return asked;
}

const output_format& output_format_for(output_form to, std::string_view name,
                                       output_form otherwise) {
  // For example, "out.mtx" matches ".mtx" and gives matrix_market_output; a name matching no
  // extension falls to `otherwise`.
  if (to == output_form::as_named) {
    for (const output_format* f : formats)
      for (const std::string_view extension : f->extensions)
        if (ends_with_extension(name, extension)) return *f;
    to = otherwise;
  }
  for (const output_format* f : formats)
    if (f->form == to) return *f;
  // Reached when no format has the form asked.
  return tra_output;
}

}  // namespace tra
