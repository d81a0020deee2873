#pragma once
// UTF-8 checks and lossy decoding. Invalid input becomes U+FFFD, one per maximal subpart of an
// ill-formed sequence (the replacement practice of Unicode and WHATWG), so the same bytes give
// the same text in every decoder that follows it.
#include <string>
#include <string_view>

namespace utf8 {

bool is_valid(std::string_view bytes);

// Valid UTF-8: well-formed sequences copied, each maximal invalid subpart replaced by U+FFFD;
// an incomplete sequence at the end is one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes a byte stream chunk by chunk. A character split across chunks is held back (at most
// three bytes) and completed by the next chunk, so a split never turns into U+FFFD.
class Decoder {
 public:
  // Valid UTF-8 for everything up to an incomplete trailing sequence; may be empty.
  std::string feed(std::string_view chunk);
  // Ends the stream: the held-back bytes, if any, become one U+FFFD.
  std::string finish();
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

}  // namespace utf8
