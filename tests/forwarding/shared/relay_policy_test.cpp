#include "forwarding/shared/relay_policy.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace mirvane {
namespace {

// Which errors of a completed connect mean a connection was made: only those
// the system sets once the connection is established. Whatever leaves it
// unknown counts as no connection.
TEST(ConnectOutcome, OnlyAResetAfterTheHandshakeCountsAsAConnectedTargetThatFailed) {
    struct Case {
        int error;
        ConnectOutcome outcome;
    };
    const Case cases[] = {
        {0, ConnectOutcome::connected},
        {ECONNRESET, ConnectOutcome::connectedThenFailed},
        {EPIPE, ConnectOutcome::connectedThenFailed},
        {ECONNREFUSED, ConnectOutcome::refused},
        {ECONNABORTED, ConnectOutcome::unreachable},
        {ETIMEDOUT, ConnectOutcome::unreachable},
        {EHOSTUNREACH, ConnectOutcome::unreachable},
        {ENETUNREACH, ConnectOutcome::unreachable},
        {ENOTCONN, ConnectOutcome::unreachable},
        {ECANCELED, ConnectOutcome::unreachable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connectOutcome(std::error_code(c.error, asio::system_category())), c.outcome)
            << c.error;
}

}  // namespace
}  // namespace mirvane
