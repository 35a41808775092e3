// The sample host as a user starts it: a process of its own with a private home folder.

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "Await.h"
#include "Broker.h"
#include "Certificates.h"
#include "RawHttp.h"
#include "Sandbox.h"

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

const std::string kConfigFile = "kelhost/edge_host.json";
const std::string kKey = "a1b2c3d4e5f6a7b8";
const std::string kHookSecret = "0badcafe0badcafe";
const std::string kHost = "Connection: close\r\nHost: 127.0.0.1\r\n";
const std::string kAuthorized = "Authorization: Bearer " + kKey + "\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

class EdgeHost {
public:
    ~EdgeHost() {
        if (!_process) return;
        signal(SIGKILL);
        exitCode();
    }

    /// Its web API gets any free port and the keys above, unless there is a configuration file.
    void start(std::vector<std::string> options, bool givenKeys = true) {
        std::filesystem::remove(_home.path / "output");  // of an earlier start
        const std::string home = _home.path, run = "exec \"$@\" >" + home + "/output 2>&1";
        if (givenKeys) {
            options.insert(options.begin(), {"--default=http.port=0", "--default=http.key=" + kKey,
                                             "--default=http.hookSecret=" + kHookSecret});
        }
        options.insert(options.begin(), {"-c", run, "sh", EDGE_HOST});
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
    std::string ask(const std::string& line, const std::string& headers = kHost + kAuthorized,
                    const std::string& body = "") const {
        return RawClient(webPort()).send(request(line, body, headers)).read();
    }

    void writeConfig(const std::string& text, const std::string& file = kConfigFile) const {
        _home.write(file, text);
    }
    std::string config() const { return contentOf(_home.path / kConfigFile); }
    std::string home() const { return _home.path; }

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
        {{"--version"}, "", 0, "edge_host " EDGE_HOST_VERSION "\n"},
        {{"--rolle=server"}, "", 64, "edge_host: Unknown option specified: rolle"},
        {{"--role=boss"}, "", 64, "edge_host: Invalid option argument"},
        {{"stray"}, "", 64, "edge_host: unexpected argument stray"},
        {{"--default=mqtt.address"}, "", 64, "edge_host: Invalid argument: no KEY=VALUE"},
        {{"--default=mqtt.adress=x"}, "", 78, "no such setting: mqtt.adress"},
        {{"--default=http.port=abc"}, "", 78, "setting http.port takes a number: abc"},
        {{"--default=http.port=65536"}, "", 78, "setting http.port: Out of range: no port: 65536"},
        {{"--default=hook.enable=yes"}, "", 78, "setting hook.enable takes true or false: yes"},
        {{"--default=host.role=boss"}, "", 78, "setting host.role is neither"},
        {{}, R"({"alarms": {"limit": "high"}})", 78, "setting alarms.limit"},
        {{}, R"({"bus": {"askEveryMs": []}})", 78, "setting bus.askEveryMs"},
        {{}, R"({"mqtt": )", 78, "/kelhost/edge_host.json:1:"},
        {{}, R"([1])", 78, "/kelhost/edge_host.json"},
        {{}, R"({"http": {"port": )" + taken + "}}", 78, "no web API at 127.0.0.1, port " + taken},
        {{}, R"({"http": {"address": "0.0.0.0"}})", 78, "set http.openToNetwork to true"},
        {{}, R"({"openSSL": {"server": {"certificateFile": "/dev/null"}}})", 78, "http.sslport"},
        {{},
         R"({"http": {"address": "0.0.0.0", "openToNetwork": true, "port": )" + taken + "}}",
         78,
         "no web API at 0.0.0.0, port " + taken},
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

TEST(EdgeHost, EndsCleanlyWithoutABrokerAndShowsNoPasswordOfIt) {
    EdgeHost host;
    host.start({"--default=mqtt.address=tcp://me:hunter1@127.0.0.1:" + std::to_string(freePort())});
    ASSERT_TRUE(host.awaitLog("no connection to tcp://***@127.0.0.1:"));
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.exitCode());
    EXPECT_TRUE(host.awaitLog("Log destroyed"));
    EXPECT_EQ(std::string::npos, host.output().find("hunter1")) << host.output();
}

TEST(EdgeHost, MakesItsKeysAtTheFirstStartAndShowsTheLinkOnlyThen) {
    EdgeHost host;
    // As of a release that knew no keys and few settings.
    host.writeConfig(R"({"http": {"port": 0}, "mqtt": {"address": "tcp://127.0.0.1:1"}})");
    host.start({"--default=alarms.limit=70.5", "--default=http.port=9"}, false);
    ASSERT_TRUE(host.awaitLog("server is up"));
    const std::string first = host.output(), link = "/status#key=";
    ASSERT_NE(std::string::npos, first.find(link)) << first;
    const std::string key = first.substr(first.find(link) + link.size(), 64);
    EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789abcdef")) << key;
    const std::vector<std::string> expected = {"\"key\": \"" + key, R"("limit": "70.5")",
                                               R"("askEveryMs": 1000)", R"("port": 0)"};
    for (const std::string& setting : expected) {
        EXPECT_NE(std::string::npos, host.config().find(setting)) << setting << host.config();
    }
    const std::string asked =
        host.ask("GET /index/api/state", kHost + "Authorization: Bearer " + key + "\r\n");
    EXPECT_EQ("200", asked.substr(9, 3)) << asked;
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.exitCode());
    const std::string config = host.config();
    host.start({}, false);
    ASSERT_TRUE(host.awaitLog("server is up"));
    EXPECT_EQ(std::string::npos, host.output().find("#key=")) << host.output();
    EXPECT_EQ(config, host.config());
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
    const std::string hook = "http://me:hunter3@127.0.0.1:1/hook?secret=hunter4";
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address(),
                "--default=mqtt.username=edge", "--default=mqtt.password=hunter2",
                "--default=hook.enable=true", "--default=hook.on_server_started=" + hook,
                "--default=topics.alarms=http://me:hunter5@example"});
    ASSERT_TRUE(host.awaitLog("connected to tcp://127.0.0.1:"));
    ASSERT_TRUE(host.awaitLog("requst url '"));  // the library's line about a hook that fails
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"GET /", "302", "Location: /status"},
        {"GET /status", "200", "</html>"},
        {"GET /status/status.js", "200", "text/javascript"},
        {"GET /status/status.css", "200", "text/css"},
        {"HEAD /index/api/settings", "200", "Content-Length: "},
        {"GET /index/api/alive", "200", R"({"code": 0, "msg": "success"})"},
        {"GET /index/api/getApiList", "200", R"("path":"/index/api/publish")"},
        {"GET /index/api/state", "200", R"("connected":true)"},
        {"GET /index/api/log?lines=200", "200", "server is up"},
        {"GET /index/api/log?lines=200", "200", "requst url '"},
        {"GET /index/api/log?lines=0", "200", R"("lines":[])"},
        {"GET /index/api/messages?limit=-1", "200", R"("messages":[)"},
        {"GET /index/api/settings", "200", R"("password":"***")"},
        {"GET /index/api/settings", "200",
         R"("on_server_started":"http://***@127.0.0.1:1/hook?***")"},
        {"GET /metrics", "200", "\nedge_host_connected 1\n"},
        {"POST /index/api/state", "405", "only by GET"},
    };
    for (const auto& [line, status, says] : cases) {
        const std::string reply = host.ask(line);
        EXPECT_EQ(status, reply.substr(9, 3)) << line;
        EXPECT_NE(std::string::npos, reply.find(says)) << says << " in " << reply;
        for (const std::string secret :
             {"hunter", "vellum", "7d41a0c2", kKey.c_str(), kHookSecret.c_str()})
            EXPECT_EQ(std::string::npos, reply.find(secret)) << secret << " in " << reply;
    }
}

