#pragma once
// One-shot learning answers: the question goes to one `claude` child in print mode with a single
// JSON result, on the user's command-line login; the reply is its answer, cost and model.
#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/tasks.hpp"

namespace learn {

inline constexpr const char* DEFAULT_MODEL = "claude-sonnet-4-6";
inline constexpr const char* TIMED_OUT = "claude timed out after 180s — try again or a smaller model";

struct LearnReply {
  std::string result;
  double cost = 0;
  std::string model;
};
nlohmann::ordered_json to_json(const LearnReply& reply);

// The command line after "claude": the prompt itself goes on standard input.
std::vector<std::string> arguments(const std::string& model, bool allow_web);

// Asks once. `limit` bounds the whole call, from the start of the child to its reply.
asio::awaitable<Result<LearnReply>> call(std::string prompt, std::string model, bool allow_web,
                                         tasks::Clock::duration limit = std::chrono::seconds(180));

// The model a blank model argument stands for: DEFAULT_MODEL.
std::string model_or_default(std::string model);
// One `claude` child with these arguments and the prompt on standard input, read as one JSON
// envelope; the reply names `model`. The same bounds and failure texts as call(). The child runs
// in `cwd`, or in HOME when that is empty.
asio::awaitable<Result<LearnReply>> run_once(std::vector<std::string> args, std::string prompt, std::string model,
                                             tasks::Clock::duration limit, std::string cwd = {});

void register_commands();

}  // namespace learn
