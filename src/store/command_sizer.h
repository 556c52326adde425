// How many documents the next ordered insert command of a batch carries.
// A write error stops an ordered command, and the documents after it go
// out again: with errors spread through the data, commands of the full
// batch size would send each document many times. So after a command that
// stopped at a write error, the next one carries no more documents than
// were written since the error before (at least one), and each command
// that goes through without stopping doubles the next, back up to the
// batch size. One sizer serves one collection for the whole run, so that
// every batch after the first starts where the one before left off. What
// each document becomes does not depend on where the commands are cut.
#ifndef CREDIT_MIGRATE_STORE_COMMAND_SIZER_H_
#define CREDIT_MIGRATE_STORE_COMMAND_SIZER_H_

#include <algorithm>
#include <cstddef>

class CommandSizer {
 public:
  explicit CommandSizer(size_t most) : most_(std::max<size_t>(1, most)) {}

  size_t next() const { return next_; }

  // A command stopped at a write error, with `written` documents written
  // before it; the rest go out again.
  void Stopped(size_t written) {
    next_ = std::clamp<size_t>(since_error_ + written, 1, most_);
    since_error_ = 0;
  }

  // A command settled without stopping; `written` of its documents written.
  void Completed(size_t written) {
    since_error_ += written;
    next_ = std::min(most_, next_ * 2);
  }

 private:
  const size_t most_;
  size_t next_ = most_;
  size_t since_error_ = 0;
};

#endif  // CREDIT_MIGRATE_STORE_COMMAND_SIZER_H_
