#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/app.h"
#include "runtime/json.h"
#include "runtime/result.h"

namespace zolvik {

class Controller;

enum class ArgKind { Bool, Text, OptionalText, Number, Unsigned, Any };

struct ArgSpec {
    std::string_view name;
    ArgKind kind;
};

//! A command body: runs on the main thread, never waits, answers its reply.
using CommandBody = std::function<Json(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args)>;

struct CommandSpec {
    std::string_view name;
    bool needs_ctl;
    std::vector<ArgSpec> args;
    CommandBody body;
};

//! The 29 commands, in matching order.
const std::vector<CommandSpec>& command_table();

//! Handles one page call. Nothing: the name is not a command (the shell answers with its own error).
//! An error: the shell's own error for a missing or mistyped argument or a missing controller; the
//! body did not run. A value: the body's reply.
std::optional<Result<Json>> dispatch_command(const AppHandle& app, std::string_view name, const Json& args);

//! The audio input devices as the pages see them; an empty list when the host cannot list them.
std::vector<struct MicInfo> list_input_devices(App& app);

}  // namespace zolvik
