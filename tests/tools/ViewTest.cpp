// kelvane-fit --view: the live view of a running fit, reached as a browser and
// a script would, over 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FilmModel.h"
#include "RunTool.h"
#include "common/TempDir.h"

namespace kelvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What Get received. A status of 0 means that no status line was read, for instance because the
// connection was refused; the test of the closed port relies on this.
struct Reply {
    int status = 0;
    std::string body;
};

// One plain HTTP/1.0 GET; the connection ends with the answer.
Reply Get(int port, const std::string& target)
{
    Reply r;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv to 10 s. On expiry recv returns -1, which ends the read loop with whatever
    // has arrived, so a connection that stays open but silent cannot hang the test.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        // With MSG_NOSIGNAL a connection the server has already closed gives an error here instead
        // of a SIGPIPE, which would end the whole test process.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string all;
            char buffer[65536];
            for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                all.append(buffer, static_cast<std::size_t>(n));
            // The version after the slash is skipped and the number behind it is read: "HTTP/1.0
            // 403 ..." gives 403. Text of another form leaves the status at 0.
            std::sscanf(all.c_str(), "HTTP/%*s %d", &r.status);
            if (const auto end = all.find("\r\n\r\n"); end != std::string::npos)
                r.body = all.substr(end + 4);
        }
    }
    close(fd);
    return r;
}

// Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4,
// messages ended by NUL): the page stays open while the test reads it, so
// that the pushed updates can be seen arriving.
class Browser {
public:
    explicit Browser(const fs::path& profile)
    {
        int toBrowser[2], fromBrowser[2];
        // On failure the descriptors and pid_ keep their -1, so Call returns null at once and Open
        // returns an empty session, which the test reports.
        if (pipe(toBrowser) != 0 || pipe(fromBrowser) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toBrowser[0], 3);
            dup2(fromBrowser[1], 4);
            // Drops the child's copies of the original pipe ends along with other inherited
            // descriptors. If the browser kept the write end of its own input, it would not see
            // that pipe end when the test closes its side.
            for (int fd = 5; fd < 1024; ++fd)
                close(fd);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string dataDir = "--user-data-dir=" + profile.string();
            execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                  dataDir.c_str(), "--window-size=1200,900", "--remote-debugging-pipe", "about:blank",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent gives up the child's two ends. If it kept the write end of fromBrowser, read
        // would not report the end of the stream after the browser has gone, and Call would wait
        // out its full 60 s.
        close(toBrowser[0]);
        close(fromBrowser[1]);
        out_ = toBrowser[1];
        in_ = fromBrowser[0];
    }
    ~Browser()
    {
        // SIGKILL cannot be caught or ignored, so the waitpid that reaps the child does not depend
        // on the browser's cooperation.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (in_ >= 0)
            close(in_);
    }
    // The answer to one command, or null after 60 s.
    nlohmann::json Call(const std::string& method, nlohmann::json params, const std::string& session = {})
    {
        // Ids count up from 1, and Call accepts only the reply that carries the current one. An
        // answer to an earlier command that came after its deadline is therefore dropped and not
        // taken for this one.
        nlohmann::json m = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty())
            m["sessionId"] = session;
        // The JSON text escapes control characters, so the NUL appended here is the only one in
        // the message and marks its end.
        const std::string text = m.dump() + '\0';
        if (out_ < 0 || write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return nullptr;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            // One read may bring several messages or only part of one. Complete ones are taken off
            // the front; an unfinished rest stays in buffer_ for the next read, or for the next
            // Call.
            for (std::size_t at; (at = buffer_.find('\0')) != std::string::npos;) {
                const auto reply = nlohmann::json::parse(buffer_.substr(0, at), nullptr, false);
                buffer_.erase(0, at + 1);
                // Events pushed by the browser have no id and get -1 here, which no command uses,
                // so they are skipped.
                if (reply.is_object() && reply.value("id", -1) == id_)
                    return reply;
            }
            pollfd p{in_, POLLIN, 0};
            // Waits at most half a second at a time, so that the loop gets back to its deadline
            // even when the browser sends nothing.
            if (poll(&p, 1, 500) > 0) {
                char chunk[65536];
                const ssize_t n = read(in_, chunk, sizeof chunk);
                if (n <= 0)
                    return nullptr;
                buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return nullptr;
    }
    // Opens the page; its session for Evaluate, or empty.
    std::string Open(const std::string& url)
    {
        const auto target = Call("Target.createTarget", {{"url", url}});
        if (target.is_null() || !target.contains("result"))
            return {};
        // With flatten, commands for the page travel over this same pipe and are told apart by
        // their sessionId, which is why Call can add it to an ordinary message.
        const auto session = Call("Target.attachToTarget",
                                  {{"targetId", target["result"]["targetId"]}, {"flatten", true}});
        return session.is_null() || !session.contains("result") ? std::string()
                                                                : session["result"]["sessionId"].get<std::string>();
    }
    std::string Evaluate(const std::string& session, const std::string& expression)
    {
        // returnByValue asks for the value itself and not a handle to an object in the page.
        // Expressions should yield a string, since the result is read as one; no answer gives an
        // empty string.
        const auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
        return r.is_null() ? std::string() : r["result"]["result"].value("value", std::string());
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1, id_ = 0;
    std::string buffer_;
};

// A fit with the view open, long enough to be watched; ended by SIGTERM.
class View : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(dir.File("model.toml"), kFilmModel);
        ASSERT_EQ(tool.Run({"simulate", dir.File("model.toml").string(), "-o", Data()}).code, 0);
    }
    // Runs also when an assertion has ended the test early, so a long fit does not outlive its
    // test. A test that has already collected the process must set pid back to -1.
    void TearDown() override
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            tool.Wait(pid);
        }
    }
    std::string Data() const { return dir.File("film.dat").string(); }

    // Starts the fit; false unless it printed the view's address.
    bool Start(int iterations)
    {
        // The tool runs on in the background while its err.txt is polled for the address. The
        // pattern's groups give the whole URL, the port and the token of 32 hex digits; the port
        // is not passed in, so it is known only from here.
        pid = tool.Spawn({Data(), "-n", std::to_string(iterations), "--threads", "1", "-o",
                          dir.File("out").string(), "--view"});
        const std::regex address(R"(view: (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})))");
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            std::smatch m;
            const std::string err = ReadFile(dir.File("err.txt"));
            if (std::regex_search(err, m, address)) {
                url = m[1];
                port = std::stoi(m[2]);
                token = m[3];
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    nlohmann::json State() const
    {
        // Parsing without exceptions turns an empty or broken body into a discarded value. That is
        // not an object, so WaitFor simply asks again.
        return nlohmann::json::parse(Get(port, "/state.json?token=" + token).body, nullptr, false);
    }
    // Waits for the state to satisfy `done`; the last state seen.
    template <class Done>
    nlohmann::json WaitFor(Done done) const
    {
        // After 60 s the last state is returned even if `done` never held, so callers have to
        // check the condition again themselves.
        nlohmann::json s;
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            s = State();
            if (s.is_object() && done(s))
                break;
            std::this_thread::sleep_for(100ms);
        }
        return s;
    }

    // dir has to stay before tool: members are initialised in this order, and tool takes its log
    // directory from dir.
    TempDir dir;
    Tool tool{dir.Path()};
    pid_t pid = -1;
    std::string url, token;
    int port = 0;
};

