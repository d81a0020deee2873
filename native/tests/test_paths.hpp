#pragma once
// Where the build put the programs the tests start, and the source folders they read. Only
// test_paths.cpp is compiled with these paths, so no other test object depends on where the tree
// lies and a clone elsewhere takes them from the compiler cache.
namespace test_paths {

extern const char* const EXE;                // vorne-terminal
extern const char* const DEV_EXE;            // vorne-terminal-dev, when VORNE_HAVE_DEV_EXE
extern const char* const TEST_HOST;          // vorne-test-host
extern const char* const ASSET_GEN;          // vorne-asset-gen
extern const char* const HTTP_PROBE;         // vorne-http-probe
extern const char* const CODEX_IMAGE;        // vorne-codex-image
extern const char* const XDND_DRAG;          // vorne-xdnd-drag, when VORNE_HAVE_XDND_DRAG
extern const char* const SOURCE_DIR;         // native/
extern const char* const FIXTURES;           // native/tests/fixtures
extern const char* const FAKES;              // native/tests/fakes
extern const char* const ICONS;              // the window icons
extern const char* const WEB_DIR;            // web/
extern const char* const DIST_DIR;           // the built interface
extern const char* const PREVIEW_BOOTSTRAP;  // the preview frame's bootstrap script

}  // namespace test_paths
