/*
 * hix view: a local web server that shows one movie in the browser.
 *
 * It listens on 127.0.0.1 only and serves a fixed set of routes under a
 * random token: the page (compiled in), the movie's properties, which frames
 * the file holds, each frame's samples at full depth, and a frame as a
 * 16-bit PNG or TIFF written by the same writer as `hix export`.  No part of
 * a request ever names a file.  Requests are served in parallel; each takes
 * a handle of its own on the one file opened at the start.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#include <sys/socket.h>

#include <httplib.h>

#include "commands/commands.h"
#include "hix.h"
#include "output/image_file.h"
#include "interrupt.h"
#include "movie_source.h"
#include "output/output_names.h"
#include "output/picture.h"
#include "output/tiff_out.h"
#include "tool_support.h"
#include "view_assets.h"

extern char **environ;

namespace tool {

namespace {

/* 128 bits from the system's random source, as 32 hexadecimal digits; "" when there is none. */
std::string random_token()
{
    unsigned char bytes[16];
    size_t got = 0;
#if defined(__linux__)
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
#endif
    if (got < sizeof bytes) {
        got = 0;
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && got < sizeof bytes) {
            ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
        if (got < sizeof bytes)
            return "";
    }
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

/* Compares in time that does not depend on where the texts differ. */
bool same_secret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = static_cast<unsigned char>(d | (a[i] ^ b[i]));
    return d == 0;
}

/*
 * Handles on the one open file, lent to requests: a worker takes one, reads,
 * and gives it back, so no two threads ever share a handle and at most one
 * handle a worker is ever opened.  Each is opened again from the first
 * handle, on the very file it has open, so a file renamed or replaced under
 * its name meanwhile is never mixed in.
 */
class handle_pool {
public:
    explicit handle_pool(hix_movie *first) : first_(first) { reader_describe(first_, &props_); }
    ~handle_pool()
    {
        for (hix_movie *m : free_)
            hix_close(m);
        hix_close(first_); /* the last: it owns the file the others share */
    }
    handle_pool(const handle_pool &) = delete;
    handle_pool &operator=(const handle_pool &) = delete;

    /* A handle of the caller's own, or null with why. */
    hix_movie *take(std::string &why)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!free_.empty()) {
            hix_movie *m = free_.back();
            free_.pop_back();
            return m;
        }
        reader_status status = READER_OK;
        hix_movie *m = reader_open_again(first_, &status);
        if (!m)
            why = reader_status_text(status);
        return m;
    }
    void give(hix_movie *m)
    {
        std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(m);
    }
    const reader_properties &props() const { return props_; }

private:
    hix_movie *first_;
    reader_properties props_;
    std::mutex lock_;
    std::vector<hix_movie *> free_;
};

/* A handle lent for one request. */
class lease {
public:
    explicit lease(handle_pool &pool) : pool_(pool), movie_(pool.take(why_)) {}
    ~lease()
    {
        if (movie_)
            pool_.give(movie_);
    }
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
    hix_movie *get() const { return movie_; }
    const std::string &why() const { return why_; }

private:
    handle_pool &pool_;
    std::string why_;
    hix_movie *movie_;
};

const char *order_name(int32_t order)
{
    switch (order) {
    case READER_STORED_ONE: return "one";
    case READER_STORED_BGR: return "bgr";
    default: return "stored";
    }
}

std::string base_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The movie's properties for the page. */
std::string movie_json(const std::string &path, const reader_properties &p, const picture_form &download)
{
    std::ostringstream o;
    o << "{\"name\":" << json_string(base_name(path)) << ",\"format\":" << json_string(describe_format(p))
      << ",\"no_image\":" << json_string(form_problem(p, picture_form())) << ",\"width\":" << p.width
      << ",\"height\":" << p.height << ",\"frame_count\":" << p.frame_count << ",\"frame_rate\":" << p.frame_rate
      << ",\"sample_bits\":" << p.sample_bits << ",\"samples\":" << p.samples
      << ",\"sample_bytes\":" << p.sample_bytes << ",\"order\":\"" << order_name(p.order) << "\""
      << ",\"cfa\":" << p.cfa << ",\"first_image_number\":" << p.first_image_number
      << ",\"trigger_seconds\":" << p.trigger_seconds << ",\"trigger_fraction\":" << p.trigger_fraction
      << ",\"trigger_microseconds\":" << p.trigger_microseconds
      << ",\"pixel_bits\":" << p.pixel_bits << ",\"display_bits\":" << p.display_bits
      << ",\"compression\":" << p.compression << ",\"saturation\":" << p.saturation << ",\"gamma\":" << p.gamma
      << ",\"brightness\":" << p.brightness << ",\"contrast\":" << p.contrast
      << ",\"full_frame_bytes\":" << p.full_frame_bytes << ",\"download_depth\":" << download.depth
      << ",\"downloads\":[" << (form_problem(p, download).empty() ? (tiff_available() ? "\"png\",\"tif\"" : "\"png\"") : "")
      << "]}";
    return o.str();
}

