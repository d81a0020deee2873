#include "agents/run_registry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "util/tasks.hpp"
#include "util/utf8.hpp"

namespace run_registry {

// ---------------------------------------------------------------------------------------------
// CancelSignal

struct CancelSignal::Waiter {
  bool handed = false;  // a wake was handed to this wait
  bool taken = false;
  std::shared_ptr<tasks::detail::Signal> parked;  // set while ready() is suspended
};

struct CancelSignal::State {
  std::mutex m;
  bool permit = false;
  std::vector<std::shared_ptr<Waiter>> waiters;  // oldest first

  // Called with the lock held.
  void hand_on() {
    for (auto& w : waiters) {
      if (w->handed) continue;
      w->handed = true;
      if (w->parked) w->parked->try_send(std::error_code{}, 0);
      return;
    }
    permit = true;
  }
};

CancelSignal::CancelSignal() : s_(std::make_shared<State>()) {}

void CancelSignal::wake() const {
  std::lock_guard lock(s_->m);
  s_->hand_on();
}

CancelSignal::Wait::Wait(const CancelSignal& signal) : s_(signal.s_), w_(std::make_shared<Waiter>()) {
  std::lock_guard lock(s_->m);
  s_->waiters.push_back(w_);
}

CancelSignal::Wait::~Wait() {
  std::lock_guard lock(s_->m);
  std::erase(s_->waiters, w_);
  if (w_->handed && !w_->taken) s_->hand_on();
}

bool CancelSignal::Wait::try_take() {
  std::lock_guard lock(s_->m);
  if (w_->taken) return false;
  if (w_->handed) {
    w_->taken = true;
    return true;
  }
  if (s_->permit) {
    s_->permit = false;
    // Counts as handed and taken, so the drop passes nothing on.
    w_->handed = w_->taken = true;
    return true;
  }
  return false;
}

asio::awaitable<void> CancelSignal::Wait::ready() {
  auto state = s_;
  auto waiter = w_;
  // A fresh channel per suspension: Asio's channel is not reused after a cancelled receive.
  auto parked = std::make_shared<tasks::detail::Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state->m);
    if ((waiter->handed && !waiter->taken) || state->permit) co_return;
    waiter->parked = parked;
  }
  co_await tasks::detail::wait_signal(*parked);
  std::lock_guard lock(state->m);
  if (waiter->parked == parked) waiter->parked.reset();
}

// ---------------------------------------------------------------------------------------------
// Registry

std::optional<CancelSignal> Registry::start(const std::string& id) {
  CancelSignal signal;
  std::lock_guard lock(m_);
  if (!runs_.try_emplace(id, signal).second) return std::nullopt;
  return signal;
}

