#pragma once
// The estimated price of a turn in US dollars, from a small fixed table of rates.
#include <cstdint>
#include <string>

namespace runtime::pricing {

double estimate_cost(const std::string& kind, const std::string& model, std::uint64_t input_tokens,
                     std::uint64_t output_tokens);

}  // namespace runtime::pricing
