/*
 * Accepts connections in one thread and gives each its own thread, which reads the CONNECT head,
 * notes the target, connects to loopback and relays bytes until both directions have ended. lock_
 * guards the lists of threads, descriptors and targets that these threads share with the test.
 * Shutdown depends on its order: the acceptor ends first, then the sockets are shut down so that
 * blocked tunnels return, and descriptors are closed after the joins. Apart from that, a scoped
 * helper swaps the proxy variables of the process and puts them back.
 */
#include "fakes/FakeProxy.h"

#include <QList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// send() may take only part of the data, so this loops until all is gone. MSG_NOSIGNAL turns a
// closed peer into an error return; otherwise SIGPIPE would end the test process.
bool sendAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The caller owns the descriptor returned; on -1 nothing is left open.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

FakeProxy::FakeProxy()
{
    // The acceptor polls without a timeout, so the destructor needs this pipe to wake it.
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
}

FakeProxy::~FakeProxy()
{
    stopping_ = true;
    if (wake_[1] >= 0)
        (void)!::write(wake_[1], "x", 1);
    // Joined before the lists are taken: once the acceptor is gone, no new tunnel can be added
    // behind the swap.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> tunnels;
    {
        std::lock_guard g(lock_);
        // Closing here could let a number be reused while a tunnel still reads from it; shutdown
        // only makes its recv() return.
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so they can be joined without lock_. A tunnel takes that lock
        // on its way out, and joining with it held would deadlock.
        tunnels.swap(tunnels_);
    }
    for (std::thread &t : tunnels)
        t.join();
    for (int fd : open_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

bool FakeProxy::start()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the system choose a free one; getsockname() below reads it back.
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
    return true;
}

QByteArray FakeProxy::url() const { return "http://127.0.0.1:" + QByteArray::number(port_); }

std::vector<QByteArray> FakeProxy::connects() const
{
    std::lock_guard g(lock_);
    return connects_;
}

void FakeProxy::accept()
{
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // After an interrupted poll the revents are still zero, so the loop just polls again.
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (stopping_ || (p[1].revents & POLLIN))
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard g(lock_);
        open_.push_back(client);
        tunnels_.emplace_back([this, client] { serve(client); });
    }
}

void FakeProxy::serve(int client)
{
    tunnel(client);
    // The descriptor stays listed until the proxy ends, so no shutdown ever hits
    // a reused number: it is closed then.
    ::shutdown(client, SHUT_RDWR);
}

void FakeProxy::tunnel(int client)
{
    // The request head: "CONNECT host:port HTTP/1.1", headers, an empty line.
    QByteArray head;
    char buffer[64 * 1024];
    // The head may come in pieces. Reading stops once 16384 bytes are held, and a head still
    // without its empty line is dropped with no answer.
    while (!head.contains("\r\n\r\n") && head.size() < 16384) {
        const ssize_t r = ::recv(client, buffer, sizeof buffer, 0);
        if (r <= 0)
            return;
        head.append(buffer, qsizetype(r));
    }
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QByteArray early = head.mid(end + 4); // bytes the client sent after the head
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    if (words.size() != 3 || words[0] != "CONNECT") {
        const char refused[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, refused, sizeof refused - 1);
        return;
    }
    const QByteArray target = words[1].toLower();
    int port = -1;
    {
        std::lock_guard g(lock_);
        // Noted before the target is judged, so connects() also lists targets that end in a 502,
        // all in lower case.
        connects_.push_back(target);
        if (target.startsWith("127.0.0.1:"))
            port = target.mid(10).toInt();
    }
    const int upstream = port > 0 ? connectLoopback(port) : -1;
    if (upstream < 0) {
        const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, bad, sizeof bad - 1);
        return;
    }
    {
        std::lock_guard g(lock_);
        open_.push_back(upstream);
    }
    // Headers with the reply, as real proxies send them: a client that takes the
    // proxy's reply for the server's would see them.
    const char established[] = "HTTP/1.1 200 Connection established\r\nProxy-Agent: tarv-test-proxy/1.0\r\n"
                               "Via: 1.1 tarv-test-proxy\r\n\r\n";
    if (!sendAll(client, established, sizeof established - 1)
        || (!early.isEmpty() && !sendAll(upstream, early.constData(), size_t(early.size())))) {
        ::close(upstream);
        return;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool open[2] = {true, true};
    while ((open[0] || open[1]) && !stopping_) {
        // poll() skips negative descriptors, so a direction that has ended no longer wakes the
        // loop while the other goes on.
        p[0].fd = open[0] ? client : -1;
        p[1].fd = open[1] ? upstream : -1;
        // The 200 ms limit makes the loop look at stopping_ again, even if this upstream was
        // listed after the destructor had gone through open_.
        if (::poll(p, 2, 200) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int from = i == 0 ? client : upstream, to = i == 0 ? upstream : client;
            const ssize_t r = ::recv(from, buffer, sizeof buffer, 0);
            // An end or error in one direction closes only that one: the receiver is told that no
            // more will come, but may still send its own remaining bytes.
            if (r <= 0 || !sendAll(to, buffer, size_t(r))) {
                open[i] = false;
                ::shutdown(to, SHUT_WR);
            }
        }
    }
    {
        // Taken off the list before it is closed, so the destructor cannot shut down a number that
        // was given out again.
        std::lock_guard g(lock_);
        std::erase(open_, upstream);
    }
    ::close(upstream);
}

ProxyEnvironment::ProxyEnvironment(const QByteArray &https, const QByteArray &all)
{
    const std::pair<const char *, std::optional<QByteArray>> values[] = {
        {"https_proxy", https}, {"HTTPS_PROXY", https}, {"ALL_PROXY", all}, {"all_proxy", all},
        {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    for (const auto &[name, value] : values) {
        const char *old = std::getenv(name);
        // The old value is copied before setenv() can overwrite it. A variable that was set but
        // empty is kept apart from one that was not set, so each comes back as it was.
        saved_.emplace_back(name, old ? std::optional<QByteArray>(old) : std::nullopt);
        // An empty argument removes the variable for the lifetime of the object, as nullopt does
        // for the no_proxy pair.
        if (value && !value->isEmpty())
            ::setenv(name, value->constData(), 1);
        else
            ::unsetenv(name);
    }
}

ProxyEnvironment::~ProxyEnvironment()
{
    for (const auto &[name, value] : saved_) {
        if (value)
            ::setenv(name.constData(), value->constData(), 1);
        else
            ::unsetenv(name.constData());
    }
}
