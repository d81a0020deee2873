#pragma once
// The selection text by which the interface names a model choice: either a bare model id, or
// "provider:" + encoded provider id + "/" + encoded model id. Components are percent-encoded
// like the browser's encodeURIComponent, so a "/" inside an id travels as "%2F".
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "util/result.hpp"

namespace provider_selection {

struct SelectedProvider {
  std::string id;
  std::string kind;
  std::string model;
};

// One entry of a provider's `models_json` list.
struct Model {
  std::string id;
};

inline constexpr std::size_t MAX_SELECTION_BYTES = 4096;

std::string encode_component(std::string_view text);
// "Invalid model selection encoding" or "Invalid model selection" on failure.
Result<std::string> decode_component(std::string_view text);

// Finds the chosen model among the enabled providers of the `providers` table; reads only.
Result<SelectedProvider> resolve(db::Connection& conn, std::string_view selection);

}  // namespace provider_selection