TEST_F(View, StateFollowsTheFitAndOnlyTheTokenReadsIt)
{
    ASSERT_TRUE(Start(50000000));
    const nlohmann::json first = WaitFor([](const nlohmann::json& s) { return s["iteration"] > 0; });
    ASSERT_GT(first["iteration"], 0) << first.dump();
    EXPECT_EQ(first["data"]["q"].size(), 40u);
    EXPECT_EQ(first["data"]["fit_best"].size(), 40u);
    EXPECT_FALSE(first["profile"]["sld_best"].empty());
    EXPECT_FALSE(first["finished"]);
    const nlohmann::json later = WaitFor([&](const nlohmann::json& s) { return s["iteration"] > first["iteration"]; });
    EXPECT_GT(later["iteration"], first["iteration"]);

    // As long as the real token but surely different, because its first character differs: a token
    // starting with 'a' is tried as all 'b', another one as all 'a'.
    const std::string wrong(token.size(), token[0] == 'a' ? 'b' : 'a');
    // Tries no token, an empty one, a wrong one of the right length, one a character too long and
    // one a character too short. "/missing" must answer 403 as well, so a caller without the token
    // cannot learn which paths exist.
    for (const char* path : {"/", "/state.json", "/events", "/view.js", "/chart.js", "/missing"})
        for (const std::string& query : std::vector<std::string>{"", "?token=", "?token=" + wrong, "?token=" + token + "0",
                                         "?token=" + token.substr(1)})
            EXPECT_EQ(Get(port, path + query).status, 403) << path << query;
    // With the right token the refusal must come from the path itself, hence 404 and not 403.
    for (const char* path : {"/../../etc/passwd", "/index.html/../view.js", "/web/index.html", "/..%2fView.cpp"})
        EXPECT_EQ(Get(port, std::string(path) + "?token=" + token).status, 404) << path;
    for (const char* path : {"/", "/view.js", "/chart.js"})
        EXPECT_EQ(Get(port, std::string(path) + "?token=" + token).status, 200) << path;

    // listening on 127.0.0.1 alone: no socket of the port on another address
    char local[32];
    // /proc/net/tcp writes ports as four upper-case hex digits after a colon, so port 8080 is
    // searched as ":1F90 ". The space at the end makes the match cover the whole port field.
    std::snprintf(local, sizeof local, ":%04X ", port);
    int listening = 0;
    for (const std::string& line : Lines(ReadFile("/proc/net/tcp") + ReadFile("/proc/net/tcp6"))) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        // State 0A is LISTEN. The connections made by Get itself may still be listed with this
        // port, in other states, and must not be counted.
        if ((address + " ").find(local) == std::string::npos || state != "0A")
            continue;
        ++listening;
        EXPECT_EQ(address, "0100007F" + std::string(local).substr(0, 5)) << line;
    }
    EXPECT_EQ(listening, 1);

    // the port taken: a second view is refused, and its run folder is not made
    const fs::path other = dir.File("other");
    // This run shares the log directory and truncates the err.txt of the first tool, which is
    // still running. Start must have read the address and token from it before this point.
    const ToolRun taken = Tool(dir.Path()).Run({Data(), "-n", "10", "-o", other.string(), "--view",
                                                std::to_string(port)});
    EXPECT_EQ(taken.code, 2);
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << taken.err;
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(View, BadPortsAreRefusedBeforeTheFit)
{
    // Covers a number above 65535, zero, a negative value that resembles an option, a word, and
    // digits followed by a letter. The missing output folder shows that the refusal came before
    // the run began.
    for (const char* port : {"99999", "0", "-5", "http", "80x"}) {
        const ToolRun r = tool.Run({Data(), "-n", "10", "-o", dir.File("out").string(), "--view", port});
        EXPECT_EQ(r.code, 2) << port;
        EXPECT_NE(r.err.find("--view"), std::string::npos) << port << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir.File("out"))) << port;
    }
}

TEST_F(View, StaysOpenAfterTheFitUntilSigterm)
{
    ASSERT_TRUE(Start(3000));
    const nlohmann::json s = WaitFor([](const nlohmann::json& s) { return s["finished"] == true; });
    EXPECT_EQ(s["iteration"], 3000) << s.dump();
    // Waits for the printed notice as well as the finished state, so that SIGTERM is sent when the
    // tool says it is only keeping the view open. If the notice does not come, the loop ends after
    // 60 s and the test goes on.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (ReadFile(dir.File("err.txt")).find("the view stays open until Ctrl-C") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Get(port, "/state.json?token=" + token).status, 200);
    kill(pid, SIGTERM);
    const ToolRun r = tool.Wait(pid);
    // The process has been reaped, so its number may be given to another one; TearDown must not
    // signal it.
    pid = -1;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir.File("out") / "results.json"));
    EXPECT_EQ(Get(port, "/state.json?token=" + token).status, 0) << "the port is closed";
}

