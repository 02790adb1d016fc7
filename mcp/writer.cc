/*
 * Queues newline-terminated messages and writes them to one descriptor in queue order, from a
 * background thread or from a caller that offers its own. One mutex guards the queue, its byte
 * total and the running counts; write_front releases it during the write, and writing_ keeps a
 * second thread from starting another meanwhile. Each finished write wakes the timed waits, which
 * compare the counts and flags. A write error other than EINTR sets broken_, which empties the
 * queue and refuses later messages.
 */
#include "writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kelvane::mcp {

MessageWriter::MessageWriter(int fd, size_t backlog_bound, std::function<void()> on_drained)
    : fd_(fd), bound_(backlog_bound), on_drained_(std::move(on_drained)) {
  thread_ = std::thread([this] { loop(); });
}

MessageWriter::~MessageWriter() { thread_.detach(); }

void MessageWriter::send(std::string message) {
  queue_for_caller(std::move(message));
  wake_.notify_one();
}

uint64_t MessageWriter::send_if_room(std::string message) {
  message.push_back('\n');
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bound is tested before this message is added, so one message may overshoot it: with a
    // bound of 100 and 90 bytes queued, a 50-byte line is accepted and the total becomes 140.
    if (queued_bytes_ > bound_ || broken_) return 0;
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    number = ++queued_count_;
  }
  wake_.notify_one();
  return number;
}

std::optional<std::chrono::steady_clock::time_point> MessageWriter::wait_written(uint64_t number,
                                                                                 int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!progress_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this, number] { return broken_ || written_count_ >= number; })) {
    return std::nullopt;
  }
  return last_written_;
}

bool MessageWriter::backed_up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_bytes_ > bound_;
}

bool MessageWriter::wait_drained(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return progress_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return broken_ || (queue_.empty() && !writing_); });
}

void MessageWriter::wait_room(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  progress_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                     [this] { return broken_ || queued_bytes_ <= bound_; });
}

void MessageWriter::queue_for_caller(std::string message) {
  message.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) return;
  queued_bytes_ += message.size();
  queue_.push_back(std::move(message));
  ++queued_count_;
}

void MessageWriter::write_queued() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty() && !writing_) write_front(lock);
}

void MessageWriter::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // One message at a time, whichever thread writes it.
    wake_.wait(lock, [this] { return !queue_.empty() && !writing_; });
    write_front(lock);
  }
}

void MessageWriter::write_front(std::unique_lock<std::mutex>& lock) {
  std::string message = std::move(queue_.front());
  queue_.pop_front();
  writing_ = true;
  lock.unlock();
  const char* data = message.data();
  size_t left = message.size();
  bool failed = false;
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    // A write may take only part of the message: 10 of 30 bytes leave 20 to send from the new
    // position.
    data += n;
    left -= static_cast<size_t>(n);
  }
  lock.lock();
  writing_ = false;
  ++written_count_;
  last_written_ = std::chrono::steady_clock::now();
  // The message's bytes stay counted until its write ends, so the state is sampled before
  // subtracting; on_drained_ then runs only when the total crosses back to the bound or below.
  const bool was_backed_up = queued_bytes_ > bound_;
  queued_bytes_ -= message.size();
  if (failed) {
    broken_ = true;
    // Dropped messages count as written, so written_count_ catches up with queued_count_ and
    // nobody waits for a number that would never come.
    written_count_ += queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
  }
  progress_.notify_all();
  // Messages queued while this one was written wait for the writer thread (or their caller).
  if (!queue_.empty()) wake_.notify_one();
  if (was_backed_up && queued_bytes_ <= bound_ && on_drained_) {
    // The callback runs unlocked so that it can call back into this writer without deadlocking.
    lock.unlock();
    on_drained_();
    lock.lock();
  }
}

}  // namespace kelvane::mcp
