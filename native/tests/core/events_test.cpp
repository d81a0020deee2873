/*
 * Checks how events turn into the text that the page receives, and how a queue holds them while
 * the page is behind. The first tests install a sink, which is handed each event as it is emitted.
 * Most of the queue tests install a Queue instead, emit through the same functions and then take
 * batches. Sink and queue are set for the whole process and refer to locals of the test, so they
 * are taken out with set_sink(nullptr) before those locals go; that call removes a queue as well.
 */
#include "core/events.hpp"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/pi_engine.hpp"
#include "core/event_room.hpp"
#include "util/tasks.hpp"
#include "agents/tavrin_store.hpp"
#include "agents/turn_process.hpp"
#include "providers/messages_chat.hpp"
#include "providers/runtime/openai.hpp"
#include "providers/runtime/runtime.hpp"
#include "scanlark/scanlark_website.hpp"
#include "util/utf8.hpp"

namespace {

using nlohmann::json;

// Every event emitted while it lives, as the text the page receives.
struct Texts {
  std::vector<std::pair<std::string, std::string>> events;
  Texts() {
    // The sink keeps a pointer to this object, so it must stay where it is while installed. The
    // text is copied because the payload is only lent for the call.
    events::set_sink([this](const std::string& name, const events::Payload& payload) {
      events.emplace_back(name, std::string(payload.text()));
    });
  }
  ~Texts() { events::set_sink(nullptr); }
};

TEST(Events, PayloadMembersComeOutInTheirDeclaredOrder) {
  // emit is expected to send exactly one event, with this name and this text.
  struct Case {
    std::function<void()> emit;
    std::string name;
    std::string text;
  };
  // A plain json object sorts its members, so this event comes out as a, b, type whatever order it
  // was written in. The members around it keep their declared order, with the id first. Merging
  // and dropping in the queue rely on that id being first.
  const json event = json::parse(R"({"type":"x","b":1,"a":[2]})");
  // Absent values are not treated alike: the exits and the agent status write null, while the
  // website event leaves its missing error out.
  const std::vector<Case> cases = {
      {[&] { turn_process::emit_chat_event("c1", event); }, "claude:event",
       R"({"chatId":"c1","event":{"a":[2],"b":1,"type":"x"}})"},
      {[] { (void)turn_process::emit_chat_exit("c1", 3, std::nullopt); }, "claude:exit",
       R"({"chatId":"c1","code":3,"error":null})"},
      {[] { runtime::emit_event("c2", json{{"type", "stderr"}, {"text", "boom"}}); }, "claude:event",
       R"({"chatId":"c2","event":{"text":"boom","type":"stderr"}})"},
      {[] {
         runtime::openai::OpenAi adapter;
         runtime::RoundStream round(adapter, "c4", "rt-c4-0");
         (void)round.push("data: {\"choices\":[{\"delta\":{\"content\":\"a\\\"\\u00e9\\n\"}}]}\n\n");
       },
       "claude:event",
       "{\"chatId\":\"c4\",\"event\":{\"message\":{\"content\":[{\"text\":\"a\\\"\xC3\xA9\\n\",\"type\":\"text\"}],"
       "\"id\":\"rt-c4-0\"},\"textMode\":\"snapshot\",\"type\":\"assistant\"}}"},
      {[&] { events::emit("cc:event", pi_engine::to_json(pi_engine::EventPayload{"r1", event})); }, "cc:event",
       R"({"runId":"r1","event":{"a":[2],"b":1,"type":"x"}})"},
      {[] { events::emit("cc:exit", pi_engine::to_json(pi_engine::ExitPayload{"r1", 3, std::nullopt})); }, "cc:exit",
       R"({"runId":"r1","code":3,"error":null})"},
      {[] { tavrin::emit_task("t1", "done", "col"); }, "tavrin:task",
       R"({"taskId":"t1","status":"done","columnId":"col"})"},
      {[] { tavrin::emit_agent_status("t1", "a1", "failed", "out", "err", std::nullopt); }, "tavrin:agentStatus",
       R"({"taskId":"t1","agentId":"a1","status":"failed","output":"out","error":"err","sessionId":null})"},
      {[] { tavrin::emit_agent_text("t1", "a1", "line \"one\"\n"); }, "tavrin:agent",
       R"({"taskId":"t1","agentId":"a1","text":"line \"one\"\n"})"},
      {[] {
         messages_chat::Stream s("c3", "m");
         (void)s.push("data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"text\":\"h\\u00e9\"}}\n\n");
       },
       "chat:delta", "{\"chatId\":\"c3\",\"text\":\"h\xC3\xA9\"}"},
      {[] {
         messages_chat::Stream s("c3", "m");
         (void)s.push(
             "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu\","
             "\"name\":\"Read\"}}\n\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"partial_json\":"
             "\"{\\\"path\\\":\\\"a\\\"}\"}}\n\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n");
       },
       "chat:tool_use", R"({"chatId":"c3","id":"tu","name":"Read","input":{"path":"a"}})"},
      {[] {
         messages_chat::Stream s("c3", "m");
         (void)s.push("data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n");
         // push itself sends nothing for this record; it only remembers the stop reason, which the
         // payload built here then carries.
         events::emit("chat:done", s.done_payload());
       },
       "chat:done", R"({"chatId":"c3","totalCostUsd":null,"stopReason":"end_turn"})"},
      {[] { scanlark_website::emit("w1", "running", "recon", std::string("log"), std::nullopt, std::string("s1")); },
       "scanlark:website", R"({"id":"w1","status":"running","phase":"recon","logDelta":"log","sessionId":"s1"})"},
  };
  for (const auto& c : cases) {
    // Installed anew for each case, before emit runs, so that the count below starts from zero.
    Texts got;
    c.emit();
    // ASSERT, because the lines below read the first event.
    ASSERT_EQ(got.events.size(), 1u) << c.name;
    EXPECT_EQ(got.events[0].first, c.name);
    EXPECT_EQ(got.events[0].second, c.text) << c.name;
  }
}

