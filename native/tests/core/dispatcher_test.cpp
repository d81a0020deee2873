/*
 * Checks the command catalogue and the way of a call from its name and json arguments to its
 * answer. Most tests use call(), which hands back the result. Those that look at the dispatcher
 * itself fill a Call, pass it to dispatch and wait on a promise that the resolve callback sets.
 * Handlers are registered by name for the whole process, and the tests that replace one do not put
 * the old one back, so a later test must not count on the real path_exists or lsp_probe.
 */
#include "core/dispatcher.hpp"

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "test_support.hpp"

using nlohmann::json;
using test_support::call;

TEST(Catalogue, HasEveryCommandOnceWithItsKind) {
  const auto& specs = dispatcher::catalogue();
  // The totals are written out on purpose: a new command has to change this number, and the count
  // of sync commands below if it is one.
  ASSERT_EQ(specs.size(), 155u);
  std::set<std::string> names;
  int sync = 0;
  for (const auto& s : specs) {
    // insert reports false for a name that is already in the set, which is how a duplicate row
    // shows.
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    // Names are 7 to 31 characters long. The test of unknown names tries 6 and 32, just outside
    // these bounds.
    EXPECT_GE(s.name.size(), 7u) << s.name;
    EXPECT_LE(s.name.size(), 31u) << s.name;
    EXPECT_FALSE(s.module.empty()) << s.name;
    EXPECT_FALSE(s.result.empty()) << s.name;
    // The comparison adds 1 for a sync row and 0 for another.
    sync += s.kind == dispatcher::Kind::Sync;
  }
  EXPECT_EQ(sync, 94);  // claude_usage, git status and index writes, search in files run off the main thread
  // A few rows whose argument order and optionality the page relies on.
  auto* search = dispatcher::find("search_in_files");
  // ASSERT ends the test here, since the lines below read through the pointer.
  ASSERT_NE(search, nullptr);
  ASSERT_EQ(search->args.size(), 4u);
  // Arguments are checked by position, so moving one in the catalogue fails here even when its key
  // stays the same.
  EXPECT_EQ(search->args[2].key, "caseSensitive");
  EXPECT_TRUE(search->args[2].optional);
  EXPECT_EQ(search->args[3].type, dispatcher::ArgType::USize);
  auto* runtime_send = dispatcher::find("runtime_send");
  ASSERT_NE(runtime_send, nullptr);
  EXPECT_EQ(runtime_send->kind, dispatcher::Kind::Async);
  EXPECT_FALSE(runtime_send->args[5].optional);  // allowedTools is required here
  EXPECT_EQ(runtime_send->args[5].key, "allowedTools");
}

TEST(Dispatcher, UnknownNames) {
  // Near misses: a wrong letter case at the start and at the end, lengths of 6 and 32, and an
  // empty name.
  for (std::string name : std::vector<std::string>{"no_such_command", "Git_status", "git_statuS", "abcdef", std::string(32, 'a'), std::string()}) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
    dispatcher::Call c;
    c.name = name;
    // For an unknown name dispatch returns false and leaves resolve alone, so giving the answer is
    // up to its caller.
    c.resolve = [](Result<dispatcher::ojson>) { FAIL() << "an unknown name must not be answered by the dispatcher"; };
    EXPECT_FALSE(dispatcher::dispatch(std::move(c)));
  }
}

