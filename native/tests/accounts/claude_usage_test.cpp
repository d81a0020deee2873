/*
 * Writes small transcript trees to temporary folders, runs the usage report over them and compares
 * messages, tokens, cost and the current five-hour block with figures worked out by hand. Price
 * rows and timestamp parsing are also checked directly, without files. A test reads the clock once
 * and passes that value both to the lines it writes and to the report, so record ages are exact.
 * Two seeded random tests compare the transcript reader with independent judges: the project's
 * UTF-8 validator and a full JSON parser.
 */
#include "accounts/claude_usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace cu = claude_usage;
using nlohmann::json;
using test_support::EnvVar;

constexpr int64_t HOUR = 3'600'000;
constexpr int64_t MINUTE = 60'000;

// Formats epoch milliseconds as UTC with a three-digit fraction, so 0 gives
// 1970-01-01T00:00:00.000Z. The remainder in the last field is only a valid fraction for times at
// or after the epoch.
std::string iso(int64_t ms) {
  time_t secs = time_t(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, int(ms % 1000));
  return buf;
}

// One assistant line as Claude Code writes it.
std::string line(int64_t ms, uint64_t in, uint64_t out, const std::string& model = "claude-sonnet-4-6") {
  // The dump is compact, so a record never holds a raw line break and callers add the line ending
  // themselves. The closing brace is the last character, which lets a test cut a record short by
  // dropping one byte.
  json j = {{"type", "assistant"},
            {"timestamp", iso(ms)},
            {"message",
             {{"model", model},
              {"content", json::array({{{"type", "text"}, {"text", "done"}}})},
              {"usage", {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", 0}}}}}};
  return j.dump();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  test_support::write_file(p, text);
}

// Sets both access and modification time to whole seconds, the age rounded down. The no-follow
// flag makes it act on a link itself. A failed assertion leaves only this helper, and the calling
// test carries on.
void set_mtime(const fs::path& p, int64_t ms_ago) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec t{now.tv_sec - time_t(ms_ago / 1000), 0};
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Wall-clock time, because the transcripts carry calendar timestamps; a monotonic clock could not
// be compared with them.
int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

TEST(ClaudeUsage, PriceRowsAndSaturation) {
  struct Case {
    std::string model;
    double cost;
  };
  // One million tokens each way makes the cost equal the sum of the two rates: 15 + 75 = 90 for
  // opus, 3 + 15 = 18 for sonnet. The name is matched by part and without regard to case, opus
  // beats haiku when both occur, and an unknown or empty name is charged at the sonnet rate.
  for (const Case& c : {Case{"claude-opus-4-8", 90}, Case{"opus", 90}, Case{"CLAUDE-OPUS-4-8", 90},
                        Case{"claude-haiku-4-5-20251001", 6}, Case{"claude-sonnet-4-6", 18}, Case{"gpt-5", 18},
                        Case{"", 18}, Case{"haiku-opus", 90}}) {
    cu::UsageWindow w;
    w.add({1'000'000, 1'000'000, 0, 0}, c.model);
    EXPECT_EQ(w.cost_usd, c.cost) << c.model;
    EXPECT_EQ(w.messages, 1u);
  }
  // The four figures are input, output, cache creation and cache read, in that order. With only
  // the cache figures set, the cost is the two opus cache rates added up, 20.25.
  cu::UsageWindow cache;
  cache.add({0, 0, 1'000'000, 1'000'000}, "opus");
  EXPECT_EQ(cache.cost_usd, 18.75 + 1.5);
  EXPECT_EQ(cache.cache_creation, 1'000'000u);

  // Adding max - 1 twice would wrap around to max - 3. The sum has to stop at max instead, while
  // the output and message counts of the same window go on adding normally.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  cu::UsageWindow big;
  big.add({max - 1, 1, 0, 0}, "");
  big.add({max - 1, 1, 0, 0}, "");
  EXPECT_EQ(big.input, max);
  EXPECT_EQ(big.output, 2u);
  EXPECT_EQ(big.messages, 2u);
}

TEST(ClaudeUsage, Timestamps) {
  const int64_t noon = 1'772'366'400'000;  // 2026-03-01T12:00:00Z
  struct Case {
    std::string text;
    // Empty when the text must be rejected, which is different from 0, the valid time of the epoch
    // itself.
    std::optional<int64_t> ms;
  };
  // Fields are taken from fixed positions, so a text one character short of the seconds is
  // refused. A missing zone means UTC. An offset is subtracted to reach UTC: 12:00 at +02:00 is
  // 10:00, and 12:00 at -0530 is 17:30.
  const Case cases[] = {
      {"2026-03-01T12:00:00Z", noon},
      {"2026-03-01T12:00:00.987Z", noon},  // the whole second
      {"2026-03-01T12:00:00", noon},
      {"2026-03-01 12:00:00", noon},  // the separators are not read
      {"2026-03-01T12:00:00.000+02:00", noon - 2 * HOUR},
      {"2026-03-01T12:00:00-0530", noon + 5 * HOUR + 30 * MINUTE},
      {"2000-02-29T00:00:00Z", 951'782'400'000},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T12:00:0", std::nullopt},
      {"2026-0x-01T12:00:00Z", std::nullopt},
      {"2026-1\xC3\xA9-01T12:00:00Z", std::nullopt},  // the month would end inside a character
      {"2026-03-01T12:+0:00Z", noon},                 // a sign is part of a number
  };
  for (auto& c : cases) EXPECT_EQ(cu::timestamp_ms(c.text), c.ms) << c.text;
}

// A block opens at its first record and lasts five hours; a later record opens a new one. With T
// ten hours ago, the record at T + 3 h joins the first block and the one at T + 6 h starts the
// second, which is still running.
TEST(ClaudeUsage, FiveHourBlocks) {
  const int64_t now = now_ms();
  struct Case {
    std::string name;
    std::vector<int64_t> ages;  // how long ago each record was written
    int64_t block_age;          // -1: no current block
    uint64_t block_messages;
  };
  // The end of a block is exclusive: a record exactly five hours old leaves no current block. The
  // last case stores the newer record first, so the block start must come from the times and not
  // from the order in the file.
  const Case cases[] = {
      // Blocks start at T and at T + 6 h; only the second is current.
      {"three", {10 * HOUR, 7 * HOUR, 4 * HOUR}, 4 * HOUR, 1},
      {"just inside", {5 * HOUR - MINUTE}, 5 * HOUR - MINUTE, 1},
      {"exactly five hours", {5 * HOUR}, -1, 0},
      {"out of order", {HOUR, 2 * HOUR}, 2 * HOUR, 2},
  };
  for (auto& c : cases) {
    auto projects = test_support::fresh_dir("projects");
    std::string text;
    for (auto age : c.ages) text += line(now - age, 10, 20) + "\n";
    write(projects / "p/session.jsonl", text);
    auto r = cu::report(projects, now);
    // The daily total is independent of the blocks: it includes records whose block has already
    // ended.
    EXPECT_EQ(r.last_24h.messages, c.ages.size()) << c.name;
    EXPECT_EQ(r.block.messages, c.block_messages) << c.name;
    // Timestamps lose their fraction when read, so the expected start is cut to the whole second:
    // a time ending in 987 ms is reported as ending in 000. With no current block the start is 0.
    EXPECT_EQ(r.block_start_ms, c.block_age < 0 ? 0 : (now - c.block_age) / 1000 * 1000) << c.name;
    if (c.block_age < 0) {
      EXPECT_EQ(r.block.cost_usd, 0) << c.name;
    }
  }
}

TEST(ClaudeUsage, WhichFilesAndLinesCount) {
  const int64_t now = now_ms();
  // The folder above "projects" is kept because the command at the end of the test is pointed at
  // the profile, while the direct report call takes the projects folder.
  auto profile = test_support::fresh_dir("claude-profile");
  auto projects = profile / "projects";
  const std::string good = line(now - HOUR, 100, 10);
  // A file of mixed lines: only the three good ones count.
  write(projects / "a/one.jsonl",
        good + "\r\n" + good + "\n" +                                         // repeats count, CRLF too
            line(now - 25 * HOUR, 5, 5) + "\n" +                              // older than a day
            line(now - HOUR, 0, 0) + "\n" +                                   // nothing used
            R"({"timestamp":"x","message":{"usage":{"input_tokens":5}}})" "\n" +  // no time
            R"({"timestamp":")" + iso(now - HOUR) + R"(","message":{"usage":{"input_tokens":-5,"output_tokens":1.5,"cache_read_input_tokens":"7"}}})" "\n" +
            R"({"timestamp":")" + iso(now - HOUR) + R"(","message":"usage"})" "\n" +
            good.substr(0, good.size() - 1) + "\n" +                          // cut short
            R"({"text":"no counts here","timestamp":")" + iso(now - HOUR) + R"("})" "\n" +
            good);                                                            // last line, no ending
  // The extension must be exactly .jsonl in lower case; this file and the next hold a good line
  // that must not be counted.
  write(projects / "b/notes.txt", good + "\n");
  write(projects / "b/upper.JSONL", good + "\n");
  // One invalid byte rules out the whole file, including the good line before it.
  write(projects / "b/bad-utf8.jsonl", good + "\n\xFF\n");
  write(projects / "c/old.jsonl", good + "\n");
  // The line inside is only an hour old, but the file's modification time is more than a day back,
  // so the file is passed over without counting it.
  set_mtime(projects / "c/old.jsonl", 25 * HOUR);
  // A directory whose own name ends in .jsonl is still walked as a directory. Its one opus token
  // makes this file visible in both the token sum and the cost.
  write(projects / "d.jsonl/inside.jsonl", line(now - HOUR, 1, 0, "claude-opus-4-8") + "\n");
  // Opening a pipe for reading waits until a writer appears, and none ever does here, so trying to
  // read it would hang the test.
  ASSERT_EQ(::mkfifo((projects / "e.jsonl").c_str(), 0600), 0);  // must not block the walk
  // The same outside file can be reached by two routes, through a linked folder and through a
  // linked file. Only the second may count; entering the folder as well would give six messages.
  auto outside = test_support::fresh_dir("elsewhere");
  write(outside / "linked.jsonl", good + "\n");
  fs::create_directory_symlink(outside, projects / "linked-dir");        // not entered
  fs::create_symlink(outside / "linked.jsonl", projects / "link.jsonl");  // read through the link

  auto r = cu::report(projects, now);
  EXPECT_EQ(r.last_24h.messages, 5u);  // three in one.jsonl, inside.jsonl, link.jsonl
  // Four good lines of 100 input tokens plus the single opus token make 401; their output is 4 *
  // 10 = 40.
  EXPECT_EQ(r.last_24h.input, 401u);
  EXPECT_EQ(r.last_24h.output, 40u);
  // Each sonnet line costs 100 * 3 + 10 * 15 = 450 millionths and the opus token 15, so the total
  // is 1815 millionths. The comparison allows for rounding because the report may add the parts in
  // another order.
  EXPECT_DOUBLE_EQ(r.last_24h.cost_usd, (4 * (100 * 3.0 + 10 * 15.0) + 15.0) / 1e6);
  EXPECT_EQ(r.block.messages, 5u);

  // The command reads the "claude" profile and answers the record in its field order.
  EnvVar dir("CLAUDE_CONFIG_DIR", profile.string());
  // The raw text is kept beside the parsed value because field order can only be checked on the
  // text.
  auto text = test_support::call_text("claude_usage");
  ASSERT_TRUE(text) << text.error();
  auto answer = json::parse(*text);
  EXPECT_EQ(text->substr(0, 40), R"({"block":{"input":401,"output":40,"cache)");
  EXPECT_EQ(answer["last_24h"]["messages"], 5);
  // The command reads the clock itself, yet the start still equals the value from this test's
  // clock, since it comes from the record and not from the time of the call.
  EXPECT_EQ(answer["block_start_ms"], (now - HOUR) / 1000 * 1000);
  EXPECT_NE(text->find(R"("cache_creation":0,"cache_read":0,"cost_usd":)"), std::string::npos) << *text;
}

TEST(ClaudeUsage, NoProfileNoTranscripts) {
  // With all three variables unset there is no way to find a profile. The command must then answer
  // a complete record of zeros and not an error.
  EnvVar dir("CLAUDE_CONFIG_DIR", std::nullopt), home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt);
  auto r = test_support::call_text("claude_usage");
  ASSERT_TRUE(r) << r.error();
  const std::string zero = R"({"input":0,"output":0,"cache_creation":0,"cache_read":0,"cost_usd":0.0,"messages":0})";
  EXPECT_EQ(*r, R"({"block":)" + zero + R"(,"block_start_ms":0,"last_24h":)" + zero + "}");
  // The "projects" folder under the fresh one is not created by this test; the report gives zeros
  // for it.
  auto empty = cu::report(test_support::fresh_dir("empty") / "projects", now_ms());
  EXPECT_EQ(empty.last_24h.messages, 0u);
  EXPECT_EQ(empty.block_start_ms, 0);
}

// The parser's view of one line: what counts, with which input tokens.
TEST(ClaudeUsage, LineShapes) {
  const int64_t now = now_ms();
  const std::string ts = R"("timestamp":")" + iso(now - HOUR) + R"(")";
  struct Case {
    std::string line;
    uint64_t input;  // 0: the line does not count
  };
  // A syntax error anywhere drops the line, even after the counts were read. For repeated keys the
  // last one replaces the earlier one completely, so a second message without usage leaves nothing
  // to count. Counts must be plain integers that fit 64 bits: 7e0 and 18446744073709551616 both
  // count as nothing. The +02:00 record is three hours old, still within the day. The 100,000
  // nested brackets require skipping a value without recursion that exhausts the stack.
  const Case cases[] = {
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":7}}})", 7},
      {" {" + ts + R"( , "message" : { "usage" : { "input_tokens" : 7 } } } )", 7},
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":7},"usage":{"input_tokens":9}}})", 9},  // the last wins
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":7}},"message":{"content":[]}})", 0},
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":18446744073709551615}}})", 18446744073709551615u},
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":18446744073709551616}}})", 0},
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":7e0}}})", 0},
      {"{" + ts + R"(,"x":"caf\u00e9 \ud83d\ude00 \" \\ \/ \b\f\n\r\t","message":{"usage":{"input_tokens":7}}})", 7},
      {"{" + ts + R"(,"x":[[[[{"a":[null,true,false,-0.5e-3]}]]]],"message":{"usage":{"input_tokens":7}}})", 7},
      {"{" + ts + R"(,"x":"\ud800","message":{"usage":{"input_tokens":7}}})", 0},  // a lone surrogate
      {"{" + ts + R"(,"x":"a)" "\t" R"(b","message":{"usage":{"input_tokens":7}}})", 0},  // a raw tab
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":7}},})", 0},
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":07}}})", 0},
      {"{" + ts + R"(,"message":{"usage":{"input_tokens":7}}} x)", 0},
      {"{" + ts + R"(,"x":[1,],"message":{"usage":{"input_tokens":7}}})", 0},
      {"{" + ts + R"(,"x":tru,"message":{"usage":{"input_tokens":7}}})", 0},
      {R"({"timestamp":")" + iso(now - HOUR).substr(0, 19) + R"(+02:00","message":{"usage":{"input_tokens":7}}})", 7},
      {"[" + ts + "]", 0},
      {std::string(100000, '[') + R"("usage")" + std::string(100000, ']'), 0},  // deep, and no object
      {"{" + ts + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') +
           R"(,"message":{"usage":{"input_tokens":7}}})",
       7},
  };
  for (auto& c : cases) {
    auto projects = test_support::fresh_dir("projects");
    write(projects / "t.jsonl", c.line + "\n");
    auto r = cu::report(projects, now);
    // Only the first 200 characters are printed, since the deeply nested cases are over 200,000
    // characters long.
    EXPECT_EQ(r.last_24h.messages, c.input ? 1u : 0u) << c.line.substr(0, 200);
    EXPECT_EQ(r.last_24h.input, c.input) << c.line.substr(0, 200);
  }
}