/* Which frames the file holds, as ranges of damaged frames with their reason. */
std::string presence_json(hix_movie *m, const reader_properties &p)
{
    std::ostringstream o;
    o << "{\"frame_count\":" << p.frame_count << ",\"damaged\":[";
    bool open_range = false, first_range = true;
    int32_t range_first = 0, range_last = 0;
    reader_status range_why = READER_OK;
    auto close_range = [&]() {
        o << (first_range ? "" : ",") << "[" << range_first << "," << range_last << ","
          << json_string(reader_status_text(range_why)) << "]";
        first_range = false;
        open_range = false;
    };
    scan_frames(m, 0, std::max(p.frame_count, 0), [&](int32_t index, reader_status why) {
        if (open_range && (index != range_last + 1 || why != range_why))
            close_range();
        if (!open_range) {
            open_range = true;
            range_first = index;
            range_why = why;
        }
        range_last = index;
    });
    if (open_range)
        close_range();
    o << "]}";
    return o.str();
}

/*
 * A success leaves the status to the library, which answers a request for
 * a byte range with 206 and that range; a 200 with only part of the body
 * would pass for the whole.
 */
void json_reply(httplib::Response &res, int status, const std::string &body)
{
    if (status != 200)
        res.status = status;
    res.set_content(body, "application/json");
}

void refuse(httplib::Response &res, int status, const std::string &why)
{
    json_reply(res, status, "{\"error\":" + json_string(why) + "}");
}

/* A frame index in the movie, in decimal digits without a leading zero; false for anything else. */
bool frame_index(const std::string &text, const reader_properties &p, int32_t &index)
{
    long long n = 0;
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0') ||
        !parse_number(text, 0, static_cast<long long>(p.frame_count) - 1, n))
        return false;
    index = static_cast<int32_t>(n);
    return true;
}

/* What the server shares with its handlers. */
struct view_state {
    std::string path, token, temp_folder;
    int port = 0;
    std::unique_ptr<handle_pool> pool;
    picture_form download;
    std::atomic<unsigned> download_counter{0};
};

void no_frame(httplib::Response &res, int32_t index, reader_status why)
{
    json_reply(res, 404,
               "{\"frame\":" + std::to_string(index) + ",\"error\":" + json_string(reader_status_text(why)) + "}");
}

/*
 * READER_OK when the file holds frame index whole, else why not: asked
 * before a buffer of the frame's size is taken, since a damaged header may
 * claim frames far larger than the file.
 */
reader_status frame_held(hix_movie *m, int32_t index)
{
    reader_status why = READER_OK;
    const reader_status all = scan_frames(m, index, 1, [&](int32_t, reader_status s) { why = s; });
    return all != READER_OK ? all : why;
}

/*
 * True when frame index may be read through h; else the answer is set: 503
 * when no handle was free, 404 with the reason when the file does not hold
 * the frame whole.
 */
bool frame_readable(const view_state &v, const lease &h, int32_t index, httplib::Response &res)
{
    if (!h.get()) {
        refuse(res, 503, v.path + ": " + h.why());
        return false;
    }
    const reader_status status = frame_held(h.get(), index);
    if (status != READER_OK) {
        no_frame(res, index, status);
        return false;
    }
    return true;
}

/*
 * Frames up to this size are read into a buffer each worker keeps: a
 * frame's answer is sent by the worker that read it before it takes its
 * next request, and a buffer obtained afresh for every frame costs a fill
 * and, whenever the allocator has given its pages back, a fault for every
 * page.  Larger frames take a buffer of their own for the one answer.
 */
constexpr size_t kept_frame_limit = 16u << 20;

std::vector<char> &worker_frame_buffer()
{
    thread_local std::vector<char> buffer;
    return buffer;
}

