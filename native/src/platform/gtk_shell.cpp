#include "platform/gtk_shell.hpp"

#if VORNE_HAVE_WEBKIT
#include <dirent.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app_config.hpp"
#include "core/dispatcher.hpp"
#include "core/embedded_assets.hpp"
#include "core/events.hpp"
#include "platform/gtk_shell_internal.hpp"
#include "platform/page_menu.hpp"
#include "util/json_read.hpp"

namespace gtk_shell {
namespace {

using json = nlohmann::json;

struct State {
  Hooks hooks;
  std::string token;  // per launch; only the injected top-frame script knows it
  int exit_code = 0;
  std::thread::id main_thread;
  int last_width = -1, last_height = -1;
  bool drop_pending = false;
  GdkDragContext* drop_context = nullptr;  // compared only, never dereferenced
  json drop_paths = json::array();
  json drop_position;  // physical pixels in the view, as the page's drop zones expect

  events::Queue queue;
  // Answers waiting for the batch that carries the last event emitted before them: (seq, script).
  std::deque<std::pair<uint64_t, std::string>> answers;
  uint64_t taken_through = 0;  // every event up to this seq was handed to the page or dropped
  bool drain_scheduled = false;  // main thread only
};
State& state() {
  static State s;
  return s;
}

// ASCII-only JSON is also a valid JavaScript expression (no raw U+2028/U+2029).
template <class Json>
std::string to_js(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void run_js(const std::string& script) {
  auto view = main_window().view;
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void schedule_drain(bool after_frame);

// `result` holds the answer as ASCII-only JSON text. The events emitted before it go first: a
// command's answer never overtakes them, so a turn's exit event reaches the page before the
// failure its send command answers with. An answer that would overtake waits for the batch that
// carries the last of those events, and so keeps within the page's budget as well.
void answer_page_text(uint64_t id, const Result<std::string>& result) {
  std::string script = "window.__VORNE_IPC__&&window.__VORNE_IPC__.__resolve(" + std::to_string(id) + "," +
                       (result ? "true," + *result : "false," + to_js(json(result.error()))) + ")";
  auto& s = state();
  const uint64_t after = s.queue.last_seq();
  if (s.answers.empty() && after <= s.taken_through) {
    run_js(script);
    return;
  }
  s.answers.emplace_back(after, std::move(script));
  schedule_drain(false);
}

void answer_page(uint64_t id, const Result<nlohmann::ordered_json>& result) {
  answer_page_text(id, result ? Result<std::string>(to_js(*result)) : fail(result.error()));
}

// UTF-8 JSON text as ASCII-only JSON, like to_js: every other character as \u escapes (they
// only occur inside strings). The text comes from the event writers and is valid UTF-8.
std::string ascii_js(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 15]);
  };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (i + n > text.size()) {
      escape(0xFFFD);
      break;
    }
    unsigned cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    } else {
      escape(cp);
    }
    i += n;
  }
  return out;
}

// Events reach the page in the order they were emitted, whatever thread emitted them, in
// batches within the queue's budget: one script per batch, and the next batch only once the page
// has run the last one and a frame has passed. However fast events come, the page gets at most one
// batch a frame and never a queue of scripts it cannot work through; a page that falls behind
// leaves the events in the queue, where latest values merge and streaming sources wait for room.
bool events_in_flight = false;  // main thread only

std::string events_script(const std::vector<events::Queued>& batch) {
  std::string script = "window.__VORNE_IPC__&&window.__VORNE_IPC__.__events([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) script += ',';
    script += '[' + to_js(json(batch[i].name)) + ',' + ascii_js(batch[i].payload) + ']';
  }
  return script + "]);";
}

void drain_events() {
  auto& s = state();
  s.drain_scheduled = false;
  if (events_in_flight) return;
  auto view = main_window().view;
  if (!view) return;
  std::string script;
  {
    std::uint64_t through = 0;
    auto batch = s.queue.take_batch(&through);
    s.taken_through = std::max(s.taken_through, through);
    if (!batch.empty()) script = events_script(batch);
  }
  // Answers whose earlier events are all in this batch or before it.
  while (!s.answers.empty() && s.answers.front().first <= s.taken_through) {
    script += s.answers.front().second;
    script += ';';
    s.answers.pop_front();
  }
  if (script.empty()) return;
  events_in_flight = true;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        events_in_flight = false;
        schedule_drain(true);
      },
      nullptr);
}

