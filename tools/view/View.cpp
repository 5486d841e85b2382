// The live view's server: a snapshot kept under a mutex, serialised on the
// server's threads, pushed to every page by Server-Sent Events.

#include "KelvaneView.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
// A page redraws at most this often; the host may offer more.
constexpr auto kMinInterval = std::chrono::milliseconds(200);

// The server's own copy of a snapshot. The vectors own their data, so nothing here points into the
// host's arrays once KelvaneViewUpdate has returned. Figures that start as NAN reach the page as
// null until a snapshot sets them.
struct State {
    int iteration = 0, iterations = 0, finished = 0;
    double rate = 0, secondsLeft = 0, chi = NAN, chiNow = NAN, background = NAN, scale = NAN, roughness = NAN;
    std::vector<double> q, r, dr, fitNow, fitBest, depth, sldNow, sldBest;
    std::string title;
};

struct StaticFile {
    std::string body, type;
};

// Everything one running server needs. The mutex guards state, version, kept and stopping. The
// token and files are filled in before the thread starts and are not changed afterwards, so the
// handlers read them without the lock.
struct View {
    httplib::Server server;
    std::thread thread;
    std::string token;
    std::map<std::string, StaticFile> files;  // the only paths served besides the data
    std::mutex mutex;
    std::condition_variable changed;
    State state;
    // Counts the snapshots kept, and 0 means none yet. Each event stream compares it with the last
    // version it sent to see whether there is news.
    unsigned long long version = 0;
    Clock::time_point kept{};
    bool stopping = false;
};

// Non-null exactly while a view runs. No lock covers the pointer itself, so the host must not let
// start, update and stop overlap. The handlers hold a plain View pointer instead.
std::unique_ptr<View> g_view;

// A null pointer or a count of zero or less gives an empty vector, so a curve the host leaves out
// arrives at the page as an empty array.
std::vector<double> Copy(const double* p, int n)
{
    return p && n > 0 ? std::vector<double>(p, p + n) : std::vector<double>{};
}

