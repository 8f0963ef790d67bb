// Incremental reader of multipart/form-data bodies (form uploads), fed piece by piece.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/Connection.h"

namespace tessel::http {

// Feed it the body pieces as they arrive (Connection::Piece()); it reports each part's header,
// then the part's data in pieces, then its end, so a file part never has to be in memory whole.
// Malformed input throws Error (naming what was wrong); after an error the parser is spent.
class MultipartParser {
  public:
    struct Part {
        NameValueList headers;     // the part's own headers, as sent
        std::string name;          // Content-Disposition name="..."
        std::string fileName;      // Content-Disposition filename="..." as sent ("" for plain fields)
        bool hasFileName = false;  // a filename parameter was present (even if empty)
        std::string contentType;   // the part's Content-Type ("" when absent)
    };
    struct Handler {
        std::function<void(const Part&)> partBegin;
        std::function<void(std::string_view data)> partData;  // may be called many times per part
        std::function<void()> partEnd;
    };

    // The boundary parameter of a Content-Type value such as
    // `multipart/form-data; boundary=----x`; throws Error when it is not multipart or has none.
    static std::string BoundaryOf(std::string_view contentType);

    MultipartParser(std::string boundary, Handler handler, std::size_t maxPartHeaderSize = 16384);

    void Feed(std::string_view piece);
    // The body is complete: throws Error unless the closing boundary has been seen.
    void Finish();
    bool Done() const { return state_ == State::Done; }
    std::size_t Parts() const { return parts_; }

  private:
    enum class State { Preamble, AfterBoundary, Headers, Data, Done, Failed };
    void Run();
    [[noreturn]] void Fail(const std::string& why);
    void BeginPart(std::string_view headerBlock);

    std::string delimiter_;  // "\r\n--" + boundary
    Handler handler_;
    std::size_t maxHeader_;
    std::string buffer_;
    State state_ = State::Preamble;
    std::size_t parts_ = 0;
};

}  // namespace tessel::http
