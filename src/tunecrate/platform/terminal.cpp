#include "tunecrate/platform/terminal.hpp"
#include "tunecrate/platform/terminal_testing.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "tunecrate/platform/bar_text.hpp"
#include "tunecrate/platform/text.hpp"

namespace tunecrate::terminal {

using Clock = std::chrono::steady_clock;

// A bar is redrawn at most this often; finer updates are not readable anyway
// and would flood a slow terminal when many transfers run at once.
constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr size_t kDefaultWidth = 80;
constexpr size_t kDefaultRows = 24;

namespace {

struct State {
  std::optional<uint64_t> total;
  std::atomic<uint64_t> count{0};
  Clock::time_point start = Clock::now();
  std::atomic<int64_t> last_draw_ns{0};
  bool closed = false;  // guarded by the console lock
};

// A piece of output for one stream, the n-th given.
struct Chunk {
  int fd = STDERR_FILENO;
  std::string bytes;
  uint64_t number = 0;
};

// Everything on standard error goes through here. The bars sit below the
// log lines, one line each, with the cursor on the last bar's line; a log
// line takes them off the screen, is written, and puts them back.
// What is to be written waits in `queue`, in order, for the writer thread;
// the mutex is never held while a write is under way.
struct Console {
  std::mutex mutex;
  std::deque<Chunk> queue;
  uint64_t given = 0;    // chunks given so far
  uint64_t written = 0;  // chunks written (or dropped), in order
  bool writer_started = false;
  bool waiting = true;       // callers wait for their chunks
  bool lost[3] = {};         // by stream: its writes failed
  std::condition_variable work;  // the writer: a chunk was given
  std::condition_variable done;  // callers: a chunk was written
  OutputLostHandler lost_handler = nullptr;
  std::vector<std::shared_ptr<State>> active;  // in drawing order, top first
  size_t drawn = 0;                            // lines on the screen: bars, then the batch line
  size_t bars_drawn = 0;                       // of which bars
  bool batch_on = false;
  size_t batch_total = 0;
  size_t batch_finished = 0;
  Clock::time_point batch_start;
  bool recording = false;
  std::vector<std::shared_ptr<State>> records;
};

Console& console() {
  static Console* c = new Console;  // outlives threads still writing at exit
  return *c;
}

std::atomic<int> drawing_override{-1};  // -1: ask the terminal
std::atomic<int> shares_override{-1};   // -1: ask the streams

bool stderr_is_terminal() {
  static const bool value = [] {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    // A dumb terminal cannot move the cursor, so several bars would scroll.
    return !(term && std::strcmp(term, "dumb") == 0);
  }();
  return value;
}

bool drawing() {
  int forced = drawing_override.load(std::memory_order_relaxed);
  return forced >= 0 ? forced == 1 : stderr_is_terminal();
}

// Standard output goes to the terminal the bars are on: what it prints
// must not land behind them.
bool stdout_shares_terminal() {
  const int forced = shares_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool value = [] {
    struct stat out {}, err {};
    return isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev;
  }();
  return value;
}

struct Size {
  size_t columns = kDefaultWidth;
  size_t rows = kDefaultRows;
};

Size terminal_size() {
  Size result;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
    if (size.ws_col > 0) result.columns = size.ws_col;
    if (size.ws_row > 0) result.rows = size.ws_row;
  }
  return result;
}

// Writes all of `bytes`; 0, or the error that stopped it.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // another program made the stream non-blocking
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The writer thread: writes the chunks in order, outside the lock. Signals
// are never taken here (the process waits for them elsewhere).
void write_chunks(Console& c) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.work.wait(lock, [&] { return !c.queue.empty(); });
    Chunk chunk = std::move(c.queue.front());
    c.queue.pop_front();
    const bool lost = c.lost[chunk.fd];
    const OutputLostHandler handler = c.lost_handler;
    lock.unlock();
    const int error = lost ? 0 : write_all(chunk.fd, chunk.bytes);
    lock.lock();
    if (error != 0 && !c.lost[chunk.fd]) {
      c.lost[chunk.fd] = true;
      if (handler) {
        // Heard before any caller learns that its text is gone.
        lock.unlock();
        handler(chunk.fd, error);
        lock.lock();
      }
    }
    c.written = chunk.number;
    c.done.notify_all();
  }
}

// The following run under the console lock.

