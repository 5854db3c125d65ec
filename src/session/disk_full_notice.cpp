/*
 * Shows the disk-full notice at most once per object, and only while its controller still exists.
 */
#include "session/disk_full_notice.h"

#include "runtime/durable_file.h"
#include "state/controller.h"
#include "session/notices.h"
#include "session/session_env.h"

namespace zolvik {

void DiskFullNotice::report(std::error_code written) {
    // The check short-circuits, so any other error returns before the exchange and never uses up
    // the one notice.
    if (!is_disk_full(written) || told_.exchange(true)) return;
    auto ctl = ctl_.lock();
    if (!ctl) return;
    show_notice(ctl, kDiskFullNotice, session_timings(ctl->application()).notice_long);
}

}  // namespace zolvik
