/*
 * hix view, as the module hix-view.so: a local web server that shows one
 * movie in the browser.  The server is view/view_server (what any client
 * may cost), the answers view/view_routes, the browser's start
 * view/view_browser; here the command puts them together and waits for the
 * signal that ends it.  The command's table is the tool's, in
 * commands/view.cpp.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "commands/commands.h"
#include "hix.h"
#include "interrupt.h"
#include "module_load.h"
#include "movie_source.h"
#include "tool_support.h"
#include "view/view_browser.h"
#include "view/view_routes.h"
#include "view/view_server.h"

namespace tool {

namespace {

/* Set by the first SIGINT, SIGTERM or SIGHUP, on the signal thread. */
std::mutex stop_lock;
std::condition_variable stop_asked;
bool stopping = false;

void ask_to_stop(int)
{
    std::lock_guard<std::mutex> hold(stop_lock);
    stopping = true;
    stop_asked.notify_all();
}

/* Sweeps the server's slow connections until a signal asks it to stop. */
void serve_until_signal(http_server &server)
{
    std::unique_lock<std::mutex> hold(stop_lock);
    while (!stopping) {
        stop_asked.wait_for(hold, std::chrono::milliseconds(250));
        hold.unlock();
        server.sweep();
        hold.lock();
    }
}

int run(const command_line &cl)
{
    const std::string path = cl.positional[0];
    const long long port = cl.number("port", 0);

    std::string why;
    std::unique_ptr<movie_source> movie = movie_source::open(path, why);
    if (!movie)
        return fail(path, why);
    const std::string token = random_token();
    if (token.empty())
        return fail("view", "no random source for the address's token");
    view_routes routes(path, std::move(movie), token);

    http_server server;
    if (!server.listen(static_cast<int>(port), why))
        return fail("view", port == 0 ? "could not listen on 127.0.0.1"
                                      : "could not listen on 127.0.0.1:" + std::to_string(port) + " (in use?)");
    routes.set_port(server.port());
    set_interrupt_action(ask_to_stop); /* a second signal exits at once */
    if (!server.start([&routes](const http_request &req, http_answer &a) { routes.serve(req, a); }, why))
        return fail("view", why);

    /* The address goes to the terminal only; the browser gets it from a file of this user's. */
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" + token + "/";
    std::printf("hix view: %s serves %s\n", url.c_str(), path.c_str()); /* the address first, whatever the name */
    std::printf("(only from this machine; the address is the key. Ctrl-C ends it.)\n");
    std::fflush(stdout);
    browser_page page;
    if (!cl.has("no-browser") && have_desktop() && !page.open(url, why))
        std::fprintf(stderr, "hix view: %s; open the address yourself\n", why.c_str());

    serve_until_signal(server);
    server.stop();
    return exit_ok;
}

} // namespace

} // namespace tool

HIX_MODULE_VERSION;

/* The module's entry: `hix view`'s work, after the tool has read its command line. */
extern "C" int hix_view_run(const tool::command_line &cl)
{
    return tool::run(cl);
}
