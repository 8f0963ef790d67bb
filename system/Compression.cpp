/*
 * Compresses and decompresses by pushing source pieces of at most kChunk bytes through a chain of
 * sinks. Compression runs source, deflate, cipher, destination; decompression runs source, cipher,
 * inflate, destination; an empty password leaves the cipher out. The cipher and zlib stages hold
 * data back, so they must be finished in chain order once the source is used up. CompressBytes
 * first tries a single deflate call and uses the chain only when that does not apply. Errors
 * travel as exceptions through the stages, and output already handed to the destination stays
 * there.
 */
#include "system/Compression.h"

#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "system/CipherTEA.h"

namespace tessel {

namespace {

// Shared by source pieces, zlib output buffers and the cipher's gathering threshold. It also keeps
// source pieces far below the limit of zlib's uInt counters.
constexpr std::size_t kChunk = 256 * 1024;

// 15 is zlib's largest window, 32 KiB; adding 16 selects gzip framing. Both directions take the
// value from here, so their framing matches.
int WindowBits(TCompressionAlgorithm a) { return a == caGZip ? 31 : 15; }

const char* AlgorithmName(TCompressionAlgorithm a) {
    switch (a) {
    case caNone: return "none";
    case caGZip: return "gzip";
    case caDeflate: return "deflate";
    }
    return "unknown";
}

// An enum variable can carry any integer cast to it, and WindowBits would treat an unknown value
// as zlib framing.
void CheckAlgorithm(TCompressionAlgorithm a) {
    if (a != caNone && a != caGZip && a != caDeflate)
        throw ECompressionError(fmt::format("unknown compression algorithm {}", static_cast<int>(a)));
}

// The enum's numbers are not zlib's levels: zcMax is 3 but asks for 9. zcNone still produces a
// framed stream of stored blocks, unlike caNone, which bypasses zlib.
int ZLevel(TZCompressionLevel level) {
    switch (level) {
    case zcNone: return 0;
    case zcFastest: return 1;
    case zcMax: return 9;
    case zcDefault: break;
    }
    return Z_DEFAULT_COMPRESSION;
}

using Sink = std::function<void(const char*, std::size_t)>;

// Encrypts a byte sequence given in pieces: whole blocks as they come, the partial tail at the
// end, which gives the same bytes as encrypting the whole sequence at once.
class CipherSink {
public:
    CipherSink(std::string_view password, bool encrypt, Sink next) : encrypt_(encrypt), next_(std::move(next)) {
        cipher_.InitPassword(password);
    }
    void Write(const char* data, std::size_t size) {
        pending_.append(data, size);
        // Rounds down to whole blocks, because a partial block may only be processed at the very
        // end; the remainder waits in pending_ for the next call.
        std::size_t whole = pending_.size() / TCipherTEA::BlockSize * TCipherTEA::BlockSize;
        if (whole < kChunk && size != 0) return;  // gather a useful amount first
        Process(whole);
    }
    // Call after the last Write: this is the one place where a partial block goes through the
    // cipher. With nothing pending it does nothing.
    void Finish() { Process(pending_.size()); }

private:
    void Process(std::size_t n) {
        if (n == 0) return;
        auto* p = reinterpret_cast<std::uint8_t*>(pending_.data());
        if (encrypt_)
            cipher_.EncryptCBC(p, n);
        else
            cipher_.DecryptCBC(p, n);
        // The sink gets a pointer into pending_, valid only until the erase below, so it has to
        // use or copy the bytes before it returns.
        next_(pending_.data(), n);
        pending_.erase(0, n);
    }
    TCipherTEA cipher_;
    bool encrypt_;
    Sink next_;
    std::string pending_;
};

struct DeflateStream {
    // zlib's internal state points back at this struct, so it must stay at one address from init
    // to end. Zeroed allocator fields select zlib's default allocator.
    z_stream z{};
    bool open = false;
    DeflateStream(TCompressionAlgorithm a, TZCompressionLevel level) {
        if (deflateInit2(&z, ZLevel(level), Z_DEFLATED, WindowBits(a), 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ECompressionError(fmt::format("{} compression could not start (zlib)", AlgorithmName(a)));
        open = true;
    }
    ~DeflateStream() {
        if (open) deflateEnd(&z);
    }
    // Compresses one input piece (final: finish the stream) and hands every output piece on.
    void Feed(const char* data, std::size_t size, bool final, std::vector<char>& out, const Sink& sink) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        int flush = final ? Z_FINISH : Z_NO_FLUSH;
        for (;;) {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) throw ECompressionError("compression failed (zlib stream error)");
            std::size_t have = out.size() - z.avail_out;
            if (have) sink(out.data(), have);
            // Without final, a full output buffer may mean that more is waiting, so the loop goes
            // on until the input is used up and space is left over. A round that finds nothing
            // more returns Z_BUF_ERROR, which is harmless here. With final, only Z_STREAM_END
            // shows that the trailer has been written.
            if (final ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
        }
    }
};

// Inflates pieces as they arrive and passes all output through Emit, which counts it against the
// limit. Call Feed any number of times, then Finish, which is what detects a stream that was cut
// off.
class Decompressor {
public:
    Decompressor(TCompressionAlgorithm a, std::size_t maxOutput, Sink sink)
        : algorithm_(a), max_(maxOutput), sink_(std::move(sink)), out_(kChunk) {
        if (a != caNone) {
            if (inflateInit2(&z_, WindowBits(a)) != Z_OK)
                throw ECompressionError(fmt::format("{} decompression could not start (zlib)", AlgorithmName(a)));
            open_ = true;
        }
    }
    ~Decompressor() {
        if (open_) inflateEnd(&z_);
    }
    void Feed(const char* data, std::size_t size) {
        if (algorithm_ == caNone) {
            Emit(data, size);
            return;
        }
        if (ended_) return;  // bytes after the end of the compressed data are ignored
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        // One piece can expand into many output buffers. Output that inflate still holds when the
        // input is used up comes out in the next Feed or in Finish.
        while (z_.avail_in > 0 && !ended_) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            std::size_t have = out_.size() - z_.avail_out;
            if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
                throw ECompressionError(fmt::format("{} data is damaged after {} input bytes: {}",
                                                    AlgorithmName(algorithm_), z_.total_in,
                                                    z_.msg ? z_.msg : "invalid data (zlib)"));
            if (have) Emit(out_.data(), have);
            if (rc == Z_STREAM_END) ended_ = true;
            else if (rc == Z_BUF_ERROR && have == 0) break;  // needs more input
        }
    }
    void Finish() {
        // Copied bytes carry no end marker, so there is no completeness to check.
        if (algorithm_ == caNone) return;
        // Drain what inflate still holds for an output buffer that was full.
        while (!ended_) {
            z_.next_in = nullptr;
            z_.avail_in = 0;
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
                throw ECompressionError(fmt::format("{} data is damaged after {} input bytes: {}",
                                                    AlgorithmName(algorithm_), z_.total_in,
                                                    z_.msg ? z_.msg : "invalid data (zlib)"));
            std::size_t have = out_.size() - z_.avail_out;
            if (have) Emit(out_.data(), have);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // No input left, no output and no end marker means the stream stopped early. Empty
            // input also ends here, reported with 0 input bytes.
            if (have == 0)
                throw ECompressionError(fmt::format("{} data is truncated: it ends after {} input bytes",
                                                    AlgorithmName(algorithm_), z_.total_in));
        }
    }

private:
    void Emit(const char* data, std::size_t size) {
        // produced_ never exceeds a nonzero max_, so the subtraction cannot wrap, while produced_
        // + size could. With max_ 100 and produced_ 80, a piece of 20 passes and one of 21 throws,
        // before any of it reaches the sink.
        if (max_ != 0 && size > max_ - produced_)
            throw ECompressionError(
                fmt::format("decompressed data exceeds the limit of {} bytes", max_));
        produced_ += size;
        sink_(data, size);
    }
    TCompressionAlgorithm algorithm_;
    std::size_t max_;
    std::size_t produced_ = 0;
    Sink sink_;
    z_stream z_{};
    bool open_ = false;
    bool ended_ = false;
    std::vector<char> out_;
};

// Reads the whole stream in pieces.
template <typename F>
void ReadPieces(std::istream& source, F&& piece) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        source.read(buffer.get(), kChunk);
        std::size_t n = static_cast<std::size_t>(source.gcount());
        // A short read at the end of the stream sets failbit and eofbit, which is normal; only
        // badbit marks a real read failure.
        if (source.bad()) throw ECompressionError("compression source stream could not be read");
        if (n == 0) break;
        piece(buffer.get(), n);
        // A short piece is the last one: 600 KiB arrives as 256, 256 and 88 KiB. 512 KiB arrives
        // as two full pieces, and a third read of 0 bytes ends the loop.
        if (n < kChunk) break;
    }
}

