#include "accounts/nous_oauth.hpp"

namespace nous_oauth {

asio::awaitable<Result<std::string>> access_token(std::string key_ref) {
  (void)key_ref;
  co_return fail("Nous Portal login is not available yet");
}

void register_commands() {}

}  // namespace nous_oauth
