// The HTTP layer of `magpie serve` over arbitrary bytes from a client: the
// request line and header fields, the checks made before a body is read,
// chunked and multipart bodies, every endpoint and its errors, pipelined
// requests. The bytes arrive on one end of a socket pair, as from a client
// that sends them all and then closes its sending side; the answers are
// read away on a second thread so that no write waits.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "magpie/fi.h"
#include "serve/metrics.h"
#include "serve/options.h"
#include "serve/path_guard.h"
#include "serve/service.h"
#include "serve/socket_stream.h"

namespace {

using namespace magpie::serve;

ServeOptions fuzz_options() {
    ServeOptions o;
    o.max_body = 64 * 1024;
    o.max_header_bytes = 8 * 1024;
    o.spill.threshold = 4 * 1024;  // the temporary file's path is taken too
    o.spill.dir = "/tmp";
    o.request_timeout = 0.5;  // the input is all there: nothing should wait
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ServeOptions options = fuzz_options();
    static Metrics metrics;
    static PathGuard paths;
    static Service* service = [] {
        FIInit();
        return new Service(options, metrics, paths);
    }();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);  // as the server's accepted sockets are
    const int buffer = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    size = std::min<size_t>(size, 256 * 1024);
    std::thread client([&] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(pair[1], SHUT_WR);
        char sink[16384];
        while (::recv(pair[1], sink, sizeof sink, 0) > 0) {
        }
    });
    {
        SocketStream stream(pair[0]);
        for (int i = 0; i < 64 && service->serve_one(stream, false); ++i) {
        }
    }
    ::shutdown(pair[0], SHUT_RDWR);
    client.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
