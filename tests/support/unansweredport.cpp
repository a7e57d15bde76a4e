#include "unansweredport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace {

constexpr int maxFillers = 8;
// A connect on loopback that the kernel takes completes at once; one dropped waits for
// the SYN to be sent again, a second later.
constexpr int completeWithinMs = 300;

} // namespace

UnansweredPort::UnansweredPort()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto *generic = reinterpret_cast<sockaddr *>(&address);
    if (listener < 0 || ::bind(listener, generic, length) != 0 || ::listen(listener, 0) != 0
        || ::getsockname(listener, generic, &length) != 0)
        return;
    number = ntohs(address.sin_port);
    // Never accepted: each filler that completes takes a place in the queue.
    for (int i = 0; i < maxFillers; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (filler < 0)
            return;
        fillers.append(filler);
        ::connect(filler, generic, sizeof address);
        pollfd wait{filler, POLLOUT, 0};
        if (::poll(&wait, 1, completeWithinMs) == 0) {
            full = true;
            return;
        }
    }
}

UnansweredPort::~UnansweredPort()
{
    for (int filler : std::as_const(fillers))
        ::close(filler);
    if (listener >= 0)
        ::close(listener);
}
