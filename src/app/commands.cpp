/*
 * Dispatches page calls through a table. `command_table` builds the list of specs once; each spec
 * gives a command's name, whether it needs the controller, its typed arguments and its body.
 * `dispatch_command` finds the spec by name and fetches the controller when the spec asks for it.
 * It then checks each declared argument against its kind and copies only those arguments into a
 * new object. Finally it runs the body and turns a thrown standard exception into an error result.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include "state/controller.h"
#include "app/island.h"
#include "app/onboarding.h"
#include "app/popover.h"
#include "app/quit.h"
#include "app/shell_commands.h"
#include "server/sign_in.h"
#include "session/session_commands.h"

namespace zolvik {
namespace {

// Supplies the "expected ..." wording of the mistyped-argument error; the final return is reached
// only for a value outside the enumerators.
const char* kind_text(ArgKind kind) {
    switch (kind) {
        case ArgKind::Bool: return "a boolean";
        case ArgKind::Text: return "a string";
        case ArgKind::OptionalText: return "a string or null";
        case ArgKind::Number: return "a number";
        case ArgKind::Unsigned: return "an unsigned integer";
        case ArgKind::Any: return "any value";
    }
    return "a value";
}

// Any accepts every present value, null included, but a missing Any argument is still refused by
// the caller.
bool accepts(ArgKind kind, const Json& value) {
    switch (kind) {
        case ArgKind::Bool: return value.is_boolean();
        case ArgKind::Text: return value.is_string();
        case ArgKind::OptionalText: return value.is_string() || value.is_null();
        case ArgKind::Number: return value.is_number();
        case ArgKind::Unsigned: return is_unsigned_integer(value);
        case ArgKind::Any: return true;
    }
    return false;
}

// Each name appears once, so the linear search in `dispatch_command` cannot hit the wrong entry;
// the second field is `needs_ctl`.
std::vector<CommandSpec> build_table() {
    using K = ArgKind;
    return {
        {"quit", false, {}, quit_command},
        {"dismiss", true, {}, dismiss_command},
        {"sign_in", true, {}, sign_in_command},
        {"copy_url", true, {}, copy_url_command},
        {"relaunch", true, {}, relaunch_command},
        {"sign_out", true, {}, sign_out_command},
        {"list_mics", true, {}, list_mics_command},
        {"open_link", true, {{"url", K::Text}}, open_link_command},
        {"select_mic", true, {{"name", K::OptionalText}}, select_mic_command},
        {"set_hotkey", false, {{"on", K::Bool}}, set_hotkey_command},
        {"open_zolvik", true, {}, open_zolvik_command},
        {"request_mic", false, {}, request_mic_command},
        {"post_signal", true, {{"kind", K::Text}, {"tMs", K::Unsigned}, {"tEndMs", K::Unsigned}, {"payload", K::Any}},
         post_signal_command},
        {"get_snapshot", true, {}, get_snapshot_command},
        {"post_pointer", true, {{"samples", K::Any}}, post_pointer_command},
        {"resize_island", false, {{"width", K::Number}, {"height", K::Number}}, resize_island_command},
        {"capture_frame", true, {{"atMs", K::Unsigned}, {"live", K::Bool}, {"reason", K::Text}},
         capture_frame_command},
        {"stop_recording", true, {}, stop_recording_command},
        {"request_screen", false, {}, request_screen_command},
        {"resize_popover", false, {{"height", K::Number}}, resize_popover_command},
        {"set_mic_preview", true, {{"on", K::Bool}}, set_mic_preview_command},
        {"start_recording", true, {}, start_recording_command},
        {"cancel_countdown", true, {}, cancel_countdown_command},
        {"detector_flushed", true, {}, detector_flushed_command},
        {"confirm_recording", true, {}, confirm_recording_command},
        {"set_open_at_login", false, {{"on", K::Bool}}, set_open_at_login_command},
        {"finish_onboarding", false, {}, finish_onboarding_command},
        {"popover_menu_open", false, {{"open", K::Bool}}, popover_menu_open_command},
        {"open_screen_settings", false, {}, open_screen_settings_command},
    };
}

}  // namespace

// The table is built on the first call; the static's initialisation is thread-safe, and the names
// are string literals that outlive the table.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

std::optional<Result<Json>> dispatch_command(const AppHandle& app, std::string_view name, const Json& args) {
    const CommandSpec* spec = nullptr;
    for (const auto& candidate : command_table()) {
        if (candidate.name == name) {
            spec = &candidate;
            break;
        }
    }
    // Returning nothing, rather than an error, leaves the reply for an unknown name to the shell.
    if (!spec) return std::nullopt;

    std::shared_ptr<Controller> ctl;
    // When the spec does not need it, `ctl` stays null and the body receives a null pointer.
    if (spec->needs_ctl) {
        ctl = app->controller();
        if (!ctl) return Result<Json>(make_error(fmt::format("state not managed for field `ctl` on command `{}`", name)));
    }
    // Only declared keys reach the body, and extra keys in `args` are dropped. Arguments that are
    // not an object count as all missing: `[1]` sent to open_link fails with "command open_link
    // missing required key url". A command with no declared arguments accepts any value.
    Json extracted = Json::object();
    for (const auto& arg : spec->args) {
        const Json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(arg.name);
            if (it != args.end()) value = &*it;
        }
        if (!value) {
            // A missing optional text becomes an explicit null, so select_mic called with `{}`
            // receives `{"name": null}`, the same as a caller sending null.
            if (arg.kind == ArgKind::OptionalText) {
                extracted[std::string(arg.name)] = nullptr;
                continue;
            }
            return Result<Json>(
                make_error(fmt::format("command {} missing required key {}", name, arg.name)));
        }
        // For example, resize_popover with `{"height":"40"}` fails with the message "invalid args
        // `height` for command `resize_popover`: expected a number, found "40"", and the body
        // never runs.
        if (!accepts(arg.kind, *value)) {
            return Result<Json>(make_error(fmt::format("invalid args `{}` for command `{}`: expected {}, found {}",
                                                       arg.name, name, kind_text(arg.kind), value->dump())));
        }
        extracted[std::string(arg.name)] = *value;
    }
    // Only `std::exception` and its subclasses become error results; anything else thrown by a
    // body propagates to the shell.
    try {
        return Result<Json>(spec->body(app, ctl, extracted));
    } catch (const std::exception& e) {
        return Result<Json>(make_error(e.what()));
    }
}

}  // namespace zolvik
