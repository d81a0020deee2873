#pragma once
// The system keychain: secret texts kept by the desktop's Secret Service (through libsecret),
// one item per (service, account) pair, found again by exactly those two attributes, so entries
// written or read by other programs (secret-tool, other Secret Service clients) interoperate.
//
// Every call to the Secret Service runs on one private worker thread and is waited for at most
// `CALL_LIMIT`; a bus that does not answer is reported as an access failure instead of hanging
// the caller, and while such a call is still stuck, later calls fail at once. No unlock prompt
// is ever raised: a locked keyring is reported as such.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace keychain {

// The service under which this application keeps its own secrets.
inline constexpr const char* SERVICE = "vizoviru-vedazozovoz";

inline constexpr std::chrono::milliseconds CALL_LIMIT{3000};

enum class ErrorKind {
  NoEntry,          // "No matching entry found in secure storage"
  PlatformFailure,  // "Platform secure storage failure: " + reason
  NoStorageAccess,  // "Couldn't access platform secure storage: " + reason
  BadEncoding,      // "Data is not UTF-8 encoded"
  Invalid,          // "Attribute NAME is invalid: " + reason
  Ambiguous,        // "Entry is matched by N credentials: [...]"
};

struct Error {
  ErrorKind kind;
  std::string text;
  bool missing() const { return kind == ErrorKind::NoEntry; }
};

template <class T>
using KResult = std::expected<T, Error>;

// A handle for one (service, account) pair. It holds only the two names; each operation
// reaches the Secret Service afresh.
class Entry {
 public:
  // Checks both names and that the Secret Service answers.
  static KResult<Entry> open(std::string service, std::string account);

  // The stored secret as text; NoEntry when there is none.
  KResult<std::string> read() const;
  // Creates the entry in the default keyring or replaces the secret of the existing one.
  KResult<void> write(std::string_view secret) const;
  // NoEntry when there was nothing to delete.
  KResult<void> remove() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  Entry(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
};

}  // namespace keychain
