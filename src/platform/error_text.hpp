#pragma once

#include <string>
#include <system_error>

namespace mirvane {

// The platform's description of an error, as UTF-8 text for the console.
std::string errorText(const std::error_code& error);

}  // namespace mirvane