void schedule_drain(bool after_frame) {
  auto& s = state();
  if (s.drain_scheduled || (s.queue.size() == 0 && s.answers.empty())) return;
  s.drain_scheduled = true;
  auto run = [](gpointer) -> gboolean {
    drain_events();
    return G_SOURCE_REMOVE;
  };
  if (after_frame) g_timeout_add_full(G_PRIORITY_DEFAULT, 16, run, nullptr, nullptr);
  else g_idle_add_full(G_PRIORITY_DEFAULT, run, nullptr, nullptr);
}

// Called on the emitting thread (with the events lock held) when the queue had been empty.
void wake_drain() {
  on_main([] { schedule_drain(false); });
}

std::string random_token() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += size_t(n);
  }
  static const char hexdigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hexdigits[b >> 4];
    out += hexdigits[b & 15];
  }
  return out;
}

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

#ifndef VORNE_DEV_SERVER
#define VORNE_DEV_SERVER 0
#endif
// Chosen by the build: a development build's window shows the development server's page.
constexpr bool DEVELOPMENT = VORNE_DEV_SERVER;

// The page's own origin: the app scheme, or the development server in a development build.
bool is_app_url(std::string_view uri) { return app_config::is_page_url(uri, DEVELOPMENT); }

// The page's side of the channel, injected into the top frame only.
std::string ipc_script(const std::string& token) {
  return R"JS((function () {
  if (window.top !== window || window.__VORNE_IPC__) return;
  const token = )JS" + to_js(json(token)) + R"JS(;
  const channel = window.webkit.messageHandlers.vorne;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const ipc = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        try {
          channel.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args, token }));
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    on(name, cb) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(cb);
      return () => { set.delete(cb); };
    },
    __resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const cb of [...set]) {
        try { cb(payload); } catch (e) { console.error('[vorne] uncaught', e); }
      }
    },
    __events(batch) {
      for (const [name, payload] of batch) ipc.__event(name, payload);
    },
  };
  // Dropped files reach the page as the native drop event; the web view must not also try to
  // open them in place of the app. The drag's data can be read only at the drop, so links are
  // taken over while they move and only file lists are kept from the web view's own drop (the
  // web view hides file URLs from the page: an empty list means files).
  const listDrag = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).some((t) => t === 'Files' || t === 'text/uri-list');
  const fileDrop = (e) => {
    if (!listDrag(e)) return false;
    if (Array.from(e.dataTransfer.types || []).includes('Files')) return true;
    const uris = e.dataTransfer.getData('text/uri-list').split(/\r?\n/).filter((l) => l && !l.startsWith('#'));
    return uris.every((u) => u.startsWith('file:'));
  };
  for (const type of ['dragenter', 'dragover']) window.addEventListener(type, (e) => { if (listDrag(e)) e.preventDefault(); });
  window.addEventListener('drop', (e) => { if (fileDrop(e)) e.preventDefault(); });
  Object.defineProperty(window, '__VORNE_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
})();)JS";
}

// Our own child processes whose name starts with `prefix` (a name is cut to 15 characters).
std::vector<pid_t> children_named(std::string_view prefix) {
  std::vector<pid_t> out;
  const long self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (!std::string_view(line).substr(open + 1, close - open - 1).starts_with(prefix)) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == self) out.push_back(pid_t(std::atol(e->d_name)));
  }
  ::closedir(proc);
  return out;
}

// The page's processes end with the app, whatever they are doing. A web process is ended: one
// stopped, or stuck in a script or a layout, would not see the app go. The others (the network
// process) are only woken, should they be stopped, and end by themselves once the app has gone,
// with what they were writing written.
void end_page_processes() {
  if (auto view = main_window().view) webkit_web_view_terminate_web_process(view);
  for (pid_t pid : children_named("WebKitWebProces")) ::kill(pid, SIGKILL);
  for (pid_t pid : children_named("WebKit")) ::kill(pid, SIGCONT);
}

// The CPU time (in clock ticks) the main thread of each of our web processes has used, by pid. The
// page's scripts run on that thread.
std::vector<std::pair<long, long long>> web_thread_ticks() {
  std::vector<std::pair<long, long long>> out;
  const long self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/task/" + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (!std::string_view(line).substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
    // After the name: state, ppid, then eleven fields up to utime and stime.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != self) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;
    long long utime = 0, stime = 0;
    if (rest >> utime >> stime) out.emplace_back(std::atol(e->d_name), utime + stime);
  }
  ::closedir(proc);
  return out;
}