// Every line of the format is checked, and each name has its help and type once, before its values.
TEST(EdgeHost, CountsForPrometheus) {
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=tcp://127.0.0.1:1"});
    const std::string reply = host.ask("GET /metrics");
    EXPECT_NE(std::string::npos, reply.find("Content-Type: text/plain; version=0.0.4"));
    const std::regex line(R"(# HELP (\w+) \S.*|# TYPE (\w+) (?:counter|gauge)|)"
                          R"((\w+)(?:\{\w+="[^"]*"(?:,\w+="[^"]*")*\})? \d[\d.e+]*)");
    std::istringstream body(reply.substr(reply.find("\r\n\r\n") + 4));
    std::string helped, typed;
    std::set<std::string> names;
    for (std::string text; std::getline(body, text);) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
        if (parts[1].matched) {
            helped = parts[1];
            EXPECT_TRUE(names.insert(helped).second) << text;
        } else if (parts[2].matched) {
            typed = parts[2];
            EXPECT_EQ(helped, typed);
        } else {
            EXPECT_EQ(typed, parts[3]);
        }
    }
    for (const char* name :
         {"edge_host_connected", "edge_host_readings_total", "kelcommon_mqtt_published_total",
          "kelcommon_http_requests_total", "kelcommon_mqtt_received_total",
          "kelcommon_log_lines_total", "kelcommon_pool_threads_used", "process_start_time_seconds"})
        EXPECT_EQ(1u, names.count(name)) << name << " in " << reply;

    // Prometheus' own check, where there is one (Debian's package "prometheus").
    if (std::system("command -v promtool >/dev/null") != 0) GTEST_SKIP() << "no promtool";
    const TempFolder folder;
    const std::string text = folder.write("metrics", body.str());
    EXPECT_EQ(0, std::system(("promtool check metrics <" + text).c_str()));
}

