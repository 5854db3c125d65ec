/*
 * Builds the real program's private surroundings, runs the program inside them and lets tests
 * drive it and inspect what it did. `start` brings up the desktop, the audio server with its
 * tone-fed microphone, the keyring bus, the server and the browser in that order, and returns an
 * error at the first piece that fails. `launch` points each program run at those pieces through
 * its environment. The server is either in this process (`api_`, `relay_`) or a separate program
 * on a reserved loopback port, which `start_server_program` can start repeatedly with a numbered
 * log each time. The destructor stops launched programs before the daemons they use.
 */
#include "support/app_on_desktop.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "state/app.h"
#include "server/device_token.h"
#include "server/relay_wire.h"
#include "support/test_server/recording_store.h"
#include "support/read_text.h"

namespace zolvik::test {

namespace {

using namespace std::chrono_literals;

// The pipe source and the tone feeder are both given this rate, so the tone plays at the intended
// pitch.
constexpr std::uint32_t kMicrophoneRate = 48000;

// Single-quotes text for the shell, closing the quote around each embedded quote: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

// On any early error return, the partly built object is destroyed, and its destructor resets
// whichever members were already set.
Result<std::unique_ptr<AppOnDesktop>> AppOnDesktop::start(double tone_hz, LocalServer server) {
    std::unique_ptr<AppOnDesktop> self(new AppOnDesktop());
    self->desktop_ = DesktopSession::start();
    if (!self->desktop_) return make_error("no Xvfb or tray host");

    // The microphone is a pipe this process writes the tone into from the first moment, so the program
    // hears sound as soon as it opens the device.
    self->pulse_ = std::make_unique<testing::HeadlessPulse>();
    if (auto started = self->pulse_->start({}); !started) return make_error(started.error());
    const auto fifo = self->pulse_->folder() / "microphone";
    // The source reads mono 32-bit floats from the fifo, which matches the single channel given to
    // the feeder below.
    auto loaded = self->pulse_->pactl("load-module module-pipe-source source_name=testmic file=" + fifo.string() +
                                      " format=float32le rate=" + std::to_string(kMicrophoneRate) +
                                      " channels=1 source_properties=device.description=Test_Microphone");
    if (!loaded) return make_error(loaded.error());
    self->tone_ = std::make_unique<testing::ToneFeeder>(fifo, tone_hz, kMicrophoneRate, 1);
    // Without this, a program opening the default microphone would not get the pipe.
    if (auto chosen = self->pulse_->pactl("set-default-source testmic"); !chosen) return make_error(chosen.error());

    self->keyring_ = PrivateKeyring::start();
    if (!self->keyring_) return make_error("no private D-Bus session with an unlocked keyring");

    // Only a port is chosen here; the server program does not run until `start_server_program` is
    // called.
    if (server == LocalServer::Program) {
        self->program_port_ = unused_loopback_port();
        self->server_url_ = "http://127.0.0.1:" + std::to_string(self->program_port_);
    } else {
        // The relay is registered on the recording-audio path of the same server, so the API and
        // the relay share one base URL.
        self->server_ = std::make_unique<TestServer>();
        self->server_url_ = self->server_->base_url();
        self->api_ = install_api_routes(*self->server_);
        self->relay_ = std::make_unique<TestRelay>(*self->server_, TestRelay::kRecordingAudioPath);
        // The program closes its side a while after "finish"; the server ends it at once, as the real one does.
        self->relay_->add_cue(RelayCue{.after_type = "finish", .close = std::pair<std::uint16_t, std::string>{1000, ""},
                                       .once = false});
    }

    // The browser is installed into the desktop's HOME, which every launch shares.
    auto browser = StandInBrowser::install(self->desktop_->home());
    if (!browser) return make_error(browser.error());
    self->browser_.emplace(std::move(browser).value());
    return self;
}

AppOnDesktop::~AppOnDesktop() {
    // The program goes before anything it talks to, so it never sees its daemons vanish.
    launched_.clear();
    server_program_.reset();
    // The tone feeder stops before the audio server whose pipe it writes into.
    tone_.reset();
    pulse_.reset();
    relay_.reset();
    server_.reset();
    keyring_.reset();
    desktop_.reset();
}

// Builds a shell command, with each value quoted. It runs against this object's private bus and
// looks up the item by the server URL's keychain account, so different servers get different
// items. Errors from secret-tool are discarded, so only the exit status reports failure.
std::string AppOnDesktop::secret_tool(const std::string& verb) const {
    // From outside this process, with the attributes the program's schema looks its item up by.
    return "DBUS_SESSION_BUS_ADDRESS=" + quoted(keyring_->bus_address()) + " secret-tool " + verb +
           " xdg:schema io.zolvik.desktop.Credential service " + quoted(std::string(kAppIdentifier)) + " account " +
           quoted(keychain_account(server_url_)) + " 2>/dev/null";
}

Result<void> AppOnDesktop::store_device_token(const std::string& token) {
    if (api_) {
        // Server threads read the token set, so it is changed under the state's mutex.
        std::lock_guard lock(api_->mutex);
        api_->tokens.insert(token);
    } else {
        // The server program keeps its state in its folder, so the token is loaded, added and
        // saved there; a running server program only sees it after its next start.
        RecordingStore store(server_store());
        if (auto opened = store.open(); !opened) return opened;
        auto state = store.load_server_state();
        if (!state) return std::move(state).take_error();
        state->tokens.insert(token);
        if (auto saved = store.save_server_state(state.value()); !saved) return saved;
    }
    const std::string command = secret_tool("store --label=" + quoted("Zolvik device token")) + " >/dev/null";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return make_error("secret-tool could not be started");
    // secret-tool store reads the secret from standard input; the token is written without a
    // trailing newline.
    std::fputs(token.c_str(), pipe);
    if (pclose(pipe) != 0) return make_error("secret-tool could not store the token");
    return ok();
}

std::optional<std::string> AppOnDesktop::stored_device_token() {
    FILE* pipe = popen(secret_tool("lookup").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // A failed lookup and an empty answer both count as no token.
    if (pclose(pipe) != 0 || out.empty()) return std::nullopt;
    return out;
}

ChildProcess* AppOnDesktop::launch(const std::vector<std::string>& arguments, const std::string& output_name,
                                   const std::map<std::string, std::string>& extra_env) {
    // The desktop's variables are the base. The four set next override them, and `extra_env` is
    // applied last, so it can replace even those.
    auto env = desktop_->environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = keyring_->bus_address();
    env["PULSE_SERVER"] = pulse_->server();
    env["ZOLVIK_SERVER"] = server_url_;
    env["ZOLVIK_LOG_STYLE"] = "never";
    for (const auto& [key, value] : extra_env) env[key] = value;
    std::vector<std::string> argv = {program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The returned pointer is owned by `launched_` and stays valid until this object is destroyed;
    // it is nullptr when the process could not start.
    auto child = ChildProcess::start(argv, env, desktop_->home() / output_name);
    if (!child) return nullptr;
    launched_.push_back(std::move(child));
    return launched_.back().get();
}

std::filesystem::path AppOnDesktop::server_store() const { return desktop_->home() / "local-server"; }

std::string AppOnDesktop::server_program_output() const {
    std::string all;
    // Start numbers begin at 1, matching the pre-increment in `start_server_program`. After two
    // starts the text is "--- start 1\n" with the first log, then "--- start 2\n" with the second.
    for (int start = 1; start <= server_starts_; ++start)
        all += "--- start " + std::to_string(start) + "\n" + output("local-server-" + std::to_string(start) + ".log");
    return all;
}

Result<void> AppOnDesktop::start_server_program() {
    using namespace std::chrono_literals;
    // A zero port means the object was started with the in-process server.
    if (!program_port_) return make_error("this desktop runs its server in process");
    // Any earlier child is dropped before a new one is started on the same port and folder.
    server_program_.reset();
    // The arguments scripts/zolvik run gives it, with this test's port and folder.
    const std::vector<std::string> argv = {ZOLVIK_BINARY_DIR "/tests/zolvik-test-server", "--port",
                                           std::to_string(program_port_), "--store", server_store().string()};
    const auto log = "local-server-" + std::to_string(++server_starts_) + ".log";
    server_program_ = ChildProcess::start(argv, {}, desktop_->home() / log);
    if (!server_program_) return make_error("the local server program could not be started");
    // The server counts as listening once its log holds its own URL followed by a newline; it has
    // 15 seconds to write it.
    if (!wait_for([&] { return output(log).find(server_url_ + "\n") != std::string::npos; }, 15s))
        return make_error("the local server program did not start: " + output(log));
    return ok();
}

void AppOnDesktop::kill_server_program() {
    using namespace std::chrono_literals;
    // The child is killed and reaped but kept, so a later start replaces it and its log stays
    // readable.
    if (!server_program_) return;
    ::kill(server_program_->pid(), SIGKILL);
    (void)server_program_->wait(10s);
}

std::string AppOnDesktop::output(const std::string& output_name) const {
    return read_text(desktop_->home() / output_name);
}

bool AppOnDesktop::wait_until_set_up(const std::string& output_name, std::chrono::milliseconds deadline) const {
    // The update-check line is treated as the last line a launch writes while setting up.
    const std::string set_up_done = "[zolvik/update] not checking for updates";
    return wait_for([&] { return output(output_name).find(set_up_done) != std::string::npos; }, deadline);
}

std::optional<XWindowInfo> AppOnDesktop::window(const std::string& name) {
    for (const auto& w : desktop_->windows_named(name))
        if (w.viewable) return w;
    return std::nullopt;
}

std::optional<XWindowInfo> AppOnDesktop::island() {
    for (const auto& w : desktop_->windows_named("Zolvik"))
        if (w.viewable && w.width >= 100 && w.height >= 60) return w;
    return std::nullopt;
}

void AppOnDesktop::press_record_shortcut() { desktop_->xdotool("key alt+shift+r"); }

bool AppOnDesktop::click_highlighted_button(const XWindowInfo& window, int min_width, int max_width) {
    const auto image = desktop_->pixels(window);
    // One pixel per screen point is expected; any other size (a failed capture, for instance)
    // means no button is clicked.
    if (image.size() != static_cast<std::size_t>(window.width) * static_cast<std::size_t>(window.height)) return false;
    // The pages draw the action they want next in the recording red (a gradient from #ff5e54 to #ff3b30).
    auto red = [](std::uint32_t rgb) {
        // Both gradient ends pass: #ff3b30 has g=0x3b and b=0x30, and #ff5e54 has g=0x5e and
        // b=0x54, all within range.
        const int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
        return r >= 0xe0 && g >= 0x20 && g <= 0x70 && b >= 0x18 && b <= 0x68;
    };
    // Rows whose longest red run has the button's width; text rows are broken up by the white label.
    int top = -1, bottom = -1, left = 0, right = 0;
    for (int y = 0; y < window.height; ++y) {
        int best_start = 0, best = 0;
        // Finds the longest run of red pixels in this row and where it starts.
        for (int x = 0; x < window.width;) {
            if (!red(image[std::size_t(y) * std::size_t(window.width) + std::size_t(x)])) {
                ++x;
                continue;
            }
            int start = x;
            while (x < window.width && red(image[std::size_t(y) * std::size_t(window.width) + std::size_t(x)])) ++x;
            if (x - start > best) best = x - start, best_start = start;
        }
        // Rows whose longest run is outside the width range are skipped without ending the band,
        // so a label row inside the button does not split it.
        if (best < min_width || best > max_width) continue;
        // The first button has ended once a matching row is more than 40 rows below the last one.
        if (top >= 0 && y - bottom > 40) break;  // a second button further down
        if (top < 0) top = y;
        // The widest run seen so far sets the button's horizontal extent.
        if (best > right - left) left = best_start, right = best_start + best;
        bottom = y;
    }
    if (top < 0) return false;
    // The centre is converted to screen coordinates: with window.x=100, left=20 and right=120, the
    // click lands at x=170.
    const int x = window.x + (left + right) / 2, y = window.y + (top + bottom) / 2;
    return desktop_->xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
}

std::filesystem::path AppOnDesktop::data_dir() const {
    return desktop_->home() / ".local/share" / std::string(kAppIdentifier);
}

std::optional<FakeRecording> AppOnDesktop::recording(const std::string& id) {
    // The recording is copied out under the mutex, so the caller's copy does not change as the
    // server keeps running.
    std::lock_guard lock(api_->mutex);
    auto it = api_->recordings.find(id);
    if (it == api_->recordings.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AppOnDesktop::recording_ids() {
    std::lock_guard lock(api_->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, rec] : api_->recordings) ids.push_back(id);
    return ids;
}

RelayAudio relay_audio(const RelayConnectionRecord& connection) {
    RelayAudio out;
    // Each frame starts with 4 magic bytes, 1 kind byte and a 4-byte offset.
    constexpr std::size_t kHeader = 4 + 1 + 4;
    for (const auto& frame : connection.binaries()) {
        if (frame.size() < kHeader || frame.compare(0, 4, kRelayFrameMagic) != 0 ||
            static_cast<std::uint8_t>(frame[4]) != kRelayKindAudio)
            continue;
        std::uint64_t ms = 0;
        // The offset is little-endian: bytes 10 27 00 00 (hex) give 0x2710 = 10000 ms.
        for (int i = 0; i < 4; ++i) ms |= std::uint64_t(static_cast<std::uint8_t>(frame[5 + i])) << (8 * i);
        out.offsets_ms.push_back(ms);
        // Samples are little-endian int16 values; an odd trailing byte is ignored.
        for (std::size_t at = kHeader; at + 1 < frame.size(); at += 2) {
            auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[at]) |
                                                   (static_cast<std::uint8_t>(frame[at + 1]) << 8));
            // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
            out.samples.push_back(float(value) / 32768.0f);
        }
    }
    return out;
}

std::size_t relay_pictures(const RelayConnectionRecord& connection) {
    std::size_t count = 0;
    for (const auto& frame : connection.binaries())
        count += frame.size() > 4 && frame.compare(0, 4, kRelayFrameMagic) == 0 &&
                 static_cast<std::uint8_t>(frame[4]) == kRelayKindPicture;
    return count;
}

}  // namespace zolvik::test