// The page's pulse: a ping every second, each sent once the last one came back. A ping unanswered
// for PAGE_STALL_SECONDS, whatever the reason, has the window say the page is not responding. When
// the page's thread kept running for most of that time, it is a script that never returns: the
// application's hook decides whether the page is ended and loaded again. A page that is slow only
// because a busy machine gives it little time is waited for (up to PAGE_STALL_LIMIT_SECONDS), so
// that it is not reloaded and its plug-ins are not held for the machine's load.
//
// A quit stays asked until the page has decided it. It goes ahead without the page once the page
// has left pings unanswered for PAGE_STALL_SECONDS in all since it was asked (a page stuck in one
// script or one layout, or one that answers only between frames that each take seconds to draw),
// or once PAGE_STALL_LIMIT_SECONDS have passed without a decision; never while the page's question
// is on the screen, which is the user's to answer, nor once the user has turned it down.
struct Pulse {
  bool watching = false;
  bool ping_out = false;
  unsigned generation = 0;  // a ping of an ended page is not counted
  gint64 sent_at = 0;
  gint64 watched_from = 0;  // the stall watch's period: the ping's sending, or the last word on it
  bool quit_asked = false;
  gint64 quit_since = 0;    // when the quit was asked, or its question last left the screen
  int quit_silent_ticks = 0;  // ticks since then that found a ping unanswered for a second or more
  // The user turned the page's question down ("Keep working") while the quit waited: the page may
  // be too stuck to hear it, but the app stays until asked again.
  bool quit_declined = false;
  // Taken at the first tick that finds the ping unanswered.
  std::optional<std::vector<std::pair<long, long long>>> ticks_then;
};

// The most CPU time, in seconds, any one web process's main thread has used since `then`.
double busiest_since(const std::vector<std::pair<long, long long>>& then) {
  double most = 0;
  const double per_second = double(::sysconf(_SC_CLK_TCK));
  for (auto [pid, now] : web_thread_ticks()) {
    long long before = 0;
    for (auto [p, t] : then)
      if (p == pid) before = t;
    most = std::max(most, double(now - before) / per_second);
  }
  return most;
}
Pulse& pulse() {
  static Pulse p;
  return p;
}

void send_ping() {
  auto view = main_window().view;
  auto& p = pulse();
  if (!view || p.ping_out) return;
  p.ping_out = true;
  p.sent_at = p.watched_from = g_get_monotonic_time();
  p.ticks_then.reset();
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer generation) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        bool failed = error != nullptr;
        if (error) g_error_free(error);
        auto& p = pulse();
        if (GPOINTER_TO_UINT(generation) != p.generation) return;
        // An error is no answer: a page whose process is gone fails every script at once, and
        // must count as stalled rather than as there to take the quit question.
        if (failed) return;
        p.ping_out = false;
        page_answers();
      },
      GUINT_TO_POINTER(pulse().generation));
}

void reload_page() {
  auto view = main_window().view;
  auto& p = pulse();
  ++p.generation;
  p.ping_out = false;
  page_answers();
  if (!view) return;
  webkit_web_view_terminate_web_process(view);
  webkit_web_view_load_uri(view, std::string(app_config::start_url(DEVELOPMENT)).c_str());
}

// Resident bytes of our web processes, the pages' memory.
std::uint64_t web_process_bytes() {
  std::uint64_t total = 0;
  const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
  for (auto [pid, ticks] : web_thread_ticks()) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    if (f >> size >> resident) total += resident * page;
  }
  return total;
}

// MemAvailable and MemTotal of /proc/meminfo, in bytes.
std::pair<std::uint64_t, std::uint64_t> machine_memory() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0, available = 0, total = 0;
  std::string unit;
  while (f >> key >> kib) {
    std::getline(f, unit);
    if (key == "MemAvailable:") available = kib * 1024;
    if (key == "MemTotal:") total = kib * 1024;
  }
  return {available, total};
}

// A plug-in that allocates without end is stopped before the kernel's out-of-memory killer
// ends the page, which would take every app's unsaved work with it.
bool memory_tick() {
  if (!state().hooks.page_memory) return false;
  auto [available, total] = machine_memory();
  if (!state().hooks.page_memory(web_process_bytes(), available, total)) return false;
  std::fputs("[app] loading the page again\n", stderr);
  std::fflush(stderr);
  reload_page();
  return true;
}

