#include "forwarding/net/splice_pipe.hpp"

// Builds that copy every byte through a buffer: Windows, which has no
// socket-to-socket splice, and Linux unless built with MIRVANE_SPLICE. No pipe
// is ever had, so a direction never leaves the copy path.
namespace mirvane {

bool spliceBulkTransfers() {
    return false;
}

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