// Decoding against real catalogue rows, as the page calls them.
TEST(Dispatcher, ArgumentDecodingErrors) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // A wrong json kind, a fraction or a null for a required key is an "invalid type", while an
  // integer out of range is an "invalid value": 65536 is one above the largest u16 and 256 one
  // above the largest u8. In a list the offending element is named. The last three rows pass
  // decoding and fail later with the command's own message: the largest u64 is accepted, null
  // counts as absent for an optional key, and an unknown key is ignored.
  const std::vector<Case> cases = {
      {"davaduru_write", json::object(), "invalid args `ptyId` for command `davaduru_write`: command davaduru_write missing required key ptyId"},
      {"davaduru_write", {{"ptyId", "p"}}, "invalid args `data` for command `davaduru_write`: command davaduru_write missing required key data"},
      {"davaduru_write", {{"ptyId", nullptr}, {"data", "x"}}, "invalid args `ptyId` for command `davaduru_write`: invalid type: null, expected a string"},
      {"davaduru_resize", {{"ptyId", "p"}, {"cols", -1}, {"rows", 1}}, "invalid args `cols` for command `davaduru_resize`: invalid value: integer `-1`, expected u16"},
      {"davaduru_resize", {{"ptyId", "p"}, {"cols", 1.5}, {"rows", 1}}, "invalid args `cols` for command `davaduru_resize`: invalid type: floating point `1.5`, expected u16"},
      {"davaduru_resize", {{"ptyId", "p"}, {"cols", 65536}, {"rows", 1}}, "invalid args `cols` for command `davaduru_resize`: invalid value: integer `65536`, expected u16"},
      {"davaduru_resize", {{"ptyId", "p"}, {"cols", "80"}, {"rows", 1}}, "invalid args `cols` for command `davaduru_resize`: invalid type: string \"80\", expected u16"},
      // Several wrong: the first in declared order decides.
      {"davaduru_resize", {{"rows", "x"}, {"cols", "y"}, {"ptyId", 3}}, "invalid args `ptyId` for command `davaduru_resize`: invalid type: integer `3`, expected a string"},
      {"git_stage", {{"root", "/"}, {"paths", {"a", 1}}}, "invalid args `paths` for command `git_stage`: invalid type: integer `1`, expected a string"},
      {"canvix_save_bytes", {{"path", "/x"}, {"bytes", {1, 256}}}, "invalid args `bytes` for command `canvix_save_bytes`: invalid value: integer `256`, expected u8"},
      {"drafts_discard", {{"session", "s"}, {"revision", 18446744073709551615ull}}, "Invalid recovery identity"},
      {"scanlark_website_rip", {{"url", "u"}, {"model", nullptr}}, "Choose a website agent model"},
      {"open_devtools", {{"unknownKey", 1}}, "Devtools are disabled in release builds"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.args.dump();
  }
}

TEST(Dispatcher, BytesPayloadAndOptionalNull) {
  auto spec = dispatcher::find("read_dir_tree");
  ASSERT_NE(spec, nullptr);
  // A bytes payload has no keys, so looking for the required path fails with a message of its own
  // rather than "missing required key".
  auto bytes = dispatcher::decode_args(*spec, std::vector<uint8_t>{1, 2, 3});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(),
            "invalid args `path` for command `read_dir_tree`: command read_dir_tree expected a value for key path "
            "but the IPC call used a bytes payload");

  // A null for an optional key is the same as leaving it out, and a key that the catalogue does
  // not list is dropped. That is why has() is false for both.
  auto with_null = dispatcher::decode_args(*spec, json{{"path", "/p"}, {"maxDepth", nullptr}, {"extra", true}});
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->has("maxDepth"));
  EXPECT_FALSE(with_null->has("extra"));
  EXPECT_EQ(with_null->opt_uint("maxDepth"), std::nullopt);
  EXPECT_EQ(with_null->str("path"), "/p");

  auto canvas = dispatcher::find("canvix_snapshot_write");
  // 0 and 255 are the ends of the u8 range; 256 is refused in the table of decoding errors.
  auto ok = dispatcher::decode_args(*canvas, json{{"bytes", {0, 127, 255}}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->bytes("bytes"), (std::vector<uint8_t>{0, 127, 255}));
}

