#pragma once
// Markdown as agents write it, turned into the note editor's block array: headings 1 to 3,
// bullet and numbered items, paragraphs, and bold, italic and code runs. Everything else stays
// text; blocks are never nested.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp_server {

// The block array as compact JSON text with sorted keys; "[]" for a blank text.
std::string md_to_blocks(std::string_view markdown);

// One block with a new id; `extra_props` (when an object) is merged over the default props.
nlohmann::json md_block(std::string_view type, nlohmann::json content, const nlohmann::json& extra_props);

// The styled text runs of one piece of text; never empty.
nlohmann::json parse_inline(std::string_view text);

}  // namespace mcp_server
