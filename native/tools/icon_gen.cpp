// vorne-icon-gen PNG OUT_HEADER: decodes the 32 x 32 window icon to straight RGBA bytes and
// writes them as a header, so the executable carries the icon without decoding at start-up.
#include <png.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vorne-icon-gen PNG OUT_HEADER\n", stderr);
    return 2;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, argv[1])) {
    std::fprintf(stderr, "[icon-gen] %s: %s\n", argv[1], image.message);
    return 1;
  }
  if (image.width != 32 || image.height != 32) {
    std::fprintf(stderr, "[icon-gen] %s is %ux%u, the window icon must be 32x32\n", argv[1], image.width, image.height);
    png_image_free(&image);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "[icon-gen] %s: %s\n", argv[1], image.message);
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from " << argv[1] << " by vorne-icon-gen; do not edit.\n#pragma once\n\n"
      << "namespace app_config::generated {\n"
      << "inline constexpr int WINDOW_ICON_SIZE = 32;\n"
      << "inline constexpr unsigned char WINDOW_ICON_RGBA[" << pixels.size() << "] = {";
  for (size_t i = 0; i < pixels.size(); ++i) out << (i % 16 == 0 ? "\n  " : " ") << unsigned(pixels[i]) << ",";
  out << "\n};\n}  // namespace app_config::generated\n";

  std::string text = out.str();
  // Rewritten only when different, so an unchanged icon recompiles nothing.
  std::ifstream old(argv[2], std::ios::binary);
  std::stringstream was;
  was << old.rdbuf();
  if (old && was.str() == text) return 0;
  std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
  f << text;
  return f ? 0 : 1;
}