// Queues `bytes` for `fd`; returns the chunk's number.
uint64_t give(Console& c, int fd, std::string bytes) {
  if (!c.writer_started) {
    c.writer_started = true;
    std::thread([&c] { write_chunks(c); }).detach();
  }
  c.queue.push_back(Chunk{fd, std::move(bytes), ++c.given});
  c.work.notify_one();
  return c.given;
}

// Waits, without the lock, until chunk `number` is written; at once when
// callers no longer wait.
void wait_written(Console& c, std::unique_lock<std::mutex>& lock, uint64_t number) {
  c.done.wait(lock, [&] { return c.written >= number || !c.waiting; });
}

// Gives `bytes` for standard error and waits for them.
void put(Console& c, std::unique_lock<std::mutex>& lock, std::string bytes) {
  if (bytes.empty()) return;
  wait_written(c, lock, give(c, STDERR_FILENO, std::move(bytes)));
}

// A redraw that only brings numbers up to date: dropped while earlier
// output still waits to be written, as a later one will bring them anyway.
void put_refresh(Console& c, std::unique_lock<std::mutex>& lock, std::string bytes) {
  if (!c.queue.empty()) return;
  put(c, lock, std::move(bytes));
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string bar_line(const State& state, size_t width) {
  double elapsed = std::chrono::duration<double>(Clock::now() - state.start).count();
  // One column short of the width: writing the last column makes some
  // terminals wrap, which would break the count of lines to move up.
  return format_bar(state.count.load(std::memory_order_relaxed), state.total, elapsed, width > 1 ? width - 1 : 1);
}

void clear_bars(Console& c, std::string& out) {
  if (c.drawn == 0) return;
  out += '\r';
  if (c.drawn > 1) out += "\x1b[" + std::to_string(c.drawn - 1) + "A";
  out += "\x1b[J";
  c.drawn = 0;
  c.bars_drawn = 0;
}

// Only as many bars as fit the screen, keeping a line for the log: the
// cursor cannot move up past the top to clear bars that scrolled away.
std::string batch_text(const Console& c, size_t width) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - c.batch_start).count();
  return cut_to_width(format_batch_line(c.batch_finished, c.batch_total, elapsed), width > 1 ? width - 1 : 1);
}

void draw_bars(Console& c, std::string& out) {
  const Size size = terminal_size();
  const size_t room = std::max<size_t>(1, size.rows - 1) - (c.batch_on && size.rows > 2 ? 1 : 0);
  const size_t count = std::min(c.active.size(), room);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '\n';
    out += bar_line(*c.active[i], size.columns);
    c.active[i]->last_draw_ns.store(now_ns(), std::memory_order_relaxed);
  }
  c.drawn = count;
  c.bars_drawn = count;
  if (c.batch_on) {
    if (count > 0) out += '\n';
    out += batch_text(c, size.columns);
    ++c.drawn;
  }
}

// Redraws the batch line where the cursor rests, on the last line.
void redraw_batch(Console& c, std::string& out) {
  if (!c.batch_on || c.drawn == 0) return;
  out += '\r';
  out += batch_text(c, terminal_size().columns);
  out += "\x1b[K";
}

void redraw_all(Console& c, std::unique_lock<std::mutex>& lock) {
  std::string out;
  clear_bars(c, out);
  draw_bars(c, out);
  put(c, lock, std::move(out));
}

// Takes whatever is drawn (bars and batch line) off the screen.
void take_bars_off(Console& c, std::unique_lock<std::mutex>& lock) {
  if (c.drawn == 0) return;
  std::string out;
  clear_bars(c, out);
  put(c, lock, std::move(out));
}

void redraw_one(Console& c, std::unique_lock<std::mutex>& lock, const State& state) {
  auto it = std::find_if(c.active.begin(), c.active.end(), [&](const auto& s) { return s.get() == &state; });
  const auto index = static_cast<size_t>(it - c.active.begin());
  if (it == c.active.end() || index >= c.bars_drawn) return;  // not on the screen
  const size_t up = c.drawn - 1 - index;
  std::string out;
  if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
  out += '\r';
  out += bar_line(state, terminal_size().columns);
  out += "\x1b[K";
  if (up > 0) out += "\x1b[" + std::to_string(up) + "B";
  redraw_batch(c, out);  // its elapsed time goes on as the bars do
  put_refresh(c, lock, std::move(out));
}

}  // namespace

struct ProgressBar::State : terminal::State {};

void write_stderr(std::string_view text) {
  const std::string shown = text::escape_control_chars(text, "\t\n");
  Console& c = console();
  std::unique_lock lock(c.mutex);
  std::string out;
  clear_bars(c, out);  // also when drawing was switched off with bars on the screen
  out += shown;
  if (drawing() && (!c.active.empty() || c.batch_on)) {
    if (!shown.empty() && shown.back() != '\n') out += '\n';
    draw_bars(c, out);
  }
  put(c, lock, std::move(out));
}