void serve_frame(view_state &v, int32_t index, httplib::Response &res)
{
    const reader_properties &p = v.pool->props();
    lease h(*v.pool);
    if (!frame_readable(v, h, index, res))
        return;
    const size_t size = static_cast<size_t>(p.full_frame_bytes);
    const bool kept = size > 0 && size <= kept_frame_limit;
    char *frame = nullptr;
    if (kept) {
        std::vector<char> &buffer = worker_frame_buffer();
        if (buffer.size() < size)
            buffer.resize(size);
        frame = buffer.data();
    } else {
        res.body.resize(std::max<size_t>(size, 1));
        frame = &res.body[0];
    }
    const reader_status status =
        reader_read_frame(h.get(), index, reader_form{READER_FULL_DEPTH, READER_KEEP_ORDER}, frame, size);
    if (status != READER_OK) {
        res.body.clear();
        return no_frame(res, index, status);
    }
    if (p.sample_bytes == 2 && !host_is_little_endian())
        for (size_t i = 0; i + 1 < size; i += 2)
            std::swap(frame[i], frame[i + 1]);
    if (kept) {
        res.set_content_provider(size, "application/octet-stream",
                                 [frame, size](size_t offset, size_t length, httplib::DataSink &sink) {
                                     return offset <= size && length <= size - offset &&
                                            sink.write(frame + offset, length);
                                 });
    } else {
        res.body.resize(size);
        res.set_header("Content-Type", "application/octet-stream");
    }
    res.set_header("X-Hix-Frame", std::to_string(index));
    res.set_header("X-Hix-Width", std::to_string(p.width));
    res.set_header("X-Hix-Height", std::to_string(p.height));
    res.set_header("X-Hix-Channels", std::to_string(p.samples));
    res.set_header("X-Hix-Bits", std::to_string(p.sample_bits));
    res.set_header("X-Hix-Sample-Bytes", std::to_string(p.sample_bytes));
    res.set_header("X-Hix-Byte-Order", "little");
}

/* The frame as an image file written by export's writer into the private folder, then sent. */
void serve_download(view_state &v, int32_t index, const std::string &type, httplib::Response &res)
{
    const reader_properties &p = v.pool->props();
    const std::string problem = form_problem(p, v.download);
    if (!problem.empty())
        return refuse(res, 404, problem);
    if (type == "tif" && !tiff_available())
        return refuse(res, 404, why_no_tiff());
    const reader_form form = reader_form_for(v.download);
    std::vector<uint8_t> frame;
    {
        lease h(*v.pool);
        if (!frame_readable(v, h, index, res))
            return;
        frame.resize(static_cast<size_t>(std::max<int64_t>(reader_frame_bytes(h.get(), form), 1)));
        const reader_status status = reader_read_frame(h.get(), index, form, frame.data(), frame.size());
        if (status != READER_OK)
            return no_frame(res, index, status);
    }
    picture pic;
    make_picture(p, v.download, frame, pic);
    const std::string name = v.temp_folder + "/frame-" + std::to_string(v.download_counter++) + "." + type;
    std::string why;
    if (!write_image_file(name, pic, 3, p.frame_rate, false, why)) {
        ::unlink(name.c_str());
        return refuse(res, 500, why);
    }
    std::ifstream in(name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ::unlink(name.c_str());
    if (!in)
        return refuse(res, 500, "the written file could not be read back");
    res.set_content(bytes.str(), type == "tif" ? "image/tiff" : "image/png");
    /* The movie's name, but only printable ASCII outside quotes and backslashes goes into a header. */
    std::string stem = movie_stem(v.path);
    for (char &c : stem)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            c = '_';
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + stem + "-" + std::to_string(index) + "." + type + "\"");
}

