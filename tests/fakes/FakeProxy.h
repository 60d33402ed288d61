#pragma once
// A loopback HTTP proxy that speaks only CONNECT, as an https_proxy does: it
// answers "HTTP/1.1 200 Connection established" with a header or two and then
// pipes bytes both ways between the client and the target. Only targets on
// 127.0.0.1 are reached (the tests' connect-to entries name them); any other is
// refused with 502.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class FakeProxy {
public:
    FakeProxy();
    ~FakeProxy(); // stops, closes every tunnel, joins its threads
    FakeProxy(const FakeProxy &) = delete;
    FakeProxy &operator=(const FakeProxy &) = delete;

    // Binds 127.0.0.1 on a free port and starts accepting; false when it could not.
    bool start();
    int port() const { return port_; }
    // "http://127.0.0.1:PORT", the value for https_proxy / ALL_PROXY.
    QByteArray url() const;

    // The targets asked for ("host:port"), one per tunnel, in order.
    std::vector<QByteArray> connects() const;

private:
    void accept();
    void serve(int client);
    void tunnel(int client);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> tunnels_;
    std::vector<int> open_; // descriptors to shut down when stopping
    std::vector<QByteArray> connects_;
};

// Points libcurl's proxy variables of this process at a proxy (https_proxy and
// ALL_PROXY, no exceptions through no_proxy) while it lives; restores them after.
class ProxyEnvironment {
public:
    ProxyEnvironment(const QByteArray &https, const QByteArray &all);
    ~ProxyEnvironment();

private:
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};
