// A UMB file as an output: the uniformized chain as a DTMC, in a tar whose members come in this
// order: index.json, state-is-initial.bin, choice-to-branches.bin, branch-to-target.bin,
// branch-to-probability.bin, then what a UMB input carries over (its annotations, with those on
// branches given a 0 for each added diagonal branch, and its valuations). Every size is known
// once the first pass has counted each state's branches, so each state's row is written where
// it belongs as its branches come, in whatever order: an input sorted by state writes each
// array in one sequential run. The archive is written where it stands into the output file, or,
// where that is compressed or no regular file, into an unnamed file in the temporary directory
// that is then copied into the output (and costs the archive's size there meanwhile).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>

#include "format/umb/umb_container.hpp"
#include "io/output_file.hpp"

namespace tra {

// What the index tells of the output and the run that made it.
struct umb_output_facts {
  std::uint64_t states = 0;
  std::uint64_t branches = 0;
  std::uint64_t initial_states = 0;
  double q = 0.0;
  uniformization_rate rate;
  std::string input_format;          // "tra", "explicit", "umb"
  std::optional<std::int64_t> date;  // the creation date (Unix time), if any
};

class umb_writer {
 public:
  umb_writer();
  ~umb_writer();
  umb_writer(const umb_writer&) = delete;
  umb_writer& operator=(const umb_writer&) = delete;

  // Lays the archive out and writes all but the branches' arrays and the carried members.
  // row_start: states + 1 entries, each state's first branch (the last: the number of
  // branches); it becomes where each state's next branch goes. initial: the initial states'
  // bitset (as state-is-initial.bin holds it), or empty for none. source: a UMB input whose
  // annotations and valuations are carried over (nullptr for none); its index is the base of the
  // new one. diagonal_first(s) for such an input: the state's row begins with an added diagonal
  // branch.
  std::optional<diagnostic> begin(const std::string& in_path, output_file& out,
                                  const std::string& temp_dir, const umb_output_facts& facts,
                                  std::uint64_t* row_start, std::vector<std::uint64_t> initial,
                                  const umb_model* source);
  // The next branch of state s (from 0).
  void place(std::uint64_t s, std::uint64_t target, double probability) {
    const std::uint64_t at = next_[s]++;
    if (at != run_end_ || count_ == buffer_values) [[unlikely]] {
      if (scattered_targets_ != nullptr || start_run(at)) {
        scattered_targets_[at] = target;
        scattered_probabilities_[at] = probability;
        return;
      }
    }
    targets_[count_] = target;
    probabilities_[count_] = probability;
    ++count_;
    ++run_end_;
  }
  // Writes the rest: the last run, the carried members (rows_with_added_diagonal(s) tells which
  // of the input's states had a diagonal branch added in front of theirs), and the end of the
  // archive; copies a staged archive into the output.
  template <typename AddedDiagonal>
  std::optional<diagnostic> finish(const std::string& in_path, AddedDiagonal&& added) {
    if (auto d = flush_run()) return d;
    std::vector<bool> rows;  // (only for carried branch annotations)
    if (source_ != nullptr && carries_branch_values()) {
      rows.resize(static_cast<std::size_t>(facts_.states));
      for (std::uint64_t s = 0; s < facts_.states; ++s) rows[s] = added(s);
    }
    return finish_archive(in_path, rows);
  }