TEST(Dispatcher, HandlerExceptionBecomesThatCallsError) {
  (void)call("path_exists", {{"path", "/"}});  // modules register on the first call; replace after that
  dispatcher::register_sync("path_exists", [](const dispatcher::Args&, const dispatcher::Caller&) -> Result<json> {
    // The exception must not leave the dispatcher: its text is put behind the command's name and
    // becomes the error of this one call.
    throw std::runtime_error("boom");
  });
  auto r = call("path_exists", {{"path", "/"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "path_exists failed: boom");
}

TEST(Dispatcher, AsyncCommandReturnsBeforeItsHandlerStarts) {
  // Holds the handler back until dispatch has returned. If dispatch ran the handler itself, the
  // test would hang in the wait rather than fail an expectation.
  std::promise<void> release;
  auto released = release.get_future().share();
  // Atomic because the handler sets it on another thread while this one waits for the answer.
  std::atomic<bool> started{false};
  (void)call("path_exists", {{"path", "/"}});  // modules register on the first call; replace after that
  dispatcher::register_async("lsp_probe", [&](dispatcher::Args args, dispatcher::Caller) -> asio::awaitable<Result<dispatcher::ojson>> {
    started = true;
    // Blocks the thread that runs the handler; it does not suspend the coroutine.
    released.wait();
    co_return json(args.str("cmd") == "ok");
  });
  std::promise<Result<dispatcher::ojson>> answer;
  dispatcher::Call c;
  c.name = "lsp_probe";
  c.payload = json{{"cmd", "ok"}};
  // Carries the answer back to this thread. A second answer would throw, because a promise can be
  // set only once.
  c.resolve = [&](Result<dispatcher::ojson> r) { answer.set_value(std::move(r)); };
  EXPECT_TRUE(dispatcher::dispatch(std::move(c)));
  // The handler is blocked on `released`, so the dispatcher cannot have waited for it.
  release.set_value();
  auto r = answer.get_future().get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dispatcher::ojson(true));
  // Reading the flag here is sound because the answer, which comes after it was set, has already
  // arrived.
  EXPECT_TRUE(started);

  // Arguments of an async command are decoded by the same rules, and a bad one is answered with
  // the same wording.
  auto bad = call("lsp_probe", json{{"cmd", 7}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid args `cmd` for command `lsp_probe`: invalid type: integer `7`, expected a string");
}

TEST(Dispatcher, TextHandlersAnswerAsTextOrAsValue) {
  (void)call("path_exists", {{"path", "/"}});  // modules register on the first call; replace after that
  // Sets both callbacks and returns whichever answer comes. The "value " prefix marks an answer
  // that came through resolve, so a text answer can be told from a json value. The promise is
  // captured by reference, which holds because the lambda waits for it before returning.
  auto as_text = [](bool ascii) {
    std::promise<Result<std::string>> answer;
    dispatcher::Call c;
    c.name = "path_exists";
    c.payload = json{{"path", "/"}};
    c.resolve = [&](Result<dispatcher::ojson> r) { answer.set_value(r ? Result<std::string>("value " + r->dump()) : fail(r.error())); };
    c.resolve_text = [&](Result<std::string> r) { answer.set_value(std::move(r)); };
    c.ascii_text = ascii;
    EXPECT_TRUE(dispatcher::dispatch(std::move(c)));
    return answer.get_future().get();
  };
  dispatcher::register_sync_text("path_exists", [](const dispatcher::Args& a, const dispatcher::Caller&, bool ascii) -> Result<std::string> {
    if (a.str("path") != "/") throw std::runtime_error("boom");
    return ascii ? "[\"\\u00e9\"]" : "[\"é\"]";
  });
  EXPECT_EQ(as_text(true), Result<std::string>("[\"\\u00e9\"]"));
  EXPECT_EQ(as_text(false), Result<std::string>("[\"é\"]"));
  // Asked for as a json value, the handler's text arrives parsed, as an array with one string.
  EXPECT_EQ(call("path_exists", {{"path", "/"}}), Result<json>(json::array({"é"})));
  // An exception in a text handler turns into the same error form as in a plain one.
  EXPECT_EQ(call("path_exists", {{"path", "/x"}}).error(), "path_exists failed: boom");

  // A later plain registration replaces the text handler, and its answers stay json values.
  dispatcher::register_sync("path_exists", [](const dispatcher::Args&, const dispatcher::Caller&) -> Result<json> { return json(7); });
  EXPECT_EQ(as_text(true), Result<std::string>("value 7"));
}