bool Registry::cancel(const std::string& id) {
  std::optional<CancelSignal> signal;
  {
    std::lock_guard lock(m_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    signal = it->second;
  }
  signal->wake();
  return true;
}

bool Registry::stop(const std::string& id) {
  std::optional<CancelSignal> signal;
  {
    std::lock_guard lock(m_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    signal = std::move(it->second);
    runs_.erase(it);
  }
  signal->wake();
  return true;
}

void Registry::finish(const std::string& id, const CancelSignal& signal) {
  std::optional<CancelSignal> dropped;  // released after the lock
  std::lock_guard lock(m_);
  auto it = runs_.find(id);
  if (it == runs_.end() || !it->second.same(signal)) return;
  dropped = std::move(it->second);
  runs_.erase(it);
}

bool Registry::contains(const std::string& id) const {
  std::lock_guard lock(m_);
  return runs_.contains(id);
}

Result<Registration> Registration::enter(Registry& registry, std::string id, const char* refusal) {
  auto signal = registry.start(id);
  if (!signal) return fail(refusal);
  return Registration(registry, std::move(id), std::move(*signal));
}

Registration::~Registration() {
  if (cancel_) registry_->finish(id_, *cancel_);
}

// ---------------------------------------------------------------------------------------------
// OutputLines

OutputLines::OutputLines(asio::any_io_executor ex, child_process::Fd fd, std::size_t chunk, std::size_t max_line)
    : pipe_(ex), chunk_(chunk), max_line_(max_line) {
  int raw = fd.release();
  if (raw >= 0) {
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
    pipe_.assign(raw);
  } else {
    eof_ = true;
  }
}

void OutputLines::end_when_exited(int pidfd) {
  int dup = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;  // then only the end of the pipe ends the output
  exit_.emplace(pipe_.get_executor(), dup);
}

namespace {
// From this size on a line counts as long: its buffer is sized for the cap and given back
// once the line is done with.
constexpr std::size_t LONG_LINE = 1024 * 1024;

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

void OutputLines::consume(std::size_t end) {
  pos_ = scanned_ = end;
  if (pos_ * 2 <= buf_.size()) return;
  // A buffer that once held a long line would keep its size for the rest of the run.
  if (buf_.capacity() >= LONG_LINE && buf_.size() - pos_ <= chunk_) {
    std::string rest(buf_, pos_);
    buf_.swap(rest);
  } else {
    buf_.erase(0, pos_);
  }
  pos_ = scanned_ = 0;
}

OutputLines::Item OutputLines::too_long() {
  constexpr std::size_t MiB = 1024 * 1024;
  error_ = "output line longer than " +
           (max_line_ % MiB == 0 ? std::to_string(max_line_ / MiB) + " MiB" : std::to_string(max_line_) + " bytes");
  std::string().swap(buf_);
  pos_ = scanned_ = 0;
  return Item{Item::Error, *error_};
}

std::optional<OutputLines::Item> OutputLines::try_next() {
  bool exited_checked = false;
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl - pos_ > max_line_) return too_long();
      std::string_view line(buf_.data() + pos_, nl - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Item item{Item::Line, std::string(line)};
      consume(nl + 1);
      if (!utf8::is_valid(item.text)) {
        if (!lossy_) return Item{Item::Error, "stream did not contain valid UTF-8"};
        item.text = utf8::decode_lossy(item.text);
      }
      return item;
    }
    scanned_ = buf_.size();
    if (!error_ && buf_.size() - pos_ > max_line_) return too_long();
    if (error_) return Item{Item::Error, *error_};
    if (eof_) {
      if (pos_ == buf_.size()) return Item{Item::End, {}};
      std::string line = buf_.substr(pos_);
      buf_.clear();
      pos_ = scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) {
        if (!lossy_) return Item{Item::Error, "stream did not contain valid UTF-8"};
        line = utf8::decode_lossy(line);
      }
      return Item{Item::Line, std::move(line)};
    }
    std::size_t had = buf_.size();
    // A long line gets room up to the cap at once: doubling would copy it over and over and
    // hold two copies at each step.
    if (had + chunk_ > buf_.capacity() && had >= LONG_LINE) buf_.reserve(std::max(had, max_line_) + 2 * chunk_);
    buf_.resize(had + chunk_);
    ssize_t n = ::read(pipe_.native_handle(), buf_.data() + had, chunk_);
    int err = errno;
    buf_.resize(had + std::size_t(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      exited_checked = false;
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      error_ = std::strerror(err);
      continue;
    }
    // Nothing to read now. Whatever the child wrote before it exited is in the pipe already,
    // so after its exit one more empty read means the output is over.
    if (exit_ && !exited_checked && readable_now(exit_->native_handle())) {
      exited_checked = true;
      continue;
    }
    if (exited_checked) {
      eof_ = true;
      continue;
    }
    return std::nullopt;
  }
}

asio::awaitable<void> OutputLines::ready() {
  using namespace asio::experimental::awaitable_operators;
  using asio::posix::descriptor_base;
  // Errors are left to the next read, which reports them.
  std::error_code pipe_ec, exit_ec;
  auto on_pipe = asio::redirect_error(asio::use_awaitable, pipe_ec);
  if (exit_) {
    co_await (pipe_.async_wait(descriptor_base::wait_read, on_pipe) ||
              exit_->async_wait(descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, exit_ec)));
  } else {
    co_await pipe_.async_wait(descriptor_base::wait_read, on_pipe);
  }
}

// ---------------------------------------------------------------------------------------------
// next_line_or_cancel

namespace {
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}
}  // namespace

asio::awaitable<Next> next_line_or_cancel(const CancelSignal& signal, OutputLines& lines) {
  using namespace asio::experimental::awaitable_operators;
  CancelSignal::Wait wait(signal);
  for (;;) {
    bool cancel_first = coin();
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == cancel_first) {
        if (wait.try_take()) co_return Next{Next::Cancelled, {}};
      } else if (auto item = lines.try_next()) {
        Next::Kind kind = item->kind == OutputLines::Item::Line  ? Next::Line
                          : item->kind == OutputLines::Item::End ? Next::End
                                                                 : Next::Error;
        co_return Next{kind, std::move(item->text)};
      }
    }
    co_await (wait.ready() || lines.ready());
  }
}

}  // namespace run_registry
