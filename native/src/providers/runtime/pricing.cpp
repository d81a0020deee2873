/*
 * Picks rates per million tokens by looking for words in the lower-cased model name.
 */
#include "providers/runtime/pricing.hpp"

#include "util/text.hpp"

namespace runtime::pricing {

double estimate_cost(const std::string& kind, const std::string& model, std::uint64_t input_tokens,
                     std::uint64_t output_tokens) {
  std::string m = text::to_lower(model);
  auto has = [&](const char* word) { return m.find(word) != std::string::npos; };
  double in = 0.5, out = 1.5;
  // The first match wins: "gpt-4o-mini" takes the mini rates, not those of gpt-4.
  if (kind == "google") {
    if (has("flash")) in = 0.075, out = 0.3;
    else in = 1.25, out = 5.0;
  } else if (has("mini") || has("haiku")) {
    in = 0.15, out = 0.6;
  } else if (has("o1") || has("o3")) {
    in = 15.0, out = 60.0;
  } else if (has("gpt-4")) {
    in = 2.5, out = 10.0;
  }
  // With the default rates, 1,000,000 input and 500,000 output tokens give 0.5 + 0.75 = 1.25.
  return in * static_cast<double>(input_tokens) / 1'000'000.0 + out * static_cast<double>(output_tokens) / 1'000'000.0;
}

}  // namespace runtime::pricing
