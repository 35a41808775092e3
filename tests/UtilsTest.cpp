#include "common/Utils.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "common/internal/ServerUri.h"
#include "support/CapturedLog.h"
#include "support/Child.h"
#include "support/Sandbox.h"
#include "support/SlowHost.h"

namespace fs = std::filesystem;
using namespace kel;

namespace {

void expectLogged(const CapturedLog& log, const std::string& text, int line,
                  Poco::Message::Priority priority) {
    SCOPED_TRACE(text);
    EXPECT_EQ(log.count(text), 1u);
    const Poco::Message message = log.find(text);
    EXPECT_EQ(message.getSourceLine(), line);
    EXPECT_EQ(message.getPriority(), priority);
    EXPECT_STREQ(message.getSourceFile(), "src/common/Utils");
}

void expectError(const CapturedLog& log, const std::string& text, int line) {
    expectLogged(log, text, line, Poco::Message::PRIO_ERROR);
}

void expectInformation(const CapturedLog& log, const std::string& text, int line) {
    expectLogged(log, text, line, Poco::Message::PRIO_INFORMATION);
}

}  // namespace

TEST(Json, WhatIsNoObjectGivesAnEmptyPointerAndOneErrorLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},        {"{\"a\":", ""},
        {"no json", ""}, {"[1,2]", "Can not convert "},
        {"null", ""},    {std::string("{\"a\":1}\0{", 9), ""},
    };
    for (const auto& [text, logged] : cases) {
        SCOPED_TRACE(text);
        const CapturedLog log;
        EXPECT_TRUE(stringToJson(text).isNull());
        EXPECT_EQ(log.texts().size(), 1u);
        expectError(log, logged, 193);
    }
}

TEST(Json, TextGoesToAnObjectAndBackSortedAndCompact) {
    const CapturedLog log;
    EXPECT_EQ(
        jsonToString(stringToJson(R"({ "b" : [1, {"z":null, "y":true}], "a" : "\u00e4\"" })")),
        "{\"a\":\"\u00e4\\\"\",\"b\":[1,{\"y\":true,\"z\":null}]}");
    EXPECT_EQ(jsonToString({}), "");
    EXPECT_EQ(log.texts().size(), 0u);
}

TEST(Json, DefaultReplyIsCompactAndEscaped) {
    EXPECT_EQ(makeJsonDefault(0, "ok"), R"({"code":0,"msg":"ok"})");
    EXPECT_EQ(makeJsonDefault(-1, ""), R"({"code":-1,"msg":""})");
    EXPECT_EQ(makeJsonDefault(INT_MIN, "a\"b\\c\n"), R"({"code":-2147483648,"msg":"a\"b\\c\n"})");
}

