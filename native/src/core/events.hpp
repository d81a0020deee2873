#pragma once
// Named events to the page. Any thread may emit; the installed sink (the window, or the test
// host) delivers them in emission order. A payload is written as JSON text once, by the emitter,
// so object members reach the page in the order they were written.
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace events {

// One payload as compact UTF-8 JSON text, valid for the duration of the sink's call.
class Payload {
 public:
  explicit Payload(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }
  // The payload read back, members in their written order; for listeners that look inside.
  nlohmann::ordered_json value() const;
  operator nlohmann::json() const;

 private:
  std::string_view text_;
};

using Sink = std::function<void(const std::string& name, const Payload& payload)>;

// Replaces the sink (and any queue); with neither installed events are dropped.
void set_sink(Sink sink);

// How much of the stream reaches the page at a time. A batch is what the page takes in one go
// (one frame); the held limits say when the page counts as behind, and then the sources that
// stream wait instead of sending more, so memory is bounded by these figures, not by the input.
struct Budget {
  std::size_t batch_events = 256;
  std::size_t batch_bytes = std::size_t(512) << 10;
  std::size_t held_events = 2048;
  std::size_t held_bytes = std::size_t(4) << 20;
};

struct Queued {
  std::string name;
  std::string payload;
  std::uint64_t seq = 0;  // order of emission; a merged event keeps the place of the one it replaced
};

// Events waiting for the page. Events that carry a latest value (a document's diagnostics, the git
// state, a feed's whole text) are merged: a newer one replaces the one still waiting under the
// same key. A few events that stop the app ("app:quit-requested") go ahead of the stream.
//
// A source the user can stop (an agent turn, a model chat, a terminal, a language server) names
// itself in its payloads' first member, {"chatId":"c1",... for the events "claude:*" of the turn
// c1: its family is the part of the event names before ':', its head that first member. When it
// is stopped, what it sent and the page has not taken is of no more use: it is dropped, except
// the events that carry a latest value, and its end event goes ahead of the stream, so that a
// page that is behind hears of the stop at its next batch.
class Queue {
 public:
  explicit Queue(Budget budget = {}) : budget_(budget) {}

  // `key`, when given, names the value this event replaces.
  void push(std::string_view name, std::string_view payload, std::optional<std::string> key = std::nullopt);
  // Drops the waiting events of a source that is being stopped, except those with a merge key;
  // none when its end event already waits (it ended before the stop: all it sent counts).
  void drop_source(std::string_view family, std::string_view head);
  // The end event of a stopped source: what the source sent that still waits is dropped as by
  // drop_source, what is kept goes ahead of the stream in its order, and the end after it. When
  // anything of the source was dropped the payload (an object) gets "cut":true, so the page can
  // say that output after the stop is not shown.
  void push_end(std::string_view name, std::string_view payload);
  // The events of one batch, oldest first: within the budget, but at least one when any wait.
  // `through`, when given, gets the seq up to which every event has left the queue (taken, or
  // dropped): an answer that must not overtake an event waits until that seq covers it.
  std::vector<Queued> take_batch(std::uint64_t* through = nullptr);
  // False while the page is behind (more than the held limits wait).
  bool has_room() const;
  // Runs `f` once there is room: at once (on this thread) when there is, else on the thread that
  // takes the batch that makes room. `f` must not block.
  void when_room(std::function<void()> f);
  // Called on the emitting thread when an event arrives in an empty queue; must not block.
  void set_wake(std::function<void()> wake);
  // The seq of the newest event pushed (0 before any).
  std::uint64_t last_seq() const;
  std::size_t size() const;
  std::size_t bytes() const;
  const Budget& budget() const { return budget_; }

 private:
  struct Entry {
    Queued event;
    std::string key;  // name and merge key; empty when the event is not merged
  };
  bool room_locked() const;
  // Takes the source's events out of the stream: those with a merge key into `kept` when given
  // (else they stay), the rest dropped. Returns how many were dropped.
  std::size_t remove_source_locked(std::string_view family, std::string_view head, std::deque<Queued>* kept);
  void take_waiters_locked(std::vector<std::function<void()>>& out);

  Budget budget_;
  mutable std::mutex mutex_;
  std::deque<Entry> stream_;
  std::deque<Queued> urgent_;
  std::deque<Queued> ahead_;  // stopped sources' last events, before the stream
  // name + key -> the waiting event (a deque's elements stay put while it grows and shrinks at its ends)
  std::unordered_map<std::string, Entry*> keyed_;
  // Sources (family + head) whose events were dropped before their end came.
  std::unordered_set<std::string> cut_;
  std::uint64_t next_seq_ = 1;
  std::size_t bytes_ = 0;
  std::function<void()> wake_;
  std::vector<std::function<void()>> room_waiters_;
};

// Emitted events go into `queue` (the window and the test host take them batch by batch);
// nullptr goes back to no delivery.
void set_queue(Queue* queue);
// Room in the installed queue; always true without one (a direct sink is never behind).
bool has_room();
void when_room(std::function<void()> f);
// The key under which an event of this name replaces a waiting one, from its payload; nothing
// for events that each count.
std::optional<std::string> merge_key(std::string_view name, std::string_view payload);

// The head of a stoppable source's payloads: {"<member>":"<id>" with the id as a JSON string.
std::string source_head(std::string_view member, std::string_view id);
// Its first member when a payload begins with one whose value is a string; else empty.
std::string_view first_member(std::string_view payload);
// Drops what a source that is being stopped sent and the page has not taken (Queue::drop_source):
// call it where the stop is asked for, once the source is known to be running.
void drop_stopped(std::string_view family, std::string_view member, std::string_view id);
// Emits a stopped source's end event ahead of the stream (Queue::push_end); its source is the
// payload's first member.
void emit_stopped_end(std::string_view name, std::string_view text);
// The end event of a source: as emit_stopped_end when it was stopped, else as emit.
void emit_end(std::string_view name, const nlohmann::ordered_json& payload, bool stopped);

// Members keep the order in which they were inserted (an initializer list's order).
void emit(std::string_view name, const nlohmann::ordered_json& payload);
// A plain json payload has its members sorted by name.
void emit_json(std::string_view name, const nlohmann::json& payload);
template <class J>
  requires std::same_as<std::remove_cvref_t<J>, nlohmann::json>
void emit(std::string_view name, J&& payload) {
  emit_json(name, payload);
}
// `text` is one complete JSON value in UTF-8, written by the functions below.
void emit_text(std::string_view name, std::string_view text);
// The same with the merge key given by the source, which knows what the payload is.
void emit_keyed(std::string_view name, std::string key, std::string_view text);

namespace detail {
std::string& buffer();
void release(std::string& buffer);
}  // namespace detail

// Emits the text that `write(out)` appends to an empty buffer, which each thread reuses.
template <class F>
void emit_written(std::string_view name, F&& write) {
  std::string& text = detail::buffer();
  write(text);
  emit_text(name, text);
  detail::release(text);
}

// The writers behind emit: compact, UTF-8, invalid UTF-8 replaced by U+FFFD.
void append_json(std::string& out, const nlohmann::ordered_json& value);
void append_json(std::string& out, const nlohmann::json& value);
// A JSON string holding `text`.
void append_string(std::string& out, std::string_view text);
// The same without the quotes, so that a string can be written piece by piece.
void append_escaped(std::string& out, std::string_view text);

}  // namespace events
