/*
 * Carries named JSON events from emitting threads to one receiver, either a direct sink or a
 * queue. An emitter writes its payload into a per-thread buffer; emit_text then takes the global
 * mutex, works out the merge key and calls the sink or pushes into the queue. The queue holds
 * urgent events, the last events of stopped sources and the ordinary stream, and take_batch
 * empties them in that order of preference within a budget. Sources that find no room leave a
 * callback, which runs once events have been taken or dropped. The global mutex is always taken
 * before a queue's own mutex_.
 */
#include "core/events.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "util/utf8.hpp"

namespace events {
namespace {
// Guards the two pointers below, of which at most one is set. It is not recursive and is held
// while a sink runs, so a sink must not emit on the same thread.
std::mutex mutex;
Sink current;
Queue* installed = nullptr;

// Events that stop the app must not wait behind the stream: a page that is behind still gets the
// quit question at its next batch.
bool is_urgent(std::string_view name) { return name == "app:quit-requested"; }

// The events that close a stoppable source's stream.
bool is_end(std::string_view name) {
  return name == "claude:exit" || name == "cc:exit" || name == "chat:done" || name == "chat:error" ||
         name == "inline:done" || name == "inline:error" || name == "davaduru:exit" || name == "lsp:exit";
}

// The colon test keeps family "cc" from matching "ccx:event". The head ends with the closing quote
// of the id, so {"chatId":"c1" does not match a payload for c10.
bool of_source(const Queued& e, std::string_view family, std::string_view head) {
  return e.name.size() > family.size() && e.name.starts_with(family) && e.name[family.size()] == ':' &&
         e.payload.starts_with(head);
}

template <class Json>
void append_value(std::string& out, const Json& value) {
  // Writing through the library's serializer appends straight to `out`, without a temporary string
  // for each value, and the replace handler keeps invalid UTF-8 from throwing.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                            nlohmann::json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

template <class Json>
void emit_value(std::string_view name, const Json& payload) {
  emit_written(name, [&](std::string& out) { append_value(out, payload); });
}
}  // namespace

// Each thread writes its payloads into one buffer that keeps its capacity between events: a
// board agent's feed goes out whole at every line, and giving a feed-sized buffer back each time
// costs fresh pages per event. Only an unusually large payload does not pin its memory.
std::string& detail::buffer() {
  thread_local std::string text;
  // The buffer is shared by every emit on this thread, so a writer that emits another event while
  // it is still writing would wipe its own text.
  text.clear();
  return text;
}

void detail::release(std::string& buffer) {
  // Clearing would keep the capacity; swapping with an empty string gives back a buffer that has
  // grown past 64 MiB.
  if (buffer.capacity() > (std::size_t(64) << 20)) std::string().swap(buffer);
}

// The text is this process's own writing: its values passed the readers' nesting limit before
// they were wrapped in a payload, so the limit is not applied again here.
nlohmann::ordered_json Payload::value() const { return nlohmann::ordered_json::parse(text_.begin(), text_.end()); }

// Unlike value(), this sorts the members by name, as a plain json object does.
Payload::operator nlohmann::json() const { return nlohmann::json::parse(text_.begin(), text_.end()); }

void set_sink(Sink sink) {
  std::lock_guard lock(mutex);
  current = std::move(sink);
  installed = nullptr;
}

void set_queue(Queue* queue) {
  std::lock_guard lock(mutex);
  current = nullptr;
  installed = queue;
}

bool has_room() {
  std::lock_guard lock(mutex);
  return !installed || installed->has_room();
}

// The lock is let go before `f` can run, so `f` may emit. The queue is then used outside the lock
// and has to outlive the call.
void when_room(std::function<void()> f) {
  Queue* queue;
  {
    std::lock_guard lock(mutex);
    queue = installed;
  }
  if (queue) queue->when_room(std::move(f));
  else f();
}

std::optional<std::string> merge_key(std::string_view name, std::string_view payload) {
  // Whole-state events: the key is the payload's text before the member that carries the state.
  auto before = [&](std::string_view member) -> std::optional<std::string> {
    auto at = payload.find(member);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(payload.substr(0, at));
  };
  // For {"id":"a","text":"hi"} the key is {"id":"a", so a longer text for the same id replaces the
  // waiting one. Quotes inside string values are escaped, so the search cannot match within a
  // value.
  if (name == "tavrin:agent") return before(",\"text\":");
  if (name == "cc:event") {
    // Only an assistant event carries the run's text so far; the others each count.
    auto key = before(",\"text\":");
    if (key && key->ends_with("\"event\":{\"kind\":\"assistant\"")) return key;
    return std::nullopt;
  }
  if (name == "tavrin:task" || name == "tavrin:agentStatus") return before(",\"status\":");
  // An empty key is still a key: all waiting events of one such name collapse into the latest.
  if (name == "vorne://window-resized" || name == "vorne://window-focus" || name == "git:changed" ||
      name == "fs:changed")
    return std::string();
  return std::nullopt;
}

// The result is compared with payloads byte for byte, so it must keep the writers' compact form,
// with no spaces.
std::string source_head(std::string_view member, std::string_view id) {
  std::string head = "{";
  append_string(head, member);
  head += ':';
  append_string(head, id);
  return head;
}

std::string_view first_member(std::string_view payload) {
  // {"name":"value" — the name and the value read as JSON strings, escapes skipped over.
  auto string_end = [&](std::size_t at) -> std::size_t {
    if (at >= payload.size() || payload[at] != '"') return std::string_view::npos;
    for (std::size_t i = at + 1; i < payload.size(); ++i) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (payload[i] == '\\') ++i;
      else if (payload[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  };
  if (!payload.starts_with('{')) return {};
  std::size_t name = string_end(1);
  if (name == std::string_view::npos || name >= payload.size() || payload[name] != ':') return {};
  std::size_t value = string_end(name + 1);
  if (value == std::string_view::npos) return {};
  // {"chatId":"c1","n":2} gives {"chatId":"c1", while {"n":2} gives nothing because its value is
  // not a string. The view points into `payload`.
  return payload.substr(0, value);
}

void drop_stopped(std::string_view family, std::string_view member, std::string_view id) {
  Queue* queue;
  {
    std::lock_guard lock(mutex);
    queue = installed;
  }
  if (queue) queue->drop_source(family, source_head(member, id));
}

void emit_stopped_end(std::string_view name, std::string_view text) {
  std::lock_guard lock(mutex);
  if (installed) installed->push_end(name, text);
  else if (current) current(std::string(name), Payload(text));
}

void emit_end(std::string_view name, const nlohmann::ordered_json& payload, bool stopped) {
  std::string& text = detail::buffer();
  append_value(text, payload);
  if (stopped) emit_stopped_end(name, text);
  else emit_text(name, text);
  detail::release(text);
}

void Queue::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Queue::push(std::string_view name, std::string_view payload, std::optional<std::string> key) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Only the step from empty to non-empty wakes the receiver, so one that leaves events behind
    // after a batch has to come back without a further wake.
    const bool was_empty = stream_.empty() && urgent_.empty() && ahead_.empty();
    if (is_urgent(name)) {
      // Urgent events stay outside the numbering: their seq is 0 and last_seq does not move.
      urgent_.push_back(Queued{std::string(name), std::string(payload), 0});
      bytes_ += payload.size();
    } else {
      std::string full;
      if (key) {
        full.reserve(name.size() + 1 + key->size());
        // The zero byte separates name from key and also makes the full key non-empty even for an
        // empty merge key, which matters because an empty Entry::key means "not merged".
        full.append(name).push_back('\0');
        full += *key;
        auto it = keyed_.find(full);
        if (it != keyed_.end()) {
          // Only the payload changes; place and seq stay. Replacing 100 waiting bytes with 140
          // raises bytes_ by 40. No wake is needed, since the queue was not empty.
          Queued& waiting = it->second->event;
          bytes_ = bytes_ - waiting.payload.size() + payload.size();
          waiting.payload.assign(payload);
          return;
        }
      }
      stream_.push_back(Entry{Queued{std::string(name), std::string(payload), next_seq_++}, std::move(full)});
      if (!stream_.back().key.empty()) keyed_.emplace(stream_.back().key, &stream_.back());
      bytes_ += payload.size();
    }
    if (was_empty) wake = wake_;
  }
  // Called without mutex_, so the callback may use the queue. Through emit_text the global mutex
  // is still held, so it must not emit.
  if (wake) wake();
}

std::size_t Queue::remove_source_locked(std::string_view family, std::string_view head, std::deque<Queued>* kept) {
  std::size_t dropped = 0, moved = 0;
  for (auto& e : stream_) {
    if (!of_source(e.event, family, head)) continue;
    if (e.key.empty()) ++dropped;
    else if (kept) ++moved;
  }
  // The counting pass lets the usual case of nothing to remove leave the stream and its index
  // untouched.
  if (dropped + moved == 0) return 0;
  std::deque<Entry> rest;
  for (auto& e : stream_) {
    if (of_source(e.event, family, head)) {
      if (e.key.empty()) {
        bytes_ -= e.event.payload.size();
        continue;
      }
      if (kept) {
        kept->push_back(std::move(e.event));  // still held: its bytes stay counted
        continue;
      }
    }
    rest.push_back(std::move(e));
  }
  stream_ = std::move(rest);
  // The surviving entries now live at new addresses, so every pointer in the index has to be made
  // again. Events moved to `kept` lose their key: a later value under it joins the stream as a new
  // event.
  keyed_.clear();
  for (auto& e : stream_)
    if (!e.key.empty()) keyed_.emplace(e.key, &e);
  return dropped;
}

// Expects `out` to be empty, since a swap would otherwise put its contents among the waiters. All
// waiters leave together, so one that wants to send more should ask for room again.
void Queue::take_waiters_locked(std::vector<std::function<void()>>& out) {
  if (room_locked()) out.swap(room_waiters_);
}

void Queue::drop_source(std::string_view family, std::string_view head) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : stream_)
      if (is_end(e.event.name) && of_source(e.event, family, head)) return;
    if (remove_source_locked(family, head, nullptr) > 0) {
      // Few sources are stopped without their end ever coming (a stop before the first event);
      // the marks of those are let go now and then.
      if (cut_.size() > 256) cut_.clear();
      // The mark outlives the dropped events, so push_end can still report the cut when nothing is
      // left for it to drop.
      cut_.insert(std::string(family) + '\0' + std::string(head));
    }
    take_waiters_locked(waiters);
  }
  // Run after unlocking, because a waiter may push or ask for room again.
  for (auto& f : waiters) f();
}