// Whether one of our dialogs is on the screen over the window (the page's quit question among them).
bool asking_user() {
  GtkWindow* main = main_window().window ? GTK_WINDOW(main_window().window) : nullptr;
  bool asking = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !asking; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    asking = w != main && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_modal(w) &&
             gtk_window_get_transient_for(w) == main;
  }
  g_list_free(all);
  return asking;
}

void quit_without_page(const char* why) {
  std::fprintf(stderr, "[app] the page did not answer the quit request %s; quitting without it\n", why);
  std::fflush(stderr);
  // A page stuck in a loop would go on spinning after the app has gone; it is ended with it.
  if (auto view = main_window().view) webkit_web_view_terminate_web_process(view);
  state().exit_code = 0;
  gtk_main_quit();
}

void arm_quit(Pulse& p) {
  p.quit_asked = true;
  p.quit_since = g_get_monotonic_time();
  p.quit_silent_ticks = 0;
}

// Whether a quit was asked that the page has not decided yet: asked of the window (a signal, its
// closing, Ctrl+Q) or by the page itself (its Quit), which the application holds as pending.
bool quit_waiting() {
  auto& p = pulse();
  if (const auto& pending = state().hooks.quit_pending) {
    const bool waiting = pending();
    if (!waiting) p.quit_asked = p.quit_declined = false;  // decided: the page keeps working
    else if (!p.quit_asked && !p.quit_declined) arm_quit(p);
  }
  if (p.quit_declined) p.quit_asked = false;
  return p.quit_asked;
}

// One tick of a quit that waits for the page; true when it went ahead without it.
bool quit_tick() {
  auto& p = pulse();
  const gint64 now = g_get_monotonic_time();
  if (asking_user()) {
    p.quit_since = now;
    p.quit_silent_ticks = 0;
    return false;
  }
  if (p.ping_out && now - p.sent_at >= G_USEC_PER_SEC) ++p.quit_silent_ticks;
  if (p.quit_silent_ticks >= PAGE_STALL_SECONDS) {
    quit_without_page(("within " + std::to_string(PAGE_STALL_SECONDS) + " s").c_str());
    return true;
  }
  if (now - p.quit_since >= gint64(PAGE_STALL_LIMIT_SECONDS) * G_USEC_PER_SEC) {
    quit_without_page(("while it kept busy for " + std::to_string(PAGE_STALL_LIMIT_SECONDS) + " s").c_str());
    return true;
  }
  return false;
}

gboolean pulse_tick(gpointer) {
  auto& p = pulse();
  if (memory_tick()) return G_SOURCE_CONTINUE;
  if (quit_waiting() && quit_tick()) return G_SOURCE_REMOVE;
  if (!p.ping_out) {
    send_ping();
    return G_SOURCE_CONTINUE;
  }
  const gint64 now = g_get_monotonic_time();
  page_silent_for(now - p.sent_at);
  const gint64 waited = now - p.watched_from;
  if (!p.ticks_then) p.ticks_then = web_thread_ticks();
  if (waited < gint64(PAGE_STALL_SECONDS) * G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
  // The first tick found the ping out at most a second after it was sent: a page that loops has
  // run nearly all the time since.
  if (waited < gint64(PAGE_STALL_LIMIT_SECONDS) * G_USEC_PER_SEC &&
      busiest_since(*p.ticks_then) < PAGE_STALL_SECONDS - 1.5)
    return G_SOURCE_CONTINUE;
  std::fprintf(stderr, "[app] the page has not answered for %d s\n", int(waited / G_USEC_PER_SEC));
  std::fflush(stderr);
  if (state().hooks.page_stalled && state().hooks.page_stalled()) {
    std::fputs("[app] loading the page again\n", stderr);
    reload_page();
  } else {
    p.watched_from = now;  // told once per stall period
    p.ticks_then.reset();
  }
  return G_SOURCE_CONTINUE;
}

// The page's process ended without being asked to (a crash, the OOM killer, a kill by hand): a
// quit that waited for it goes ahead, and otherwise the page is loaded again instead of leaving
// a blank window.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (quit_waiting()) {
    std::fputs("[app] the page's process ended while a quit was asked; quitting without it\n", stderr);
    std::fflush(stderr);
    state().exit_code = 0;
    gtk_main_quit();
    return;
  }
  std::fputs("[app] the page's process ended; loading the page again\n", stderr);
  std::fflush(stderr);
  // A page that ends again soon after (a plug-in that crashes it as it starts) comes back with
  // the plug-ins held, as after a stall, rather than crashing in a loop.
  static gint64 last_end = 0;
  gint64 now = g_get_monotonic_time();
  const bool held = state().hooks.page_ended && state().hooks.page_ended();
  if (!held && last_end && now - last_end < 60 * G_USEC_PER_SEC && state().hooks.page_stalled)
    state().hooks.page_stalled();
  last_end = now;
  reload_page();
}

