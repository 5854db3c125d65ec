#pragma once

namespace zolvik {

//! The program: logging, the platform's shell, set-up and the event loop. Returns the process's exit
//! code once the loop has ended for good.
int run(int argc, char** argv);

}  // namespace zolvik