void Queue::push_end(std::string_view name, std::string_view payload) {
  auto colon = name.find(':');
  std::string_view head = first_member(payload);
  // Without a recognisable source there is nothing to drop, so the event joins the ordinary
  // stream. This comes before the lock because push takes it too.
  if (colon == std::string_view::npos || head.empty() || !payload.ends_with('}')) return push(name, payload);
  std::string_view family = name.substr(0, colon);
  std::function<void()> wake;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    const bool was_empty = stream_.empty() && urgent_.empty() && ahead_.empty();
    std::size_t dropped = remove_source_locked(family, head, &ahead_);
    // The erase stands first so that it runs even when events were dropped just now; otherwise the
    // mark would stay behind for a later source with the same head.
    bool cut = cut_.erase(std::string(family) + '\0' + std::string(head)) > 0 || dropped > 0;
    std::string text(payload);
    // The member goes in before the closing brace: {"chatId":"c1","code":0} becomes
    // {"chatId":"c1","code":0,"cut":true}.
    if (cut) text.insert(text.size() - 1, text.size() > 2 ? ",\"cut\":true" : "\"cut\":true");
    bytes_ += text.size();
    ahead_.push_back(Queued{std::string(name), std::move(text), next_seq_++});
    if (was_empty) wake = wake_;
    take_waiters_locked(waiters);
  }
  if (wake) wake();
  for (auto& f : waiters) f();
}

