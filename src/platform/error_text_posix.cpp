#include "platform/error_text.hpp"

namespace mirvane {

// POSIX systems describe errors in the C locale's text, which is ASCII.
std::string errorText(const std::error_code& error) {
    return error.message();
}

}  // namespace mirvane