// Infinite figures become null just as NaN does, so an endless seconds_left also reads as not
// known. Non-finite numbers inside the arrays are written as null by the library's dump.
std::string Json(const State& s)
{
    nlohmann::json j;
    j["iteration"] = s.iteration;
    j["iterations"] = s.iterations;
    j["finished"] = s.finished != 0;
    // NaN is written as null: a figure not known
    for (const auto& [key, value] : {std::pair{"rate", s.rate}, {"seconds_left", s.secondsLeft}, {"chi2", s.chi},
                                     {"chi2_now", s.chiNow}, {"background", s.background}, {"scale", s.scale},
                                     {"roughness", s.roughness}})
        j[key] = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
    j["data"] = {{"q", s.q}, {"r", s.r}, {"dr", s.dr}, {"fit_now", s.fitNow}, {"fit_best", s.fitBest}};
    j["profile"] = {{"depth", s.depth}, {"sld_now", s.sldNow}, {"sld_best", s.sldBest}};
    j["title"] = s.title;
    // Indent -1 keeps the text on one line, with any newline in the title escaped, which the
    // "data: " line of an event relies on. The replace handler substitutes invalid UTF-8 in the
    // title, where the default would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The state as the page and scripts get it, with the version it has.
std::string Current(View& v, unsigned long long* version)
{
    // The lock is held just for the copy, so the host's update does not wait for the serialising.
    // State and version are taken under one lock, so the number returned belongs to the text
    // returned.
    State copy;
    {
        std::lock_guard lock(v.mutex);
        copy = v.state;
        if (version)
            *version = v.version;
    }
    return Json(copy);
}

bool SameToken(const std::string& given, const std::string& token)
{
    if (given.size() != token.size())
        return false;
    unsigned char diff = 0;  // every byte compared: the time tells nothing of the token
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

bool NewToken(std::string& token)
{
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has until all 16 are there. Any other failure leaves errno for the caller's
    // message.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    char hex[3];
    token.clear();
    for (unsigned char b : bytes) {
        // Two digits for each byte, zero-padded: 10 becomes "0a", and 16 bytes always make 32
        // characters.
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return true;
}

// False means the file could not be opened. An empty file succeeds with an empty body.
bool ReadWhole(const std::string& path, std::string& body)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    body = s.str();
    return true;
}

// Cuts a reason too long for the buffer, still terminated, and accepts a null buffer. It returns 1
// so that a caller can report and leave in one statement.
int Fail(char* out, int size, const std::string& why)
{
    if (out && size > 0)
        std::snprintf(out, static_cast<std::size_t>(size), "%s", why.c_str());
    return 1;
}

}  // namespace

extern "C" int KelvaneViewStart(int port, const char* webDir, char* url, int urlSize)
{
    if (g_view)
        return Fail(url, urlSize, "the view is already running");
    if (port < 0 || port > 65535)
        return Fail(url, urlSize, "the port " + std::to_string(port) + " is not one of 1 to 65535");
    auto v = std::make_unique<View>();
    if (!NewToken(v->token))
        return Fail(url, urlSize, std::string("no random token: ") + std::strerror(errno));
    const std::string dir = webDir ? webDir : "";
    for (const auto& [path, file, type] :
         {std::tuple{"/", dir + "/index.html", "text/html; charset=utf-8"},
          std::tuple{"/view.js", dir + "/view.js", "text/javascript"},
          std::tuple{"/chart.js", std::string(KELVANE_CHARTJS), "text/javascript"}}) {
        // The files are read once, here, so an edit on disk shows after the next start, and a
        // missing file fails the start rather than a later request.
        StaticFile f{{}, type};
        if (!ReadWhole(file, f.body))
            return Fail(url, urlSize, "the page's file " + file + " cannot be read");
        v->files[path] = std::move(f);
    }

    // The handlers capture this raw pointer. It stays good when v is moved into g_view, since the
    // move hands over ownership and leaves the View where it is.
    View* view = v.get();
    httplib::Server& s = v->server;
    // Nothing is answered without the token, not even a missing page.
    s.set_pre_routing_handler([view](const httplib::Request& req, httplib::Response& res) {
        // Unhandled passes the request on to the routes below. The token is a query parameter, so
        // the script, state and event addresses must carry it as well as the page's.
        if (SameToken(req.get_param_value("token"), view->token))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const auto& [path, file] : v->files)
        if (path != "/")
            s.Get(path, [view, path = path](const httplib::Request&, httplib::Response& res) {
                const StaticFile& f = view->files.at(path);
                res.set_header("Cache-Control", "no-store");
                res.set_content(f.body, f.type.c_str());
            });
    // The page comes with the state of now, so that it is drawn as it loads
    // (a browser that only loads the page, a headless one, sees the fit too).
    s.Get("/", [view](const httplib::Request&, httplib::Response& res) {
        const StaticFile& f = view->files.at("/");
        std::string page = f.body, state = Current(*view, nullptr);
        // A "</script>" in the title would end the script element early. "</" can occur only
        // inside JSON strings, where "\/" means "/", so the parsed value is unchanged: "a</b" is
        // sent as "a<\/b". Stepping by 3 passes the replacement.
        for (std::size_t at = 0; (at = state.find("</", at)) != std::string::npos; at += 3)
            state.replace(at, 2, "<\\/");
        const std::string marker = "<!-- state -->";
        if (const auto at = page.find(marker); at != std::string::npos)
            page.replace(at, marker.size(), "<script id=\"state\" type=\"application/json\">" + state + "</script>");
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, f.type.c_str());
    });
    s.Get("/state.json", [view](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(Current(*view, nullptr), "application/json");
    });
    s.Get("/events", [view](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // The library calls this again and again for one connection, and seen lives as long as
        // that connection. It starts at 0, so a page that connects at version 5 gets the state at
        // once. If versions 6 and 7 arrive during a write, the next event carries 7 alone.
        res.set_chunked_content_provider("text/event-stream", [view, seen = 0ull](std::size_t, httplib::DataSink& sink) mutable {
            {
                std::unique_lock lock(view->mutex);
                // a comment now and then finds a page that went away
                view->changed.wait_for(lock, std::chrono::seconds(1),
                                       [&] { return view->stopping || view->version != seen; });
                if (view->stopping)
                    return false;
                if (view->version == seen) {
                    // Writing to a slow page must not hold the mutex, or the host's update would
                    // wait for it.
                    lock.unlock();
                    return sink.write(":\n\n", 3);
                }
            }
            // Current locks the same mutex, which is not recursive, so the block above has to end
            // first. It sets seen to the version actually sent, which may be newer than the one
            // that ended the wait.
            const std::string message = "data: " + Current(*view, &seen) + "\n\n";
            return sink.write(message.data(), message.size());
        });
    });
    s.set_keep_alive_timeout(1);
    // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, under which a second
    // server would share a port in use instead of being refused it.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });  // a stop waits for idle connections this long at most

    // Binding here, before the thread exists, lets a refused port be returned to the caller and
    // makes a port chosen by the system known in time for the address.
    int bound = port;
    if (port == 0)
        bound = s.bind_to_any_port("127.0.0.1");
    else if (!s.bind_to_port("127.0.0.1", port))
        bound = -1;
    if (bound <= 0)
        return Fail(url, urlSize, "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                      (port ? " (is the port in use?)" : ""));
    // Started after the last step that can fail, so the early returns above destroy a View that
    // has no running thread.
    v->thread = std::thread([view] { view->server.listen_after_bind(); });
    const std::string address = "http://127.0.0.1:" + std::to_string(bound) + "/?token=" + v->token;
    g_view = std::move(v);
    if (url && urlSize > 0)
        std::snprintf(url, static_cast<std::size_t>(urlSize), "%s", address.c_str());
    return 0;
}

extern "C" void KelvaneViewUpdate(const KelvaneViewSnapshot* p)
{
    if (!g_view || !p)
        return;
    View& v = *g_view;
    const auto now = Clock::now();
    {
        // With snapshots at 0, 90, 180 and 270 ms, those at 0 and 270 are kept. The interval runs
        // from the last one kept, and a dropped snapshot is not stored for later. The version test
        // lets the first one through whatever the clock says.
        std::lock_guard lock(v.mutex);
        // the last state of a fit is always kept; the others at most a few a second
        if (!p->finished && v.version > 0 && now - v.kept < kMinInterval)
            return;
        v.kept = now;
        State& s = v.state;
        s.iteration = p->iteration;
        s.iterations = p->iterations;
        s.finished = p->finished;
        s.rate = p->rate;
        s.secondsLeft = p->secondsLeft;
        s.chi = p->chi;
        s.chiNow = p->chiNow;
        s.background = p->background;
        s.scale = p->scale;
        s.roughness = p->roughness;
        s.q = Copy(p->q, p->points);
        s.r = Copy(p->r, p->points);
        s.dr = Copy(p->dr, p->points);
        s.fitNow = Copy(p->fitNow, p->points);
        s.fitBest = Copy(p->fitBest, p->points);
        s.depth = Copy(p->depth, p->profilePoints);
        s.sldNow = Copy(p->sldNow, p->profilePoints);
        s.sldBest = Copy(p->sldBest, p->profilePoints);
        s.title = p->title ? p->title : "";
        // Raised under the same lock as the state it counts, so a stream never sees a new number
        // with old data.
        ++v.version;
    }
    v.changed.notify_all();
}

extern "C" void KelvaneViewStop(void)
{
    if (!g_view)
        return;
    {
        // Set under the lock so that a stream between testing its condition and going to sleep
        // cannot miss the wake-up. Done before the server is stopped, it ends waiting streams at
        // once instead of after their one-second wait.
        std::lock_guard lock(g_view->mutex);
        g_view->stopping = true;
    }
    g_view->changed.notify_all();
    g_view->server.stop();
    if (g_view->thread.joinable())
        g_view->thread.join();
    // The handlers use the View through a raw pointer, and destroying a thread that is still
    // joinable ends the process, so the join must come first. Afterwards a new start is possible,
    // with a new token.
    g_view.reset();
}