TEST(EdgeHost, AnswersOnlyWhoKnowsTheKeyAndIsNoOtherSitesPage) {
    Broker broker;
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address(),
                "--default=http.hostNames=Edge7.plant.example, edge7"});
    ASSERT_TRUE(host.awaitLog("Success to subscribe topic /plant1/sensors/#"));
    const std::string state = "GET /index/api/state", publish = "POST /index/api/publish";
    const std::string hook = "GET /index/api/on_server_started?secret=";
    const std::string all = kHost + kAuthorized + kJson;
    const std::string wanted = R"({"topic":"/plant1/sensors/a","message":{"sensor":"wanted"}})";
    const std::string forged = R"({"topic":"/plant1/sensors/a","message":{"sensor":"forged"}})";
    ASSERT_TRUE(await([&] { return host.ask(publish, all, wanted).substr(9, 3) == "202"; }));
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        // The key.
        {state, kHost, "", "401"},
        {state, kHost + "Authorization: Bearer \r\n", "", "401"},
        {state, kHost + "Authorization: Bearer a1b2c3d4e5f6a7b9\r\n", "", "401"},
        {state, kHost + "Authorization: Basic " + kKey + "\r\n", "", "401"},
        {state + "?key=" + kKey, kHost, "", "401"},
        {"GET /metrics", kHost, "", "401"},
        {publish, kHost + kJson, forged, "401"},
        {publish, kHost + kJson, std::string(1 << 20, '['), "401"},  // not even parsed
        {hook, kHost, "", "403"},
        {hook + kKey, kHost, "", "403"},
        {hook + kHookSecret, kHost, "", "200"},
        // The name by which it is asked.
        {state, kAuthorized + "Host: example.com\r\n", "", "403"},
        {state, kAuthorized + "Host: 127.0.0.1.example.com\r\n", "", "403"},
        {state, kAuthorized + "Host: [\r\n", "", "403"},
        {state, kAuthorized, "", "403"},
        {"GET /status", "Host: example.com\r\n", "", "403"},
        {state, kAuthorized + "Host: edge7:9528\r\n", "", "200"},
        {state, kAuthorized + "Host: EDGE7.plant.example\r\n", "", "200"},
        {state, kAuthorized + "Host: [::1]:80\r\n", "", "200"},
        // The page that asks.
        {publish, all + "Origin: http://example.com\r\n", forged, "403"},
        {publish, all + "Origin: null\r\n", forged, "403"},
        {publish, all + "Origin: http://127.0.0.1:1\r\n", forged, "403"},
        {publish, all + "Origin: https://127.0.0.1\r\n", forged, "403"},
        {publish, all + "Sec-Fetch-Site: cross-site\r\n", forged, "403"},
        {publish, all + "Sec-Fetch-Site: same-site\r\n", forged, "403"},
        {hook + kHookSecret, kHost + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
         "", "403"},
        {"GET /status", kHost + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", "",
         "403"},
        {"GET /status", kHost + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", "",
         "200"},
        {publish, all + "Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n", wanted,
         "202"},
        // What it publishes.
        {publish, kHost + kAuthorized, forged, "415"},
        {publish, kHost + kAuthorized + "Content-Type: text/plain\r\n", forged, "415"},
        {publish, all, "{", "400"},
        {publish, all, std::string(300 * 1024, ' '), "413"},
        {publish, all, R"({"topic":"/plant1/#","message":{"sensor":"forged"}})", "400"},
        {publish, all, R"({"topic":null,"message":{"sensor":"forged"}})", "400"},
        {publish, all, R"({"topic":"/a","message":["forged"]})", "400"},
        {publish, all, R"({"topic":"/a","message":{"sensor":"forged"},"qos":3})", "400"},
        {"PUT /index/api/publish", all, forged, "405"},
    };
    for (const auto& [line, headers, body, status] : cases) {
        const std::string reply = host.ask(line, headers, body);
        EXPECT_EQ(status, reply.substr(9, 3)) << line << "\n" << headers << body.substr(0, 80);
        EXPECT_NE(std::string::npos, reply.find("Cross-Origin-Resource-Policy: same-origin"));
    }
    EXPECT_TRUE(host.awaitLog("odd reading #0: no usable value"));
    const std::string messages = host.ask("GET /index/api/messages?limit=100");
    EXPECT_NE(std::string::npos, messages.find("wanted"));
    EXPECT_EQ(std::string::npos, messages.find("forged")) << messages;
}