// The sink keeps only a reference, so dest must outlive it. Testing the stream after each write
// stops the run at the first failure.
Sink StreamSink(std::ostream& dest) {
    return [&dest](const char* p, std::size_t n) {
        dest.write(p, static_cast<std::streamsize>(n));
        if (!dest) throw ECompressionError("compression destination stream could not be written");
    };
}

Sink StringSink(std::string& out) {
    return [&out](const char* p, std::size_t n) { out.append(p, n); };
}

// Runs compression from pieces (given by feed) into sink, with the optional cipher.
template <typename Feed>
void CompressInto(Feed&& feed, const Sink& sink, TCompressionAlgorithm algorithm, std::string_view password,
                  TZCompressionLevel level) {
    CheckAlgorithm(algorithm);
    std::unique_ptr<CipherSink> cipher;
    Sink out = sink;
    if (!password.empty()) {
        cipher = std::make_unique<CipherSink>(password, true, sink);
        // out holds a raw pointer, so cipher must live until the Finish call at the end of this
        // function.
        out = [c = cipher.get()](const char* p, std::size_t n) { c->Write(p, n); };
    }
    if (algorithm == caNone) {
        feed([&](const char* p, std::size_t n) { out(p, n); });
    } else {
        DeflateStream deflater(algorithm, level);
        std::vector<char> buf(kChunk);
        feed([&](const char* p, std::size_t n) { deflater.Feed(p, n, false, buf, out); });
        // Runs even when feed delivered nothing, so empty input still gives a complete gzip or
        // zlib stream. It has to come before cipher->Finish, because it produces the last bytes to
        // encrypt.
        deflater.Feed(nullptr, 0, true, buf, out);
    }
    if (cipher) cipher->Finish();
}

