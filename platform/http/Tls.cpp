#include "platform/http/Tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/http/TlsDetail.h"

namespace tessel::http {

namespace {

// The TLS 1.2 suites of the Mozilla "intermediate" configuration; TLS 1.3 keeps its own three.
constexpr const char* kIntermediateCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// The oldest queued OpenSSL reason ("no start line", "bad decrypt"), and the queue cleared.
std::string OpenSslReason() {
    unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0) return "unknown OpenSSL error";
    const char* reason = ERR_reason_error_string(first);
    return reason ? reason : "OpenSSL error " + std::to_string(first);
}

// The whole file; a missing, unreadable or empty file is a TlsError of that part.
std::string ReadFile(TlsPart part, const std::string& path, const char* what) {
    if (path.empty()) throw TlsError(part, std::string(what) + ": no file is set");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw TlsError(part, std::string(what) + " " + path + ": no such file");
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw TlsError(part, std::string(what) + " " + path + ": cannot be read");
    if (text.empty()) throw TlsError(part, std::string(what) + " " + path + ": the file is empty");
    return text;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Bio MemoryBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order; none readable is a TlsError.
std::vector<Cert> PemCertificates(TlsPart part, const std::string& text, const std::string& path, const char* what) {
    std::vector<Cert> certs;
    Bio bio = MemoryBio(text);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
    ERR_clear_error();  // the end of the text reads as "no start line"
    if (certs.empty()) throw TlsError(part, std::string(what) + " " + path + ": no PEM certificate in the file");
    return certs;
}

int PassphraseCallback(char* buf, int size, int, void* user) {
    const auto* pass = static_cast<const std::string*>(user);
    const int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
    return n;
}

std::string SubjectOf(X509* cert) {
    char line[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    return line;
}

}  // namespace

TlsContext::TlsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsContext::~TlsContext() = default;

const std::string& TlsContext::Subject() const {
    return impl_->subject;
}

std::shared_ptr<TlsContext> TlsContext::Load(const TlsConfig& config) {
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    SSL_CTX* ctx = impl->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(ctx, kIntermediateCiphers) != 1)
        throw TlsError(TlsPart::Certificate, "the TLS cipher list was refused: " + OpenSslReason());
    SSL_CTX_set_dh_auto(ctx, 1);

    Cert leaf;
    Key key;
    std::vector<Cert> chain;
    if (config.usePkcs12) {
        const std::string data = ReadFile(TlsPart::Pkcs12, config.pkcs12File, "PKCS#12 file");
        Bio bio = MemoryBio(data);
        std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12_bio(bio.get(), nullptr));
        if (!p12)
            throw TlsError(TlsPart::Pkcs12, "PKCS#12 file " + config.pkcs12File +
                                                " is not a PKCS#12 (PFX) file: " + OpenSslReason());
        if (PKCS12_verify_mac(p12.get(), config.pkcs12Password.c_str(), -1) != 1) {
            ERR_clear_error();
            throw TlsError(TlsPart::Pkcs12Password, "PKCS#12 file " + config.pkcs12File + ": the password is wrong");
        }
        EVP_PKEY* k = nullptr;
        X509* c = nullptr;
        STACK_OF(X509)* ca = nullptr;
        if (PKCS12_parse(p12.get(), config.pkcs12Password.c_str(), &k, &c, &ca) != 1)
            throw TlsError(TlsPart::Pkcs12, "PKCS#12 file " + config.pkcs12File + " cannot be read: " + OpenSslReason());
        key.reset(k);
        leaf.reset(c);
        std::unique_ptr<STACK_OF(X509), StackFree> cas(ca);
        if (!leaf || !key)
            throw TlsError(TlsPart::Pkcs12, "PKCS#12 file " + config.pkcs12File + " holds no certificate with its key");
        while (cas && sk_X509_num(cas.get()) > 0) chain.emplace_back(sk_X509_shift(cas.get()));
    } else {
        const std::string pem = ReadFile(TlsPart::Certificate, config.certChainFile, "certificate file");
        auto certs = PemCertificates(TlsPart::Certificate, pem, config.certChainFile, "certificate file");
        leaf = std::move(certs.front());
        for (std::size_t i = 1; i < certs.size(); ++i) chain.push_back(std::move(certs[i]));
        const std::string& keyPath = config.keyFile.empty() ? config.certChainFile : config.keyFile;
        const std::string keyText = config.keyFile.empty() ? pem : ReadFile(TlsPart::Key, keyPath, "key file");
        Bio bio = MemoryBio(keyText);
        std::string pass = config.keyPassphrase;
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &pass));
        if (!key) {
            const unsigned long err = ERR_peek_error();
            const std::string reason = OpenSslReason();
            // A wrong or missing passphrase of an encrypted key reads as a failed decryption.
            if (ERR_GET_REASON(err) == EVP_R_BAD_DECRYPT || ERR_GET_REASON(err) == PEM_R_BAD_PASSWORD_READ ||
                ERR_GET_REASON(err) == PEM_R_BAD_DECRYPT)
                throw TlsError(TlsPart::KeyPassphrase, "key file " + keyPath + ": the passphrase is wrong or missing");
            throw TlsError(TlsPart::Key, "key file " + keyPath + ": no PEM private key in the file (" + reason + ")");
        }
    }
    if (!config.extraChainFile.empty()) {
        const std::string pem = ReadFile(TlsPart::ExtraChain, config.extraChainFile, "chain certificate file");
        for (auto& c : PemCertificates(TlsPart::ExtraChain, pem, config.extraChainFile, "chain certificate file"))
            chain.push_back(std::move(c));
    }

    impl->subject = SubjectOf(leaf.get());
    if (!config.allowExpired && X509_cmp_current_time(X509_get0_notAfter(leaf.get())) < 0)
        throw TlsError(config.usePkcs12 ? TlsPart::Pkcs12 : TlsPart::Certificate,
                       "the certificate " + impl->subject + " has expired");
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
        throw TlsError(config.usePkcs12 ? TlsPart::Pkcs12 : TlsPart::Certificate,
                       "the certificate " + impl->subject + " cannot be used: " + OpenSslReason());
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw TlsError(config.usePkcs12 ? TlsPart::Pkcs12 : TlsPart::Key,
                       "the private key does not match the certificate " + impl->subject);
    }
    for (auto& c : chain)
        if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1)
            throw TlsError(TlsPart::ExtraChain, "a chain certificate cannot be added: " + OpenSslReason());
    return std::shared_ptr<TlsContext>(new TlsContext(std::move(impl)));
}

}  // namespace tessel::http
