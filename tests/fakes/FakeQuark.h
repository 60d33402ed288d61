#pragma once
// A loopback HTTPS fake of the cloud drive's API: the own drive's folders, one
// share with a pass code, folder creation, saving with a task to poll, download
// addresses. Hosts are test names under "quark.test" reached through the test
// route; a hook lets a test answer any call itself (faults, odd answers).
#include "fakes/TestTls.h"

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FakeQuark {
public:
    struct Call {
        std::string method;
        std::string path;  // after "/1/clouddrive/"
        std::string query; // raw, as sent
        std::map<std::string, std::string> params; // decoded
        std::string body;
        httplib::Headers headers;
        std::string header(const std::string &name) const;
        std::string param(const std::string &name) const;
    };
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct Entry {
        std::string fid;
        std::string name;
        int64_t size = 0;
        bool dir = false;
        std::string token; // share_fid_token (share entries only)
    };

    // Starts the server, points the drive's host settings at it and sets the test route.
    FakeQuark();
    ~FakeQuark();
    FakeQuark(const FakeQuark &) = delete;
    FakeQuark &operator=(const FakeQuark &) = delete;

    static constexpr const char *web = "pan.quark.test";
    static constexpr const char *api = "drive.quark.test";
    static constexpr const char *download = "dl.quark.test";
    static constexpr const char *cdn = "cdn.quark.test";
    static constexpr const char *domain = "quark.test";

    // All under the lock: set before the calls they affect.
    void addOwn(const std::string &parent, Entry e);
    void addShared(const std::string &parent, Entry e);
    std::vector<Entry> own(const std::string &parent);

    // Answers a call itself when it returns one; otherwise the model answers.
    void setHook(std::function<std::optional<Answer>(const Call &)> hook);
    // Knobs of the model.
    void setTotals(bool own, bool share);     // send metadata._total (default: both)
    void setTaskFinishesAfter(int polls);     // status 2 at that poll (default 1); 0: never; -1: status 3 at once
    void setPuus(const std::string &value);   // every logged-in answer sets "__puus" for the parent domain
    void setDownloadUrl(const std::string &url); // replaces the address answered for every file
    // Pages of the own drive and of the share hold this many entries whatever
    // "_size" asks (0, the default: as asked), as a drive that ignores it would.
    void setServedPage(int own, int share);
    // A folder of `count` files made as its pages are served, held nowhere, so a
    // folder of millions costs no memory: identifiers "g0", "g1", ..., names of
    // `nameLength` characters (at least the number's digits and ".mkv").
    void generateOwn(const std::string &parent, int64_t count, int nameLength);
    void generateShared(const std::string &parent, int64_t count, int nameLength);

    std::vector<Call> calls();
    int count(const std::string &path);
    void clearCalls();

    std::string shareCode = "Share01";
    std::string passcode = "pw12";
    std::string stoken = "st+ok/=";

    const TestCert &cert() const { return cert_; }
    FakeServer &server() { return *server_; }

private:
    Answer model(const Call &c);
    static std::string ok(const std::string &data, const std::string &metadata = {});

    TestCert cert_;
    std::unique_ptr<FakeServer> server_;
    std::mutex lock_;
    std::map<std::string, std::vector<Entry>> own_, shared_;
    std::vector<Call> calls_;
    std::function<std::optional<Answer>(const Call &)> hook_;
    bool ownTotal_ = true, shareTotal_ = true;
    int finishAfter_ = 1;
    std::map<std::string, int> polls_;                                 // task id -> polls so far
    std::map<std::string, std::pair<Entry, std::string>> pendingSaves_; // task id -> (entry, target)
    std::string puus_;
    std::string downloadUrl_;
    int servedOwn_ = 0, servedShare_ = 0;
    struct Generated {
        int64_t count = 0;
        int nameLength = 0;
    };
    std::map<std::string, Generated> generatedOwn_, generatedShared_;
    int serial_ = 0;
};