TEST(Events, WrittenTextIsValidJsonWhateverTheBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\x01\b\f\n\r\t\x1f\x7f", 8), "\"\\u0001\\b\\f\\n\\r\\t\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      // Invalid UTF-8 (a lone byte, a cut sequence, an encoded surrogate) becomes U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x80", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string text;
    events::append_string(text, c.in);
    EXPECT_EQ(text, c.out);
    EXPECT_NO_THROW((void)json::parse(text)) << c.out;
  }
  // Plain text is passed over a word at a time: a byte to escape is found wherever it stands,
  // next to multibyte text too.
  for (const char special : {'"', '\\', '\n', '\x1f', '\0'}) {
    // The text is 21 bytes long, so the special byte visits all places but the last and falls at
    // different offsets within a word.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string in = "abcdefgh\xC3\xA9ijklmnopqrs";
      // At 8 and 9 this overwrites half of the é and leaves the other half invalid. The expected
      // text is therefore the lossy decoding of the input, not the input itself.
      in[at] = special;
      std::string text;
      events::append_string(text, in);
      EXPECT_EQ(json::parse(text).get<std::string>(), utf8::decode_lossy(in)) << "byte " << int(special) << " at " << at;
    }
  }
}

TEST(Events, ListenersReadThePayloadBackInOrder) {
  std::vector<std::string> keys;
  json plain;
  events::set_sink([&](const std::string&, const events::Payload& payload) {
    // value() keeps the order in which the members were emitted, z before a. Converting the
    // payload to plain json sorts them but gives the same members.
    auto value = payload.value();
    for (auto& item : value.items()) keys.push_back(item.key());
    plain = payload;
  });
  events::emit("x:y", {{"z", 1}, {"a", 2}});
  events::set_sink(nullptr);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(plain, (json{{"a", 2}, {"z", 1}}));
}

// The names and payloads of batches taken until the queue is empty.
std::vector<std::vector<events::Queued>> drain(events::Queue& q) {
  // The loop ends only because take_batch takes at least one event from a queue that is not empty,
  // even one that is larger than a whole batch may be.
  std::vector<std::vector<events::Queued>> batches;
  while (q.size() > 0) batches.push_back(q.take_batch());
  return batches;
}