void watch_page() {
  auto& p = pulse();
  if (p.watching) return;
  p.watching = true;
  g_timeout_add_seconds(1, pulse_tick, nullptr);
}

// Every way of asking to quit: the page is asked, and a stalled page is not waited for. Asking
// again while the page has not decided keeps the first ask's time.
void ask_quit(const std::function<void()>& hook) {
  watch_page();
  pulse().quit_declined = false;
  if (!quit_waiting()) arm_quit(pulse());
  send_ping();
  if (hook) hook();
}

void handle_call(uint64_t id, const std::string& cmd, json args, std::vector<std::string> too_deep) {
  auto reply = [id](Result<nlohmann::ordered_json> r) { on_main([id, r = std::move(r)] { answer_page(id, r); }); };
  if (cmd.rfind("plugin:", 0) == 0) {
    if (!too_deep.empty()) return reply(fail("invalid args `" + too_deep.front() + "` for command `" + cmd +
                                             "`: " + json_read::depth_reason()));
    auto bar = cmd.find('|');
    if (bar == std::string::npos) return reply(fail("Command " + cmd + " not found"));
    std::string group = cmd.substr(7, bar - 7), op = cmd.substr(bar + 1);
    if (!app_config::operation_allowed(group, op)) return reply(fail(group + "." + op + " not allowed"));
    return handle_operation(group, op, args, reply);
  }
  dispatcher::Call call;
  call.name = cmd;
  call.payload = std::move(args);
  call.too_deep = std::move(too_deep);
  call.caller.window = "main";
  call.resolve = reply;
  call.resolve_text = [id](Result<std::string> r) { on_main([id, r = std::move(r)] { answer_page_text(id, r); }); };
  call.ascii_text = true;
  dispatcher::dispatch_or_reject(std::move(call));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  auto view = main_window().view;
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  json message;
  std::vector<std::string> too_deep;  // arguments that nest deeper than the readers' limit
  if (jsc_value_is_string(value)) {
    // As bytes with their length: a C string would end at a NUL inside the text.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    auto parsed = json_read::parse_pruned(std::string_view(data ? data : "", data ? size : 0), 2);
    if (bytes) g_bytes_unref(bytes);
    message = std::move(parsed.value);
    for (auto& path : parsed.cuts)
      if (path[0] == "args") too_deep.push_back(std::move(path[1]));
  }
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !same_token(message["token"].get<std::string>(), state().token)) {
    std::fputs("[shell] refused a message without the launch token\n", stderr);
    return;
  }
  if (!uri || !is_app_url(uri)) {
    std::fputs("[shell] refused a message from outside the app\n", stderr);
    return;
  }
  if (!message.contains("id") || !message["id"].is_number_unsigned() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    std::fputs("[shell] refused a malformed message\n", stderr);
    return;
  }
  json args = message.contains("args") ? message["args"] : json::object();
  if (args.is_null()) args = json::object();
  handle_call(message["id"].get<uint64_t>(), message["cmd"].get<std::string>(), std::move(args), std::move(too_deep));
}

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  std::fprintf(stderr, "[test] %s\n", text ? text : "");
  std::fflush(stderr);
  g_free(text);
}

void finish_scheme(WebKitURISchemeRequest* request, int status, const std::string& mime,
                   const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin(app_config::APP_ORIGIN);
  if (uri.substr(0, origin.size()) != origin || (uri.size() > origin.size() && uri[origin.size()] != '/')) {
    finish_scheme(request, 404, "text/plain", {}, "not found");
    return;
  }
  std::string path(uri.substr(origin.size()));
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  auto served = embedded_assets::serve(path);
  std::vector<std::pair<std::string, std::string>> headers;
  if (served.mime == "text/html") {
    std::vector<std::string_view> sources = embedded_assets::csp_hashes();
    for (auto h : embedded_assets::inline_hashes(served.path)) sources.push_back(h);
    headers.push_back({"Content-Security-Policy", app_config::content_security_policy(false, sources)});
  }
  finish_scheme(request, 200, served.mime, headers,
                std::string(reinterpret_cast<const char*>(served.body.data()), served.body.size()));
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  constexpr std::string_view prefix = "asset://localhost/";
  if (uri.substr(0, prefix.size()) != prefix) {
    finish_scheme(request, 403, "text/plain", {}, "forbidden path");
    return;
  }
  std::optional<std::string_view> range;
  std::string range_value;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(h, "Range")) {
      range_value = r;
      range = range_value;
    }
  }
  auto answer = app_config::serve_asset(uri.substr(prefix.size() - 1), range);
  finish_scheme(request, answer.status, answer.mime, answer.headers, std::move(answer.body));
}

