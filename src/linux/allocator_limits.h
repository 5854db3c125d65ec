#pragma once

namespace zolvik::platform {

//! Sets the C allocator up for a program that makes frame-sized buffers on many threads, so that what a
//! recording frees goes back to the system. Call first thing, before any thread starts.
void bound_allocator();

}  // namespace zolvik::platform