TEST(EventQueue, BatchesStayWithinTheBudgetAndKeepTheOrderWhateverTheInput) {
  // The held limits are far above what the cases push, so only the limits of a batch decide here.
  const events::Budget budget{.batch_events = 64, .batch_bytes = 64 << 10, .held_events = 1 << 20,
                              .held_bytes = std::size_t(1) << 30};
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
  };
  // With 40 bytes each, 64 events make 2560 bytes, so the event count ends the batch. With 8 KB
  // each, eight fill the 64 KB, so the bytes end it. The 3 MB event fits no budget and has to
  // travel alone.
  std::vector<Case> cases = {
      {"many small events", std::vector<std::size_t>(5000, 40)},
      {"events of 8 KB", std::vector<std::size_t>(300, 8 << 10)},
      {"one event over the batch's bytes among small ones", {10, 10, std::size_t(3) << 20, 10, 10}},
  };
  for (auto& c : cases) {
    events::Queue q(budget);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The text is the event's number filled up with x: number 12 at 40 bytes is "12" and 38 x.
      // The order can then be read back from what stands before the first x.
      std::string text = std::to_string(i);
      text.resize(std::max(c.sizes[i], text.size()), 'x');
      q.push("claude:event", text);
    }
    std::size_t next = 0;
    for (auto& batch : drain(q)) {
      ASSERT_FALSE(batch.empty()) << c.what;
      EXPECT_LE(batch.size(), budget.batch_events) << c.what;
      std::size_t bytes = 0;
      for (auto& e : batch) {
        bytes += e.payload.size();
        EXPECT_EQ(e.payload.substr(0, e.payload.find('x')), std::to_string(next++)) << c.what;
      }
      // The byte limit may be broken only by a batch of one, otherwise an oversized event could
      // never leave the queue.
      EXPECT_TRUE(batch.size() == 1 || bytes <= budget.batch_bytes) << c.what;
    }
    EXPECT_EQ(next, c.sizes.size()) << c.what;
    // The byte count has to come back to zero; a remainder would count against the room for later
    // events.
    EXPECT_EQ(q.bytes(), 0u) << c.what;
  }
}

TEST(EventQueue, LatestValuesReplaceTheOneWaitingInItsPlace) {
  events::Queue q;
  events::set_queue(&q);
  // Nine events are emitted before the first batch and six are left in it, as three replace one
  // that still waits.
  events::emit("git:changed", nullptr);
  tavrin::emit_agent_text("t1", "a1", "feed one");
  events::emit("claude:event", {{"chatId", "c"}, {"n", 1}});
  tavrin::emit_agent_text("t1", "a2", "other agent");
  // Takes the place of the first text of a1, so it comes out ahead of the claude:event that was
  // emitted in between. The text of a2 has a key of its own and stays.
  tavrin::emit_agent_text("t1", "a1", "feed one, two");
  events::emit("git:changed", nullptr);
  // A stream event is not a latest value: both are kept, in order.
  events::emit("claude:event", {{"chatId", "c"}, {"n", 2}});
  events::emit("vorne://window-resized", {{"width", 10}, {"height", 10}});
  events::emit("vorne://window-resized", {{"width", 20}, {"height", 10}});
  auto first = q.take_batch();
  // Taken: the next value queues again.
  events::emit("git:changed", nullptr);
  auto second = q.take_batch();
  events::set_sink(nullptr);

  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : first) got.emplace_back(e.name, e.payload);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"git:changed", "null"},
                     {"tavrin:agent", R"({"taskId":"t1","agentId":"a1","text":"feed one, two"})"},
                     {"claude:event", R"({"chatId":"c","n":1})"},
                     {"tavrin:agent", R"({"taskId":"t1","agentId":"a2","text":"other agent"})"},
                     {"claude:event", R"({"chatId":"c","n":2})"},
                     {"vorne://window-resized", R"({"width":20,"height":10})"},
                 }));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "git:changed");
}