#ifdef KEL_WITH_TLS
// The two files are those that the defaults of every first start name; what is unsafe among these
// defaults is used, and named.
TEST(EdgeHost, SpeaksTlsToAllWhereItHasACertificate) {
    const Certificates files;
    const Broker broker(Broker::Login::kAnonymous,
                        "require_certificate true\ncafile " + files["root.pem"] + "\ncertfile " +
                            files["good.pem"] + "\nkeyfile " + files["good.key"] + "\n");
    EdgeHost host;
    host.writeConfig(contentOf(files["shipped.key"]) + contentOf(files["good.pem"]),
                     "kelhost/any.pem");
    host.writeConfig(contentOf(files["root.pem"]), "kelhost/rootcert.pem");
    const std::string port = std::to_string(freePort()), beside = std::to_string(freePort());
    const std::string address = "https://localhost:" + port;
    const std::string hook = "/index/api/on_server_started?secret=" + kHookSecret;
    host.start({"--default=mqtt.address=mqtts://localhost:" + std::to_string(broker.port()),
                "--default=mqtt.authorities=" + files["root.pem"],
                "--default=mqtt.certificate=" + files["good.pem"],
                "--default=mqtt.privateKey=" + files["good.key"],
                "--default=openSSL.client.caConfig=" + files["root.pem"],
                "--default=http.address=0.0.0.0", "--default=http.hostNames=localhost",
                "--default=http.sslport=" + port, "--default=http.besideTls=true",
                "--default=http.port=" + beside, "--default=hook.enable=true",
                "--default=hook.on_server_started=" + address + hook});
    EXPECT_TRUE(host.awaitLog("status page: " + address + "/status"));
    EXPECT_TRUE(host.awaitLog("connected to mqtts://localhost:"));
    EXPECT_TRUE(host.awaitLog("report 1 of a server at 127.0.0.1"));
    const std::string plain = "http://localhost:" + port, local = "http://127.0.0.1:" + beside;
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {address, address, R"("connected":true)"},
        {address, plain, "pages of other sites"},
        {plain, address, "curl: ("},
        {local, local, R"("connected":true)"},
        {local, "https://127.0.0.1:" + beside, "pages of other sites"},
    };
    for (const auto& [url, origin, says] : cases) {
        const std::string reply = shell(
            "curl -sS --max-time 20 --cacert " + files["root.pem"] + " -H 'Authorization: Bearer " +
            kKey + "' -H 'Origin: " + origin + "' " + url + "/index/api/state || true");
        EXPECT_NE(std::string::npos, reply.find(says)) << url << " " << origin << "\n" << reply;
    }
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.exitCode());
    for (const char* unsafe :
         {"verificationMode: ", "cipherList: ", "invalidCertificateHandler.name: ",
          "privateKeyPassphraseHandler.options.password: "}) {
        EXPECT_TRUE(host.awaitLog(std::string("openSSL.server.") + unsafe));
    }
    EXPECT_EQ(std::string::npos, host.output().find("vellum"));
}
#endif

TEST(EdgeHost, AnswersAtOnceWhileTheBrokerAcknowledgesNothing) {
    Broker broker;
    EdgeHost host;
    host.start({"--role=server", "--default=mqtt.address=" + broker.address(),
                "--default=bus.askEveryMs=0"});
    ASSERT_TRUE(host.awaitLog("Success to subscribe topic /plant1/sensors/#"));
    const std::string message = R"({"topic":"/plant1/other","message":{}})";
    const auto publish = [&] {
        return host.ask("POST /index/api/publish", kHost + kAuthorized + kJson, message)
            .substr(9, 3);
    };
    ASSERT_TRUE(await([&] { return publish() == "202"; }));
    broker.suspend();
    int taken = 0;
    while (taken < 1000 && publish() == "202") ++taken;
    EXPECT_EQ("503", publish());
    EXPECT_LE(taken, 10 + 1 + 32);  // on the way, in the publisher's hands, waiting
    EXPECT_EQ("200", host.ask("GET /index/api/state").substr(9, 3));
    broker.resume();
    EXPECT_TRUE(await([&] { return publish() == "202"; }));
    host.signal(SIGTERM);
    EXPECT_EQ(0, host.exitCode());
}

}  // namespace
