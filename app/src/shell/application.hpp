// One instance per desktop session: the program is a GtkApplication on the
// session bus, and a second start hands over to the running one.
#pragma once

#include <memory>
#include <string_view>

#include "update_ends.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace tolvo::shell {

class Instance {
 public:
  // Registers app_id on the session bus; GTK must be initialised. Without a
  // session bus the instance is primary and nothing is unique.
  [[nodiscard]] static std::unique_ptr<Instance> register_on_session_bus(std::string_view app_id);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // False when another process of this session already runs the program.
  [[nodiscard]] bool primary() const;
  // From a second start: asks the running instance to raise its window and
  // returns once the request has left.
  void raise_primary() const;
  // The window that an activation (a second start, a click on a
  // notification) raises and focuses.
  void set_window(GtkWindow* window);

  // Tells the user through the desktop's notifications when updates end
  // while the window is not focused.
  [[nodiscard]] std::shared_ptr<UpdateEndListener> update_end_notices() const;

  [[nodiscard]] GtkApplication* application() const;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::shell
