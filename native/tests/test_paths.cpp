/*
 * Turns the paths that the build passes as macros into string constants for the tests. DEV_EXE and
 * XDND_DRAG exist only when their macro is set, so using one without it fails at link time.
 */
#include "test_paths.hpp"

namespace test_paths {

// A const at namespace scope is local to its file by default; the extern declarations in the
// header make these visible to other files.
const char* const EXE = VORNE_EXE;
#ifdef VORNE_DEV_EXE
const char* const DEV_EXE = VORNE_DEV_EXE;
#endif
const char* const TEST_HOST = VORNE_TEST_HOST;
const char* const ASSET_GEN = VORNE_ASSET_GEN;
const char* const HTTP_PROBE = VORNE_HTTP_PROBE;
const char* const CODEX_IMAGE = VORNE_CODEX_IMAGE;
#ifdef VORNE_XDND_DRAG
const char* const XDND_DRAG = VORNE_XDND_DRAG;
#endif
const char* const SOURCE_DIR = VORNE_SOURCE_DIR;
const char* const FIXTURES = VORNE_FIXTURES;
const char* const FAKES = VORNE_FAKES;
const char* const ICONS = VORNE_ICONS;
const char* const WEB_DIR = VORNE_WEB_DIR;
const char* const DIST_DIR = VORNE_DIST_DIR;
const char* const PREVIEW_BOOTSTRAP = VORNE_PREVIEW_BOOTSTRAP;

}  // namespace test_paths