template <typename Feed>
void DecompressInto(Feed&& feed, const Sink& sink, TCompressionAlgorithm algorithm, std::string_view password,
                    std::size_t maxOutput) {
    CheckAlgorithm(algorithm);
    // Declared ahead of the cipher, whose sink refers to it.
    Decompressor inflater(algorithm, maxOutput, sink);
    if (!password.empty()) {
        CipherSink cipher(password, false, [&](const char* p, std::size_t n) { inflater.Feed(p, n); });
        feed([&](const char* p, std::size_t n) { cipher.Write(p, n); });
        // Pushes the decrypted tail into the inflater before inflater.Finish judges completeness;
        // in the other order an intact stream could be reported as truncated.
        cipher.Finish();
    } else {
        feed([&](const char* p, std::size_t n) { inflater.Feed(p, n); });
    }
    inflater.Finish();
}

}  // namespace

TZCompressionLevel CompressionLevelFromInt(int value) {
    return value >= 0 && value <= 3 ? static_cast<TZCompressionLevel>(value) : zcDefault;
}

void CompressStream(std::istream& source, std::ostream& dest, TCompressionAlgorithm algorithm,
                    std::string_view password, TZCompressionLevel level) {
    CompressInto([&](auto&& piece) { ReadPieces(source, piece); }, StreamSink(dest), algorithm, password, level);
}

std::string CompressBytes(std::string_view data, TCompressionAlgorithm algorithm, std::string_view password,
                          TZCompressionLevel level) {
    std::string out;
    // Values outside the enum skip this shortcut and are rejected by CheckAlgorithm in
    // CompressInto.
    if (algorithm == caGZip || algorithm == caDeflate) {
        // One deflate call over the whole input into a buffer of the worst-case size.
        DeflateStream deflater(algorithm, level);
        out.resize(deflateBound(&deflater.z, static_cast<uLong>(data.size())) + 32);
        deflater.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        deflater.z.avail_in = static_cast<uInt>(data.size());
        deflater.z.next_out = reinterpret_cast<Bytef*>(out.data());
        deflater.z.avail_out = static_cast<uInt>(out.size());
        // avail_in is a 32-bit count, so the size test keeps a cut-down length from being
        // compressed as if it were the whole input.
        if (data.size() <= 0xFFFFFFFFu && deflate(&deflater.z, Z_FINISH) == Z_STREAM_END) {
            out.resize(deflater.z.total_out);
            // DecompressBytes decrypts through CipherSink, so EncryptBytes has to give the same
            // bytes as the piecewise cipher.
            if (!password.empty()) out = TCipherTEA::EncryptBytes(out, password);
            return out;
        }
        out.clear();  // too large for one call: fall back to pieces
    }
    CompressInto(
        [&](auto&& piece) {
            for (std::size_t pos = 0; pos < data.size(); pos += kChunk)
                piece(data.data() + pos, std::min(kChunk, data.size() - pos));
        },
        StringSink(out), algorithm, password, level);
    return out;
}

void DecompressStream(std::istream& source, std::ostream& dest, TCompressionAlgorithm algorithm,
                      std::string_view password, std::size_t maxOutput) {
    DecompressInto([&](auto&& piece) { ReadPieces(source, piece); }, StreamSink(dest), algorithm, password,
                   maxOutput);
}

std::string DecompressBytes(std::string_view data, TCompressionAlgorithm algorithm, std::string_view password,
                            std::size_t maxOutput) {
    std::string out;
    DecompressInto(
        [&](auto&& piece) {
            for (std::size_t pos = 0; pos < data.size(); pos += kChunk)
                piece(data.data() + pos, std::min(kChunk, data.size() - pos));
        },
        StringSink(out), algorithm, password, maxOutput);
    return out;
}

}  // namespace tessel
