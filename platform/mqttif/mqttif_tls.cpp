// The client's TLS context: made from the CA, certificate and key files, renewed from them when
// their content changed, and the fingerprint of that content; network thread (the fingerprint
// and the trial load of a reload: the caller's thread).
#include "mqttif_internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace mqttif {

namespace {

Link* linkOf(const SSL* ssl) { return static_cast<Link*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }

// OpenSSL's own reason for a certificate it refuses, kept for the failure line.
int verifyBroker(int ok, X509_STORE_CTX* store) {
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Link* link = ssl != nullptr ? linkOf(ssl) : nullptr;
    if (ok == 0 && link != nullptr && link->tlsError.empty()) {
        link->tlsError =
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return ok;
}

// The client connects to a numeric address, which the library would also send as the server
// name; the configured name is put in its place before the first handshake message is made.
void onTlsEvent(const SSL* ssl, int where, int value) {
    Link* link = linkOf(ssl);
    if (link == nullptr) {
        return;
    }
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && !isNumericHost(link->tlsPeer)) {
        SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), link->tlsPeer.c_str());
    }
    if ((where & SSL_CB_READ_ALERT) != 0 && link->tlsError.empty()) {
        link->tlsError = std::string("the broker sent the alert: ") + SSL_alert_desc_string_long(value);
    }
}

std::string openSslError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? what + ": " + reason : what;
}

// SHA-256 of a file's bytes as hex; "unreadable" when it cannot be read to the end.
std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!in || !md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        return "unreadable";
    }
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (EVP_DigestUpdate(md.get(), buffer, static_cast<std::size_t>(in.gcount())) != 1) {
            return "unreadable";
        }
    }
    if (in.bad()) {
        return "unreadable";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
        return "unreadable";
    }
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

// The client's own TLS context: the CA (the configured file or the system's), the client
// certificate, TLS 1.2 at least, and the broker's certificate checked against the name in the
// broker address (setTlsPeer), not against the address the client connects to.
SSL_CTX* makeTlsContext(Link& link, const Config& config, std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        error = openSslError("cannot create a TLS context");
        return nullptr;
    }
    bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1;
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
    if (ok) {
        ok = config.caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                   : SSL_CTX_load_verify_locations(context, config.caFile.c_str(), nullptr) == 1;
        if (!ok) {
            error = openSslError("cannot load the CA certificates " + config.caFile);
        }
    }
    if (ok && !config.certFile.empty()) {
        const std::string& keyFile = config.keyFile.empty() ? config.certFile : config.keyFile;
        ok = SSL_CTX_use_certificate_chain_file(context, config.certFile.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_check_private_key(context) == 1;
        if (!ok) {
            error = openSslError("cannot use the client certificate " + config.certFile);
        }
    }
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyBroker);
    SSL_CTX_set_info_callback(context, onTlsEvent);
    SSL_CTX_set_app_data(context, &link);
    return context;
}

void setTlsPeer(Link& link, const std::string& host) {
    link.tlsPeer = host;
    if (link.tlsContext == nullptr) {
        return;
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(link.tlsContext);
    if (isNumericHost(host)) {
        X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
}

int setTlsContext(Link& link, const Config& config) {
    std::string error;
    SSL_CTX* context = makeTlsContext(link, config, error);
    if (context == nullptr) {
        report("%s", error.c_str());
        return MOSQ_ERR_TLS;
    }
    // The client takes its own reference and frees it with itself; it is used as it is,
    // without the library's own settings on top.
    int rc = mosquitto_int_option(link.client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_void_option(link.client, MOSQ_OPT_SSL_CTX, context);
    }
    link.tlsContext = rc == MOSQ_ERR_SUCCESS ? context : nullptr;
    SSL_CTX_free(context);
    return rc;
}

// libmosquitto documents no way to give back a context it was handed (a second one would leave
// the first with the client's reference for ever), so the client keeps its one context, and
// what the files hold moves into it: the trust store, then the certificate, key and chain. The
// old store and certificate are freed by OpenSSL as they are replaced. A file that does not
// load changes nothing.
int renewTlsContext(Link& link, const Config& config) {
    if (link.tlsContext == nullptr) {
        return setTlsContext(link, config);
    }
    std::string error;
    SSL_CTX* fresh = makeTlsContext(link, config, error);
    if (fresh == nullptr) {
        report("%s", error.c_str());
        return MOSQ_ERR_TLS;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(fresh);
    bool ok = X509_STORE_up_ref(store) == 1;
    if (ok && !config.certFile.empty()) {
        STACK_OF(X509)* chain = nullptr;
        SSL_CTX_get0_chain_certs(fresh, &chain);
        ok = SSL_CTX_use_cert_and_key(link.tlsContext, SSL_CTX_get0_certificate(fresh), SSL_CTX_get0_privatekey(fresh),
                                      chain, 1) == 1;
        if (!ok) {
            report("%s", openSslError("cannot use the client certificate " + config.certFile).c_str());
            X509_STORE_free(store);
        }
    }
    if (ok) {
        SSL_CTX_set_cert_store(link.tlsContext, store);
    }
    SSL_CTX_free(fresh);
    return ok ? MOSQ_ERR_SUCCESS : MOSQ_ERR_TLS;
}

bool tryTlsFiles(const Config& config, std::string& error) {
    Link scratch;
    SSL_CTX* context = makeTlsContext(scratch, config, error);
    SSL_CTX_free(context);
    return context != nullptr;
}

TlsContent readTlsContent(const Config& config) {
    TlsContent content;
    if (!usesTls(config.brokerUri)) {
        return content;
    }
    content.ca = config.caFile.empty() ? std::string() : fileDigest(config.caFile);
    content.cert = config.certFile.empty() ? std::string() : fileDigest(config.certFile);
    content.key = config.keyFile.empty() ? std::string() : fileDigest(config.keyFile);
    return content;
}

std::vector<std::string> changedTlsFiles(const TlsContent& before, const TlsContent& now) {
    std::vector<std::string> names;
    if (before.ca != now.ca) {
        names.emplace_back("ca_file");
    }
    if (before.cert != now.cert) {
        names.emplace_back("cert_file");
    }
    if (before.key != now.key) {
        names.emplace_back("key_file");
    }
    return names;
}

}  // namespace mqttif
