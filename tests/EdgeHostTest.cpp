// The sample host as a user starts it: a process of its own with a private home folder.

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <tuple>

#include "Await.h"
#include "Broker.h"
#include "RawHttp.h"
#include "Sandbox.h"

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

const std::string kConfigFile = "kelhost/edge_host.json";
const std::string kLocal = "Connection: close\r\nHost: 127.0.0.1\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

class EdgeHost {
public:
    ~EdgeHost() {
        if (!_process) return;
        signal(SIGKILL);
        exitCode();
    }

    /// Its web API gets any free port, unless there is a configuration file.
    void start(std::vector<std::string> options) {
        const std::string home = _home.path, run = "exec \"$@\" >" + home + "/output 2>&1";
        options.insert(options.begin(), {"-c", run, "sh", EDGE_HOST, "--default=http.port=0"});
        _process.emplace(
            Poco::Process::launch("/bin/sh", options, nullptr, nullptr, nullptr,
                                  {{"XDG_CONFIG_HOME", home}, {"XDG_DATA_HOME", home}}));
    }

    void signal(int number) const { ::kill(_process->id(), number); }

    /// Waits for its end; that by a signal counts as over 255.
    int exitCode() {
        const int code = _process->wait();
        _process.reset();
        return code;
    }

    /// All that it has printed, of which its log is part.
    std::string output() const { return contentOf(_home.path / "output"); }

    bool awaitLog(const std::string& text) const {
        const bool logged = await([&] { return output().find(text) != std::string::npos; });
        EXPECT_TRUE(logged) << "not logged: " << text << "\n" << output();
        return logged;
    }

    /// The port of its web API, once that serves.
    Poco::UInt16 webPort() const {
        const std::string before = "status page: http://127.0.0.1:";
        if (!awaitLog(before)) return 0;
        const std::string text = output();
        return static_cast<Poco::UInt16>(std::stoi(text.substr(text.find(before) + before.size())));
    }

    /// The reply of its web API, once that serves.
    std::string ask(const std::string& line, const std::string& headers = kLocal,
                    const std::string& body = "") const {
        return RawClient(webPort()).send(request(line, body, headers)).read();
    }

    void writeConfig(const std::string& text) const { _home.write(kConfigFile, text); }
    std::string config() const { return contentOf(_home.path / kConfigFile); }

private:
    TempFolder _home;
    std::optional<Poco::ProcessHandle> _process;
};

TEST(EdgeHost, EndsWithOneLineWhereItCannotUseWhatItIsGivenAndLeavesItsFileAlone) {
    EdgeHost other;
    other.start({"--role=server"});
    const std::string taken = std::to_string(other.webPort());
    const std::vector<std::tuple<std::vector<std::string>, std::string, int, std::string>> cases = {
        {{"--help", "--role=server"}, "", 0, "usage: edge_host"},
        {{"--rolle=server"}, "", 64, "edge_host: Unknown option specified: rolle"},
        {{"--role=boss"}, "", 64, "edge_host: Invalid option argument"},
        {{"stray"}, "", 64, "edge_host: unexpected argument stray"},
        {{"--default=mqtt.address"}, "", 64, "edge_host: Invalid argument: no KEY=VALUE"},
        {{"--default=mqtt.adress=x"}, "", 78, "edge_host: Invalid argument: no such setting"},
        {{}, R"({"alarms": {"limit": "high"}})", 78, "setting alarms.limit"},
        {{}, R"({"bus": {"askEveryMs": []}})", 78, "setting bus.askEveryMs"},
        {{}, R"({"host": {"role": "boss"}})", 78, "setting host.role"},
        {{}, R"({"http": {"port": "65536"}})", 78, "setting http.port"},
        {{}, R"({"http": {"port": )" + taken + "}}", 78, "no web API at 127.0.0.1, port " + taken},
        {{}, R"({"http": {"address": "0.0.0.0", "port": )" + taken + "}}", 78, "no web API at 0"},
    };
    for (const auto& [options, config, exitCode, says] : cases) {
        SCOPED_TRACE(says);
        EdgeHost host;
        if (!config.empty()) host.writeConfig(config);
        host.start(options);
        EXPECT_EQ(exitCode, host.exitCode());
        EXPECT_NE(std::string::npos, host.output().find(says)) << host.output();
        EXPECT_EQ(config, host.config());
    }
}

