/*
 * Declares the shell's command bodies. They share one signature, taking the app, the controller
 * and the JSON arguments and returning a JSON reply, so they can be registered alike. Some ignore
 * the controller or the arguments.
 */
#pragma once

#include <memory>

#include "state/app.h"
#include "runtime/json.h"

namespace zolvik {

class Controller;

// Command bodies that belong to the shell alone. Each runs on the main thread and answers at once.
Json dismiss_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json copy_url_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json list_mics_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
// The arguments must carry "url"; only links under the current server's address open.
Json open_link_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json open_zolvik_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json get_snapshot_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json select_mic_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json set_mic_preview_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);
Json set_hotkey_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args);

}  // namespace zolvik
