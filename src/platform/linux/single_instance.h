#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zolvik::platform {

//! One running copy per user: the first launch listens on a Unix socket in the user's runtime folder;
//! a later launch hands its arguments over that socket and ends.
class SingleInstance {
public:
    //! True when another copy took the arguments (this process should end with code 0). Otherwise this
    //! process is the one instance and `on_arguments` receives later launches' arguments on the main loop.
    static bool hand_over_or_listen(const std::vector<std::string>& arguments,
                                    std::function<void(std::vector<std::string>)> on_arguments,
                                    std::unique_ptr<SingleInstance>& listener);
    ~SingleInstance();

    struct State;

private:
    explicit SingleInstance(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace zolvik::platform
