// The sample host as a user starts it: a process of its own with private home folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "RawHttp.h"

namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// How many deliveries were confirmed, by the host's summary; -1 if not all of them.
int allDeliveriesConfirmed(const std::string& log) {
    const std::regex summary(R"(QoS 1 (\d+), QoS 2 (\d+); confirmed (\d+))");
    std::smatch found;
    if (!std::regex_search(log, found, summary)) return -1;
    const int confirmed = std::stoi(found[3]);
    return std::stoi(found[1]) + std::stoi(found[2]) == confirmed ? confirmed : -1;
}

class EdgeHost {
public:
    EdgeHost() {
        char folder[] = "/tmp/kel-edge-XXXXXX";
        _home = ::mkdtemp(folder);
    }

    ~EdgeHost() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        fs::remove_all(_home);
    }

    void writeConfig(const std::string& text) {
        fs::create_directories(_home / "kelhost");
        std::ofstream(configFile()) << text;
    }

    void start(const std::vector<std::string>& options) {
        std::vector<std::string> words{EDGE_HOST, "--default=http.port=0"};  // any that is free
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string output = (_home / "output").string();
        ::setenv("XDG_CONFIG_HOME", _home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", _home.c_str(), 1);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_CREAT | O_WRONLY, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        ASSERT_EQ(0, posix_spawn(&_pid, EDGE_HOST, &files, nullptr, argv.data(), environ));
        posix_spawn_file_actions_destroy(&files);
    }

    void signal(int number) { ::kill(_pid, number); }

    /// Waits for its end; a process that dies by a signal counts as its negative number.
    int exitCode() {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    bool awaitLog(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "not logged: " << text << "\n" << log();
        return false;
    }

    /// The port of its web API, once that serves.
    int webPort() const {
        const std::string before = "status page: http://127.0.0.1:";
        if (!awaitLog(before)) return 0;
        const std::string text = log();
        return std::stoi(text.substr(text.find(before) + before.size()));
    }

    std::string output() const { return contentOf(_home / "output"); }
    fs::path configFile() const { return _home / "kelhost" / "edge_host.json"; }

    std::string log() const {
        std::string all;
        if (!fs::exists(_home / "kelhost")) return all;
        for (const auto& entry : fs::directory_iterator(_home / "kelhost")) {
            if (entry.path().extension() == ".log") all += contentOf(entry.path());
        }
        return all;
    }

private:
    fs::path _home;
    pid_t _pid = -1;
};

TEST(EdgeHost, AnswersACommandLineItCannotUseWithOneLine) {
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: edge_host"},
        {{"--help", "--role=server"}, 0, "--role=ROLE"},
        {{"--rolle=server"}, 64, "edge_host: Unknown option specified: rolle"},
        {{"--role=boss"}, 64, "edge_host: Invalid option argument"},
        {{"--role"}, 64, "edge_host: Missing option argument"},
        {{"stray"}, 64, "edge_host: unexpected argument stray"},
        {{"--default=mqtt.address"}, 64, "edge_host: Invalid argument: no KEY=VALUE"},
        {{"--default=mqtt.adress=x"}, 78, "edge_host: Invalid argument: no such setting"},
    };
    for (const auto& [options, exitCode, says] : cases) {
        SCOPED_TRACE(says);
        EdgeHost host;
        host.start(options);
        EXPECT_EQ(exitCode, host.exitCode());
        EXPECT_NE(std::string::npos, host.output().find(says)) << host.output();
        EXPECT_FALSE(fs::exists(host.configFile()));
    }
}

TEST(EdgeHost, RefusesSettingsOfTheWrongTypeAndLeavesTheFileAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"alarms": {"limit": "high"}})", "setting alarms.limit"},
        {R"({"bus": {"askEveryMs": []}})", "setting bus.askEveryMs"},
        {R"({"host": {"role": "boss"}})", "setting host.role"},
        {R"({"http": {"port": "65536"}})", "setting http.port"},
    };
    for (const auto& [config, says] : cases) {
        SCOPED_TRACE(config);
        EdgeHost host;
        host.writeConfig(config);
        host.start({});
        EXPECT_EQ(78, host.exitCode());
        EXPECT_NE(std::string::npos, host.output().find(says)) << host.output();
        EXPECT_EQ(config, contentOf(host.configFile()));
    }
}

TEST(EdgeHost, EndsCleanlyOnASignalWithoutABrokerAndWithABrokenConfiguration) {
    const std::string broken = R"({"mqtt": )";
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        EdgeHost host;
        host.writeConfig(broken);
        host.start({"--role=server",
                    "--default=mqtt.address=tcp://127.0.0.1:" + std::to_string(freePort())});
        ASSERT_TRUE(host.awaitLog("no connection to tcp://127.0.0.1:"));
        host.signal(number);
        EXPECT_EQ(0, host.exitCode());
        EXPECT_TRUE(host.awaitLog("Log destroyed"));
        EXPECT_EQ(broken, contentOf(host.configFile()));
    }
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

    for (EdgeHost* host : {&server, &microservice}) {
        host->signal(SIGTERM);
        EXPECT_EQ(0, host->exitCode());
        EXPECT_GE(allDeliveriesConfirmed(host->log()), 3) << host->log();
    }
    EXPECT_TRUE(server.awaitLog(R"("alarms":1,"odd":1,)"));
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string statusOf(const std::string& reply) {
    return reply.substr(9, 3);
}

const std::string kLocal = "Connection: close\r\nHost: 127.0.0.1\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