TEST(EventQueue, MergeKeysNameTheValueAnEventCarries) {
  struct Case {
    const char* name;
    const char* payload;
    // No key means that the event is never merged. An empty key means that the name alone
    // identifies the value, so there is one waiting at most.
    std::optional<std::string> key;
  };
  // The key is the start of the payload, up to and including the members that identify the value.
  // cc:event merges only for the assistant's text so far; a tool event has to be kept.
  const std::vector<Case> cases = {
      {"cc:event", R"({"runId":"r","event":{"kind":"assistant","text":"so far"}})",
       R"({"runId":"r","event":{"kind":"assistant")"},
      {"cc:event", R"({"runId":"r","event":{"kind":"tool","text":"ls"}})", std::nullopt},
      {"tavrin:task", R"({"taskId":"t1","status":"done","columnId":"c"})", R"({"taskId":"t1")"},
      {"tavrin:agentStatus", R"({"taskId":"t1","agentId":"a","status":"running"})", R"({"taskId":"t1","agentId":"a")"},
      {"fs:changed", "null", ""},
      {"claude:exit", R"({"chatId":"c","code":0,"error":null})", std::nullopt},
      {"davaduru:data", R"({"ptyId":"p","data":"x"})", std::nullopt},
      {"app:quit-requested", R"("q1")", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(events::merge_key(c.name, c.payload), c.key) << c.name << " " << c.payload;
}

TEST(EventQueue, RoomClosesAtTheHeldLimitAndWaitersGoOnOnceABatchMakesRoom) {
  // Six events fill the queue exactly, and a batch of four takes it below the limit again.
  events::Queue q({.batch_events = 4, .batch_bytes = 1 << 20, .held_events = 6, .held_bytes = 1 << 20});
  events::set_queue(&q);
  for (int i = 0; i < 6; ++i) events::emit("claude:event", {{"n", i}});
  // Room is gone as soon as the limit is reached, not only beyond it. Emitting still works then:
  // the queue refuses nothing, and it is the sources that have to wait.
  EXPECT_FALSE(events::has_room());
  int woken = 0;
  events::when_room([&] { ++woken; });
  // A waiting coroutine, as a reader awaits room before it reads on.
  std::promise<void> resumed;
  // The promise is passed as an argument and not captured, because the lambda object is gone once
  // this statement ends while the coroutine may still be waiting. Its parameters live on in the
  // coroutine.
  tasks::spawn([](std::promise<void>& done) -> asio::awaitable<void> {
    co_await events::room();
    done.set_value();
  }(resumed));
  // The quit question goes ahead of the stream, even when the page is behind.
  events::emit("app:quit-requested", "q1");
  EXPECT_EQ(woken, 0);
  auto batch = q.take_batch();
  ASSERT_EQ(batch.size(), 4u);  // the quit question counts in the batch's budget
  EXPECT_EQ(batch[0].name, "app:quit-requested");
  EXPECT_EQ(batch[1].payload, R"({"n":0})");
  // The quit question and events 0 to 2 were taken, so three of the six places are in use.
  EXPECT_TRUE(events::has_room());
  // The callback has already run when take_batch returns.
  EXPECT_EQ(woken, 1);
  // The coroutine may resume on another thread, hence the generous wait.
  EXPECT_EQ(resumed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  events::set_sink(nullptr);
  // Without a queue nothing is ever behind.
  EXPECT_TRUE(events::has_room());
}

// A turn that floods a page that is behind, beside other sources, is stopped: what it sent that
// waits is dropped but for its latest values, so its exit is in the next batch, and every other
// source's events come whole and in order.
TEST(EventQueue, AStoppedSourcesExitIsInTheNextBatchAndOtherSourcesLoseNothing) {
  events::Queue q({.batch_events = 16, .batch_bytes = 1 << 20, .held_events = 64, .held_bytes = 1 << 20});
  events::set_queue(&q);
  std::vector<std::pair<std::string, std::string>> others;
  // Notes down what the sources that go on have sent, so that the end of the test can compare all
  // of it, in order.
  auto other = [&](std::string name, std::string text) {
    events::emit_text(name, text);
    others.emplace_back(std::move(name), std::move(text));
  };
  // flood(50) sends 50 events for c1, 5 for c10 and 2 of chat:delta. Two rounds with the
  // terminal's event and the usage make 116 waiting events, well over the 64 that may be held.
  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      events::emit_text("claude:event", R"({"chatId":"c1","event":{"n":)" + std::to_string(i) + "}}");
      // Ids that begin alike, and the same id in another family, are other sources.
      if (i % 10 == 0) other("claude:event", R"({"chatId":"c10","event":{"n":)" + std::to_string(i) + "}}");
      if (i % 25 == 0) other("chat:delta", R"({"chatId":"c1","text":")" + std::to_string(i) + "\"}");
    }
  };
  other("davaduru:data", R"({"ptyId":"p","data":"$ "})");
  flood(50);
  // Carries its own key, so the second usage replaces the first, and the latest one outlives the
  // stop.
  events::emit_keyed("claude:event", "c1 usage", R"({"chatId":"c1","event":{"usage":1}})");
  flood(50);
  events::emit_keyed("claude:event", "c1 usage", R"({"chatId":"c1","event":{"usage":2}})");
  ASSERT_FALSE(events::has_room());

  // The stop: room at once, before the turn has ended.
  events::drop_stopped("claude", "chatId", "c1");
  EXPECT_TRUE(events::has_room());
  // What it sends until its end is dropped with its end.
  flood(5);
  // The end is sent through this call rather than emit_text so that it goes ahead of the other
  // sources and gets "cut":true.
  events::emit_stopped_end("claude:exit", R"({"chatId":"c1","code":null,"error":null})");

  std::uint64_t through = 0;
  auto first = q.take_batch(&through);
  // Nineteen events wait: the usage, the exit and 17 from other sources. The first batch takes 16
  // of them, which leaves three.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].payload, R"({"chatId":"c1","event":{"usage":2}})");
  EXPECT_EQ(first[1].name, "claude:exit");
  EXPECT_EQ(first[1].payload, R"({"chatId":"c1","code":null,"error":null,"cut":true})");
  // The events taken after the exit are the other sources', still waiting in their order.
  EXPECT_LT(through, q.last_seq());
  std::vector<std::pair<std::string, std::string>> got;
  for (std::size_t i = 2; i < first.size(); ++i) got.emplace_back(first[i].name, first[i].payload);
  while (q.size() > 0)
    for (auto& e : q.take_batch(&through)) got.emplace_back(e.name, e.payload);
  events::set_sink(nullptr);
  EXPECT_EQ(got, others);
  EXPECT_EQ(through, q.last_seq());
  EXPECT_EQ(q.bytes(), 0u);
}

