// Tells the service manager how dictra-local is doing, by sd_notify(3):
// "READY=1" once it takes requests, "STOPPING=1" when it drains, "STATUS=..."
// lines for `systemctl status`. Without $NOTIFY_SOCKET (not started by
// systemd with Type=notify), or in a build without libsystemd, it does nothing.
#pragma once

#include <string>

namespace dictra_local {

// state: newline-separated VARIABLE=VALUE assignments. False when the
// manager could not be told (true when there is none to tell).
bool notify_service_manager(const std::string& state);

}  // namespace dictra_local
