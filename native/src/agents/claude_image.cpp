/*
 * Builds the JSON line that hands a user prompt, with or without an image, to a Claude turn. The
 * image path goes through a size and type check, a bounded read, signature detection and Base64
 * encoding before the message is put together. Both builders share the text block and the final
 * wrapping, so their lines differ only in content.
 */
#include "agents/claude_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace claude_image {
namespace {

using ordered = nlohmann::ordered_json;

std::string os_error(int err) { return std::strerror(err); }

// Closes the descriptor on every path out.
struct FileCloser {
  // Owns the descriptor; a copy of this object would close it a second time.
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// An indent of -1 keeps the JSON on one line and line breaks in the prompt are escaped, so the
// final newline is the only real one.
std::string message_line(ordered content) {
  ordered message;
  message["message"] = ordered{{"content", std::move(content)}, {"role", "user"}};
  message["type"] = "user";
  // Lossy only for a prompt that is not UTF-8, which the command layer never hands over.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

ordered text_block(std::string_view prompt) { return ordered{{"text", prompt}, {"type", "text"}}; }

}  // namespace

Result<std::string> image_media_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::string("image/png");
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return std::string("image/jpeg");
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return std::string("image/gif");
  // Bytes 4 to 7 hold the RIFF length, which varies, so only the parts around them are compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return std::string("image/webp");
  return fail(UNSUPPORTED_TYPE);
}

Result<std::string> build_user_image_message(std::string_view prompt, const std::string& image_path) {
  struct stat st{};
  if (::stat(image_path.c_str(), &st) != 0) return fail("read image: " + os_error(errno));
  // Refuses early, before anything is opened; a file of exactly MAX_IMAGE_BYTES passes.
  if (!S_ISREG(st.st_mode) || std::size_t(st.st_size) > MAX_IMAGE_BYTES) return fail(NOT_REGULAR_OR_TOO_LARGE);

  // Non-blocking, so that a path swapped for a named pipe after the check cannot stall the
  // open; what was opened is checked again on the descriptor itself.
  int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  FileCloser closer{fd};
  struct stat opened{};
  if (::fstat(fd, &opened) != 0) return fail(os_error(errno));
  if (!S_ISREG(opened.st_mode)) return fail(NOT_REGULAR);

  std::string bytes;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 1000 bytes get
  // room for 1001, and the second read returns 0.
  bytes.resize(std::min<std::size_t>(std::size_t(opened.st_size), MAX_IMAGE_BYTES) + 1);
  std::size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of zero bytes would look like the
    // end of the file. Growth stops at one byte over the limit, which is enough to prove the file
    // too large.
    if (have == bytes.size()) {
      if (have > MAX_IMAGE_BYTES) break;
      bytes.resize(std::min(MAX_IMAGE_BYTES + 1, bytes.size() * 2));
    }
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    have += std::size_t(n);
  }
  bytes.resize(have);
  if (bytes.size() > MAX_IMAGE_BYTES) return fail(GREW);

  auto media = image_media_type(bytes);
  if (!media) return fail(media.error());
  ordered source{{"data", base64_encode(bytes)}, {"media_type", *media}, {"type", "base64"}};
  bytes = {};
  ordered content = ordered::array();
  content.push_back(text_block(prompt));
  content.push_back(ordered{{"source", std::move(source)}, {"type", "image"}});
  return message_line(std::move(content));
}

std::string build_user_text_message(std::string_view prompt) {
  ordered content = ordered::array();
  content.push_back(text_block(prompt));
  return message_line(std::move(content));
}

}  // namespace claude_image
