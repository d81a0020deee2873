#pragma once
// Fan-out of emitted events to every connected event stream. Emitters only queue: each
// subscriber has a bounded queue drained by its own writer, and a subscriber whose queue
// overflows is dropped instead of holding emitters back.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_host {

// One server-sent event: the name line, the payload's JSON text as one line, a blank line.
inline std::string sse_frame(std::string_view name, std::string_view payload) {
  std::string frame = "event: ";
  // A line break in the name would split the frame.
  for (char c : name)
    if (c != '\r' && c != '\n') frame += c;
  frame += "\ndata: ";
  // Written compactly, the text holds no line break of its own.
  frame += payload;
  frame += "\n\n";
  return frame;
}

class EventFanout {
 public:
  struct Limits {
    size_t max_frames = 4096;
    size_t max_bytes = size_t(16) << 20;
  };

  class Subscriber {
   public:
    explicit Subscriber(std::function<void()> wake) : wake_(std::move(wake)) {}

    // Everything queued so far, in emission order.
    std::vector<std::string> take() {
      std::lock_guard lock(mutex_);
      std::vector<std::string> out(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end()));
      frames_.clear();
      bytes_ = 0;
      return out;
    }

    // Closed subscribers get no more frames; their writer ends after draining.
    bool closed() const {
      std::lock_guard lock(mutex_);
      return closed_;
    }

    void close() {
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
      }
      if (wake_) wake_();
    }

   private:
    friend class EventFanout;

    // False when the frame did not fit: the subscriber is then closed.
    bool push(const std::string& frame, const Limits& limits) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (frames_.size() + 1 > limits.max_frames || bytes_ + frame.size() > limits.max_bytes) {
          closed_ = true;
          frames_.clear();
          bytes_ = 0;
        } else {
          frames_.push_back(frame);
          bytes_ += frame.size();
        }
      }
      if (wake_) wake_();
      return !closed();
    }

    mutable std::mutex mutex_;
    std::deque<std::string> frames_;
    size_t bytes_ = 0;
    bool closed_ = false;
    std::function<void()> wake_;
  };

  EventFanout() = default;
  explicit EventFanout(Limits limits) : limits_(limits) {}

  // `wake` is called (from the emitting thread) whenever frames were queued or the
  // subscriber was closed; it must not block.
  std::shared_ptr<Subscriber> subscribe(std::function<void()> wake) {
    auto s = std::make_shared<Subscriber>(std::move(wake));
    std::lock_guard lock(mutex_);
    subscribers_.push_back(s);
    return s;
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, s);
  }

  void publish(std::string_view name, std::string_view payload) {
    std::string frame = sse_frame(name, payload);
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& s) { return !s->push(frame, limits_); });
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

  // True while some subscriber still has frames its writer has not taken.
  bool backlogged() const {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) {
      std::lock_guard sub(s->mutex_);
      if (!s->closed_ && !s->frames_.empty()) return true;
    }
    return false;
  }

 private:
  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace test_host