gulong& print_dialog_hook() {
  static gulong id = 0;
  return id;
}

// Test aid: the print dialog is answered "Print" once its printer (the file) is chosen.
gboolean answer_print_dialog(gpointer data) {
  auto* dialog = GTK_DIALOG(data);
  GtkWidget* print = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
  // Given up after a minute (the dialog may have been closed by hand).
  auto ticks = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "vorne-ticks")) + 1;
  g_object_set_data(G_OBJECT(dialog), "vorne-ticks", GINT_TO_POINTER(ticks));
  bool ready = gtk_widget_get_visible(GTK_WIDGET(dialog)) && print && gtk_widget_get_sensitive(print);
  if (!ready && ticks < 600) return G_SOURCE_CONTINUE;
  if (ready) gtk_dialog_response(dialog, GTK_RESPONSE_OK);
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

// WebKit makes and runs the print dialog itself, so it is caught as it is realized, before it
// takes its size: at its own default size it is taller than a small screen.
gboolean fit_print_dialog(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  GType type = g_type_from_name("GtkPrintUnixDialog");
  if (!type || !G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return TRUE;
  fit_to_work_area(GTK_WINDOW(widget));
  print_dialog_hook() = 0;
  if (const char* to_file = std::getenv("VORNE_TEST_PRINT_TO_PDF"); to_file && *to_file)
    g_timeout_add(100, answer_print_dialog, g_object_ref(widget));
  return FALSE;  // removes the hook
}

// The print dialog's "Print to File" proposes the window's title (the page sets it to what is
// printed) as the file name instead of "output".
gboolean on_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
  if (!print_dialog_hook())
    print_dialog_hook() =
        g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, fit_print_dialog, nullptr, nullptr);
  const char* title = webkit_web_view_get_title(view);
  // Test aid: the dialog is answered at once, printing to this PDF file.
  const char* to_file = std::getenv("VORNE_TEST_PRINT_TO_PDF");
  const bool aid = to_file && *to_file;
  if ((!title || !*title) && !aid) return FALSE;
  std::string name(title && *title ? title : "output");
  for (char& c : name)
    if (c == '/' || c == '\\') c = '-';
  GtkPrintSettings* current = webkit_print_operation_get_print_settings(operation);
  GtkPrintSettings* settings = current ? gtk_print_settings_copy(current) : gtk_print_settings_new();
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, name.c_str());
  if (aid) {
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(to_file, nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
  }
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  return FALSE;
}

// WebKit's own menu is a browser's (open, save or copy an image or link, reload, back):
// only its editing entries are kept, and with none left no menu shows. The page's own menus
// never reach here.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  auto* actions = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
  std::vector<WebKitContextMenuItem*> items;
  std::vector<std::string_view> names;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    items.push_back(item);
    if (webkit_context_menu_item_is_separator(item)) {
      names.emplace_back();
      continue;
    }
    GEnumValue* v = g_enum_get_value(actions, webkit_context_menu_item_get_stock_action(item));
    names.emplace_back(v && v->value_nick ? v->value_nick : "?");
  }
  auto keep = platform::page_menu::kept(names, webkit_settings_get_enable_developer_extras(
                                                   webkit_web_view_get_settings(view)));
  g_type_class_unref(actions);
  for (size_t i = 0; i < items.size(); ++i)
    if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Sub-frames may show web pages, blobs and blank documents; nothing may load local files.
    bool allowed = is_app_url(uri) || uri.rfind("http:", 0) == 0 || uri.rfind("https:", 0) == 0 ||
                   uri.rfind("about:", 0) == 0 || uri.rfind("blob:", 0) == 0 || uri.rfind("data:", 0) == 0;
    if (!allowed) {
      std::fprintf(stderr, "[shell] refused navigation to %.*s\n", int(std::min<size_t>(uri.size(), 200)), uri.data());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    std::string_view uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // The window itself never leaves the app.
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !is_app_url(uri)) {
      std::fprintf(stderr, "[shell] refused navigation to %.*s\n", int(std::min<size_t>(uri.size(), 200)), uri.data());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The shell cannot add headers to the development server's answers, so it shows that page
    // only when the server sent the development policy with it.
    if (DEVELOPMENT && webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      SoupMessageHeaders* h =
          webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(response));
      const char* sent = h ? soup_message_headers_get_one(h, "Content-Security-Policy") : nullptr;
      if (!sent || !app_config::is_configured_policy(sent, true)) {
        std::fputs("[shell] refused a development page sent without the development policy\n", stderr);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
  }
  return FALSE;
}