TEST(Crc32, MatchesTheStandardInOnePieceAndInParts) {
    unsigned char digits[] = "123456789";
    EXPECT_EQ(GetCRC32(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(GetCRC32(GetCRC32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
    EXPECT_EQ(GetCRC32(0xDEADBEEFu, nullptr, 0), 0xDEADBEEFu);
    unsigned char high[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(GetCRC32(0, high, 4), 0xFFFFFFFFu);
}

// Copies of /bin/sleep under a name of the test's own.
class Processes : public ::testing::Test {
protected:
    std::string copy(const std::string& from, const std::string& folder, const std::string& name) {
        fs::create_directories(_folder.path() / folder);
        const std::string path = _folder.path() / folder / name;
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
        return path;
    }
    std::string sleeper(const std::string& name, const std::string& folder = "a") {
        return copy("/bin/sleep", folder, name);
    }

    const std::string _name = "kel-process-" + std::to_string(::getpid());
    TempFolder _folder;
};

TEST_F(Processes, AreFoundByTheirExactName) {
    const Child child(sleeper(_name), {"600"});
    const auto pid = static_cast<unsigned long>(child.pid());
    std::vector<unsigned long> pids;
    EXPECT_TRUE(findProcessByName(_name, pids));
    EXPECT_EQ(pids, std::vector<unsigned long>{pid});

    // Names that only look alike, and those of processes which have none any more.
    for (const std::string& name : {"KEL" + _name.substr(3), _name + "0", _name.substr(1),
                                    _name.substr(0, 15), std::string(), std::string("*")}) {
        SCOPED_TRACE(name);
        std::vector<unsigned long> none;
        EXPECT_FALSE(findProcessByName(name, none));
        EXPECT_TRUE(none.empty());
        EXPECT_TRUE(findProcessByName(name, pids)) << "ids from before count";
    }
}

TEST_F(Processes, AllOfANameAreEndedAndNoOthers) {
    const std::string path = sleeper(_name);
    Child first(path, {"600"});
    Child second(path, {"600"});
    Child alike(sleeper(_name + "x"), {"600"});
    const CapturedLog log;
    cleanProcessByName(_name);
    EXPECT_EQ(first.awaitSignal(), SIGKILL);
    EXPECT_EQ(second.awaitSignal(), SIGKILL);
    EXPECT_TRUE(alike.running());
    for (const Child* child : {&first, &second}) {
        expectInformation(log, "system command: kill -KILL " + std::to_string(child->pid()), 157);
    }
    cleanProcessByName(_name);
    EXPECT_EQ(log.count("system command: "), 2u);
}

// The caller was started first: in the system's order it would go first and leave the other.
TEST_F(Processes, TheCallerItselfGoesLast) {
    Child caller(copy(KEL_CLEAN_BY_NAME, "caller", _name));
    Child other(sleeper(_name, "other"), {"600"});
    ASSERT_LT(caller.pid(), other.pid());
    caller.send(_name + "\n");
    EXPECT_EQ(caller.awaitSignal(), SIGKILL);
    EXPECT_EQ(other.awaitSignal(), SIGKILL);
}

TEST_F(Processes, IdsThatMeanMoreThanOneProcessAreRefused) {
    for (const unsigned int pid : {0u, 1u, unsigned{INT_MAX} + 1, UINT_MAX}) {
        const CapturedLog log;
        cleanProcessById(pid);
        expectError(log, "process id " + std::to_string(pid), 163);
        EXPECT_EQ(log.count("system command: "), 0u);
    }
}

TEST_F(Processes, OneThatIsGoneIsLogged) {
    Child child(sleeper(_name), {"0"});
    EXPECT_EQ(child.awaitSignal(), 0);
    const CapturedLog log;
    cleanProcessById(static_cast<unsigned int>(child.pid()));
    expectError(log, "cannot kill process", 163);
}

TEST(Paths, BeginAtTheExecutable) {
    const std::string directory = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(getCurrentPath(), directory);
    EXPECT_EQ(getCurrentChildPath("plug ins"), directory + "plug ins/");
}

class ListFiles : public ::testing::Test {
protected:
    std::multiset<std::string> list(ListFileType type, const std::string& keyword) {
        std::list<std::string> files;
        listFilesRecursively(Poco::Path::forDirectory(_root), files, type, keyword);
        std::multiset<std::string> relative;
        for (const auto& file : files) relative.insert(file.substr(_root.size() + 1));
        return relative;
    }

    TempFolder _folder;
    const std::string _root = _folder.path();
};

TEST_F(ListFiles, CollectsByTypeAndKeyword) {
    fs::create_directories(_folder.path() / "sub/run.dll");
    for (const char* name : {"mqtt_a.dll", "MQTT_a.dll", "x_mqtt.dll", "mqtt_a.DLL", "mqtt.dll.txt",
                             "sub/mqtt_b.so", "sub/run.dll/other.dll", "mqtt_1.log", "mqtt_1.logs",
                             "sub/mqtt_\xff\xfe.log", "a%s b\\c.log"}) {
        _folder.write(name);
    }
    _folder.write("sub/service", "", 0755);
    ::mkfifo((_root + "/pipe").c_str(), 0755);
    ::chmod((_root + "/pipe").c_str(), 0755);
    fs::create_symlink("nowhere", _root + "/dangling.log");

    const std::vector<std::tuple<ListFileType, std::string, std::multiset<std::string>>> cases = {
        {ListFileType::MicroService, "mqtt", {"sub/service"}},
        {ListFileType::Plugin, "mqtt", {"mqtt_a.dll", "sub/mqtt_b.so"}},
        {ListFileType::Plugin,
         "",
         {"mqtt_a.dll", "MQTT_a.dll", "x_mqtt.dll", "sub/mqtt_b.so", "sub/run.dll/other.dll"}},
        {ListFileType::LogFile, "mqtt", {"mqtt_1.log", "sub/mqtt_\xff\xfe.log"}},
        {ListFileType::LogFile, "a%s b\\", {"a%s b\\c.log"}},
        {ListFileType::LogFile, "dang", {"dangling.log"}},
        {static_cast<ListFileType>(3), "", {}},
    };
    for (const auto& [type, keyword, expected] : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(type)) + " " + keyword);
        EXPECT_EQ(list(type, keyword), expected);
    }
}

TEST_F(ListFiles, ServicesAndPluginsAreLoggedWithTheirFullPath) {
    const std::string service = _folder.write("service", "", 0755);
    const std::string plugin = _folder.write("p%d.dll");
    _folder.write("p.log");
    const CapturedLog log;
    for (int type = 0; type < 3; ++type) list(static_cast<ListFileType>(type), "p");
    EXPECT_EQ(log.texts().size(), 2u);
    expectInformation(log, "microservice: " + service, 37);
    expectInformation(log, "pulugin: " + plugin, 47);
}

TEST_F(ListFiles, LinksAreFollowedButNotInCircles) {
    fs::create_directories(_folder.path() / "top/sub");
    _folder.write("top/sub/a.log");
    fs::create_symlink("..", _root + "/top/up");
    fs::create_symlink(_root, _root + "/top/sub/root");
    fs::create_symlink("self", _root + "/self");
    fs::create_symlink("top/sub", _root + "/other");
    EXPECT_EQ(list(ListFileType::LogFile, ""),
              (std::multiset<std::string>{"top/sub/a.log", "other/a.log"}));
    // Entered in the middle, the way up leads to the start again.
    std::list<std::string> files;
    listFilesRecursively(Poco::Path(_root + "/top/sub"), files, ListFileType::LogFile, "");
    EXPECT_EQ(std::count(files.begin(), files.end(), _root + "/top/sub/a.log"), 1);
}

TEST_F(ListFiles, AMissingOrUnreadableDirectoryThrows) {
    std::list<std::string> files;
    EXPECT_THROW(
        listFilesRecursively(Poco::Path(_root + "/none"), files, ListFileType::LogFile, ""),
        Poco::FileNotFoundException);
    fs::create_directories(_folder.path() / "sub/closed");
    for (const auto perms : {fs::perms::none, fs::perms::group_read | fs::perms::others_read}) {
        const std::string closed = perms == fs::perms::none ? "/sub/closed" : "/sub";
        fs::permissions(_root + closed, perms);
        {
            const Unprivileged unprivileged;
            EXPECT_THROW(list(ListFileType::LogFile, ""), Poco::FileAccessDeniedException);
        }
        fs::permissions(_root + closed, fs::perms::all);
    }
}

TEST(ServerUri, LeadsToItsHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1", "10.0.0.1"},
        {"broker", "broker"},
        {"broker.example:1883", "broker.example"},
        {"tcp://10.0.0.1:1883", "10.0.0.1"},
        {"tcp://broker", "broker"},
        {"mqtt://user:pass@broker:1883/path?x=1", "broker"},
        {"tcp://under_score:1883", "under_score"},
        {"tcp://[fe80::1]:1883", "fe80::1"},
        {"[::1]:1883", "::1"},
        {"[::1]", "::1"},
        {"::1", "::1"},
        {"", ""},
    };
    for (const auto& [text, host] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hostOfServerUri(text), host);
    }
    EXPECT_THROW(hostOfServerUri("tcp://broker:port"), Poco::SyntaxException);
}

namespace {

bool rawSocketsPermitted() {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

}  // namespace

TEST(Ping, ReachesTheHostOfAServerUri) {
    if (!rawSocketsPermitted()) GTEST_SKIP() << "raw sockets are not permitted here";
    const CapturedLog log;
    for (const char* ip : {"127.0.0.1", "tcp://127.0.0.1:1883", "localhost:1883"}) {
        SCOPED_TRACE(ip);
        EXPECT_TRUE(pingIp(ip));
    }
    EXPECT_EQ(log.texts().size(), 0u);
}

// A broker across a mobile network; POCO's unit for the time-out is a thousand times finer.
TEST(Ping, AnAnswerThatTakesItsTimeCounts) {
    bool answered = false;
    std::string missing;
    std::thread([&] {
        const SlowHost host(std::chrono::milliseconds(100));
        missing = host.missing();
        if (missing.empty()) answered = pingIp(SlowHost::kAddress);
    }).join();
    if (!missing.empty()) GTEST_SKIP() << missing;
    EXPECT_TRUE(answered);
}

TEST(Ping, WhatCannotBePingedIsLoggedAsGiven) {
    // A label this long fails before a name server is asked.
    const std::string unresolvable = "tcp://" + std::string(80, 'x') + ".invalid:1883";
    for (const std::string& ip : {unresolvable, std::string("tcp://127.0.0.1:port"),
                                  std::string("[::1]:1883"), std::string()}) {
        const CapturedLog log;
        EXPECT_FALSE(pingIp(ip));
        EXPECT_EQ(log.texts().size(), 1u);
        expectError(log, ", ip: " + ip, 214);
        EXPECT_EQ(log.count("ping failed: "), 1u);
    }
}

TEST(Ping, WithoutTheRightToARawSocketFails) {
    const Unprivileged unprivileged;
    if (rawSocketsPermitted()) GTEST_SKIP() << "raw sockets are permitted to every user here";
    const CapturedLog log;
    EXPECT_FALSE(pingIp("127.0.0.1"));
    expectError(log, "ping failed: ", 214);
}
