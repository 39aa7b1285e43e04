// A GTK module for the least-privilege lab: loaded through GTK_MODULES into
// every process that starts GTK, as a local user's own code would be. It
// writes what the process holds into $TOLVO_RECORD_DIR/<pid>: its capability
// sets at start-up, and, scanned every 100 ms from then on, every descriptor
// that stays open without close-on-exec (standard input, output and error
// aside), with the last scan that found it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

std::string capability_lines() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string out;
  while (std::getline(status, line)) {
    if (line.starts_with("Cap") || line.starts_with("Uid:") || line.starts_with("Name:")) {
      out += line + "\n";
    }
  }
  return out;
}

std::string target_of(int fd) {
  char buf[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

void write_report(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

void watch(std::string path, std::string caps) {
  // A descriptor counts once two scans in a row found it open without the
  // flag: a library's open-read-close of a few microseconds is not an
  // inheritable descriptor, and is never seen twice.
  // Each with the last scan that confirmed it.
  std::map<std::string, unsigned> inheritable;
  std::set<std::string> seen_last;
  std::set<std::string> sockets_seen;
  for (unsigned scan = 1;; ++scan) {
    std::set<std::string> seen_now;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      const int own = ::dirfd(dir);
      while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == own) {
          continue;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        const std::string target = target_of(fd);
        if (target.starts_with("socket:")) {
          sockets_seen.insert(target);
        }
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
          const std::string open = std::to_string(fd) + " " + target;
          seen_now.insert(open);
          if (seen_last.contains(open)) {
            inheritable[open] = scan;
          }
        }
      }
      ::closedir(dir);
    }
    seen_last = std::move(seen_now);
    std::string text = caps + "Scans: " + std::to_string(scan) + "\n" +
                       "Sockets: " + std::to_string(sockets_seen.size()) + "\n";
    for (const auto& [fd, last_scan] : inheritable) {
      text += "Inheritable: " + std::to_string(last_scan) + " " + fd + "\n";
    }
    write_report(path, text);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int* /*argc*/,
                                                                       char*** /*argv*/) {
  const char* dir = std::getenv("TOLVO_RECORD_DIR");
  if (dir == nullptr) {
    return;
  }
  const std::string path = std::string(dir) + "/" + std::to_string(::getpid());
  std::string caps = capability_lines();
  write_report(path, caps);
  std::thread(watch, path, std::move(caps)).detach();
}
