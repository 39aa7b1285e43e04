/*
 * Feeds LLDP sightings into a queue from a detached thread, by one of two routes. The program's
 * route spawns the capture helper and lets HelperLink read its pipe, where frame records go to the
 * queue and status records to the callback. The other route follows interfaces inside this process
 * through a CaptureLibrary. Both share send_frame and announce_status, and both return the queue's
 * receiving end. On the helper's route, dropping that receiver ends the reading thread, which then
 * closes the pipes and reaps the child.
 */
#include "discovery/lldp/capture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "capture_helper/record.hpp"
#include "discovery/lldp/frame.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

namespace tolvo::lldp::capture {

namespace {

// Decodes a captured frame into the queue; with the reader gone the sighting
// is dropped and capture goes on.
void send_frame(const SightingSender& sender, std::span<const std::uint8_t> frame) {
  // Frames that do not parse are skipped silently.
  if (auto announce = parse_lldp_frame(frame)) {
    (void)sender.send(std::move(*announce));
  }
}

// Writes the state's line and hands the state on.
StatusFn announce_status(Log log, StatusFn on_status) {
  // A state with an empty line is not logged but is still handed on. Either function may be unset.
  return [log = std::move(log), on_status = std::move(on_status)](const CaptureStatus& status) {
    if (const std::string line = status_line(status); !line.empty() && log) {
      log(line);
    }
    if (on_status) {
      on_status(status);
    }
  };
}

}  // namespace

Status run_capture_on_device(const std::string& interface, const SightingSender& sender,
                             CaptureLibrary& library) {
  auto opened = library.open(interface);
  if (!opened) {
    return Error{opened.error()};
  }
  return capture_frames(**opened,
                        [&](std::span<const std::uint8_t> frame) { send_frame(sender, frame); });
}

void capture_loop(SightingSender sender, std::shared_ptr<CaptureLibrary> library, const Log& log,
                  const StatusFn& on_status, FollowOptions options) {
  // A caller's own keep_going replaces this test, and no check of the reader is then added here.
  // The reference is to this call's own parameter, which lives until follow_interfaces returns.
  if (!options.keep_going) {
    options.keep_going = [&sender] { return !sender.reader_gone(); };
  }
  follow_interfaces([&](std::span<const std::uint8_t> frame) { send_frame(sender, frame); },
                    announce_status(log, on_status), library, options);
}

std::optional<SightingReceiver> start_capture(std::shared_ptr<CaptureLibrary> library, Log log,
                                              FollowOptions options, StatusFn on_status) {
  SightingQueue queue = new_sighting_queue();
  try {
    // The closure owns everything the thread uses, since a detached thread outlives this call.
    std::thread([sender = std::move(queue.sender), library = std::move(library),
                 log = std::move(log), options = std::move(options),
                 on_status = std::move(on_status)]() mutable {
      // Linux allows 15 characters for a thread name and refuses a longer one; this one has 12.
      pthread_setname_np(pthread_self(), kThreadName);
      capture_loop(std::move(sender), std::move(library), log, on_status, std::move(options));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return std::move(queue.receiver);
}

// ---- The capture helper ----------------------------------------------------------

std::string helper_path() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> candidates;
  if (!ec) {
    // For a program at /usr/bin/app the candidates are /usr/bin/corvanel-tolvo-capture, then
    // /usr/libexec/corvanel-tolvo/corvanel-tolvo-capture.
    candidates.push_back(exe.parent_path() / kHelperName);
    candidates.push_back(exe.parent_path().parent_path() / "libexec" / "corvanel-tolvo" /
                         kHelperName);
  }
  for (const fs::path& candidate : candidates) {
    // The file type is tested too, because a searchable directory also passes X_OK.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return fs::weakly_canonical(candidate, ec).string();
    }
  }
  // Returned without a check. A helper this user may not execute was skipped above, and at this
  // path the spawn then fails with EACCES, from which start_capture_helper can name the group to
  // join.
  return std::string(kInstalledHelper);
}

namespace {

// text as one word for the shell.
std::string shell_word(const std::string& text) {
  // Empty text is not plain: unquoted, it would vanish from the command instead of being an empty
  // word.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._+-") == std::string::npos;
  if (plain) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting reopened: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The group whose members alone may run the helper at path (executable for its
// group, not for others), when the helper could not be run for that.
std::string group_allowed_to_run(const std::string& path) {
  struct stat st {};
  // Mode 0750 goes on to the group lookup; 0755 gives an empty result, as the group is then not
  // what keeps the user out.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) != 0 ||
      (st.st_mode & S_IXGRP) == 0) {
    return {};
  }
  std::array<char, 4096> buffer{};
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    // Without a name for the group, its number is returned, so the result is still not empty.
    return std::to_string(st.st_gid);
  }
  return found->gr_name;
}

}  // namespace

std::string grant_command(const std::string& path) {
  return "sudo setcap cap_net_raw+ep " + shell_word(path);
}

std::string join_group_command(const std::string& group) {
  // $USER stays unquoted for the user's own shell to expand.
  return "sudo adduser $USER " + shell_word(group);
}

namespace {

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps the program's ends out of the helper. If the helper inherited the write
  // end of its own input, closing ours would never give it end of file. The dup2 copies made at
  // spawn do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  p = {util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
  return true;
}

// The helper's end, read on the "lldp-capture" thread until the helper ends
// or the reader is gone.
class HelperLink {
 public:
  // Takes over the child process as well as the pipe ends; from here on finish() is what reaps it.
  HelperLink(pid_t pid, util::UniqueFd from_helper, util::UniqueFd to_helper, std::string path)
      : pid_(pid),
        from_(std::move(from_helper)),
        to_(std::move(to_helper)),
        path_(std::move(path)) {}
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;
  // Can block for about two seconds, or longer if the killed child is slow to go, because finish()
  // waits for it.
  ~HelperLink() { finish(); }

  void run(const SightingSender& sender, const StatusFn& status) {
    RecordReader reader;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    std::optional<CaptureStatus::Kind> last;
    for (;;) {
      if (sender.reader_gone()) {
        break;
      }
      pollfd p{from_.get(), POLLIN, 0};
      // The timeout brings the loop back to the reader_gone test even when the helper stays
      // silent.
      const int ready = ::poll(&p, 1, kReadTimeoutMs);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        break;
      }
      if (ready == 0) {
        continue;
      }
      const ssize_t n = ::read(from_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;  // the helper ended
      }
      reader.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      // One read can bring several records, so they are drained before the next poll.
      while (auto record = reader.next()) {
        if (record->type == RecordType::frame) {
          send_frame(sender, record->payload);
        } else if (auto state = parse_status(record->payload)) {
          // The command is built here from the path this program started.
          state->grant_command = grant_command(path_);
          last = state->kind;
          status(*state);
        }
      }
    }
    // Sampled before finish(), which may wait for seconds, so a reader leaving during that wait
    // does not count.
    const bool reader_left = sender.reader_gone();
    const std::string ended = finish();
    // The helper ended while capture ran (or before it said anything): LLDP is off now.
    if (!reader_left && (!last || *last == CaptureStatus::Kind::capturing)) {
      status({CaptureStatus::Kind::stopped, ended, {}});
    }
  }

 private:
  // Closes both ends (the helper ends when its input closes) and reaps it.
  std::string finish() {
    // Makes a second call harmless: run() finishes first, then the destructor calls again and
    // finds pid_ at -1.
    if (pid_ <= 0) {
      return {};
    }
    from_.reset();
    to_.reset();
    int status = 0;
    pid_t got = -1;
    // It ends when its input closes; one that does not is ended by its id.
    for (int i = 0; i < 40; ++i) {
      // WNOHANG gives 0 while the child still runs, so 40 rounds of 50 ms allow it about 2 seconds
      // before SIGKILL.
      got = ::waitpid(pid_, &status, WNOHANG);
      if (got != 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (got == 0) {
      ::kill(pid_, SIGKILL);
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
    }
    pid_ = -1;
    if (got < 0) {
      return "the capture helper ended";
    }
    if (WIFSIGNALED(status)) {
      return "the capture helper ended with signal " + std::to_string(WTERMSIG(status));
    }
    return "the capture helper ended with status " + std::to_string(WEXITSTATUS(status));
  }

  pid_t pid_;
  util::UniqueFd from_;
  util::UniqueFd to_;
  std::string path_;
};

}  // namespace

std::optional<SightingReceiver> start_capture(StatusFn on_status) {
  return start_capture_helper(helper_path(), util::log_line, std::move(on_status));
}

std::optional<SightingReceiver> start_capture_helper(const std::string& path, Log log,
                                                     StatusFn on_status) {
  StatusFn status = announce_status(std::move(log), std::move(on_status));
  Pipe out;
  Pipe in;
  if (!make_pipe(out) || !make_pipe(in)) {
    // The text is taken before out is released, since closing descriptors can change errno.
    const std::string why = std::strerror(errno);
    out = {};
    status({CaptureStatus::Kind::stopped, "cannot create a pipe: " + why, {}});
    return std::nullopt;
  }
  // The helper gets the pipes as its standard input and output, keeps the
  // program's standard error, and no environment at all.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  std::string argv0 = path;
  char* argv[] = {argv0.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the helper's ends. While it held out.write, reading the
  // pipe would never report end of file after the helper ended.
  in.read.reset();
  out.write.reset();
  if (rc != 0) {
    in.write.reset();
    out.read.reset();
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    CaptureStatus refused{CaptureStatus::Kind::stopped,
                          "cannot start the capture helper " + path + ": " + std::strerror(rc)};
    // Installed for a group only: the user is told which one to join.
    if (rc == EACCES) {
      refused.group = group_allowed_to_run(path);
      if (!refused.group.empty()) {
        refused.kind = CaptureStatus::Kind::not_permitted;
        refused.grant_command = join_group_command(refused.group);
      }
    }
    status(refused);
    return std::nullopt;
  }
  auto link = std::make_unique<HelperLink>(pid, std::move(out.read), std::move(in.write), path);
  SightingQueue queue = new_sighting_queue();
  try {
    std::thread([sender = std::move(queue.sender), link = std::move(link),
                 status = std::move(status)]() mutable {
      pthread_setname_np(pthread_self(), kThreadName);
      link->run(sender, status);
    }).detach();
  } catch (const std::system_error&) {
    // The thread's state, and the link with it, is gone: that ended the helper.
    return std::nullopt;
  }
  return std::move(queue.receiver);
}

}  // namespace tolvo::lldp::capture