void emit_size() {
  auto w = main_window();
  if (!w.window) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  int scale = gtk_widget_get_scale_factor(w.window);
  width *= scale;
  height *= scale;
  if (width == state().last_width && height == state().last_height) return;
  state().last_width = width;
  state().last_height = height;
  events::emit("vorne://window-resized", {{"width", width}, {"height", height}});
}

// WebKit asks for the dragged data while the pointer moves, before the drop; the paths are
// kept per drag and sent to the page when the drop happens (or when late data arrives).
void emit_drop(const json& paths) {
  if (paths.empty()) return;
  json payload{{"paths", paths}};
  if (!state().drop_position.is_null()) payload["position"] = state().drop_position;
  events::emit("vorne://file-drop", payload);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint, gpointer) {
  auto& s = state();
  int scale = gtk_widget_get_scale_factor(widget);
  s.drop_position = json{{"x", x * scale}, {"y", y * scale}};
  if (s.drop_context == context && !s.drop_paths.empty()) {
    emit_drop(s.drop_paths);
    s.drop_paths = json::array();
    s.drop_context = nullptr;
  } else {
    s.drop_pending = true;
    s.drop_context = context;
  }
  return FALSE;  // WebKit goes on handling the drop for the page
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  json paths = json::array();
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  auto& s = state();
  if (s.drop_pending && s.drop_context == context) {
    s.drop_pending = false;
    s.drop_context = nullptr;
    emit_drop(paths);
    return;
  }
  s.drop_context = context;
  s.drop_paths = std::move(paths);
}

class GtkApp final : public app_handle::AppHandle {
 public:
  void emit_to(std::string_view window, std::string_view name, const json& payload) override {
    if (window == app_config::WINDOW.label) events::emit(name, payload);
  }

  bool request_exit(int code) override {
    on_main([code] {
      if (state().hooks.exit_requested && !state().hooks.exit_requested()) return;
      state().exit_code = code;
      gtk_main_quit();
    });
    return true;
  }

  Status install_quit_protection() override {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      guint id = g_unix_signal_add(sig, [](gpointer) -> gboolean {
        ask_quit(state().hooks.quit_requested);
        return G_SOURCE_CONTINUE;
      }, nullptr);
      if (id == 0) return fail("Quit protection could not take over signal " + std::to_string(sig));
    }
    return {};
  }
};

