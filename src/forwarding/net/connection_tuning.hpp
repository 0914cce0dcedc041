#pragma once

namespace mirvane {

// Keep-alive timing of every relayed connection.
inline constexpr int kKeepAliveIdleSeconds = 15;
inline constexpr int kKeepAliveIntervalSeconds = 15;
inline constexpr int kKeepAliveProbes = 9;

}  // namespace mirvane
