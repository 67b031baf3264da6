// The native half of the Python package tra_uniformize (src/python/tra_uniformize/__init__.py
// is the other): a front end beside main.cpp, a client of the library's public interface as the
// command line is, whose options and summary it shares. The conversions run with the GIL released;
// a signal that Python must handle (Ctrl-C) stops them at the next report of progress and is raised
// once they return. Failures come back as values (code, file, line, message, errno) for the Python
// half to raise.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>

#include "cli/hints.hpp"
#include "cli/json_summary.hpp"
#include "cli/options.hpp"
#include "cli/summary_output.hpp"

namespace py = pybind11;

namespace {

// Stops a run when Python has a signal to handle: the progress callback asks (holding the GIL
// for that moment alone) and keeps the exception it raises, which rethrow() restores.
class python_signals {
 public:
  python_signals() = default;
  python_signals(const python_signals&) = delete;
  python_signals& operator=(const python_signals&) = delete;
  ~python_signals() {
    py::gil_scoped_acquire gil;
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(trace_);
  }
  void watch(tra::conversion_options& options) {
    options.progress = [this](const tra::progress_report&) {
      py::gil_scoped_acquire gil;
      if (type_ == nullptr && PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&type_, &value_, &trace_);
        throw stopped{};
      }
    };
  }
  // With the GIL held: raises what a signal's handler raised, if it did.
  void rethrow() {
    if (type_ == nullptr) return;
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  struct stopped {};
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// A failure for the Python half: (code, file or None, line or None, message, errno).
py::object failure_of(const tra::conversion_result& r) {
  if (!r.error) return py::none();
  const tra::diagnostic& d = *r.error;
  return py::make_tuple(tra::code_of(d), d.file.empty() ? py::object(py::none()) : py::str(d.file),
                        d.line == 0 ? py::object(py::none()) : py::int_(d.line), tra::to_string(d),
                        d.error_number);
}

py::object usage_failure(const std::string& message) {
  return py::make_tuple("usage", py::none(), py::none(), message, 0);
}

// A vector handed to numpy as it stands: the array owns it.
template <typename T>
py::array_t<T> owned_array(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(held->size())}, {sizeof(T)}, held->data(), owner);
}

// The matrix of a source (a path, or bytes when `data` is given), as the library reads it:
// (indptr, indices, data, summary JSON, initial states, [(label, states)], failure). indptr is
// 32-bit where the entries allow (as scipy keeps it), else 64-bit.
py::tuple read_matrix(const std::string& path, std::optional<py::buffer> data,
                      const std::string& from, const std::string& rule, double value,
                      unsigned threads, std::optional<std::vector<std::int64_t>> initial) {
  tra::conversion_options options;
  static const std::pair<const char*, tra::input_form> forms[] = {
      {"tra", tra::input_form::tra},
      {"explicit", tra::input_form::explicit_list},
      {"umb", tra::input_form::umb}};
  for (const auto& [name, form] : forms)
    if (from == name) options.from = form;
  if (rule == "rate") options.rate = {tra::rate_rule::rate, value};
  if (rule == "factor") options.rate = {tra::rate_rule::factor, value};
  if (rule == "margin") options.rate = {tra::rate_rule::margin, value};
  options.threads = threads;
  options.initial_states = std::move(initial);
  options.summarize = true;
  tra::take_environment(options);
  options.threads = threads;  // (as asked here, not as the environment says)
  python_signals signals;
  signals.watch(options);
  std::optional<py::buffer_info> bytes;
  if (data) bytes = data->request();
  const double started = tra::cli::monotonic_seconds();
  tra::uniformized_matrix m;
  {
    py::gil_scoped_release release;
    const tra::input_source source =
        bytes ? tra::input_source::memory(
                    bytes->ptr, static_cast<std::size_t>(bytes->size * bytes->itemsize), path)
              : tra::input_source(path);
    m = tra::read_matrix(source, options);
  }
  const double elapsed = tra::cli::monotonic_seconds() - started;
  signals.rethrow();
  tra::add_option_hints(m.result);
  const std::string summary = tra::json_summary(path, std::nullopt, m.result, elapsed);
  if (!m.result.done)
    return py::make_tuple(py::none(), py::none(), py::none(), summary, py::none(), py::none(),
                          failure_of(m.result));
  py::object indptr;
  if (m.value.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    py::array_t<std::int32_t> narrow(static_cast<py::ssize_t>(m.row_start.size()));
    auto* out = narrow.mutable_data();
    for (std::size_t i = 0; i < m.row_start.size(); ++i)
      out[i] = static_cast<std::int32_t>(m.row_start[i]);
    std::vector<std::int64_t>().swap(m.row_start);
    indptr = std::move(narrow);
  } else {
    indptr = owned_array(std::move(m.row_start));
  }
  py::list labels;
  for (tra::state_label& l : m.labels)
    labels.append(py::make_tuple(l.name, owned_array(std::move(l.states))));
  return py::make_tuple(indptr, owned_array(std::move(m.column)), owned_array(std::move(m.value)),
                        summary, owned_array(std::move(m.initial_states)), labels, py::none());
}

