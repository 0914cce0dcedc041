#include "forwarding/net/splice_pipe.hpp"

// Windows has no socket-to-socket splice: no pipe is ever had, so a direction
// never leaves the copy path.
namespace mirvane {

SplicePipe::~SplicePipe() = default;

bool SplicePipe::acquire() {
    return false;
}

void SplicePipe::release() {}

std::size_t SplicePipe::fillFrom(asio::ip::tcp::socket::native_handle_type,
                                 std::error_code& error) {
    error = asio::error::operation_not_supported;
    return 0;
}

std::size_t SplicePipe::drainTo(asio::ip::tcp::socket::native_handle_type, std::error_code& error) {
    error = asio::error::operation_not_supported;
    return 0;
}

}  // namespace mirvane
