/*
 * Turns raw inotify events on a directory tree into debounced batches of changed paths. The
 * caller's thread creates the descriptors and scans the tree, then starts one thread that sleeps
 * in poll, reads events, maps each watch descriptor back to its directory path and notes the
 * changed path. When the batch is due, that same thread calls the handler. The path map and the
 * pending list have no lock, because the scan ends before the thread starts and only that thread
 * touches them until it is joined.
 */
#include "platform/inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace platform {

namespace {
// Overflow and ignored events are not listed since the kernel sends them unasked. One save of a
// file can raise several of these events; the pending set folds them into one path.
constexpr uint32_t DIR_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// A tree that never stops changing is still reported this often.
constexpr auto MAX_DELAY = std::chrono::seconds(2);

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}
}  // namespace

struct InotifyWatcher::State {
  using Clock = std::chrono::steady_clock;

  int ifd = -1;
  int stop_fd = -1;
  std::chrono::milliseconds debounce{};
  Handler handler;
  DirFilter filter;
  std::string root;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory path
  std::thread thread;
  bool warned_limit = false;

  std::vector<std::string> pending;
  std::unordered_set<std::string> pending_set;
  Clock::time_point first_change{}, last_change{};

  // Writing to the eventfd wakes poll, and the join comes before the closes so the thread never
  // polls a closed descriptor. A thread cannot join itself, so the handler must not destroy the
  // watcher.
  ~State() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // A path already pending is not listed twice, yet it still moves last_change and so prolongs the
  // quiet period.
  void note(std::string path) {
    auto now = Clock::now();
    if (pending.empty()) first_change = now;
    last_change = now;
    if (pending_set.insert(path).second) pending.push_back(std::move(path));
  }

  int add_one(const std::string& dir, uint32_t extra) {
    int wd = ::inotify_add_watch(ifd, dir.c_str(), DIR_MASK | extra);
    if (wd < 0) {
      if (errno == ENOSPC && !warned_limit) {
        warned_limit = true;
        std::fprintf(stderr, "[fs_watch] inotify watch limit reached; %s and others are not watched\n", dir.c_str());
      }
      return -1;
    }
    // Adding a directory that is already watched returns its existing descriptor, so a rescan
    // replaces the path instead of adding an entry.
    dirs[wd] = dir;
    return wd;
  }

  // Watches a directory and, depth first, the directories below it. The watch is added
  // before the listing, so nothing created meanwhile is missed. A directory that appeared while
  // watched (`report`) may already hold entries written before its watch was in place (`git init`
  // writes .git/HEAD right after making .git): each entry found is reported as a change.
  void add_tree(const std::string& top, bool report = false) {
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      if (add_one(dir, IN_ONLYDIR | IN_DONT_FOLLOW) < 0) continue;
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (report) note(join(dir, name));
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        std::string sub = join(dir, name);
        // A rejected directory cuts off its whole subtree, but the filter governs watching only:
        // with `report` set, the directory itself has already been noted.
        if (filter && !filter(sub)) continue;
        todo.push_back(std::move(sub));  // a non-directory among DT_UNKNOWN fails IN_ONLYDIR
      }
      ::closedir(d);
    }
  }

  // A moved directory keeps its watches, which would go on reporting under the old path. The
  // prefix ends in a slash, so forgetting "/a/b" also drops "/a/b/c" but leaves "/a/bc".
  void forget_tree(const std::string& top) {
    std::string prefix = join(top, "");
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (it->second == top || it->second.starts_with(prefix)) {
        ::inotify_rm_watch(ifd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: drained
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: report the root and pick up directories we may have missed.
      note(root);
      add_tree(root);
      return;
    }
    auto it = dirs.find(ev.wd);
    // Events still queued for a watch that forget_tree removed end here.
    if (it == dirs.end()) return;
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return;
    }
    // The name is padded with NULs up to len, so it is read as a C string. A zero len means the
    // event concerns the watched path itself.
    std::string path = ev.len ? join(it->second, std::string_view(ev.name)) : it->second;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & IN_MOVED_FROM) forget_tree(path);
      if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && (!filter || filter(path))) add_tree(path, true);
    }
    note(std::move(path));
  }

  void run() {
    for (;;) {
      int timeout = -1;
      if (!pending.empty()) {
        auto due = std::min(last_change + debounce, first_change + MAX_DELAY);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        // The cast rounds down, so 4.6 ms left becomes 4 and then 5; without the extra one, poll
        // would wake early and spin until the batch is due.
        timeout = int(std::max<long long>(0, left + 1));
      }
      pollfd fds[2] = {{stop_fd, POLLIN, 0}, {ifd, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (r < 0 && errno != EINTR) return;
      // Stopping wins over pending changes, which are dropped undelivered.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) read_events();
      if (!pending.empty()) {
        auto now = Clock::now();
        if (now >= last_change + debounce || now >= first_change + MAX_DELAY) {
          std::vector<std::string> batch;
          batch.swap(pending);
          pending_set.clear();
          handler(batch);
        }
      }
    }
  }
};

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
InotifyWatcher::~InotifyWatcher() = default;

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::create(std::chrono::milliseconds debounce, Handler handler) {
  auto state = std::make_unique<State>();
  state->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->ifd < 0) return fail(std::strerror(errno));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return fail(std::strerror(errno));
  state->debounce = debounce;
  state->handler = std::move(handler);
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(state)));
}

Status InotifyWatcher::watch(const std::string& root, DirFilter filter) {
  auto& s = *state_;
  s.root = root;
  s.filter = std::move(filter);
  // The root itself may be a link or a plain file; everything below is taken as it is.
  int wd = ::inotify_add_watch(s.ifd, root.c_str(), DIR_MASK);
  if (wd < 0) return fail(std::strerror(errno));
  s.dirs[wd] = root;
  // For a plain file opendir fails, leaving just the watch on the root.
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
      std::string sub = join(root, name);
      if (!s.filter || s.filter(sub)) s.add_tree(sub);
    }
    ::closedir(d);
  }
  s.thread = std::thread([&s] { s.run(); });
  return {};
}

}  // namespace platform