  // The rows of a range of states placed in order by a thread of its own (states that no other
  // thread places): buffers of its own, the writer's rows and file.
  class range_rows {
   public:
    explicit range_rows(const umb_writer& w)
        : w_(w),
          targets_(std::make_unique_for_overwrite<std::uint64_t[]>(buffer_values)),
          probabilities_(std::make_unique_for_overwrite<double[]>(buffer_values)) {}
    void place(std::uint64_t s, std::uint64_t target, double probability) {
      const std::uint64_t at = w_.next_[s]++;
      if (at != run_end_ || count_ == buffer_values) [[unlikely]] {
        flush();
        run_start_ = run_end_ = at;
      }
      targets_[count_] = target;
      probabilities_[count_] = probability;
      ++count_;
      ++run_end_;
    }
    // Where the next n (at most buffer_values) branches of state s go, in its row's order: the
    // arrays of their targets and their probabilities.
    std::pair<std::uint64_t*, double*> room(std::uint64_t s, std::size_t n) {
      const std::uint64_t at = w_.next_[s];
      w_.next_[s] = at + n;
      if (at != run_end_ || count_ + n > buffer_values) [[unlikely]] {
        flush();
        run_start_ = run_end_ = at;
      }
      const std::pair<std::uint64_t*, double*> r{targets_.get() + count_,
                                                 probabilities_.get() + count_};
      count_ += n;
      run_end_ += n;
      return r;
    }
    // Writes what is buffered; the failure of the first write that failed, if any.
    std::optional<diagnostic> flush();

   private:
    const umb_writer& w_;
    std::unique_ptr<std::uint64_t[]> targets_;
    std::unique_ptr<double[]> probabilities_;
    std::size_t count_ = 0;
    std::uint64_t run_start_ = 0, run_end_ = ~std::uint64_t{0};
    int error_ = 0;
  };

  // The members of the input that begin left out: their names do not fit a tar header.
  const std::vector<std::string>& left_out() const { return left_out_; }

  static constexpr std::size_t buffer_values = std::size_t{1} << 16;

 private:
  // Writes the buffered run and begins one at `at`; true when the branches are written where
  // they stand from now on.
  bool start_run(std::uint64_t at);
  std::optional<diagnostic> flush_run();
  bool carries_branch_values() const;
  std::optional<diagnostic> finish_archive(const std::string& in_path,
                                           const std::vector<bool>& added);
  struct carried;
  std::optional<diagnostic> write_branch_values(const std::string& in_path, const carried& c,
                                                const std::vector<bool>& added);
  std::optional<diagnostic> write_at(std::uint64_t offset, const void* data, std::size_t n);
  // Writes at the offset from the archive's start: 0, or the error number of the failure.
  int write_raw(std::uint64_t offset, const void* data, std::size_t n) const;
  diagnostic failure_of(int error) const;
  diagnostic stage_failure(int error) const;

  output_file* out_ = nullptr;
  int fd_ = -1;        // where the archive is written (the output, or the stage)
  int stage_fd_ = -1;  // the stage, when there is one
  std::string stage_dir_;
  std::uint64_t base_ = 0;  // where the archive starts in fd_
  std::uint64_t total_ = 0;
  umb_output_facts facts_;
  const umb_model* source_ = nullptr;
  std::uint64_t* next_ = nullptr;
  std::uint64_t targets_at_ = 0, probabilities_at_ = 0;  // where the arrays' data start
  std::unique_ptr<std::uint64_t[]> targets_;
  std::unique_ptr<double[]> probabilities_;
  std::size_t count_ = 0;  // branches in the buffers
  // Where the branches come in no order (runs of a few each), the arrays are mapped and
  // written where they stand, a branch at a time.
  std::uint64_t runs_ = 0, placed_ = 0;  // runs begun, and the branches before the last
  struct mapping {
    void* at = nullptr;
    std::size_t size = 0;
  } maps_[2];
  std::uint64_t* scattered_targets_ = nullptr;
  double* scattered_probabilities_ = nullptr;
  bool scatter();
  std::uint64_t run_start_ = 0, run_end_ = ~std::uint64_t{0};  // the branches they are
  std::vector<carried> carried_;
  std::vector<std::string> left_out_;
  int error_ = 0;  // the first failed write
  // Whether the archive is written where it replaces a file (then its pages are handed to the
  // disk as they are written), and the bytes written since the last time.
  bool hint_writeback_ = false;
  mutable std::atomic<std::uint64_t> unhinted_{0};
};

}  // namespace tra