// The page in headless Chromium: the charts drawn, and redrawn as the fit goes on.
TEST_F(View, PageDrawsTheFitInABrowser)
{
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(Start(50000000));
    WaitFor([](const nlohmann::json& s) { return s["iteration"] > 0; });
    // --timeout, not a virtual-time budget: the open event stream would hold that forever.
    // It cuts a load that takes longer (the page's script from a sanitizer build's server on
    // a loaded two-core machine took over 3 s), and costs nothing when the load is quicker.
    auto browse = [&](const std::string& what, const fs::path& to) {
        // The URL is quoted because the shell would treat its '?' as a wildcard. Each call starts
        // a new browser and loads the page afresh, with standard output going to `to`.
        const std::string command = "chromium --headless --no-sandbox --disable-gpu --user-data-dir=" +
                                    dir.File("profile").string() + " --window-size=1200,900 --timeout=15000 " +
                                    what + " '" + url + "' > '" + to.string() + "' 2>/dev/null";
        return std::system(command.c_str());
    };
    ASSERT_EQ(browse("--dump-dom", dir.File("dom.html")), 0);
    const std::string dom = ReadFile(dir.File("dom.html"));
    EXPECT_EQ(std::count(dom.begin(), dom.end(), '\0'), 0);
    std::smatch chi;
    // Matches only if the element holds a number, which stod can then read; an empty or textual
    // placeholder fails here.
    ASSERT_TRUE(std::regex_search(dom, chi, std::regex(R"re(id="chi2">([0-9.e+-]+)<)re"))) << dom;
    EXPECT_GT(std::stod(chi[1]), 0.0);
    EXPECT_NE(dom.find("running"), std::string::npos);
    EXPECT_EQ(std::regex_search(dom, std::regex("<canvas[^>]*(width|height)=\"[1-9]")), true) << "charts sized";

    const fs::path a = dir.File("a.png"), b = dir.File("b.png");
    ASSERT_EQ(browse("--screenshot=" + a.string(), dir.File("shot-a.txt")), 0);
    // Leaves the fit time to advance between the two pictures; its 50000000 iterations are meant
    // to outlast the test, since a finished fit could give two equal images.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(browse("--screenshot=" + b.string(), dir.File("shot-b.txt")), 0);
    const std::string first = ReadFile(a), second = ReadFile(b);
    ASSERT_EQ(first.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_GT(first.size(), 20000u) << "more than a blank page";
    EXPECT_NE(first, second) << "the figures change as the fit goes on";
    std::error_code ec;
    // The error code keeps a failed copy from throwing, and it is not checked: the saved picture
    // is a by-product and does not decide the test.
    fs::copy_file(b, KELVANE_VIEW_SCREENSHOT, fs::copy_options::overwrite_existing, ec);
}

// The open page follows the fit by the events the server pushes, not by
// loading again: its iteration count rises while it stays open.
TEST_F(View, OpenPageFollowsTheFit)
{
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(Start(50000000));
    WaitFor([](const nlohmann::json& s) { return s["iteration"] > 0; });
    // Declared in the test body, so the browser is killed before TearDown stops the fit and before
    // dir, which holds its profile, is destroyed.
    Browser browser(dir.File("profile-open"));
    const std::string session = browser.Open(url);
    ASSERT_FALSE(session.empty()) << "the browser did not open the page";
    // Gives -1 while the element's text is empty or does not start with a digit, which the loops
    // below take as not ready yet.
    auto iteration = [&] {
        const std::string text = browser.Evaluate(session, "document.getElementById('iteration').textContent");
        return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? -1 : std::stoi(text);
    };
    // generous bounds: on a loaded two-core machine the browser alone takes seconds
    int first = -1;
    for (int i = 0; i < 240 && first < 0; ++i, std::this_thread::sleep_for(250ms))
        first = iteration();
    ASSERT_GT(first, 0) << "the page shows no state";
    int later = first;
    // Reads the same session without opening the page again, so a higher count must have reached
    // the open document. 240 tries with 250 ms pauses allow at least 60 s.
    for (int i = 0; i < 240 && later <= first; ++i, std::this_thread::sleep_for(250ms))
        later = iteration();
    EXPECT_GT(later, first) << "no pushed update reached the open page";
}

}  // namespace
}  // namespace kelvane::test