std::string read_text(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void build_window() {
  auto data_dir = app_paths::data_dir();
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  std::string cache = cache_home && *cache_home == '/' ? std::string(cache_home)
                                                       : std::string(g_get_home_dir()) + "/.cache";
  cache += "/" + std::string(app_config::IDENTIFIER) + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir / "webview").c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  std::string app_scheme(app_config::APP_SCHEME), asset_scheme(app_config::ASSET_SCHEME);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), on_asset_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (auto* s : {app_scheme.c_str(), asset_scheme.c_str()}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::vorne", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "vorne");
  WebKitUserScript* ipc = webkit_user_script_new(ipc_script(state().token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, ipc);
  webkit_user_script_unref(ipc);

  // Test aid: a script injected into every frame, reporting through its own handler.
  if (const char* test_script = std::getenv("VORNE_SHELL_TEST_SCRIPT"); test_script && *test_script) {
    g_signal_connect(content, "script-message-received::vorneTest", G_CALLBACK(on_test_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "vorneTest");
    WebKitUserScript* s = webkit_user_script_new(read_text(test_script).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  guard_tooltips(GTK_WIDGET(view));
  keep_keys_behind_presses(webkit_web_view_get_user_content_manager(view), GTK_WIDGET(view));

  const auto& cfg = app_config::WINDOW;
  // The compiled-in icon; its bytes are static, so the pixbuf needs no destroy function.
  auto icon_bytes = app_config::window_icon_rgba();
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(icon_bytes.data(), GDK_COLORSPACE_RGB, TRUE, 8, app_config::WINDOW_ICON_SIZE,
                                             app_config::WINDOW_ICON_SIZE, app_config::WINDOW_ICON_SIZE * 4, nullptr,
                                             nullptr);
  gtk_window_set_default_icon(icon);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_window_set_title(GTK_WINDOW(window), std::string(cfg.title).c_str());
  // The default size, cut to the monitor's work area where the screen is smaller, so that the
  // page's dock and menu bar are on the screen.
  int width = cfg.width, height = cfg.height;
  if (auto area = work_area()) {
    width = std::min(width, area->width);
    height = std::min(height, area->height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window, std::string(cfg.label).c_str());
  // A box, so that a menu bar can be put above the page later.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), stall_overlay(GTK_WIDGET(view)), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  menu_bar_slot() = box;
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     ask_quit([] {
                       if (state().hooks.close_requested) state().hooks.close_requested(app_config::WINDOW.label);
                     });
                     return TRUE;
                   }),
                   nullptr);
  // Ctrl+Q quits as closing the window does, taken by the window before the page sees the key,
  // so it works while the page is busy.
  GtkAccelGroup* quit_keys = gtk_accel_group_new();
  gtk_accel_group_connect(quit_keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType) -> gboolean {
                                           ask_quit(state().hooks.quit_requested);
                                           return TRUE;
                                         }),
                                         nullptr, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window), quit_keys);
  g_object_unref(quit_keys);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_COMMITTED) watch_page();
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     events::emit("vorne://window-focus", json{{"focused", true}});
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     events::emit("vorne://window-focus", json{{"focused", false}});
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     emit_size();
                     return FALSE;
                   }),
                   nullptr);
  main_window() = {window, view};
  // Mapped first: the software-drawing probe may still be answering, and only the page's load
  // needs its answer.
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gdk_display_flush(gdk_display_get_default());
  if (draws_in_software()) {
    // Composited, a software renderer redraws the whole window for each frame anything moves.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Without compositing no backdrop blur is drawn: the page makes its glass opaque.
    WebKitUserScript* no_blur = webkit_user_script_new(
        "window.__VORNE_NO_BLUR__ = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), no_blur);
    webkit_user_script_unref(no_blur);
  }
  webkit_web_view_load_uri(view, std::string(app_config::start_url(DEVELOPMENT)).c_str());
}

}  // namespace

const Hooks& hooks() { return state().hooks; }

void question_answered(bool affirmative) {
  if (!affirmative && quit_waiting()) pulse().quit_declined = true;
}

void reload_stalled_page() {
  if (state().hooks.page_stalled) state().hooks.page_stalled();
  reload_page();
}

Window& main_window() {
  static Window w;
  return w;
}

void on_main(std::function<void()> fn) {
  if (std::this_thread::get_id() == state().main_thread) {
    fn();
    return;
  }
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace gtk_shell

// The module's entry point, which the executable's loader looks up by name.
extern "C" __attribute__((visibility("default"))) int vorne_desktop_run(int argc, char** argv,
                                                                         gtk_shell::Hooks* given) {
  using namespace gtk_shell;
  Hooks hooks = std::move(*given);
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    std::fputs("[app] no display: the desktop window needs an X11 or Wayland session\n", stderr);
    return 1;
  }
  start_software_probe();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "[app] cannot open the display %s\n", display && *display ? display : wayland);
    return 1;
  }
  g_set_application_name(std::string(app_config::PRODUCT_NAME).c_str());
  // Every theme of the page is dark; what the toolkit draws itself over it (a select's open
  // list, dialogs) follows.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  auto& s = state();
  s.hooks = std::move(hooks);
  s.main_thread = std::this_thread::get_id();
  s.token = random_token();
  s.queue.set_wake(wake_drain);
  events::set_queue(&s.queue);
  build_window();

  auto handle = std::make_shared<GtkApp>();
  if (s.hooks.setup) {
    if (auto done = s.hooks.setup(handle); !done) {
      std::fprintf(stderr, "[app] start-up failed: %s\n", done.error().c_str());
      end_page_processes();
      events::set_sink(nullptr);
      return 1;
    }
  }
  gtk_main();
  end_page_processes();
  if (s.hooks.exiting) s.hooks.exiting();
  events::set_sink(nullptr);
  return s.exit_code;
}

#endif
