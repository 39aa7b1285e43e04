#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_handle.hpp"
#include "commands.hpp"
#include "discovery/gorlen_network/socket.hpp"
#include "discovery/loop.hpp"
#include "discovery/loop_io.hpp"
#include "discovery/mdns.hpp"
#include "discovery/scan.hpp"
#include "discovery/seams.hpp"
#include "network_targets.hpp"
#include "registry/registry.hpp"
#include "schedule.hpp"
#include "shell/application.hpp"
#include "shell/automation.hpp"
#include "shell/desktop.hpp"
#include "shell/shell.hpp"
#include "tolvo/build_config.hpp"
#include "util/descriptors.hpp"
#include "util/log.hpp"

namespace tolvo {
namespace {

constexpr int kFatalStatus = 101;
// Every period, delay and time-out of the program: the compiled-in values.
const Schedule kProgramSchedule;

[[noreturn]] void fatal(const std::string& line) {
  util::log_line(line);
  std::_Exit(kFatalStatus);
}

// What the setup step takes over until it hands it to the discovery loop.
struct SetupState {
  registry::SharedRegistry registry;
  discovery::Sources sources;
  discovery::Senders senders;
  // Tells the page while no Avahi daemon answers; lives as long as the process.
  std::unique_ptr<mdns::DaemonWatch> mdns_watch;
};

}  // namespace

int run() {
  // The display and the one instance of this desktop session come first: a
  // second start raises the running window and ends before it touches the
  // presence port. Without a display the port's line still comes first.
  const Status gtk = shell::init_gtk();
  std::unique_ptr<shell::Instance> instance;
  if (gtk.ok()) {
    instance = shell::Instance::register_on_session_bus(config::kIdentifier);
    if (!instance->primary()) {
      instance->raise_primary();
      std::fflush(stdout);
      std::_Exit(0);
    }
  }

  // The program's timings: the compiled-in ones, scaled in test builds only.
  const auto schedule =
      std::make_shared<const Schedule>(kProgramSchedule.scaled(shell::automation_time_scale()));

  // 1. The board registry, its stale window the schedule's.
  registry::SharedRegistry registry = registry::new_registry(registry::registry_limits(*schedule));

  // 2. The presence socket; without it there is nothing to do.
  auto socket = gorlen_network::create_udp_socket(config::kPresencePort);
  if (!socket.ok()) {
    fatal("Failed to bind UDP port " + std::to_string(config::kPresencePort) + ": " +
          socket.error());
  }

  // 3, 4. The probe-request queue and the rescan signal, around the socket.
  discovery::LoopIo loop = discovery::new_loop_io(std::move(socket).value());

  // 5. The desktop's URL-opening service and the clipboard.
  auto opener = std::make_shared<shell::DesktopUrlOpener>();
  auto clipboard = std::make_shared<shell::GtkClipboardService>();

  // 6. What the commands reach: the registry, the loop and the desktop.
  commands::CommandContext context{{}, registry, loop.senders, opener, clipboard};

  // 7. The setup step takes over what the discovery loop will own.
  auto setup_state =
      std::make_shared<SetupState>(SetupState{registry, std::move(loop.sources), loop.senders, {}});
  shell::SetupStep setup = [setup_state](const AppHandle& app) {
    // The window and its web engine exist now; what they opened without
    // close-on-exec gets it before any board is talked to.
    util::mark_all_close_on_exec();
    auto mediator = discovery::LoopMediator::create(app);
    // A daemon that comes up after the program (as at login) is browsed at
    // once, not at the next periodic browse a minute later.
    setup_state->mdns_watch =
        mdns::watch_avahi_daemon(app, [app, mediator, registry = setup_state->registry] {
          discovery::spawn_browse_now(app, mediator, registry);
        });
    discovery::spawn_discovery(app, mediator, setup_state->registry,
                               std::move(setup_state->sources), setup_state->senders);
  };

  // 8. The command handler.
  // The shell's handle is the same on every call; it joins the context here.
  shell::CommandHandler handler = [context = std::move(context)](
                                      const AppHandle& app, std::string_view name,
                                      const nlohmann::json& args, commands::Answer answer) mutable {
    context.app = app;
    return commands::handle_command(context, name, args, std::move(answer));
  };

  // 9. The configuration.
  // Built on this thread: it is a handful of compiled-in texts and two resource
  // look-ups, far from needing a stack of its own.
  auto config = shell::build_config();
  if (!config.ok()) {
    fatal("Creating the generated configuration failed: " + config.error());
  }

  // 10. The shell and its event loop.
  if (!gtk.ok()) {
    fatal("Running the application failed: " + gtk.error());
  }
  shell::ShellOptions options;
  options.handler = std::move(handler);
  options.opener = opener;
  options.app.schedule = schedule;
  options.extra_user_scripts = shell::automation_user_scripts();  // test builds only
  options.app.targets = program_targets();
  options.app.update_ends = instance->update_end_notices();
  auto shell = shell::Shell::create(config.value(), std::move(options));
  if (!shell.ok()) {
    fatal("Running the application failed: " + shell.error());
  }
  instance->set_window(shell.value()->window());
  shell.value()->run(std::move(setup));

  // The window is closed: the process ends now, without waiting for tasks.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace tolvo