// Bytes that make a transcript invalid UTF-8, at every alignment within a long line, and valid
// characters in the same places.
TEST(ClaudeUsage, TranscriptBytes) {
  const int64_t now = now_ms();
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The valid rows include U+FFFD, which must not be taken for a decoding error, and U+10FFFF, the
  // highest code point. The invalid ones are overlong forms, a surrogate, values beyond the range,
  // a stray continuation byte and sequences cut off by the text that follows.
  const Case cases[] = {
      {"\xC3\xA9", true},          {"\xE2\x82\xAC", true},     {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},      {"\xF4\x8F\xBF\xBF", true}, {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false},     {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"\x80", false},             {"\xC3", false},            {"\xF0\x9F\x98", false},
      {"\xF5\x80\x80\x80", false}, {"\xFF", false},
  };
  for (auto& c : cases) {
    // Steps of 3 move the bytes through every offset modulo 8 within their line, while the padding
    // on both sides keeps its length constant at 40.
    for (size_t pad = 0; pad < 40; pad += 3) {
      auto projects = test_support::fresh_dir("projects");
      // The odd bytes sit in another line, so the counted line itself is always clean.
      std::string other = R"({"text":")" + std::string(pad, 'x') + c.bytes + std::string(40 - pad, 'y') + "\"}";
      write(projects / "t.jsonl", std::string(pad, ' ') + line(now - HOUR, 3, 4) + "\n" + other + "\n");
      auto r = cu::report(projects, now);
      EXPECT_EQ(r.last_24h.messages, c.valid ? 1u : 0u) << testing::PrintToString(c.bytes) << " pad " << pad;
      // A file that ends inside a character is not UTF-8 either.
      if (!c.valid) continue;
      // Dropping the last byte leaves an unfinished sequence at the very end: C3 A9 becomes a lone
      // C3, and the good line above it no longer counts.
      write(projects / "t.jsonl", line(now - HOUR, 3, 4) + "\n" + c.bytes.substr(0, c.bytes.size() - 1));
      EXPECT_EQ(cu::report(projects, now).last_24h.messages, c.bytes.size() == 1 ? 1u : 0u);
    }
  }
}

