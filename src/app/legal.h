/*
 * Holds the version string and the fixed legal and purpose texts as compile-time constants, whose
 * string views point at literals that live as long as the program.
 */
#pragma once

#include <array>
#include <string_view>

#include "varnock_version.h"

namespace varnock {

// Taken from the VARNOCK_VERSION macro, so the number is changed there and not here.
inline constexpr std::string_view APP_VERSION = VARNOCK_VERSION;

// The adjacent literals are joined into one string without separators, so each piece but the last
// must end with its own space.
inline constexpr std::string_view LEGAL_AGREEMENT =
    "Varnock only analyzes information visible on your screen. Varnock does not read game memory, inspect "
    "network traffic, modify game files, automate gameplay, inject overlays into games, bypass streamer "
    "mode, "
    "reveal hidden lobby data, or interfere with anti-cheat systems. Varnock is intended for personal "
    "encounter history, public gamer tag lookup, creator discovery, and post-match analytics. Users are "
    "responsible for following all game, platform, and website terms of service.";

// What Varnock is and is not; kept as the program's own statement of purpose.
inline constexpr std::array<std::string_view, 5> SAFETY_POSITIONING = {
    "Varnock is not a cheat tool and gives no advantage inside a game.",
    "Varnock is not a hidden lobby scanner and shows only names already visible on your screen.",
    "Varnock is not an avoidance tool for dodging, targeting or following other players.",
    "Varnock is not an anti-streamer tool and never works around streamer mode or hidden names.",
    "Varnock is a personal gaming encounter history and public gamer tag lookup companion.",
};

}  // namespace varnock
