#include "local/local_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/data_dir.h"
#include "local/local_model.h"
#include "net/http_client.h"

namespace halvern {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_next_serial{1};

constexpr const char* kClosingMessage = "the application is closing";

// Keeps the status of the response head and ends the exchange there: readiness is decided by the
// status alone, whatever the body does afterwards.
class HeadStatus final : public net::ResponseReceiver {
 public:
  Status on_head(const net::ResponseHead& head) override {
    status = head.status;
    return fail("enough");
  }
  Status on_body(std::string_view) override { return fail("enough"); }
  int status = 0;
};

// Waits `pause`; false when `stop` fired first.
bool pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Kills and reaps the child of `handle`; the caller holds the slot's lock.
void end_child(std::shared_ptr<LocalServerHandle> handle) {
  if (!handle) return;
  handle->child().kill();
  (void)handle->child().wait();
}

// 32 bytes from the kernel's random source, as 64 hex digits.
Result<std::string> make_api_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error_text(errno));
    got += static_cast<size_t>(n);
  }
  return fmt::format("{:02x}", fmt::join(bytes, bytes + sizeof bytes, ""));
}

// Writes the key to a new file that only the user can read; the name is fresh at each start so
// two overlapping starts never share one.
Result<fs::path> write_key_file(const std::string& key) {
  ASSIGN_OR_RETURN(fs::path data, app_data_dir());
  ASSIGN_OR_RETURN(std::string tag, make_api_key());
  fs::path path = data / fmt::format("llama-server-{}.key", tag.substr(0, 16));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error_text(errno));
  UniqueFd file(fd);
  std::string line = key + "\n";
  if (::fchmod(fd, 0600) != 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    int error = errno;
    ::unlink(path.c_str());
    return fail(system_error_text(error ? error : EIO));
  }
  return path;
}

// What the exit status says, for the message.
std::string describe_exit(const std::optional<ExitStatus>& status) {
  if (!status) return "it ended";
  if (status->exited()) return fmt::format("exit status {}", status->code());
  return fmt::format("killed by signal {}", status->signal());
}

enum class ChildState { running, exited, taken };

// Whether our start's child still runs; the slot's lock guards the handle against a concurrent Stop.
ChildState child_state(LocalServerSlot& slot, uint64_t serial) {
  std::lock_guard lock(slot.mutex);
  if (!slot.handle || slot.handle->serial() != serial) return ChildState::taken;
  auto exited = slot.handle->child().has_exited();
  return exited && !*exited ? ChildState::running : ChildState::exited;
}

// Pauses `pause` while looking at the child every few milliseconds, so an ended child ends the
// wait at once. False when the wait must end: `stop` fired or the child is no longer running.
bool pause_watching(std::chrono::milliseconds pause, const std::stop_token& stop, LocalServerSlot& slot,
                    uint64_t serial, ChildState& state) {
  constexpr std::chrono::milliseconds kLook{20};
  auto deadline = std::chrono::steady_clock::now() + pause;
  for (;;) {
    state = child_state(slot, serial);
    if (state != ChildState::running) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (!pause_unless_stopped(std::min(left, kLook), stop)) return false;
  }
}

}  // namespace

LocalServerHandle::LocalServerHandle(ChildProcess child, std::string api_key, fs::path key_file,
                                     std::unique_ptr<ServerLog> log)
    : m_api_key(std::move(api_key)),
      m_key_file(std::move(key_file)),
      m_log(std::move(log)),
      m_child(std::move(child)),
      m_serial(g_next_serial.fetch_add(1)) {}

LocalServerHandle::~LocalServerHandle() {
  // The child first, so the log's pipe ends and the key file is read by no one.
  m_child.kill();
  (void)m_child.wait();
  remove_key_file();
}

void LocalServerHandle::remove_key_file() {
  if (m_key_file.empty()) return;
  ::unlink(m_key_file.c_str());
  m_key_file.clear();
}

std::string local_server_key(LocalServerSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.handle ? slot.handle->api_key() : std::string();
}

Result<fs::path> local_server_log_path() {
  ASSIGN_OR_RETURN(fs::path logs, app_data_subdir("logs"));
  return logs / "llama-server.log";
}

bool port_in_use(int port) {
  // A connection attempt, not a bind: the closed connections of an earlier server linger in
  // TIME_WAIT and would make a bind fail although nothing listens.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd fd{sock.get(), POLLOUT, 0};
  if (::poll(&fd, 1, 1000) <= 0) return true;  // a listener that does not accept still holds the port
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0;
}

std::optional<bool> process_listens_on(pid_t pid, int port) {
  // Inodes of the sockets listening on the port (state 0A), from both address families.
  std::vector<std::string> inodes;
  bool readable = false;
  const std::string port_hex = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    readable = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > port_hex.size() &&
          local.compare(local.size() - port_hex.size(), port_hex.size(), port_hex) == 0) {
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  if (!readable) return std::nullopt;
  if (inodes.empty()) return false;
  std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return std::nullopt;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char target[128];
    std::string link = fd_dir + "/" + entry->d_name;
    ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) continue;
    std::string_view text(target, static_cast<size_t>(size));
    for (const auto& inode : inodes) found = found || text == inode;
  }
  ::closedir(dir);
  return found;
}

