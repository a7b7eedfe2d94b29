// The host's metrics: the registry and its text rendering in-process (escaping, bounded labels, the
// histogram's arithmetic, counting from many threads), then a real host whose routines complete, abort
// and fail and whose creations are refused for each cause, read back through "/metrics" and checked
// with promtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "HostReplies.h"
#include "Metrics.h"
#include "NyApi/Status.h"
#include "Sync.h"

namespace {

using nlohmann::json;
using NyHost::Metrics;
using NyHost::RefusalCause;
using NyTest::Eventually;
using NyTest::HostProcess;

// Every sample line as "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// promtool's verdict on `text`: its exit status and what it printed. A missing promtool fails.
std::pair<int, std::string> Promtool(const std::string& text) {
    char name[] = "/tmp/metrics-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string output;
    FILE* pipe = popen(("promtool check metrics < " + std::string(name) + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        std::filesystem::remove(name);
        return {-1, "cannot run promtool"};
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pclose(pipe);
    std::filesystem::remove(name);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Metrics, LabelValuesAreEscapedAndEveryLabelSetStaysBounded) {
    Metrics metrics;
    Metrics::CountCreated(metrics.Type("quote\" back\\slash\nline"));
    Metrics::CountCreated(metrics.Type(std::string("bad \xff\xfe utf8")));
    // Methods are case-sensitive tokens: anything but the seven known ones is "other".
    for (const char* method : {"FOO", "get", "GETX", "", "BREW"}) {
        metrics.CountRequest(method, 200, std::chrono::milliseconds(1));
    }
    metrics.CountRequest("GET", 0, std::chrono::milliseconds(1));    // not a status: the server's fault
    metrics.CountRequest("GET", 999, std::chrono::milliseconds(1));  // likewise
    metrics.CountRequest("DELETE", 404, std::chrono::milliseconds(1));
    const std::string text = metrics.Render({});
    const auto samples = Samples(text);

    EXPECT_EQ(samples.at(R"(routine_host_routines_created_total{type="quote\" back\\slash\nline"})"), 1);
    EXPECT_EQ(samples.at("routine_host_routines_created_total{type=\"bad \xEF\xBF\xBD\xEF\xBF\xBD utf8\"}"),
              1);
    EXPECT_TRUE(NyHost::IsValidUtf8(text));
    EXPECT_EQ(samples.at(R"(routine_host_http_requests_total{method="other",code="2xx"})"), 5);
    EXPECT_EQ(samples.at(R"(routine_host_http_requests_total{method="GET",code="5xx"})"), 2);
    EXPECT_EQ(samples.at(R"(routine_host_http_requests_total{method="DELETE",code="4xx"})"), 1);
    std::size_t requestSeries = 0;
    for (const auto& [name, value] : samples) {
        requestSeries += name.rfind("routine_host_http_requests_total{", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(requestSeries, 3u);  // series appear once counted, never per method text
    const auto [status, output] = Promtool(text);
    EXPECT_EQ(status, 0) << output << text;
}

TEST(Metrics, DurationHistogramIsCumulativeWithInfinitySumAndCount) {
    using std::chrono::microseconds;
    Metrics metrics;
    metrics.CountRequest("GET", 200, microseconds(100));         // below the first bound
    metrics.CountRequest("GET", 200, microseconds(1000));        // exactly on a bound: counted in it
    metrics.CountRequest("GET", 200, microseconds(300000));      // between 0.25 and 0.5
    metrics.CountRequest("GET", 200, std::chrono::seconds(20));  // past the last bound
    const auto samples = Samples(metrics.Render({}));
    const auto bucket = [&](const std::string& le) {
        return samples.at("routine_host_http_request_duration_seconds_bucket{method=\"GET\",le=\"" + le +
                          "\"}");
    };
    EXPECT_EQ(bucket("0.0005"), 1);
    EXPECT_EQ(bucket("0.001"), 2);
    EXPECT_EQ(bucket("0.25"), 2);
    EXPECT_EQ(bucket("0.5"), 3);
    EXPECT_EQ(bucket("10"), 3);
    EXPECT_EQ(bucket("+Inf"), 4);
    EXPECT_EQ(samples.at(R"(routine_host_http_request_duration_seconds_count{method="GET"})"), 4);
    EXPECT_NEAR(samples.at(R"(routine_host_http_request_duration_seconds_sum{method="GET"})"), 20.3011, 1e-9);
    EXPECT_EQ(samples.count(R"(routine_host_http_request_duration_seconds_count{method="POST"})"), 0u);
}

TEST(Metrics, FailedCreationRepliesMapToTheirCauses) {
    using Ny::Status::InvalidValue;
    using Ny::Status::NotFound;
    using Ny::Status::Refused;
    struct Case {
        int http;
        int engine;
        bool created;
        bool running;
        std::optional<RefusalCause> cause;
    };
    const Case cases[] = {
        {409, Refused, false, false, RefusalCause::Limit},
        {409, Refused, false, true, RefusalCause::Busy},
        {404, NotFound, false, false, RefusalCause::UnknownType},
        {400, InvalidValue, false, false, RefusalCause::InvalidRequest},
        // A routine that was announced and then removed before its first continue is no refusal.
        {404, NotFound, true, false, std::nullopt},
        // A factory that made nothing is a failure, not a refusal; success is neither.
        {500, Ny::Status::NoFactory, false, false, std::nullopt},
        {201, Ny::Status::Wrapped, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Metrics::CreationRefusal(c.http, c.engine, c.created, c.running), c.cause)
            << c.http << " " << c.engine << " created " << c.created << " running " << c.running;
    }
}

TEST(Metrics, CountingFromManyThreadsWhileRenderingLosesNothing) {
    Metrics metrics;
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            EXPECT_FALSE(metrics.Render({}).empty());
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&metrics, t] {
            for (int i = 0; i < kRounds; ++i) {
                metrics.CountRequest(i % 2 == 0 ? "GET" : "PATCH", 200, std::chrono::microseconds(i));
                // New slots are made while others count into theirs and the reader lists them.
                auto& type = metrics.Type("Type" + std::to_string((t * kRounds + i) % 50));
                Metrics::CountCreated(type);
                Metrics::CountFinished(type, NyCommon::RoutineState::Completed);
                metrics.CountRefusal(RefusalCause::Busy);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done = true;
    reader.join();
    const auto samples = Samples(metrics.Render({}));
    const double half = kThreads * kRounds / 2.0;
    EXPECT_EQ(samples.at(R"(routine_host_http_requests_total{method="GET",code="2xx"})"), half);
    EXPECT_EQ(samples.at(R"(routine_host_http_request_duration_seconds_count{method="PATCH"})"), half);
    EXPECT_EQ(samples.at(R"(routine_host_routine_creations_refused_total{cause="busy"})"),
              kThreads * kRounds);
    double created = 0;
    double completed = 0;
    for (const auto& [name, value] : samples) {
        created += name.rfind("routine_host_routines_created_total{", 0) == 0 ? value : 0;
        completed += name.find("outcome=\"completed\"") != std::string::npos ? value : 0;
    }
    EXPECT_EQ(created, kThreads * kRounds);
    EXPECT_EQ(completed, kThreads * kRounds);
}

// A plug-in folder with the sample routines, the faulty ones and a file that is no plug-in.
class MetricsFolder {
  public:
    MetricsFolder() {
        char name[] = "/tmp/host-metrics-XXXXXX";
        folder = mkdtemp(name);
        std::filesystem::copy_file(std::filesystem::path(NYR_PLUGIN_DIR) / "sample_routines.so",
                                   folder / "sample_routines.so");
        std::filesystem::copy_file(std::filesystem::path(NYR_FAULTY_PLUGIN_DIR) / "faulty_routines.so",
                                   folder / "faulty_routines.so");
        std::FILE* junk = std::fopen((folder / "junk.so").c_str(), "w");
        std::fputs("not a library", junk);
        std::fclose(junk);
    }
    ~MetricsFolder() { std::filesystem::remove_all(folder); }
    std::string Path() const { return folder.string(); }

  private:
    std::filesystem::path folder;
};

// Creates a routine of `type`, waits until it reaches `state` and deletes it.
void RunToState(HostProcess& host, const std::string& type, int state, const std::string& id) {
    ASSERT_EQ(host.Request("POST", "/routines", json{{"type", type}}).status, 201) << type;
    if (state == 4) {
        EXPECT_EQ(host.Request("POST", "/routines/" + id + "/commands/abort").status, 200);
    }
    ASSERT_TRUE(Eventually([&] { return host.RoutineState(id) == state; })) << id;
    EXPECT_EQ(host.Request("DELETE", "/routines/" + id).status, 204);
}

// A file whose existence lets the holding plug-in's abort return (see HoldingPlugin.cpp).
class Gate {
  public:
    Gate() {
        char pattern[] = "/tmp/nyr-gate-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Gate() { std::filesystem::remove_all(dir); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    std::string Variable() const { return "NYR_TEST_GATE=" + (dir / "open").string(); }
    // The routine's code runs and its abort will hold.
    bool Running() const { return std::filesystem::exists(dir / "open.running"); }
    void Open() const {
        std::FILE* file = std::fopen((dir / "open").c_str(), "w");
        std::fclose(file);
    }

  private:
    std::filesystem::path dir;
};

// Every thread for waiting requests held by factory restores that wait for an abort the plug-in holds:
// the transport turns the next creation away before the handler sees it, and it counts as refused.
TEST(HostMetrics, CreationsTheTransportTurnsAwayAreCountedAsRefused) {
    constexpr int kWaitingThreads = 32;  // the host's bound on requests that wait
    const Gate gate;
    HostProcess host({"--plugins", NYR_HOLDING_PLUGIN_DIR}, {gate.Variable()});
    ASSERT_EQ(host.Request("POST", "/routines", json{{"type", "HoldsAbort"}}).status, 201) << host.Log();
    ASSERT_TRUE(Eventually([&] { return gate.Running(); }, std::chrono::seconds(20))) << host.Log();
    // More restores than threads: a probing creation below may take a thread for a moment before the
    // last restores are read, and turn one of them away; the spare ones still fill every thread.
    constexpr int kSpareRestores = 8;
    std::vector<std::unique_ptr<NyTest::HttpConnection>> restores;
    for (int i = 0; i < kWaitingThreads + kSpareRestores; ++i) {
        restores.push_back(std::make_unique<NyTest::HttpConnection>(host.Port(), std::chrono::seconds(60)));
        ASSERT_TRUE(restores.back()->SendRaw("POST /system/commands/factoryRestore HTTP/1.1\r\n" +
                                             host.HostHeader() + "\r\nContent-Length: 0\r\n\r\n"));
    }
    // Until they all wait, an unknown type is the engine's refusal; then the transport's.
    int transportRefusals = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            const auto reply = host.Request("POST", "/routines", json{{"type", "NoSuchType"}});
            transportRefusals += reply.status == 503 ? 1 : 0;
            return reply.status == 503;
        },
        std::chrono::seconds(30)))
        << host.Log();
    // A request is counted once its reply is written, so its client may read the reply first.
    EXPECT_TRUE(Eventually([&] {
        const auto samples = Samples(host.Request("GET", "/metrics").body);
        return samples.at(R"(routine_host_routine_creations_refused_total{cause="busy"})") ==
               transportRefusals;
    })) << host.Request("GET", "/metrics").body;

    gate.Open();
    // Every restore is answered: those that found every thread taken are turned away (503), which counts
    // no creation.
    for (auto& restore : restores) {
        const int status = restore->ReadReply().status;
        EXPECT_TRUE(status == 200 || status == 503) << status;
    }
}

TEST(HostMetrics, RoutinesRefusalsAndPluginsAreCountedAsTheyHappen) {
    const MetricsFolder plugins;
    HostProcess host({"--plugins", plugins.Path()});
    RunToState(host, "SelfTest", 3, "SelfTest-0");
    RunToState(host, "ThrowInRun", 5, "ThrowInRun-1");
    RunToState(host, "ThrowInCompletion", 5, "ThrowInCompletion-2");
    RunToState(host, "Stubborn", 4, "Stubborn-3");
    // Deleted while its code still runs: ended by the deletion, so aborted.
    ASSERT_EQ(host.Request("POST", "/routines", json{{"type", "Stubborn"}}).status, 201);
    ASSERT_EQ(host.Request("DELETE", "/routines/Stubborn-4").status, 204);

    // Refusals, one cause at a time.
    ASSERT_EQ(host.Request("POST", "/routines", json{{"type", "Stubborn"}}).status, 201);
    EXPECT_EQ(host.Request("POST", "/routines", json{{"type", "SelfTest"}}).status, 409);  // limit
    EXPECT_EQ(host.Request("DELETE", "/routines/*").status, 204);                          // a clear
    EXPECT_EQ(host.Request("POST", "/routines", json{{"type", "NoSuchType"}}).status, 404);
    EXPECT_EQ(host.Request("POST", "/routines", json{{"typo", "SelfTest"}}).status, 400);
    EXPECT_EQ(host.Request("POST", "/routines", std::string("{\"type\":\"\xff\"}")).status, 400);
    EXPECT_EQ(host.Request("PUT", "/system", json{{"runState", 1}}).status, 204);
    EXPECT_EQ(host.Request("POST", "/routines", json{{"type", "SelfTest"}}).status, 409);  // busy
    EXPECT_EQ(host.Request("PUT", "/system", json{{"runState", 0}}).status, 204);
    EXPECT_EQ(host.Request("POST", "/routines", json{{"type", "MakesNothing"}}).status, 500);  // no refusal

    const auto reply = host.Request("GET", "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto samples = Samples(reply.body);
    const auto value = [&](const std::string& name) {
        const auto it = samples.find("routine_host_" + name);
        return it == samples.end() ? -1.0 : it->second;
    };
    EXPECT_EQ(value(R"(routines_created_total{type="SelfTest"})"), 1);
    EXPECT_EQ(value(R"(routines_created_total{type="Stubborn"})"), 3);
    EXPECT_EQ(value(R"(routines_finished_total{type="SelfTest",outcome="completed"})"), 1);
    EXPECT_EQ(value(R"(routines_finished_total{type="ThrowInRun",outcome="failed"})"), 1);
    EXPECT_EQ(value(R"(routines_finished_total{type="ThrowInCompletion",outcome="failed"})"), 1);
    EXPECT_EQ(value(R"(routines_finished_total{type="Stubborn",outcome="aborted"})"), 3);
    EXPECT_EQ(value(R"(routines_finished_total{type="Stubborn",outcome="completed"})"), 0);
    EXPECT_EQ(value("routines_live"), 0);
    EXPECT_EQ(value(R"(routine_creations_refused_total{cause="limit"})"), 1);
    EXPECT_EQ(value(R"(routine_creations_refused_total{cause="unknown_type"})"), 1);
    EXPECT_EQ(value(R"(routine_creations_refused_total{cause="invalid_request"})"), 2);
    EXPECT_EQ(value(R"(routine_creations_refused_total{cause="busy"})"), 1);
    EXPECT_EQ(value(R"(routine_creations_refused_total{cause="shutting_down"})"), 0);
    // The unknown type never became a label.
    EXPECT_EQ(reply.body.find("NoSuchType"), std::string::npos);
    EXPECT_EQ(value("plugin_libraries_loaded"), 2);
    EXPECT_EQ(value("plugin_libraries_refused_total"), 1);
    EXPECT_EQ(value("event_clients"), 0);
    EXPECT_GT(value("start_time_seconds"), 1.7e9);
    const auto [status, output] = Promtool(reply.body);
    EXPECT_EQ(status, 0) << output << reply.body;
}

TEST(HostMetrics, EveryAnsweredRequestIsCountedByMethodAndClassWithItsDuration) {
    const std::string token = "0123456789abcdef-requests";
    HostProcess host({"--token", token});
    const std::string bearer = "Authorization: Bearer " + token;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.Request("PATCH", "/system", json{{"runState", 0}}.dump(), {bearer}).status, 204);
    }
    EXPECT_EQ(host.Request("PATCH", "/system", json{{"runState", -1}}.dump(), {bearer}).status, 400);
    EXPECT_EQ(host.Request("PATCH", "/system", json{{"runState", 0}}).status, 401);  // the filter's refusal
    // A method no one knows is counted, under "other", whatever the transport answered.
    NyTest::HttpConnection connection(host.Port());
    ASSERT_TRUE(connection.SendRaw("BREW /system HTTP/1.1\r\n" + host.HostHeader() + "\r\n" + bearer +
                                   "\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_GE(connection.ReadReply().status, 400);

    // Counted once each reply is written, which may follow the client's read: read until all are in.
    std::map<std::string, double> samples;
    const auto value = [&](const std::string& name) {
        const auto it = samples.find("routine_host_" + name);
        return it == samples.end() ? 0.0 : it->second;
    };
    const auto countedAll = [&] {
        samples = Samples(host.Request("GET", "/metrics", "", {bearer}).body);
        return value(R"(http_requests_total{method="PATCH",code="2xx"})") == 3 &&
               value(R"(http_requests_total{method="PATCH",code="4xx"})") == 2 &&
               value(R"(http_request_duration_seconds_count{method="other"})") == 1;
    };
    ASSERT_TRUE(Eventually(countedAll)) << "the requests were never all counted";
    EXPECT_EQ(value(R"(http_request_duration_seconds_count{method="PATCH"})"), 5);
    EXPECT_EQ(value(R"(http_request_duration_seconds_bucket{method="PATCH",le="+Inf"})"), 5);
    EXPECT_GT(value(R"(http_request_duration_seconds_sum{method="PATCH"})"), 0);
    EXPECT_EQ(value("event_clients_dropped_total"), 0);

    // An open event stream is a client until it goes.
    NyTest::HttpConnection events(host.Port());
    ASSERT_TRUE(
        events.SendRaw("GET /events HTTP/1.1\r\n" + host.HostHeader() + "\r\n" + bearer + "\r\n\r\n"));
    events.ReadUntil([](const std::string& data) { return data.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(Eventually([&] {
        samples = Samples(host.Request("GET", "/metrics", "", {bearer}).body);
        return value("event_clients") == 1;
    }));
}

TEST(HostMetrics, MetricsNeedTheTokenAndAnswerReadsOnly) {
    const std::string token = "0123456789abcdef-metrics";
    HostProcess host({"--token", token});
    EXPECT_EQ(host.Request("GET", "/metrics").status, 401);
    EXPECT_EQ(host.Request("GET", "/metrics", "", {"Authorization: Bearer wrong-token-0123456789"}).status,
              401);
    const std::string bearer = "Authorization: Bearer " + token;
    const auto read = host.Request("GET", "/metrics?x=1", "", {bearer});
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.Header("Cache-Control"), "no-store");
    // HEAD by hand: a reply to it announces a length it does not send.
    NyTest::HttpConnection connection(host.Port());
    ASSERT_TRUE(
        connection.SendRaw("HEAD /metrics HTTP/1.1\r\n" + host.HostHeader() + "\r\n" + bearer + "\r\n\r\n"));
    const std::string head = connection.ReadUntil(
        [](const std::string& data) { return data.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("text/plain; version=0.0.4"), std::string::npos) << head;
    const auto post = host.Request("POST", "/metrics", "{}", {bearer});
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
    EXPECT_EQ(post.Json()["status"], 0);
}

}  // namespace
