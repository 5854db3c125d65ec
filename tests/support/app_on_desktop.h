#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "support/desktop_session.h"
#include "support/headless_pulse.h"
#include "support/private_keyring.h"
#include "support/stand_in_browser.h"
#include "support/test_server/api_routes.h"
#include "support/test_server/relay_routes.h"
#include "support/test_server/test_server.h"

namespace zolvik::test {

//! The tone the microphone plays for tests that need some sound to record.
inline constexpr double kMicrophoneToneHz = 440;

//! The real program with everything it talks to, each private to one test: a headless desktop with a
//! tray host (DesktopSession), an audio server whose default microphone is a pipe fed with a sine tone,
//! a D-Bus session bus with an unlocked keyring, the local test server with the API and the recordings'
//! relay, and a stand-in default browser. Everything is stopped (the program first) with the object.
class AppOnDesktop {
public:
    //! Where the program's server runs: in this process (its state readable through `api()`), or as the
    //! local server program, started as scripts/zolvik run starts it, on a port and in a folder of
    //! this object's, by `start_server_program`.
    enum class LocalServer { InProcess, Program };

    static Result<std::unique_ptr<AppOnDesktop>> start(double tone_hz, LocalServer server = LocalServer::InProcess);
    ~AppOnDesktop();
    AppOnDesktop(const AppOnDesktop&) = delete;
    AppOnDesktop& operator=(const AppOnDesktop&) = delete;

    DesktopSession& desktop() { return *desktop_; }
    //! "http://127.0.0.1:PORT" of whichever server the program is pointed at.
    const std::string& server_url() const { return server_url_; }
    //! The local server program's folder, and its output so far.
    std::filesystem::path server_store() const;
    std::string server_program_output() const;
    //! Starts the local server program (again) and waits until it listens; the same port and folder
    //! every time.
    Result<void> start_server_program();
    //! Kills it at once, as a crash would.
    void kill_server_program();
    TestServer& server() { return *server_; }
    ApiServerState& api() { return *api_; }
    TestRelay& relay() { return *relay_; }
    const StandInBrowser& browser() const { return *browser_; }

    //! Puts a device token into the keyring as an earlier sign-in would have, for this server, and
    //! makes the server know it (the local server program reads it from its folder at its next start).
    Result<void> store_device_token(const std::string& token);
    //! The device token the keyring holds for this server, looked up from outside the program.
    std::optional<std::string> stored_device_token();

    //! Starts the program with `arguments`; its output goes to `output_name` in the desktop's HOME.
    //! Launches share the HOME, the keyring, the audio server and the test server. The process is
    //! ended (if still running) before the daemons when this object goes.
    //! `extra_env` adds to (or replaces) the variables the program gets.
    ChildProcess* launch(const std::vector<std::string>& arguments, const std::string& output_name,
                         const std::map<std::string, std::string>& extra_env = {});
    //! Launches run `program` instead of this build's program (a benchmark comparing two builds).
    void set_program(std::filesystem::path program) { program_ = std::move(program); }
    //! What a launch wrote so far.
    std::string output(const std::string& output_name) const;
    //! Waits until the launch writing `output_name` has finished setting up (its update check is the
    //! last step); false when `deadline` passed first.
    bool wait_until_set_up(const std::string& output_name,
                           std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

    //! The first viewable window with this name.
    std::optional<XWindowInfo> window(const std::string& name);
    //! The island: the viewable window titled like the product that is larger than the tray icon.
    std::optional<XWindowInfo> island();
    //! Alt+Shift+R as a person presses it (XTEST through xdotool).
    void press_record_shortcut();
    //! Clicks the middle of the highlighted (red) button of `window` whose width lies within
    //! [min_width, max_width], as a person picks the one thing the page asks for. False when no such
    //! button is drawn.
    bool click_highlighted_button(const XWindowInfo& window, int min_width, int max_width);

    //! The program's own data folder (outbox journals, kept segments).
    std::filesystem::path data_dir() const;
    //! A copy of one recording as the server keeps it; nothing when the server does not know it.
    std::optional<FakeRecording> recording(const std::string& id);
    //! The ids of the recordings the server made, in order.
    std::vector<std::string> recording_ids();

private:
    AppOnDesktop() = default;
    std::string secret_tool(const std::string& verb) const;
    std::unique_ptr<DesktopSession> desktop_;
    std::unique_ptr<testing::HeadlessPulse> pulse_;
    std::unique_ptr<testing::ToneFeeder> tone_;
    std::unique_ptr<PrivateKeyring> keyring_;
    std::unique_ptr<TestServer> server_;
    std::shared_ptr<ApiServerState> api_;
    std::unique_ptr<TestRelay> relay_;
    std::optional<StandInBrowser> browser_;
    std::vector<std::unique_ptr<ChildProcess>> launched_;
    std::filesystem::path program_ = ZOLVIK_BINARY_DIR "/src/zolvik";
    std::string server_url_;
    std::uint16_t program_port_ = 0;
    std::unique_ptr<ChildProcess> server_program_;
    int server_starts_ = 0;
};

//! The audio frames a relay connection received: their time stamps and their samples (16 kHz, mono,
//! scaled to -1..1) one after the other.
struct RelayAudio {
    std::vector<std::uint64_t> offsets_ms;
    std::vector<float> samples;
};
RelayAudio relay_audio(const RelayConnectionRecord& connection);
//! How many screen pictures (live frames) a relay connection received.
std::size_t relay_pictures(const RelayConnectionRecord& connection);

}  // namespace zolvik::test
