// Word when updates end: one desktop notification that sums up the updates
// which ended while the window was not focused. Clicking it raises the window.
#pragma once

#include <memory>

#include "update_ends.hpp"

typedef struct _GApplication GApplication;
typedef struct _GtkWindow GtkWindow;

namespace tolvo::shell {

class UpdateNotices final : public UpdateEndListener,
                            public std::enable_shared_from_this<UpdateNotices> {
 public:
  // app must be registered and primary, with an action "raise" that raises the window.
  explicit UpdateNotices(GApplication* app);
  ~UpdateNotices() override;
  UpdateNotices(const UpdateNotices&) = delete;
  UpdateNotices& operator=(const UpdateNotices&) = delete;

  // The window whose focus decides; main thread.
  void set_window(GtkWindow* window);
  // Any thread.
  void update_ended(const UpdateEnd& end) override;

 private:
  void on_main(const UpdateEnd& end);
  void send();
  void window_focused();

  GApplication* app_;
  GtkWindow* window_ = nullptr;  // weak
  UpdateEndTally tally_;
  bool send_pending_ = false;
};

}  // namespace tolvo::shell
