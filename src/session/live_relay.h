#pragma once

#include <memory>
#include <optional>
#include <string>

#include "session/recording_parts.h"

namespace zolvik {

//! The relay task of one recording behind the session's relay interface.
std::shared_ptr<RelayLink> start_live_relay(const std::string& server, const std::string& ws_audio_path,
                                            std::shared_ptr<Channel<RelayEvent>> events,
                                            std::optional<std::string> owner,
                                            std::function<void(const std::string&)> on_owner);

}  // namespace zolvik