TEST(EdgeHost, EndsCleanlyWithoutABrokerAndWithABrokenConfiguration) {
    const std::string broken = R"({"mqtt": )";
    EdgeHost host;
    host.writeConfig(broken);
    host.start({"--default=mqtt.address=tcp://127.0.0.1:" + std::to_string(freePort())});
    ASSERT_TRUE(host.awaitLog("no connection to tcp://127.0.0.1:"));
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.exitCode());
    EXPECT_TRUE(host.awaitLog("Log destroyed"));
    EXPECT_EQ(broken, host.config());
}

TEST(EdgeHost, TwoRolesTalkAndCountWhatWasDelivered) {
    Broker broker;
    EdgeHost server, microservice;
    const std::string address = "--default=mqtt.address=" + broker.address();
    server.start({"--role=server", address, "--default=bus.askEveryMs=100"});
    microservice.start({"--role=microservice", address, "--default=bus.askEveryMs=100"});
    ASSERT_TRUE(server.awaitLog("answer from \"edge-microservice\" to request "));
    ASSERT_TRUE(microservice.awaitLog("answer from \"edge-server\" to request "));
    ASSERT_TRUE(server.awaitLog("Success to subscribe topic /plant1/sensors/#"));
    ASSERT_TRUE(microservice.awaitLog("Success to subscribe topic /plant1/alarms"));

    // Peers send what they like: none of it may end the host or pass for a log line of its own.
    broker.publish("/kelbus/plant1/server/requests", R"({"api":"state"})");
    broker.publish("/kelbus/plant1/server/requests", R"({"api":"state","replyTo":"/kelbus/#"})");
    broker.publish("/kelbus/plant1/server/requests", R"({"api":null,"replyTo":{}})");
    broker.publish("/plant1/sensors/a", R"({"sensor":"a\nforged","value":91.5,"seq":[]})", 1);
    broker.publish("/plant1/sensors/a", R"({"sensor":[],"value":91.5,"seq":7})", 1);
    EXPECT_TRUE(server.awaitLog("request without a usable \"replyTo\": \"/kelbus/#\""));
    EXPECT_TRUE(server.awaitLog("odd reading #7: no usable sensor"));
    EXPECT_TRUE(server.awaitLog(R"(reading #0 "a\nforged" = 91.5)"));
    EXPECT_TRUE(microservice.awaitLog(R"(alarm {"api":"alarm","limit":90,"sensor":"a\nforged")"));

    const std::regex summary(R"(QoS 1 ([1-9]\d*), QoS 2 ([1-9]\d*); confirmed (\d+))");
    for (EdgeHost* host : {&server, &microservice}) {
        host->signal(SIGINT);
        EXPECT_EQ(0, host->exitCode());
        std::smatch counts;
        const std::string log = host->output();
        ASSERT_TRUE(std::regex_search(log, counts, summary)) << log;
        EXPECT_EQ(std::stoi(counts[3]), std::stoi(counts[1]) + std::stoi(counts[2])) << log;
    }
    EXPECT_TRUE(server.awaitLog(R"("alarms":1,"odd":1,)"));
}

TEST(EdgeHost, ShowsItsStateButNoSecretsOverItsWebApi) {
    Broker broker;
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address(),
                "--default=mqtt.username=edge", "--default=mqtt.password=hunter2",
                "--default=hook.on_server_keepalive=http://127.0.0.1:1/?secret=hunter3",
                "--default=scan.folder=http://me:hunter4@example"});
    ASSERT_TRUE(host.awaitLog("connected to tcp://127.0.0.1:"));
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"GET /", "302", "Location: /status"},
        {"GET /status", "200", "</html>"},
        {"GET /index/api/alive", "200", R"({"code": 0, "msg": "success"})"},
        {"GET /index/api/getApiList", "200", R"("path":"/index/api/publish")"},
        {"GET /index/api/state", "200", R"("connected":true)"},
        {"GET /index/api/log?lines=200", "200", "server is up"},
        {"GET /index/api/log?lines=0", "200", R"("lines":[])"},
        {"GET /index/api/messages?limit=-1", "200", R"("messages":[)"},
        {"GET /index/api/settings", "200", R"("password":"***","username":"edge")"},
    };
    for (const auto& [line, status, says] : cases) {
        const std::string reply = host.ask(line);
        EXPECT_EQ(status, reply.substr(9, 3)) << line;
        EXPECT_NE(std::string::npos, reply.find(says)) << says << " in " << reply;
    }
    const std::string settings = host.ask("GET /index/api/settings");
    for (const char* secret : {"hunter", "vellum", "7d41a0c2"})
        EXPECT_EQ(std::string::npos, settings.find(secret)) << secret << " in " << settings;
}

