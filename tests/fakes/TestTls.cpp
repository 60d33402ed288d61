/*
 * Makes a throwaway P-256 certificate authority and a server certificate signed by it, writes them
 * as PEM, and runs an HTTPS server on loopback with them. makeTestCert comes first, because the
 * FakeServer constructor is given the paths of its files. start() then binds, records the port and
 * listens on a thread of its own; connectTo() uses that port, so it is useful only after start().
 */
#include "fakes/TestTls.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace {

EVP_PKEY *newKey()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("EVP_EC_gen failed");
    return key;
}

// The issuer and subject in the context let values such as "hash" be worked out from the
// certificate, so its public key must be set first. X509_add_ext stores a copy, which is why ext
// is freed here.
void addExt(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("X509V3_EXT_conf_nid failed");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509 *newCert(EVP_PKEY *key, const char *cn, long serial)
{
    X509 *cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    return cert;
}

void writePem(const QString &path, X509 *cert, EVP_PKEY *key)
{
    FILE *f = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!f)
        throw std::runtime_error("cannot write PEM");
    if (cert)
        PEM_write_X509(f, cert);
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

} // namespace

TestCert makeTestCert(const QStringList &dnsNames, const QString &dir)
{
    QDir().mkpath(dir);
    EVP_PKEY *caKey = newKey();
    X509 *ca = newCert(caKey, "Tarv Test CA", 1);
    // Issuer equals subject, so the authority is self-signed. Names and extensions must be in
    // place before X509_sign, as the signature covers them.
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, caKey, EVP_sha256());

    EVP_PKEY *key = newKey();
    X509 *leaf = newCert(key, "localhost", 2);
    X509_set_issuer_name(leaf, X509_get_subject_name(ca));
    // "IP:::1" is the prefix "IP:" followed by ::1. With dnsNames {"a.test"} the text ends in
    // "DNS:localhost,DNS:a.test".
    QByteArray san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const QString &n : dnsNames)
        san += ",DNS:" + n.toLatin1();
    addExt(leaf, ca, NID_subject_alt_name, san.constData());
    addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(leaf, caKey, EVP_sha256());

    TestCert out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    writePem(out.caFile, ca, nullptr);
    writePem(out.certFile, leaf, nullptr);
    writePem(out.keyFile, nullptr, key);
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return out;
}

FakeServer::FakeServer(const TestCert &cert, int threads)
    : server_(std::make_unique<httplib::SSLServer>(QFile::encodeName(cert.certFile).constData(),
                                                    QFile::encodeName(cert.keyFile).constData()))
{
    // The factory runs later, when listening begins, so threads is captured by value; httplib owns
    // the pool it returns.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

FakeServer::~FakeServer() { stop(); }

bool FakeServer::start()
{
    if (!server_->is_valid())
        return false;
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // listen_after_bind marks the server running only once its loop starts.
    for (int i = 0; i < 500 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above ends after about 500 × 2 ms = 1 second at the latest.
    return server_->is_running();
}

// Can be called again: after the join the thread is no longer joinable.
void FakeServer::stop()
{
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
}

QString FakeServer::connectTo(const QString &host, int hostPort) const
{
    return QStringLiteral("%1:%2:127.0.0.1:%3").arg(host).arg(hostPort).arg(port_);
}
