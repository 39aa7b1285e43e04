// Test-only control of the running program, compiled in only when the build
// option TOLVO_ALLOW_AUTOMATION is on (never in an installed build). With it,
// and only then, two environment variables are read:
//   TOLVO_TEST_CONTROL     path of a Unix socket to listen on; its directory must
//                          belong to this user and be closed to everyone else (0700).
//                          Each connection sends one JSON line and gets one back:
//                            {"op":"eval","body":JS}  -> {"ok":true,"value":...}
//                              (JS is a function body run in the page; a returned
//                              promise is awaited; the value comes back as JSON)
//                            {"op":"snapshot","path":P} -> the visible page as PNG
//                          or {"ok":false,"error":TEXT}.
//   TOLVO_TEST_TIME_SCALE  factor applied to every period of the schedule.
//   TOLVO_TEST_PRELOAD     path of a script (in a private directory) run in the
//                          page at document start, after the bridge: labs use
//                          it to watch the page from its very first event.
// Without the option these functions do nothing.
#pragma once

#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace tolvo::shell {

// Starts the control socket for view when asked to; it lives as long as view.
void attach_automation(WebKitWebView* view);

// The factor the program's schedule is scaled by: 1 unless asked to.
[[nodiscard]] double automation_time_scale();

// Extra document-start scripts for the page: none unless asked to.
[[nodiscard]] std::vector<std::string> automation_user_scripts();

}  // namespace tolvo::shell