TEST(EdgeHost, PublishesForItsOwnPageOnly) {
    Broker broker;
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address()});
    const auto publish = [&](const std::string& headers, const std::string& body) {
        return host.ask("POST /index/api/publish", headers, body).substr(9, 3);
    };
    const std::string wanted = R"({"topic":"/plant1/sensors/a","message":{"sensor":"wanted"}})";
    const std::string forged = R"({"topic":"/plant1/sensors/a","message":{"sensor":"forged"}})";
    ASSERT_TRUE(host.awaitLog("Success to subscribe topic /plant1/sensors/#"));
    ASSERT_TRUE(await([&] { return publish(kLocal + kJson, wanted) == "200"; }));
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {kLocal + kJson + "Origin: http://example.com\r\n", forged, "403"},
        {kLocal + kJson + "Origin: null\r\n", forged, "403"},
        {kLocal + kJson + "Origin: http://127.0.0.1:1\r\n", forged, "403"},
        {"Host: example.com\r\n" + kJson, forged, "403"},
        {"Host: 127.0.0.1.example.com\r\n" + kJson, forged, "403"},
        {"Host: [\r\n" + kJson, forged, "403"},
        {kLocal, forged, "415"},
        {kLocal + "Content-Type: text/plain\r\n", forged, "415"},
        {kLocal + kJson, R"({"topic":"/plant1/#","message":{"sensor":"forged"}})", "400"},
        {kLocal + kJson, R"({"topic":null,"message":{"sensor":"forged"}})", "400"},
        {kLocal + kJson, R"({"topic":"/a","message":["forged"]})", "400"},
        {kLocal + kJson, R"({"topic":"/a","message":{"sensor":"forged"},"qos":3})", "400"},
        {kLocal + kJson + "Origin: http://127.0.0.1\r\n", wanted, "200"},
        {"Host: [::1]:80\r\nContent-Type: application/json; charset=utf-8\r\n", wanted, "200"},
    };
    for (const auto& [headers, body, status] : cases)
        EXPECT_EQ(status, publish(headers, body)) << headers << body;
    EXPECT_EQ("405", host.ask("PUT /index/api/publish", kLocal + kJson, forged).substr(9, 3));
    // Lists what was published as well as what arrived.
    EXPECT_TRUE(host.awaitLog("odd reading #0: no usable value"));
    const std::string messages = host.ask("GET /index/api/messages?limit=100");
    EXPECT_NE(std::string::npos, messages.find("wanted"));
    EXPECT_EQ(std::string::npos, messages.find("forged")) << messages;
}

}  // namespace
