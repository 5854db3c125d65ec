/*
 * Linux entry: sets logging from the environment, writes to stderr that the desktop shell is not
 * built, and exits with 1.
 */
#include <cstdio>

#include "app/run.h"
#include "runtime/log.h"

namespace zolvik {

int run(int, char**) {
    log::init_from_env();
    std::fputs("Zolvik: the desktop shell (tray, windows, pages) is not built yet; "
               "scripts/zolvik run starts the local test server only.\n",
               stderr);
    return 1;
}

}  // namespace zolvik
