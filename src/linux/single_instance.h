#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zolvik::platform {

//! How long the hand-over may take on either side.
struct HandOverLimits {
    //! A later launch keeps trying this long to reach the copy that holds the lock (it may still be
    //! opening its socket, or be on its way out).
    std::chrono::milliseconds reach{5000};
    //! The running copy gives a connection this long to send its arguments and close.
    std::chrono::milliseconds read{2000};
};

//! One running copy per user: the first launch takes an exclusive lock on a file in the user's runtime
//! folder, holds it for its whole life and listens on a Unix socket beside it; a later launch finds the
//! lock taken and hands its arguments over that socket. Taking the lock is atomic, so of two launches
//! at the same moment exactly one stays.
class SingleInstance {
public:
    enum class Outcome {
        //! This launch is the one copy; `instance` holds the lock.
        First,
        //! The running copy took the arguments; this launch should end with code 0.
        HandedOver,
        //! Another copy holds the lock but did not take the arguments in time; this launch should end.
        Unreachable,
    };

    //! Takes the lock in `folder` (created, private to the user) or hands `arguments` to the copy that
    //! holds it.
    static Outcome claim(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                         std::unique_ptr<SingleInstance>& instance, HandOverLimits limits = {});
    //! The folder in the user's runtime folder that holds the lock and the socket.
    static std::filesystem::path default_folder();

    //! Starts handing later launches' arguments to `on_arguments`, on a thread of this object's own;
    //! launches that came earlier wait in the socket's queue until then. A connection that does not
    //! finish within the read limit is dropped without delaying the others.
    void serve(std::function<void(std::vector<std::string>)> on_arguments);
    //! Stops serving (joins the thread); the lock stays held until the object goes.
    void stop_serving();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct State;

private:
    explicit SingleInstance(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zolvik::platform