// The transcript check agrees with the project's UTF-8 validator on mixed text: long ASCII
// runs, characters of every length and stray bytes, at every alignment.
TEST(ClaudeUsage, Utf8CheckAgreesWithTheValidator) {
  const int64_t now = now_ms();
  const std::string good = line(now - HOUR, 3, 4);
  // The first five entries are whole characters and the other seven are broken, an order the
  // choice below relies on. ED 9F BF and EE 80 80 are the neighbours on either side of the
  // surrogate range.
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                "\x80",     "\xC2",         "\xE0\xA0",         "\xF0\x90\x80", "\xED\xA0\x80",
                                "\xC1\xBF", "\xF8\x88\x80\x80\x80"};
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(7);
  auto projects = test_support::fresh_dir("projects");
  int valid = 0, invalid = 0;
  for (int round = 0; round < 600; ++round) {
    std::string noise;
    int parts = int(rng() % 6);
    for (int i = 0; i < parts; ++i) {
      noise.append(rng() % 40, 'a' + char(rng() % 26));
      // Mostly whole characters, now and then a broken one.
      size_t pick = rng() % 4 == 0 ? rng() % std::size(pieces) : rng() % 5;
      // A quarter of the picks draw from all twelve pieces, so about one piece in seven is broken
      // (1/4 * 7/12). That leaves enough files of both kinds for the totals at the end.
      noise += pieces[pick];
    }
    noise.append(rng() % 20, 'z');
    // The noise contains no quote, backslash or control character, so the encoding alone decides
    // whether the file counts.
    std::string text = good + "\n" + R"({"text":")" + noise + "\"}\n";
    write(projects / "t.jsonl", text);
    bool expect = utf8::is_valid(text);
    (expect ? valid : invalid)++;
    EXPECT_EQ(cu::report(projects, now).last_24h.messages, expect ? 1u : 0u) << testing::PrintToString(noise);
  }
  // Guards the test itself: if nearly all rounds fell on one side, agreement would prove little.
  EXPECT_GT(valid, 100);
  EXPECT_GT(invalid, 100);
}

