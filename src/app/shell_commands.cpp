/*
 * Command bodies for the shell's page requests. Each reads or updates the controller's snapshot,
 * the settings or the devices, and returns a JSON reply, mostly null. Microphone changes go
 * through the controller. Selecting a microphone saves it and records the choice; when not live,
 * it also takes out the open device and reopens one in a task. The preview flag decides whether an
 * idle microphone stays open. list_input_devices is shared with set-up.
 */
#include "app/shell_commands.h"

#include "app/commands.h"
#include "state/controller.h"
#include "state/settings.h"
#include "app/shell_hooks.h"
#include "platform/audio_host.h"
#include "platform/shell.h"
#include "runtime/log.h"
#include "session/microphone.h"
#include "session/selected_microphone.h"
#include "session/session_log.h"

namespace zolvik {

// Returns an empty list when there is no audio host or the listing fails. Devices with no input
// channels or no name are skipped. The default is matched by name, so every device sharing the
// default's name is marked.
std::vector<MicInfo> list_input_devices(App& app) {
    std::vector<MicInfo> out;
    if (!app.audio) return out;
    std::optional<std::string> default_name;
    if (auto device = app.audio->default_input_device()) default_name = device->name;
    auto devices = app.audio->input_devices();
    if (!devices) return out;
    for (const auto& device : devices.value()) {
        if (device.input_channels == 0 || device.name.empty()) continue;
        out.push_back(MicInfo{device.name, default_name && *default_name == device.name});
    }
    return out;
}

namespace {

// The openings run as tasks: a command answers at once and the device may take a while. Whoever stopped
// needing the microphone meanwhile (the preview turned off) found nothing to close yet, so each looks
// again once the device is open.
Task<void> reopen_microphone(std::shared_ptr<Controller> ctl) {
    (void)co_await ensure_microphone(ctl);
    release_idle_microphone(*ctl);
}

Task<void> open_preview_microphone(std::shared_ptr<Controller> ctl) {
    auto opened = co_await ensure_microphone(ctl);
    if (!opened) session_log()->warn("[zolvik/audio] preview: {}", opened.error());
    release_idle_microphone(*ctl);
}

}  // namespace

Json dismiss_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json&) {
    auto snapshot = ctl->snapshot_locked();
    if (snapshot.notice) {
        // Raised first, so a pending delayed clear no longer applies.
        app->flags.notice_generation.fetch_add(1);
        clear_notice(*ctl);
    }
    // A failed phase returns to idle with its error cleared; other phases are left as they are.
    if (ctl->current_phase() == static_cast<std::uint8_t>(Phase::Failed)) {
        ctl->publish([](Snapshot& s) {
            s.phase = static_cast<std::uint8_t>(Phase::Idle);
            s.error.reset();
        });
    }
    return nullptr;
}

Json copy_url_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json&) {
    auto url = ctl->snapshot_locked().url;
    if (!url) return nullptr;
    // `copied` holds whether the clipboard write succeeded, and it is published so the page can
    // show it.
    bool copied = app->shell->write_clipboard(*url);
    ctl->publish([copied](Snapshot& s) { s.copied = copied; });
    return nullptr;
}

Json list_mics_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json&) {
    auto mics = list_input_devices(*app);
    ctl->publish([&](Snapshot& s) { s.mics = mics; });
    Json reply = Json::array();
    for (const auto& mic : mics) {
        // Fixed key order for the pages: name, then isDefault.
        Json entry = Json::object();
        entry["isDefault"] = mic.is_default;
        entry["name"] = mic.name;
        reply.push_back(std::move(entry));
    }
    return reply;
}

Json open_link_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args) {
    auto prefix = ctl->snapshot_locked().server + "/";
    auto url = args.at("url").get<std::string>();
    // Only URLs under the current server plus a slash open. With server "s", "s/x" opens, while
    // "sx" and "s" do not.
    if (url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0) (void)app->shell->open_url(url);
    return nullptr;
}

Json open_zolvik_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json&) {
    if (auto url = ctl->snapshot_locked().url) (void)app->shell->open_url(*url);
    return nullptr;
}

Json get_snapshot_command(const AppHandle&, const std::shared_ptr<Controller>& ctl, const Json&) {
    return Json::parse(serialize_snapshot(ctl->snapshot_locked()));
}

Json select_mic_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args) {
    std::optional<std::string> name;
    // A name that is not a string, such as null, leaves `name` empty, and that is saved and
    // published as no choice.
    if (args.at("name").is_string()) name = args.at("name").get<std::string>();
    auto settings = load_settings(*app);
    settings.mic = name;
    save_settings(*app, settings);
    ctl->set_chosen_mic(name);
    ctl->publish([&](Snapshot& s) { s.mic = name; });
    // While live, the open device is kept and only the choice is recorded.
    if (ctl->live()) return nullptr;
    // Takes out the open device, if any. Only when one was open is it closed and a reopen started.
    if (auto previous = ctl->exchange_microphone(nullptr)) {
        close_microphone(previous);
        spawn(kSessionTarget, reopen_microphone(ctl));
    }
    return nullptr;
}

Json set_mic_preview_command(const AppHandle& app, const std::shared_ptr<Controller>& ctl, const Json& args) {
    bool on = args.at("on").get<bool>();
    if (on) {
        auto mics = list_input_devices(*app);
        ctl->publish([&](Snapshot& s) { s.mics = mics; });
        refresh_permissions(*ctl);
    }
    // The flag is set before the release below and before the opening task, so each sees the new
    // value.
    ctl->mic_preview.store(on ? 1 : 0);
    if (!on) {
        release_idle_microphone(*ctl);
        return nullptr;
    }
    // Without microphone permission nothing opens, though the preview flag stays on.
    if (mic_authorized(*app)) spawn(kSessionTarget, open_preview_microphone(ctl));
    return nullptr;
}

Json set_hotkey_command(const AppHandle& app, const std::shared_ptr<Controller>&, const Json& args) {
    bool on = args.at("on").get<bool>();
    auto settings = load_settings(*app);
    // Stored inverted: the setting records "off", while the command passes "on".
    settings.hotkey_off = !on;
    save_settings(*app, settings);
    apply_recording_shortcut(app, on);
    return nullptr;
}

}  // namespace zolvik