// A stop that comes once the source has ended keeps everything: its output counts, and its end
// is not marked as cut.
TEST(EventQueue, AStopAfterTheEndDropsNothing) {
  events::Queue q;
  events::set_queue(&q);
  events::emit_text("claude:event", R"({"chatId":"c1","event":{"n":1}})");
  events::emit_text("claude:exit", R"({"chatId":"c1","code":0,"error":null})");
  // The exit is already in the queue at this point, so the stop finds a source that has ended and
  // leaves both events as they are.
  events::drop_stopped("claude", "chatId", "c1");
  auto batch = q.take_batch();
  events::set_sink(nullptr);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].payload, R"({"chatId":"c1","code":0,"error":null})");
}

TEST(EventQueue, ASourceIsNamedByItsPayloadsFirstMember) {
  struct Case {
    const char* payload;
    const char* head;
  };
  // The head runs to the end of the first member's string, and an escaped quote does not end it. A
  // first member that is not a string, a payload that is no object and a string without an end
  // give an empty head, so they belong to no source.
  const std::vector<Case> cases = {
      {R"({"chatId":"c1","code":0})", R"({"chatId":"c1")"},
      {R"({"ptyId":"a\"b\\","data":"x"})", R"({"ptyId":"a\"b\\")"},
      {R"({"n":1,"chatId":"c1"})", ""},
      {R"("q1")", ""},
      {R"({"chatId":"unterminated)", ""},
  };
  for (auto& c : cases) EXPECT_EQ(events::first_member(c.payload), c.head) << c.payload;
  // Builds the head from the raw id with the same escaping, so that it can be compared with the
  // start of a payload.
  EXPECT_EQ(events::source_head("ptyId", "a\"b\\"), R"({"ptyId":"a\"b\\")");
}

}  // namespace
