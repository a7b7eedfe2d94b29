// The request policy in-process, where many peers are cheap: the table of refused addresses stays
// bounded however many addresses an attacker has.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "RequestPolicy.h"

namespace {

using NyHost::BoundEndpoint;
using NyHost::HttpRequest;
using NyHost::RequestPolicy;

constexpr std::uint16_t kPort = 8443;

// What the server tells of its listening sockets.
std::function<std::vector<BoundEndpoint>()> Bound(std::vector<BoundEndpoint> endpoints) {
    return [endpoints] { return endpoints; };
}

HttpRequest Guess(const std::string& peer) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/routines";
    request.headers = {{"Host", "127.0.0.1:8443"}, {"Authorization", "Bearer wrong-guess-0000000000"}};
    request.remote = peer + ":40000";
    return request;
}

int StatusOf(RequestPolicy& policy, const HttpRequest& request) {
    const auto refusal = policy.Check(request);
    return refusal ? refusal->status : 200;
}

TEST(RequestPolicy, ManyAddressesCannotGrowTheFailureTable) {
    RequestPolicy policy({"127.0.0.1", {}, {}, "the-right-token-0123456789"}, Bound({{"127.0.0.1", kPort}}));
    for (unsigned i = 0; i < RequestPolicy::kFailuresBeforeSlowdown; ++i) {
        EXPECT_EQ(StatusOf(policy, Guess("10.0.0.1")), 401);
    }
    EXPECT_EQ(StatusOf(policy, Guess("10.0.0.1")), 429);
    // As many other addresses as the table holds, each refused once: the first is forgotten.
    for (std::size_t i = 0; i < RequestPolicy::kMaxTrackedAddresses; ++i) {
        EXPECT_EQ(StatusOf(policy, Guess("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256))),
                  401);
    }
    EXPECT_EQ(StatusOf(policy, Guess("10.0.0.1")), 401);
    // The most recent ones are still remembered.
    const std::string recent = "10.1.15.255";
    for (unsigned i = 1; i < RequestPolicy::kFailuresBeforeSlowdown; ++i) {
        EXPECT_EQ(StatusOf(policy, Guess(recent)), 401);
    }
    EXPECT_EQ(StatusOf(policy, Guess(recent)), 429);
}

// On loopback every local client and every page in the operator's browser shares one address, and a page
// can make the browser send credential-less GETs (an image) at will: only presented tokens count as
// guesses, or any page could lock the operator out.
TEST(RequestPolicy, RequestsWithoutCredentialsCannotLockOutTheToken) {
    const std::string token = "the-right-token-0123456789";
    RequestPolicy policy({"127.0.0.1", {}, {}, token}, Bound({{"127.0.0.1", kPort}}));
    HttpRequest bare = Guess("127.0.0.1");
    bare.headers = {{"Host", "127.0.0.1:8443"}, {"Accept", "image/*"}};
    for (unsigned i = 0; i < 3 * RequestPolicy::kFailuresBeforeSlowdown; ++i) {
        EXPECT_EQ(StatusOf(policy, bare), 401);
    }
    HttpRequest right = Guess("127.0.0.1");
    right.headers.back().second = "Bearer " + token;
    EXPECT_EQ(StatusOf(policy, right), 200);
    // Presented tokens still count.
    for (unsigned i = 0; i < RequestPolicy::kFailuresBeforeSlowdown; ++i) {
        EXPECT_EQ(StatusOf(policy, Guess("127.0.0.1")), 401);
    }
    EXPECT_EQ(StatusOf(policy, Guess("127.0.0.1")), 429);
}

int HostStatus(RequestPolicy& policy, const std::string& host) {
    HttpRequest request;
    request.method = "GET";
    request.target = "/routines";
    request.headers = {{"Host", host}};
    return StatusOf(policy, request);
}

TEST(RequestPolicy, HostNamesWithAndWithoutPorts) {
    RequestPolicy policy({"::1", {"Device.Example", "proxy.example:443", "[fd00::5]"}, {}, ""},
                         Bound({{"::1", kPort}}));
    auto status = [&](const std::string& host) { return HostStatus(policy, host); };
    for (const char* allowed : {"[::1]:8443", "device.example", "DEVICE.example:8443", "proxy.example:443",
                                "[fd00::5]", "[fd00::5]:8443"}) {
        EXPECT_EQ(status(allowed), 200) << allowed;
    }
    for (const char* refused : {"::1", "[::1]", "device.example:80", "proxy.example", "proxy.example:8443",
                                "device.example.evil:8443", "[fd00::5]:1", ""}) {
        EXPECT_EQ(status(refused), 421) << refused;
    }
}

// Sockets handed over by a service manager: every one's port goes with every name of ours, and each
// socket's own address is a name of ours too, though the listen address names only the first.
TEST(RequestPolicy, EveryBoundSocketNamesThisServer) {
    RequestPolicy policy({"127.0.0.1", {"device.example"}, {}, ""},
                         Bound({{"127.0.0.1", 8443}, {"::1", 9443}, {"192.0.2.7", 7443}}));
    auto status = [&](const std::string& host) { return HostStatus(policy, host); };
    for (const char* allowed : {"127.0.0.1:8443", "localhost:9443", "127.0.0.1:7443", "[::1]:9443",
                                "[::1]:8443", "192.0.2.7:7443", "192.0.2.7:9443", "device.example:7443"}) {
        EXPECT_EQ(status(allowed), 200) << allowed;
    }
    for (const char* refused : {"localhost:9444", "192.0.2.8:7443", "[::1]", "192.0.2.7", "device.example:80",
                                "evil.example:9443"}) {
        EXPECT_EQ(status(refused), 421) << refused;
    }
}

}  // namespace
