// Which of WebKit's own context menu entries the window keeps.
#include "platform/page_menu.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A menu as space-separated action nicks, "|" for a separator; the answer in the same form.
std::string kept(const std::string& menu, bool developer_tools = false) {
  // The views in "actions" point into these strings, so "words" has to be complete before they are
  // built and must not grow afterwards: a reallocation would leave them dangling.
  std::vector<std::string> words;
  std::istringstream in(menu);
  // A bare "|" turns into an empty string, the form in which the function under test receives a
  // separator.
  for (std::string w; in >> w;) words.push_back(w == "|" ? "" : w);
  std::vector<std::string_view> actions(words.begin(), words.end());
  auto keep = platform::page_menu::kept(actions, developer_tools);
  // A wrong size is reported but does not stop the helper, hence the double bound in the loop
  // below.
  EXPECT_EQ(keep.size(), actions.size());
  std::string out;
  // Kept words are joined by single spaces, and an empty word is written as "|" again, so an
  // answer compares directly with the table's text.
  for (size_t i = 0; i < keep.size() && i < words.size(); ++i)
    if (keep[i]) out += (out.empty() ? "" : " ") + (words[i].empty() ? std::string("|") : words[i]);
  return out;
}

TEST(PageMenu, KeepsEditingAndDropsBrowsing) {
  struct Case {
    const char* what;
    const char* menu;
    const char* kept;
  } cases[] = {
      {"image", "open-image-in-new-window download-image-to-disk copy-image-to-clipboard copy-image-url-to-clipboard",
       ""},
      {"empty page", "go-back go-forward stop reload | inspect-element", ""},
      {"link", "open-link open-link-in-new-window download-link-to-disk copy-link-to-clipboard", ""},
      {"video", "media-play media-mute toggle-media-controls toggle-media-loop enter-video-fullscreen | "
                "copy-video-link-to-clipboard open-video-in-new-window download-video-to-disk",
       ""},
      {"text field", "cut copy paste delete | select-all | insert-emoji | input-methods unicode",
       "cut copy paste delete | select-all | insert-emoji | input-methods unicode"},
      {"misspelled word", "spelling-guess spelling-guess | ignore-spelling learn-spelling | cut copy paste",
       "spelling-guess spelling-guess | ignore-spelling learn-spelling | cut copy paste"},
      {"no guesses", "no-guesses-found | ignore-spelling learn-spelling ignore-grammar",
       "no-guesses-found | ignore-spelling learn-spelling ignore-grammar"},
      // Separators that would end up leading, trailing or doubled go with what they divided.
      {"selected text in a link", "open-link copy-link-to-clipboard | copy | | reload | inspect-element", "copy"},
      {"selection beside a link", "copy | open-link | | select-all", "copy | select-all"},
      {"unknown and custom actions", "? custom paste-as-plain-text", "paste-as-plain-text"},
      {"nothing", "", ""},
      {"separators only", "| |", ""},
  };
  // Each row's label is printed on failure, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(kept(c.menu), c.kept) << c.what;
}

TEST(PageMenu, InspectElementOnlyWithDeveloperTools) {
  // The separator goes in both of these calls: without inspect-element it would trail, with it and
  // nothing before it, it would lead. Only the third menu has kept entries on both sides, so there
  // it stays.
  EXPECT_EQ(kept("go-back reload | inspect-element", false), "");
  EXPECT_EQ(kept("go-back reload | inspect-element", true), "inspect-element");
  EXPECT_EQ(kept("cut copy | inspect-element", true), "cut copy | inspect-element");
}

}  // namespace