namespace {

// Writes `bytes` on standard output, with the bars taken off the screen
// first when they share it, and put back after.
bool put_stdout(std::string bytes) {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  const bool around = c.drawn > 0 && stdout_shares_terminal();
  if (around) {
    std::string clear;
    clear_bars(c, clear);
    give(c, STDERR_FILENO, std::move(clear));
  }
  const bool ends_line = !bytes.empty() && bytes.back() == '\n';
  uint64_t last = give(c, STDOUT_FILENO, std::move(bytes));
  if (around && drawing() && (!c.active.empty() || c.batch_on)) {
    std::string draw = ends_line ? "" : "\n";
    draw_bars(c, draw);
    last = give(c, STDERR_FILENO, std::move(draw));
  }
  wait_written(c, lock, last);
  return !c.lost[STDOUT_FILENO];
}

}  // namespace

bool write_stdout(std::string_view text) { return put_stdout(text::escape_control_chars(text, "\t\n")); }

bool write_stdout_data(std::string_view bytes) { return put_stdout(std::string(bytes)); }

void stop_waiting() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.waiting = false;
  c.done.notify_all();
}

bool flush(std::chrono::milliseconds timeout) {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  return c.done.wait_for(lock, timeout, [&] { return c.written >= c.given; });
}

void on_output_lost(OutputLostHandler handler) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.lost_handler = handler;
}

ProgressBar::ProgressBar(std::optional<uint64_t> total) : state_(std::make_shared<State>()) {
  state_->total = total;
  Console& c = console();
  std::unique_lock lock(c.mutex);
  if (c.recording) c.records.push_back(state_);
  c.active.push_back(state_);
  if (drawing()) redraw_all(c, lock);
}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::advance(uint64_t bytes) {
  state_->count.fetch_add(bytes, std::memory_order_relaxed);
  if (!drawing()) return;
  const int64_t now = now_ns();
  int64_t last = state_->last_draw_ns.load(std::memory_order_relaxed);
  if (now - last < std::chrono::nanoseconds(kRedrawInterval).count()) return;
  if (!state_->last_draw_ns.compare_exchange_strong(last, now)) return;
  Console& c = console();
  std::unique_lock lock(c.mutex);
  if (!state_->closed) redraw_one(c, lock, *state_);
}

void ProgressBar::close() {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  if (state_->closed) return;
  state_->closed = true;
  std::erase(c.active, state_);
  if (drawing()) {
    redraw_all(c, lock);
  } else {
    take_bars_off(c, lock);
  }
}

void start_batch_line(size_t total) {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  c.batch_total = total;
  c.batch_finished = 0;
  c.batch_start = Clock::now();
  c.batch_on = drawing();
  if (c.batch_on) redraw_all(c, lock);
}

void set_batch_finished(size_t finished) {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  c.batch_finished = finished;
  if (!c.batch_on || !drawing()) return;
  std::string out;
  redraw_batch(c, out);
  put_refresh(c, lock, std::move(out));
}

void stop_batch_line() {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  if (!c.batch_on) return;
  c.batch_on = false;
  std::string out;
  clear_bars(c, out);
  if (drawing()) draw_bars(c, out);
  put(c, lock, std::move(out));
}

uint64_t ProgressBar::count() const { return state_->count.load(std::memory_order_relaxed); }

std::optional<uint64_t> ProgressBar::total() const { return state_->total; }

void set_drawing_enabled(std::optional<bool> enabled) {
  Console& c = console();
  std::unique_lock lock(c.mutex);
  drawing_override = enabled ? (*enabled ? 1 : 0) : -1;
  if (!drawing()) take_bars_off(c, lock);
}

void resume_waiting() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.waiting = true;
}

void set_stdout_shares_terminal(std::optional<bool> shares) { shares_override = shares ? (*shares ? 1 : 0) : -1; }

void set_bar_recording(bool on) {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  c.recording = on;
  c.records.clear();
}

std::vector<BarRecord> testing_bars() {
  Console& c = console();
  std::lock_guard lock(c.mutex);
  std::vector<BarRecord> out;
  out.reserve(c.records.size());
  for (const auto& s : c.records) out.push_back({s->total, s->count.load(std::memory_order_relaxed), s->closed});
  return out;
}

}  // namespace tunecrate::terminal
