/*
 * Forwards state to sd_notify, whose 0 for an unset $NOTIFY_SOCKET counts as success.
 */
#include "notify.h"

#ifdef DICTRA_LOCAL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace dictra_local {

bool notify_service_manager(const std::string& state) {
#ifdef DICTRA_LOCAL_HAVE_SYSTEMD
    // The first 0 leaves $NOTIFY_SOCKET in the environment, so later calls still work.
    return sd_notify(0, state.c_str()) >= 0;
#else
    (void)state;
    return true;
#endif
}

}  // namespace dictra_local
