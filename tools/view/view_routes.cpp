/*
 * Answers the viewer's HTTP requests: the page and its assets, the movie's properties, the list of
 * damaged frames, raw frames, and frames encoded as PNG or TIFF. Each request passes the Host,
 * token and method checks before its route is looked at. Work on the file borrows a movie handle
 * from a shared pool and returns it when the lease ends. A frame is checked for presence, then its
 * memory is reserved, and only then is it read. Raw samples stay in a recycled buffer owned by the
 * answer, while an encoded file is handed over as a descriptor.
 */
#include "view/view_routes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include "output/image_file.h"
#include "output/output_names.h"
#include "output/tiff_out.h"
#include "tool_support.h"
#include "view_assets.h"

namespace tool {

// Returns 16 random bytes as 32 lowercase hex digits, the byte 0xA7 becoming "a7", or an empty
// string when the bytes cannot be had. Callers must treat the empty string as failure, since it
// would make a token that anyone could match.
std::string random_token()
{
    unsigned char bytes[16];
    size_t got = 0;
#if defined(__linux__)
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from
        // what it has. Any other failure leaves got short and leads to /dev/urandom below.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
#endif
    if (got < sizeof bytes) {
        // The fallback fills the whole array afresh rather than adding to a partial result.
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

// Gathers the differing bits of all bytes instead of stopping at the first mismatch, so the time
// taken does not tell how many leading characters were right. Only a difference in length returns
// early.
bool same_secret(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = static_cast<unsigned char>(d | (a[i] ^ b[i]));
    return d == 0;
}

source_pool::~source_pool()
{
    free_.clear(); /* before first_, whose file they read */
}

std::unique_ptr<movie_source> source_pool::take()
{
    /* Opened again under the lock too: the first handle is read by one thread at a time. */
    std::lock_guard<std::mutex> hold(lock_);
    if (!free_.empty()) {
        std::unique_ptr<movie_source> m = std::move(free_.back());
        free_.pop_back();
        return m;
    }
    // With no idle handle another is opened, so the pool grows with the number of requests served
    // at once. The result can be null; users of a lease test get() before reading.
    return first_->open_again();
}

void source_pool::give(std::unique_ptr<movie_source> m)
{
    std::lock_guard<std::mutex> hold(lock_);
    free_.push_back(std::move(m));
}

std::vector<uint8_t> frame_buffers::take()
{
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.empty())
        return {};
    // The newest buffer is the default; the search, also from the newest back, prefers one that
    // this same thread gave back. The buffer may still hold an old frame's bytes and size, so the
    // reader must set both.
    size_t at = free_.size() - 1;
    for (size_t i = free_.size(); i-- > 0;)
        if (free_[i].first == self) {
            at = i;
            break;
        }
    std::vector<uint8_t> b = std::move(free_[at].second);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

void frame_buffers::give(std::vector<uint8_t> &&buffer) noexcept
{
    std::lock_guard<std::mutex> hold(lock_);
    // When the list is full the buffer is not moved from, and it is freed with the object that
    // still owns it.
    if (free_.size() < keep_) /* within the capacity reserved: never allocates */
        free_.emplace_back(std::this_thread::get_id(), std::move(buffer));
}

namespace {
/* Frames up to this size are kept for the next answer; larger ones go back to the system. */
constexpr size_t kept_frame_limit = 16u << 20;

/* A handle lent for one request. */
class lease {
public:
    explicit lease(source_pool &pool) : pool_(pool), movie_(pool.take()) {}
    ~lease()
    {
        // A failed open leaves movie_ null, and giving that back would hand later requests a null
        // handle from the idle list.
        if (movie_)
            pool_.give(std::move(movie_));
    }
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
    movie_source *get() const { return movie_.get(); }

private:
    source_pool &pool_;
    std::unique_ptr<movie_source> movie_;
};

/* A frame's samples, whose buffer goes back to the kept ones once sent. */
struct frame_body : body_owner {
    frame_buffers *pool = nullptr;
    std::vector<uint8_t> bytes;
    ~frame_body() override
    {
        // Runs when the answer lets go of its owner, and also when a read fails before the body
        // was handed over. With pool still null, the bytes are simply freed.
        if (pool && bytes.size() <= kept_frame_limit)
            pool->give(std::move(bytes));
    }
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
    // Text fields go through json_string, quotes included, while numbers are written bare. An
    // empty "no_image" means the default form has no problem. "downloads" is empty when the
    // download form is refused, and lists "tif" only in a build with libtiff.
    std::ostringstream o;
    o << "{\"name\":" << json_string(base_name(path)) << ",\"format\":" << json_string(describe_format(p))
      << ",\"no_image\":" << json_string(form_problem(p, picture_form())) << ",\"width\":" << p.width
      << ",\"height\":" << p.height << ",\"frame_count\":" << p.frame_count << ",\"frame_rate\":" << p.frame_rate
      << ",\"sample_bits\":" << p.sample_bits << ",\"samples\":" << p.samples << ",\"sample_bytes\":" << p.sample_bytes
      << ",\"order\":\"" << order_name(p.order) << "\""
      << ",\"cfa\":" << p.cfa << ",\"first_image_number\":" << p.first_image_number
      << ",\"trigger_seconds\":" << p.trigger_seconds << ",\"trigger_fraction\":" << p.trigger_fraction
      << ",\"trigger_microseconds\":" << p.trigger_microseconds << ",\"pixel_bits\":" << p.pixel_bits
      << ",\"display_bits\":" << p.display_bits << ",\"compression\":" << p.compression
      << ",\"saturation\":" << p.saturation << ",\"gamma\":" << p.gamma << ",\"brightness\":" << p.brightness
      << ",\"contrast\":" << p.contrast << ",\"full_frame_bytes\":" << p.full_frame_bytes
      << ",\"download_depth\":" << download.depth << ",\"downloads\":["
      << (form_problem(p, download).empty() ? (tiff_available() ? "\"png\",\"tif\"" : "\"png\"") : "") << "]}";
    return o.str();
}

/* Which frames the file holds, as ranges of damaged frames with their reason, from the one scan of presence. */
std::string presence_json(movie_source &m)
{
    const reader_properties &p = m.props();
    std::ostringstream o;
    o << "{\"frame_count\":" << p.frame_count << ",\"damaged\":[";
    // Neighbouring damaged frames with the same reason are merged. If 3, 4 and 5 share one reason
    // and 9 has it too, the output holds [3,5,...] and [9,9,...].
    bool open_range = false, first_range = true;
    int32_t range_first = 0, range_last = 0;
    reader_status range_why = READER_OK;
    auto close_range = [&]() {
        o << (first_range ? "" : ",") << "[" << range_first << "," << range_last << ","
          << json_string(status_text(range_why)) << "]";
        first_range = false;
        open_range = false;
    };
    // The callback extends the open range or closes it at a gap or a new reason, which relies on
    // indexes arriving in ascending order. The max turns a negative frame count into an empty
    // scan.
    m.scan(0, std::max(p.frame_count, 0), [&](int32_t index, reader_status why) {
        if (open_range && (index != range_last + 1 || why != range_why))
            close_range();
        if (!open_range) {
            open_range = true;
            range_first = index;
            range_why = why;
        }
        range_last = index;
    });
    // The last range has no later frame to close it, so it is written here.
    if (open_range)
        close_range();
    o << "]}";
    return o.str();
}

void refuse(http_answer &a, int status, const std::string &why)
{
    a.set_text(status, "{\"error\":" + json_string(why) + "}", "application/json");
}

void no_frame(http_answer &a, int32_t index, reader_status why)
{
    a.set_text(404, "{\"frame\":" + std::to_string(index) + ",\"error\":" + json_string(status_text(why)) + "}",
               "application/json");
}

/* A frame index in the movie, in decimal digits without a leading zero; false for anything else. */
bool frame_index(const std::string &text, const reader_properties &p, int32_t &index)
{
    // Ten digits are enough for the largest int32_t, 2147483647. "0" is accepted but "007" is not,
    // so each frame has one address. In an empty movie the upper limit is -1 and every index is
    // refused. The digits test also keeps out the minus sign that parse_number would accept.
    long long n = 0;
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0') || !parse_number(text, 0, static_cast<long long>(p.frame_count) - 1, n))
        return false;
    index = static_cast<int32_t>(n);
    return true;
}

/*
 * True when frame index may be read through h; else the answer is set: 503
 * when no handle could be had, 404 with the reason when the file does not
 * hold the frame whole.  Asked before a buffer of the frame's size is
 * taken, since a damaged header may claim frames far larger than the file.
 */
bool frame_readable(const lease &h, int32_t index, http_answer &a)
{
    if (!h.get()) {
        refuse(a, 503, "out of memory");
        return false;
    }
    reader_status why = READER_OK;
    const reader_status all = h.get()->scan(index, 1, [&](int32_t, reader_status s) { why = s; });
    // A failure of the scan itself takes precedence over the reason reported for the frame; why
    // stays READER_OK when the callback is not called.
    const reader_status status = all != READER_OK ? all : why;
    if (status != READER_OK) {
        no_frame(a, index, status);
        return false;
    }
    return true;
}

/* How many frame buffers to keep: 2 at least, and at most 64 or 64 MiB of them. */
size_t kept_buffers(const reader_properties &p)
{
    // The max with 1 avoids dividing by zero. Frames of 4 MiB give 16 buffers, 1 KiB frames stop
    // at 64, and 100 MiB frames divide to 0 and are raised to 2.
    const size_t frame = static_cast<size_t>(std::max<int64_t>(p.full_frame_bytes, 1));
    return std::max<size_t>(2, std::min<size_t>(64, (size_t{64} << 20) / frame));
}

const view_assets::asset *find_asset(const std::string &name)
{
    // Names are compared whole against the built-in table, so a request path never becomes a path
    // on disk.
    for (size_t i = 0; i < view_assets::count; ++i)
        if (name == view_assets::all[i].name)
            return &view_assets::all[i];
    return nullptr;
}
} // namespace

// buffers_ is sized from sources_.props(), so sources_ must be declared before buffers_ in the
// class: members are initialised in declaration order, not in the order of this list.
view_routes::view_routes(std::string path, std::unique_ptr<movie_source> movie, std::string token)
    : path_(std::move(path)), token_(std::move(token)), sources_(std::move(movie)),
      buffers_(kept_buffers(sources_.props()))
{
    download_.depth = 16; /* as export --depth 16 writes it, red first */
}

// Sets exactly one answer, or refuses. port_ must hold the port really bound before requests
// arrive, because the Host check compares against it.
void view_routes::serve(const http_request &req, http_answer &a)
{
    /* What is not for this server: another Host, no token, a method other than GET and HEAD. */
    const std::string host = req.header("Host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port)
        return refuse(a, 403, "this server answers only to 127.0.0.1:" + port + " and localhost:" + port);
    const std::string prefix = "/" + token_ + "/";
    // The size test makes the substr as long as the prefix, so same_secret compares every
    // character. Both slashes belong to the prefix: the token without its final slash is refused.
    if (req.path.size() < prefix.size() || !same_secret(req.path.substr(0, prefix.size()), prefix))
        return refuse(a, 403, "the address lacks this server's token");
    if (req.method != "GET" && req.method != "HEAD") {
        a.headers.emplace_back("Allow", "GET, HEAD");
        return refuse(a, 405, "only GET and HEAD");
    }
    const std::string route = req.path.substr(prefix.size());
    if (route == "movie.json")
        return a.set_text(200, movie_json(path_, sources_.props(), download_), "application/json");
    if (route == "presence.json")
        return serve_presence(a);
    if (route.compare(0, 6, "frame/") == 0) {
        const std::string rest = route.substr(6);
        // "12" asks for raw samples and "12.png" for a file. "12." has a dot but an empty type, so
        // it is refused below rather than taken for a raw frame.
        const size_t dot = rest.find('.');
        const std::string digits = rest.substr(0, dot), type = dot == std::string::npos ? "" : rest.substr(dot + 1);
        int32_t index = 0;
        if (dot != std::string::npos && type != "png" && type != "tif")
            return refuse(a, 404, "no such page");
        if (!frame_index(digits, sources_.props(), index))
            return refuse(a, 404,
                          "no frame " + digits + " in this movie of " + std::to_string(sources_.props().frame_count) +
                              " frames");
        return type.empty() ? serve_frame(req, index, a) : serve_download(req, index, type, a);
    }
    serve_asset(route.empty() ? "index.html" : route, a);
}

void view_routes::serve_asset(const std::string &name, http_answer &a)
{
    const view_assets::asset *file = find_asset(name);
    if (!file)
        return refuse(a, 404, "no such page");
    // The answer points straight at the built-in data; nothing is copied and no owner is set.
    a.type = file->type;
    a.data = file->data;
    a.size = file->size;
}

void view_routes::serve_presence(http_answer &a)
{
    lease h(sources_);
    if (!h.get())
        return refuse(a, 503, "out of memory");
    a.set_text(200, presence_json(*h.get()), "application/json");
}

void view_routes::serve_frame(const http_request &req, int32_t index, http_answer &a)
{
    const reader_properties &p = sources_.props();
    lease h(sources_);
    if (!frame_readable(h, index, a))
        return;
    // The reservation comes before a buffer is taken, so a request over the limit is answered as
    // busy without allocating the frame.
    if (!req.reserve(static_cast<size_t>(h.get()->frame_bytes(reader_form{READER_FULL_DEPTH, READER_KEEP_ORDER}))))
        return a.busy();
    auto body = std::make_unique<frame_body>();
    body->bytes = buffers_.take();
    // Set before the read, so that the buffer returns to the pool even if the read fails.
    body->pool = &buffers_;
    const reader_status status = h.get()->read(index, reader_form{READER_FULL_DEPTH, READER_KEEP_ORDER}, body->bytes);
    if (status != READER_OK)
        return no_frame(a, index, status);
    // The page is promised little-endian samples. On a big-endian host the two bytes of each
    // 16-bit sample change places, 01 02 becoming 02 01; one-byte samples need nothing.
    if (p.sample_bytes == 2 && !host_is_little_endian())
        for (size_t i = 0; i + 1 < body->bytes.size(); i += 2)
            std::swap(body->bytes[i], body->bytes[i + 1]);
    a.type = "application/octet-stream";
    a.data = body->bytes.data();
    a.size = body->bytes.size();
    // Moving the unique_ptr does not move the body itself, so a.data stays valid for as long as
    // the answer keeps its owner.
    a.owner = std::move(body);
    a.headers = {{"X-Hix-Frame", std::to_string(index)},
                 {"X-Hix-Width", std::to_string(p.width)},
                 {"X-Hix-Height", std::to_string(p.height)},
                 {"X-Hix-Channels", std::to_string(p.samples)},
                 {"X-Hix-Bits", std::to_string(p.sample_bits)},
                 {"X-Hix-Sample-Bytes", std::to_string(p.sample_bytes)},
                 {"X-Hix-Byte-Order", "little"}};
}

/* The frame as the image file export's writer makes, encoded in memory and sent from there. */
void view_routes::serve_download(const http_request &req, int32_t index, const std::string &type, http_answer &a)
{
    const reader_properties &p = sources_.props();
    // Requests that can never succeed are refused before a handle is borrowed or memory reserved.
    const std::string problem = form_problem(p, download_);
    if (!problem.empty())
        return refuse(a, 404, problem);
    if (type == "tif" && !tiff_available())
        return refuse(a, 404, why_no_tiff());
    std::vector<uint8_t> frame;
    {
        // The lease ends with this block, so the handle is free for other requests while the image
        // is being encoded.
        lease h(sources_);
        if (!frame_readable(h, index, a))
            return;
        /* The frame, and its file at most about as large again */
        if (!req.reserve(2 * static_cast<size_t>(h.get()->frame_bytes(reader_form_for(download_)))))
            return a.busy();
        const reader_status status = h.get()->read(index, reader_form_for(download_), frame);
        if (status != READER_OK)
            return no_frame(a, index, status);
    }
    picture pic;
    make_picture(p, download_, frame, pic);
    std::string why;
    uint64_t size = 0;
    const int fd = encode_image_in_memory(type == "tif", pic, 3, p.frame_rate, size, why);
    if (fd < 0)
        return refuse(a, 500, why);
    // From here the answer holds the descriptor; this function does not close it.
    a.memory_fd = fd;
    a.size = static_cast<size_t>(size);
    a.type = type == "tif" ? "image/tiff" : "image/png";
    /* The movie's name, but only printable ASCII outside quotes and backslashes goes into a header. */
    std::string stem = movie_stem(path_);
    // Bytes from 0x80 up are caught whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7e). A two-byte UTF-8 letter thus becomes two underscores.
    for (char &c : stem)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            c = '_';
    // For the stem "shot", frame 12 and type "tif" the suggested name is "shot-12.tif".
    a.headers.emplace_back("Content-Disposition",
                           "attachment; filename=\"" + stem + "-" + std::to_string(index) + "." + type + "\"");
}

} // namespace tool