/* Refuses what is not for this server: another Host, no token, a method other than GET and HEAD. */
httplib::Server::HandlerResponse check_request(const view_state &v, const httplib::Request &req,
                                               httplib::Response &res)
{
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(v.port);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
        refuse(res, 403, "this server answers only to 127.0.0.1:" + port + " and localhost:" + port);
        return httplib::Server::HandlerResponse::Handled;
    }
    const std::string prefix = "/" + v.token + "/";
    if (req.path.size() < prefix.size() || !same_secret(req.path.substr(0, prefix.size()), prefix)) {
        refuse(res, 403, "the address lacks this server's token");
        return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        refuse(res, 405, "only GET and HEAD");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

std::atomic<httplib::Server *> running_server{nullptr};
std::atomic<bool> serving_done{false};

/* On the signal thread: stops the server, again until it has stopped (it may not have started listening). */
void stop_serving(int)
{
    while (!serving_done.load()) {
        if (httplib::Server *s = running_server.load())
            s->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/* xdg-open (open on macOS) for url, without a shell; its output is dropped. */
void open_browser(const std::string &url)
{
#if defined(__APPLE__)
    const char *opener = "open";
#else
    const char *opener = "xdg-open";
#endif
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string name = opener, address = url;
    char *argv[] = {&name[0], &address[0], nullptr};
    pid_t pid = 0;
    int error = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "hix view: could not start %s (%s); open the address yourself\n", opener,
                     std::strerror(error));
        return;
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

const view_assets::asset *find_asset(const std::string &name)
{
    for (size_t i = 0; i < view_assets::count; ++i)
        if (name == view_assets::all[i].name)
            return &view_assets::all[i];
    return nullptr;
}

int run(const command_line &cl)
{
    view_state v;
    v.path = cl.positional[0];
    const long long port = cl.number("port", 0);

    reader_status status = READER_OK;
    int error = 0;
    hix_movie *first = reader_open(v.path.c_str(), &status, &error);
    if (!first)
        return fail(v.path, open_refusal(status, error));
    v.pool.reset(new handle_pool(first));
    v.download.depth = 16; /* as export --depth 16 writes it, red first */

    v.token = random_token();
    if (v.token.empty())
        return fail("view", "no random source for the address's token");
    const char *tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/hix-view-XXXXXX";
    if (!mkdtemp(&folder[0]))
        return fail(folder, std::strerror(errno));
    v.temp_folder = folder;

    const int workers = std::max(8, std::min(available_cores(), 64));
    httplib::Server server;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(1); /* an idle connection holds a worker, and the stop waits for it */
    server.set_tcp_nodelay(true);
    /*
     * SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a
     * second server of the same user could bind the same port and take half
     * of the connections.
     */
    server.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(1 << 16);
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    });
    server.set_pre_routing_handler(
        [&v](const httplib::Request &req, httplib::Response &res) { return check_request(v, req, res); });
    server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            refuse(res, res.status, res.status == 404 ? "no such page" : "refused");
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        refuse(res, 500, "out of memory");
    });

    const std::string root = "/" + v.token + "/";
    server.Get(root + "(|[a-z]+\\.(?:html|js|css))", [&v](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1].str().empty() ? "index.html" : req.matches[1].str();
        const view_assets::asset *a = find_asset(name);
        if (!a)
            return refuse(res, 404, "no such page");
        res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->type);
    });
    server.Get(root + "movie\\.json", [&v](const httplib::Request &, httplib::Response &res) {
        json_reply(res, 200, movie_json(v.path, v.pool->props(), v.download));
    });
    server.Get(root + "presence\\.json", [&v](const httplib::Request &, httplib::Response &res) {
        lease h(*v.pool);
        if (!h.get())
            return refuse(res, 503, v.path + ": " + h.why());
        json_reply(res, 200, presence_json(h.get(), v.pool->props()));
    });
    server.Get(root + "frame/([0-9]{1,10})(?:\\.(png|tif))?", [&v](const httplib::Request &req,
                                                                 httplib::Response &res) {
        int32_t index = 0;
        if (!frame_index(req.matches[1].str(), v.pool->props(), index))
            return refuse(res, 404, "no frame " + req.matches[1].str() + " in this movie of " +
                                        std::to_string(v.pool->props().frame_count) + " frames");
        if (req.matches[2].matched)
            serve_download(v, index, req.matches[2].str(), res);
        else
            serve_frame(v, index, res);
    });

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                                : (server.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port) : -1);
    if (bound <= 0) {
        ::rmdir(v.temp_folder.c_str());
        return fail("view", port == 0 ? "could not listen on 127.0.0.1"
                                      : "could not listen on 127.0.0.1:" + std::to_string(port) + " (in use?)");
    }
    v.port = bound;
    const std::string url = "http://127.0.0.1:" + std::to_string(bound) + root;
    std::printf("hix view: %s serves %s\n", url.c_str(), v.path.c_str()); /* the address first, whatever the name */
    std::printf("(only from this machine; the address is the key. Ctrl-C ends it.)\n");
    std::fflush(stdout);

    running_server.store(&server);
    set_interrupt_action(stop_serving);
    const char *display = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY");
#if defined(__APPLE__)
    const bool desktop = true;
#else
    const bool desktop = (display && *display) || (wayland && *wayland);
#endif
    if (!cl.has("no-browser") && desktop)
        open_browser(url);
    server.listen_after_bind();
    serving_done.store(true);
    running_server.store(nullptr);
    ::rmdir(v.temp_folder.c_str());
    return exit_ok;
}

} // namespace

const command view_command = {
    "view",
    "look at a movie in the browser, at full depth",
    "FILE [--port N] [--no-browser]",
    "Serves the movie to a page in the browser, on 127.0.0.1 only, at an address\n"
    "that carries a random key; it prints the address and opens it in the\n"
    "desktop's browser.  The page plays and steps through frames, stretches\n"
    "levels, shows a histogram, the stored value under the cursor and the\n"
    "movie's properties, marks damaged frames, and downloads a frame as a 16-bit\n"
    "PNG or TIFF.  Press ? on the page for its keys.  Ctrl-C ends it.",
    {{"port", 0, "N", "the port on 127.0.0.1 (default 0: any free port)", takes::number, 0, 65535},
     {"no-browser", 0, nullptr, "print the address only; open no browser"}},
    1,
    1,
    "FILE",
    run,
    nullptr,
};

} // namespace tool