std::vector<Queued> Queue::take_batch(std::uint64_t* through) {
  std::vector<Queued> out;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    // Urgent events all leave at once, whatever the budget. They count towards the batch's number
    // of events but not its bytes.
    for (auto& e : urgent_) {
      bytes_ -= e.payload.size();
      out.push_back(std::move(e));
    }
    urgent_.clear();
    while (!ahead_.empty() && out.size() < budget_.batch_events) {
      Queued& e = ahead_.front();
      // The first event passes whatever its size, or one larger than batch_bytes would block the
      // queue for good. With the default 512 KiB, a 600 KiB event goes out alone, and 200 KiB
      // after 400 KiB waits for the next batch.
      if (!out.empty() && bytes + e.payload.size() > budget_.batch_bytes) break;
      bytes += e.payload.size();
      bytes_ -= e.payload.size();
      out.push_back(std::move(e));
      ahead_.pop_front();
    }
    while (!stream_.empty() && out.size() < budget_.batch_events) {
      Entry& e = stream_.front();
      if (!out.empty() && bytes + e.event.payload.size() > budget_.batch_bytes) break;
      bytes += e.event.payload.size();
      bytes_ -= e.event.payload.size();
      // The index entry must go before the element is popped, or it would point at a destroyed
      // event. The next value under this key starts a new entry.
      if (!e.key.empty()) keyed_.erase(e.key);
      out.push_back(std::move(e.event));
      stream_.pop_front();
    }
    if (through) {
      // The stream is in seq order, so its front is its lowest, but ahead_ mixes older kept events
      // with newer ends and is searched in full. With 5 at the front and 7 in ahead_ the result is
      // 4; with nothing waiting it is the last seq given out.
      std::uint64_t first = stream_.empty() ? next_seq_ : stream_.front().event.seq;
      for (auto& e : ahead_) first = std::min(first, e.seq);
      *through = first - 1;
    }
    take_waiters_locked(waiters);
  }
  for (auto& f : waiters) f();
  return out;
}