bool probe_health(const std::string& health_url, std::chrono::milliseconds limit, std::stop_token stop) {
  net::HttpOptions options;
  options.connect_timeout = std::chrono::milliseconds(0);
  options.idle_timeout = std::chrono::milliseconds(0);
  options.total_timeout = limit;
  options.cancel = net::CancelSignal(std::move(stop));
  net::HttpRequest request;
  request.method = net::HttpMethod::get;
  request.url = health_url;
  HeadStatus receiver;
  (void)net::perform_exchange(request, options, receiver);
  return receiver.status >= 200 && receiver.status <= 299;
}

bool server_is_ready(int port, std::stop_token stop) {
  return probe_health(local_health_url(port), ReadinessWait{}.probe_limit, std::move(stop));
}

Result<std::string> local_start(LocalServerSlot& slot, int port, const ReadinessWait& wait, std::stop_token stop) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.handle) return local_base_url(port);
  }

  auto program = find_llama_server();
  if (!program) return fail(fmt::format("llama-server was not found. {}", runner_hint()));
  ASSIGN_OR_RETURN(fs::path weights, model_path());
  if (!names_regular_file(weights)) return fail("the model has not been downloaded yet");
  if (stop.stop_requested()) return fail(kClosingMessage);
  // Whatever answers there is not ours and does not know our key: it must not pass for our server.
  if (port_in_use(port)) {
    return fail(fmt::format(
        "port {} on 127.0.0.1 is already in use by another program — stop that program, then start the local model "
        "again",
        port));
  }

  auto start_failed = [](const std::string& why) { return fail(fmt::format("could not start llama-server: {}", why)); };
  auto key = make_api_key();
  if (!key) return start_failed(key.error());
  auto key_file = write_key_file(*key);
  if (!key_file) return start_failed(key_file.error());
  // Removes the key file on every early return; the handle takes it over once stored.
  std::unique_ptr<const fs::path, void (*)(const fs::path*)> key_file_guard(
      &*key_file, [](const fs::path* path) { ::unlink(path->c_str()); });
  auto log_path = local_server_log_path();
  if (!log_path) return start_failed(log_path.error());
  UniqueFd output;
  auto log = ServerLog::start(*log_path, output);
  if (!log) return start_failed(fmt::format("{}: {}", path_text(*log_path), log.error()));

  SpawnOptions options;
  options.program = *program;
  options.args = {"--model",   weights.string(), "--port",     std::to_string(port),
                  "--host",    "127.0.0.1",      "--n-predict", "-1",
                  "--ctx-size", "8192",          "--api-key-file", key_file->string()};
  options.output = ChildOutput::descriptor;
  options.output_fd = output.get();
  options.group = ChildGroup::own;
  options.parent_death = ParentDeath::kill_child;
  auto child = ChildProcess::spawn(options);
  output.reset();  // the child holds the only write end now, so the log ends when the child does
  if (!child) return start_failed(child.error());

  key_file_guard.release();
  auto handle = std::make_shared<LocalServerHandle>(std::move(*child), std::move(*key), *key_file, std::move(*log));
  const uint64_t serial = handle->serial();
  {
    std::lock_guard lock(slot.mutex);
    // Two overlapping starts: the later one keeps its child, the earlier child dies here.
    std::shared_ptr<LocalServerHandle> replaced = std::exchange(slot.handle, std::move(handle));
    end_child(std::move(replaced));
  }

  ChildState child_now = ChildState::running;
  for (int probe = 0; probe < wait.probes; ++probe) {
    if (!pause_watching(wait.pause, stop, slot, serial, child_now)) break;
    if (!probe_health(local_health_url(port), wait.probe_limit, stop)) continue;
    std::lock_guard lock(slot.mutex);
    if (!slot.handle || slot.handle->serial() != serial) break;
    auto exited = slot.handle->child().has_exited();
    if (!exited || *exited) continue;  // the next look at the child ends the wait
    // Only an answer from the socket our child holds counts.
    if (process_listens_on(slot.handle->child().pid(), port).value_or(true)) {
      slot.handle->remove_key_file();
      return local_base_url(port);
    }
  }
  if (stop.stop_requested()) return fail(kClosingMessage);
  if (child_now == ChildState::taken) return fail("llama-server was stopped before it was ready");

  std::shared_ptr<LocalServerHandle> ours;
  {
    // Only our own child: after a Stop during the wait, the slot may hold a newer start's child.
    std::lock_guard lock(slot.mutex);
    if (slot.handle && slot.handle->serial() == serial) ours = std::exchange(slot.handle, nullptr);
  }
  if (ours && child_now == ChildState::exited) {
    auto status = ours->child().wait();
    ServerLog* log_of_child = ours->log();
    if (log_of_child) log_of_child->wait_drained(std::chrono::seconds(1));
    std::string tail = log_of_child ? server_log_tail(log_of_child->path()) : std::string();
    end_child(std::move(ours));
    return fail(fmt::format("llama-server stopped before it was ready ({}). The last lines of its log {}:\n{}",
                            describe_exit(status ? std::optional<ExitStatus>(*status) : std::nullopt),
                            path_text(*log_path), tail.empty() ? "(nothing)" : tail));
  }
  end_child(std::move(ours));
  return fail("llama-server started but never became ready — the weights may be corrupt");
}

void stop_local_server(LocalServerSlot& slot) {
  std::lock_guard lock(slot.mutex);
  end_child(std::exchange(slot.handle, nullptr));
}

}  // namespace halvern