// The line reader against a full JSON parser: a transcript line with a few random edits counts
// exactly when the parsed document has the shape that counts, with the same figures.
TEST(ClaudeUsage, LineReaderAgreesWithAFullParser) {
  const int64_t now = now_ms();
  const std::string base = R"({"timestamp":")" + iso(now - HOUR) +
                           R"(","message":{"model":"claude-opus-4-8","usage":{"input_tokens":123,"output_tokens":45,)"
                           R"("cache_read_input_tokens":6}},"x":[1,{"y":"z\u00e9\n"},-2.5e3,true,null]})";
  // The reference answer, built with the full parser. An empty window means the line does not
  // count; otherwise the window holds this one message.
  auto expected = [&](const std::string& text) -> std::optional<cu::UsageWindow> {
    cu::UsageWindow w;
    // The raw text must contain the key literally, so a key spelled with an escape does not count
    // even though the parser would decode it. Checking acceptance first keeps the parse below from
    // throwing.
    if (text.find(R"("usage")") == std::string::npos || !json::accept(text)) return w;
    auto doc = json::parse(text);
    if (!doc.is_object() || !doc.contains("timestamp") || !doc["timestamp"].is_string()) return w;
    auto time = cu::timestamp_ms(doc["timestamp"].get<std::string>());
    // A record exactly one day old still counts, and there is no upper limit: an edit that moves
    // the year forward leaves the line countable.
    if (!time || *time < now - cu::DAY_MS) return w;
    if (!doc.contains("message") || !doc["message"].is_object()) return w;
    auto& m = doc["message"];
    auto count = [&](const char* key) -> uint64_t {
      if (!m.contains("usage") || !m["usage"].is_object() || !m["usage"].contains(key)) return 0;
      auto& v = m["usage"][key];
      // Negative, fractional and oversized numbers are not unsigned integers to the parser and
      // yield 0, as do strings.
      return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
    };
    cu::Usage u{count("input_tokens"), count("output_tokens"), count("cache_creation_input_tokens"),
                count("cache_read_input_tokens")};
    if (!u.input && !u.output && !u.cache_creation && !u.cache_read) return w;
    // A missing or non-text model is passed as an empty name, which is charged at the sonnet rate,
    // so an edit to the model key changes the cost but not the message count.
    w.add(u, m.contains("model") && m["model"].is_string() ? m["model"].get<std::string>() : "");
    return w;
  };
  // Mostly JSON punctuation, digits and the letters of numbers and escapes, so that random edits
  // tend to hit the grammar.
  const std::string alphabet = "{}[],:\"\\ 0179-.eEtnu";
  std::mt19937 rng(11);
  auto projects = test_support::fresh_dir("projects");
  int counted = 0, skipped = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = base;
    int edits = 1 + int(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, c); break;
        default: text[at] = c;
      }
    }
    write(projects / "t.jsonl", text + "\n");
    auto want = *expected(text);
    auto got = cu::report(projects, now).last_24h;
    (want.messages ? counted : skipped)++;
    EXPECT_EQ(got.messages, want.messages) << text;
    EXPECT_EQ(got.input, want.input) << text;
    EXPECT_EQ(got.output, want.output) << text;
    EXPECT_EQ(got.cache_read, want.cache_read) << text;
    // Exact equality is intended: with a single line there is no order of addition that could
    // cause different rounding.
    EXPECT_EQ(got.cost_usd, want.cost_usd) << text;
  }
  EXPECT_GT(counted, 100);
  EXPECT_GT(skipped, 100);
}
