// Service manager notifications (sd_notify): readiness, reloads and stopping, for a unit of
// Type=notify. Without NOTIFY_SOCKET in the environment every call does nothing. Safe to call
// from any thread; the run loop is the only caller.
#pragma once

namespace qv::agent {

// The generation has started and serves its sockets: "READY=1".
void NotifyReady();
// A reload begins (the current generation is about to stop): "RELOADING=1" with the monotonic
// time of the request, as the service manager expects it.
void NotifyReloading();
// The process is about to stop its last generation and exit: "STOPPING=1".
void NotifyStopping();

}  // namespace qv::agent
