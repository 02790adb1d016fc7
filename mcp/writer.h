// The one writer of standard output: protocol messages queue here and a thread of its own
// writes them, one per line, so that no caller ever blocks on a slow reader. A caller with
// nothing else to do may write its own message instead, saving the writer thread's wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvane::mcp {

class MessageWriter {
 public:
  // Writes to `fd`. `backlog_bound` is the queued size (bytes) above which the writer counts as
  // backed up; `on_drained` is called (on the writer thread, no lock held) when the queue falls
  // back under it.
  MessageWriter(int fd, size_t backlog_bound, std::function<void()> on_drained);
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  // Leaves the writer thread behind when it is stuck in a write; call only at process end.
  ~MessageWriter();

  // Queues one message (a newline is added). Never blocks on the reader. Any thread.
  void send(std::string message);
  // Queues one message for the caller to write with write_queued (the writer thread takes it
  // only if it is busy meanwhile or the caller never comes): a caller holding a lock that
  // orders its message queues it under that lock and writes it once the lock is released,
  // without waking the writer thread. Any thread.
  void queue_for_caller(std::string message);
  // Writes the queued messages on the calling thread while no other thread is writing; may
  // block on the reader, so call it holding no lock. Any thread.
  void write_queued();
  // Queues the message only when the writer is not backed up; its number in the order of all
  // messages queued (the first is 1), or 0 when it was dropped. Any thread.
  uint64_t send_if_room(std::string message);
  // Waits up to `timeout_ms` for message number `number` (see send_if_room) to be written, or
  // dropped because the reader went away; returns when the last write that ended meanwhile
  // ended, which is no earlier than that message's own, or nullopt on a timeout. Any thread.
  std::optional<std::chrono::steady_clock::time_point> wait_written(uint64_t number,
                                                                    int timeout_ms);
  // True while the queue holds more than the bound. Any thread.
  bool backed_up() const;
  // Waits up to `timeout_ms` for the queue to empty; true when it did. Any thread.
  bool wait_drained(int timeout_ms);
  // Waits up to `timeout_ms` for the queue to fall under its bound. Any thread.
  void wait_room(int timeout_ms);

 private:
  void loop();
  // Writes the queue's first message, taken under `lock`, which is released meanwhile.
  void write_front(std::unique_lock<std::mutex>& lock);

  int fd_;
  size_t bound_;
  std::function<void()> on_drained_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable progress_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  uint64_t queued_count_ = 0;   // messages queued so far
  uint64_t written_count_ = 0;  // of those, written (or dropped) so far, in their order
  std::chrono::steady_clock::time_point last_written_;
  bool writing_ = false;
  bool broken_ = false;  // the reader went away: messages are dropped from then on
  std::thread thread_;
};

}  // namespace kelvane::mcp
