/*
 * One benchmark client of `hix view` (bench/view_bench.py compiles and runs
 * it): asks for full-depth frames one after another over one kept HTTP/1.1
 * connection for a number of seconds, each body read whole into a kept
 * buffer, and prints what it got.  Every answer must be 200 with a
 * Content-Length of the frame's size and an X-Hix-Frame of the frame asked
 * for, and its bytes at the sampled places must be those the reference
 * file holds for that frame; anything else ends the run with a message and
 * exit status 1.  An answer with Connection: close is followed by a new
 * connection.
 *
 *   view_client PORT ROOT FRAMES FRAME_BYTES SECONDS FIRST REFERENCE SAMPLES
 *
 * ROOT is the address's path up to and with the token's slash; REFERENCE a
 * file of FRAMES * SAMPLES bytes: frame k's bytes at offsets
 * j * (FRAME_BYTES / SAMPLES), j from 0.  It prints "frames bytes user_s sys_s".
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void fail(const char *what)
{
    fprintf(stderr, "view_client: %s\n", what);
    exit(1);
}

/* The value of header name in the head (lines ending in CRLF), or null. */
static const char *header_value(const char *head, const char *name)
{
    const size_t n = strlen(name);
    for (const char *line = strstr(head, "\r\n"); line && line[2] != '\r'; line = strstr(line + 2, "\r\n")) {
        const char *at = line + 2;
        if (strncasecmp(at, name, n) == 0 && at[n] == ':') {
            at += n + 1;
            while (*at == ' ')
                ++at;
            return at;
        }
    }
    return NULL;
}

/* A connection to 127.0.0.1:port whose every read and write is bounded in time. */
static int connected(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at = {0};
    at.sin_family = AF_INET;
    at.sin_port = htons((uint16_t)port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr *)&at, sizeof at) != 0)
        fail(strerror(errno));
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval limit = {30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return s;
}

int main(int argc, char **argv)
{
    if (argc != 9)
        fail("usage: view_client PORT ROOT FRAMES FRAME_BYTES SECONDS FIRST REFERENCE SAMPLES");
    const int port = atoi(argv[1]);
    const char *root = argv[2];
    const long frames = atol(argv[3]);
    const size_t frame_bytes = (size_t)atol(argv[4]);
    const double seconds = atof(argv[5]);
    long k = atol(argv[6]);
    const long samples = atol(argv[8]);
    if (port <= 0 || frames <= 0 || frame_bytes == 0 || samples <= 0 || (size_t)samples > frame_bytes)
        fail("bad arguments");
    const size_t step = frame_bytes / (size_t)samples;

    unsigned char *reference = malloc((size_t)(frames * samples));
    FILE *f = fopen(argv[7], "rb");
    if (!reference || !f || fread(reference, 1, (size_t)(frames * samples), f) != (size_t)(frames * samples))
        fail("cannot read the reference file");
    fclose(f);

    int s = connected(port);

    unsigned char *body = malloc(frame_bytes);
    char head[16384];
    if (!body)
        fail("out of memory");
    memset(body, 0, frame_bytes);
    long got = 0;
    const double end = now() + seconds;
    while (now() < end) {
        const long index = k % frames;
        char request[512];
        const int n = snprintf(request, sizeof request, "GET %sframe/%ld HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", root,
                               index, port);
        if (n <= 0 || (size_t)n >= sizeof request || send(s, request, (size_t)n, MSG_NOSIGNAL) != n)
            fail("cannot send a request");
        /* The status line and headers, then whatever of the body came with them. */
        size_t have = 0;
        char *head_end = NULL;
        while (!head_end) {
            if (have + 1 >= sizeof head)
                fail("headers too long");
            const ssize_t r = recv(s, head + have, sizeof head - 1 - have, 0);
            if (r <= 0)
                fail("the connection ended before the headers");
            have += (size_t)r;
            head[have] = '\0';
            head_end = strstr(head, "\r\n\r\n");
        }
        const size_t head_bytes = (size_t)(head_end + 4 - head);
        head_end[2] = '\0';
        if (strncmp(head, "HTTP/1.1 200 ", 13) != 0)
            fail("an answer other than 200");
        const char *length = header_value(head, "Content-Length");
        const char *frame = header_value(head, "X-Hix-Frame");
        const char *connection = header_value(head, "Connection");
        const int closes = connection && strncasecmp(connection, "close", 5) == 0;
        if (!length || strtoull(length, NULL, 10) != frame_bytes)
            fail("a body of another length");
        if (!frame || strtol(frame, NULL, 10) != index)
            fail("another frame than the one asked for");
        size_t in = have - head_bytes;
        if (in > frame_bytes)
            fail("more bytes than the body");
        memcpy(body, head + head_bytes, in);
        while (in < frame_bytes) {
            const ssize_t r = recv(s, body + in, frame_bytes - in, 0);
            if (r <= 0)
                fail("the connection ended inside a body");
            in += (size_t)r;
        }
        const unsigned char *want = reference + index * samples;
        for (long j = 0; j < samples; ++j)
            if (body[(size_t)j * step] != want[j])
                fail("a body's bytes differ from the frame's");
        ++got;
        ++k;
        if (closes) { /* the server ends the connection after this answer: a new one, as any client does */
            close(s);
            s = connected(port);
        }
    }
    close(s);
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    printf("%ld %lu %.3f %.3f\n", got, (unsigned long)got * frame_bytes,
           (double)use.ru_utime.tv_sec + (double)use.ru_utime.tv_usec * 1e-6,
           (double)use.ru_stime.tv_sec + (double)use.ru_stime.tv_usec * 1e-6);
    return 0;
}
