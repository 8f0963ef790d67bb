// TLS for the server: the certificate and key a listener serves with, loaded and checked at once.
#pragma once

#include <memory>
#include <string>

#include "platform/http/Error.h"

namespace tessel::http {

// What a TLS listener serves with. Either a PEM chain with its key, or a PKCS#12 file.
struct TlsConfig {
    bool usePkcs12 = false;
    std::string certChainFile;  // PEM: the server certificate first, then intermediates
    std::string keyFile;        // PEM private key ("" = the key is in certChainFile)
    std::string keyPassphrase;  // of an encrypted PEM key
    std::string pkcs12File;
    std::string pkcs12Password;
    std::string extraChainFile;  // PEM certificates added to the chain sent to clients ("" = none)
    bool allowExpired = false;   // serve a certificate past its end date
};

// The part of a TlsConfig that a load error is about.
enum class TlsPart { Certificate, Key, KeyPassphrase, Pkcs12, Pkcs12Password, ExtraChain };

// A certificate, key or chain that cannot be used. The message names the file and the reason;
// it never holds a key or a password.
class TlsError : public Error {
  public:
    TlsError(TlsPart part, const std::string& message) : Error(message), part_(part) {}
    TlsPart Part() const noexcept { return part_; }

  private:
    TlsPart part_;
};

// A server context: TLS 1.2 and 1.3 only, the "intermediate" cipher list of TLS 1.2 (forward-secret
// AEAD suites), no compression, no renegotiation. Built once per listener start; shared by every
// connection of that listener (thread-safe for that use).
class TlsContext {
  public:
    // Loads and checks everything (files present and not empty, PEM or PKCS#12 readable, the key
    // matching the certificate, the certificate not expired unless allowed); throws TlsError.
    static std::shared_ptr<TlsContext> Load(const TlsConfig& config);
    ~TlsContext();
    // The subject line of the served certificate ("CN=example.org"), for the start log.
    const std::string& Subject() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    explicit TlsContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::http