// Both limits must hold: 2047 small events leave room by default, 2048 do not. Urgent events count
// only by their bytes. push itself never refuses an event, so the bound rests on sources that
// wait.
bool Queue::room_locked() const {
  return stream_.size() + ahead_.size() < budget_.held_events && bytes_ < budget_.held_bytes;
}

bool Queue::has_room() const {
  std::lock_guard lock(mutex_);
  return room_locked();
}

void Queue::when_room(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    // The test and the registration share one lock, so a batch taken in between cannot leave the
    // callback waiting for room that already came.
    if (!room_locked()) {
      room_waiters_.push_back(std::move(f));
      return;
    }
  }
  f();
}

std::uint64_t Queue::last_seq() const {
  std::lock_guard lock(mutex_);
  // Merged events do not raise this, since they reuse the seq of the event they replace.
  return next_seq_ - 1;
}

std::size_t Queue::size() const {
  std::lock_guard lock(mutex_);
  return stream_.size() + urgent_.size() + ahead_.size();
}

std::size_t Queue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void emit(std::string_view name, const nlohmann::ordered_json& payload) { emit_value(name, payload); }

void emit_json(std::string_view name, const nlohmann::json& payload) { emit_value(name, payload); }

void emit_text(std::string_view name, std::string_view text) {
  // Held across the call so that events from several threads keep one order at the sink.
  std::lock_guard lock(mutex);
  if (installed) installed->push(name, text, merge_key(name, text));
  else if (current) current(std::string(name), Payload(text));
}

// A direct sink has nothing waiting to replace, so the key matters only with a queue.
void emit_keyed(std::string_view name, std::string key, std::string_view text) {
  std::lock_guard lock(mutex);
  if (installed) installed->push(name, text, std::move(key));
  else if (current) current(std::string(name), Payload(text));
}

void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

void append_escaped(std::string& out, std::string_view text) {
  // The check passes over ASCII a word at a time, so plain text costs little here.
  std::string repaired;
  // `repaired` is declared outside this block because `text` goes on viewing it until the end of
  // the function.
  if (!utf8::is_valid(text)) {
    repaired = utf8::decode_lossy(text);
    text = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  // `run` marks the start of the text not yet copied; plain stretches are appended in one piece
  // when an escape or the end is reached.
  const char* run = text.data();
  const char* end = run + text.size();
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  for (const char* p = run; p < end; ++p) {
    // Eight bytes at a time while none of them needs escaping (a control byte, quote or backslash).
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
      // Each term sets a byte's high bit on a match: XOR turns a quote or backslash into zero, and
      // subtracting borrows from zero or from a value below 0x20. For 0x0a, 0x0a - 0x20 gives
      // 0xea, and ~0x0a also has its high bit set. Bytes from 0x80 up are masked out by ~w, so
      // UTF-8 sequences pass. A borrow can mark a neighbouring byte wrongly, but only beside a
      // real match, so the byte loop decides.
      if ((((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash)) & highs) break;
      p += 8;
    }
    // The word steps may land exactly on the end, where there is no byte to read.
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(run, end);
}

}  // namespace events