// What the command line does with these arguments (its options, then the paths), without its
// lines: (summary JSON or None, failure). A summary file (--json=FILE) is written as the
// command line writes it.
py::tuple run(const std::vector<std::string>& arguments) {
  const tra::command_line_result parsed = tra::parse_command_line(arguments);
  if (parsed.error) return py::make_tuple(py::none(), usage_failure(*parsed.error));
  const tra::command_line& c = parsed.line;
  if (c.action != tra::command::convert)
    return py::make_tuple(py::none(),
                          usage_failure("--help and --version are for the command line"));
  tra::cli::replaced_file summary_file;
  if (c.json_file)
    if (auto message = summary_file.open(*c.json_file, c.conversion.sync))
      return py::make_tuple(
          py::none(), py::make_tuple("output_unwritable", *c.json_file, py::none(), *message, 0));
  tra::conversion_options options = c.conversion;
  tra::take_environment(options);
  options.summarize = true;
  python_signals signals;
  signals.watch(options);
  const std::string& in_path = c.paths[0];
  const std::optional<std::string> out_path =
      options.check ? std::nullopt : std::optional<std::string>(c.paths[1]);
  const double started = tra::cli::monotonic_seconds();
  tra::conversion_result result;
  {
    py::gil_scoped_release release;
    result = tra::read_tra_file(in_path, out_path.value_or(""), options);
  }
  signals.rethrow();
  tra::add_option_hints(result);
  const std::string summary =
      tra::json_summary(in_path, out_path, result, tra::cli::monotonic_seconds() - started);
  if (summary_file.is_open()) {
    const std::string line = summary + "\n";
    if (const int error = summary_file.write(line.data(), line.size()); error != 0)
      return py::make_tuple(summary,
                            py::make_tuple("output_unwritable", *c.json_file, py::none(),
                                           *c.json_file + ": " + std::strerror(error), error));
  }
  return py::make_tuple(summary, failure_of(result));
}

// The names of what this build reads and writes.
py::dict formats() {
  const tra::build_formats f = tra::supported_formats();
  py::dict d;
  d["inputs"] = f.inputs;
  d["outputs"] = f.outputs;
  d["decompresses"] = f.decompresses;
  d["compresses"] = f.compresses;
  return d;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The native half of tra_uniformize (use the package's functions).";
  m.def("read_matrix", &read_matrix, py::arg("path"), py::arg("data"), py::arg("from_"),
        py::arg("rule"), py::arg("value"), py::arg("threads"), py::arg("initial"));
  m.def("run", &run, py::arg("arguments"));
  m.def("formats", &formats);
  m.def("version", [] { return std::string(tra::version()); });
}