TEST(EdgeHost, AnswersAndShowsItsStateOverItsWebApi) {
    Broker broker;
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address(),
                "--default=mqtt.username=edge", "--default=mqtt.password=hunter2",
                "--default=hook.on_server_keepalive=http://127.0.0.1:1/?secret=hunter3",
                "--default=scan.folder=http://me:hunter4@example"});
    const int port = host.webPort();
    ASSERT_TRUE(host.awaitLog("connected to tcp://127.0.0.1:"));
    struct Case {
        std::string target, status, says;
    };
    const std::string api = "/index/api/";
    const std::vector<Case> cases = {
        {"/", "302", "Location: /status"},
        {"/status", "200", "</html>"},
        {api + "alive", "200", R"({"code": 0, "msg": "success"})"},
        {api + "getApiList", "200", R"("path":"/index/api/publish")"},
        {api + "state", "200", R"("connected":true)"},
        {api + "state", "200", R"("pendingTasks":0)"},
        {api + "log?lines=200", "200", "server is up"},
        {api + "log?lines=0", "200", R"("lines":[])"},
        {api + "messages?limit=-1", "200", R"("messages":[)"},
        {api + "settings", "200", R"("limit":90)"},
        {api + "settings", "200", R"("password":"***","username":"edge")"},
        {"/index/api", "200", R"({"code": -1, "msg": "api not found"})"},
    };
    for (const auto& [target, status, says] : cases) {
        SCOPED_TRACE(target + " " + says);
        const std::string reply = rawExchange(port, request("GET", target, kLocal));
        EXPECT_EQ(status, statusOf(reply));
        EXPECT_NE(std::string::npos, reply.find(says)) << reply;
    }
    const std::string all = rawExchange(port, request("GET", api + "settings", kLocal));
    for (const char* secret : {"hunter", "vellum", "7d41a0c2"})
        EXPECT_EQ(std::string::npos, all.find(secret)) << secret << " in " << all;
}

TEST(EdgeHost, PublishesForItsOwnPageOnly) {
    Broker broker;
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address()});
    const int port = host.webPort();
    ASSERT_TRUE(host.awaitLog("Success to subscribe topic /plant1/sensors/#"));
    const std::string first = R"({"topic":"/plant1/first","message":{}})";
    ASSERT_TRUE(await([&] {
        const auto post = request("POST", "/index/api/publish", kLocal + kJson, first);
        return statusOf(rawExchange(port, post)) == "200";
    }));
    const std::string forged = R"({"topic":"/plant1/sensors/a","message":{"sensor":"forged"}})";
    const std::string wanted = R"({"topic":"/plant1/sensors/a","message":{"sensor":"wanted"}})";
    struct Case {
        std::string method, headers, body, status;
    };
    const std::vector<Case> cases = {
        {"POST", kLocal + kJson + "Origin: http://example.com\r\n", forged, "403"},
        {"POST", kLocal + kJson + "Origin: null\r\n", forged, "403"},
        {"POST", kLocal + kJson + "Origin: http://127.0.0.1:1\r\n", forged, "403"},
        {"POST", "Host: example.com\r\n" + kJson, forged, "403"},
        {"POST", "Host: 127.0.0.1.example.com\r\n" + kJson, forged, "403"},
        {"POST", "Host: [\r\n" + kJson, forged, "403"},
        {"POST", kLocal, forged, "415"},
        {"POST", kLocal + "Content-Type: text/plain\r\n", forged, "415"},
        {"PUT", kLocal + kJson, forged, "405"},
        {"POST", kLocal + kJson, R"({"topic":"/plant1/#","message":{"sensor":"forged"}})", "400"},
        {"POST", kLocal + kJson, R"({"topic":null,"message":{"sensor":"forged"}})", "400"},
        {"POST", kLocal + kJson, R"({"topic":"/plant1/sensors/a","message":["forged"]})", "400"},
        {"POST", kLocal + kJson,
         R"({"topic":"/plant1/sensors/a","message":{"sensor":"forged"},"qos":3})", "400"},
        {"POST", kLocal + kJson, "forged", "500"},
        {"POST", kLocal + kJson + "Origin: http://127.0.0.1\r\n", wanted, "200"},
        {"POST", "Host: [::1]:80\r\nContent-Type: application/json; charset=utf-8\r\n", wanted,
         "200"},
    };
    for (const auto& [method, headers, body, status] : cases) {
        SCOPED_TRACE(method + " " + headers + body);
        RawClient client(port);
        client.send(request(method, "/index/api/publish", headers, body));
        EXPECT_EQ(status, statusOf(client.readReply()));
    }
    // Lists what was published as well as what arrived.
    EXPECT_TRUE(host.awaitLog("odd reading #0: no usable value"));
    const std::string messages =
        rawExchange(port, request("GET", "/index/api/messages?limit=100", kLocal));
    EXPECT_NE(std::string::npos, messages.find("wanted"));
    EXPECT_EQ(std::string::npos, messages.find("forged")) << messages;
}

TEST(EdgeHost, EndsWithOneLineWhereItsPortIsTaken) {
    EdgeHost first, second;
    first.start({"--role=server"});
    const std::string port = std::to_string(first.webPort());
    for (const std::string& address : {std::string("127.0.0.1"), std::string("0.0.0.0")}) {
        second.start({"--default=http.address=" + address, "--default=http.port=" + port});
        EXPECT_EQ(78, second.exitCode());
        const std::string says =
            "edge_host: I/O error: no web API at " + address + ", port " + port;
        EXPECT_NE(std::string::npos, second.output().find(says)) << second.output();
        fs::remove(second.configFile());
    }
}

}  // namespace
