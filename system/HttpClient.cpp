#include "system/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tessel {

namespace {

struct TAnswerBuffer {
    std::string Body;
    std::size_t Max = 0;
    bool TooLong = false;
};

std::size_t WriteAnswer(char* AData, std::size_t ASize, std::size_t ACount, void* AUser) {
    auto* buffer = static_cast<TAnswerBuffer*>(AUser);
    const std::size_t bytes = ASize * ACount;
    if (buffer->Body.size() + bytes > buffer->Max) {
        buffer->TooLong = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    buffer->Body.append(AData, bytes);
    return bytes;
}

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
    void operator()(CURL* ACurl) const { curl_easy_cleanup(ACurl); }
};
struct TSlistDeleter {
    void operator()(curl_slist* AList) const { curl_slist_free_all(AList); }
};
struct TMimeDeleter {
    void operator()(curl_mime* AMime) const { curl_mime_free(AMime); }
};

}  // namespace

THttpAnswer HttpExchange(const THttpRequest& ARequest) {
    THttpAnswer answer;
    CurlGlobalInit();
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) {
        answer.Failure = THttpFailure::hfSetup;
        answer.Error = "libcurl 无法初始化";
        return answer;
    }
    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    TAnswerBuffer buffer;
    buffer.Max = ARequest.Limits.MaxAnswerBytes;
    curl_slist* list = nullptr;
    for (const std::string& line : ARequest.Headers)
        if (curl_slist* longer = curl_slist_append(list, line.c_str())) list = longer;
    const std::unique_ptr<curl_slist, TSlistDeleter> headers(list);
    curl_easy_setopt(c, CURLOPT_URL, ARequest.Url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ARequest.Limits.ConnectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(ARequest.Limits.Timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(buffer.Max));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &buffer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    std::unique_ptr<curl_mime, TMimeDeleter> mime;
    if (!ARequest.Files.empty()) {
        mime.reset(curl_mime_init(c));
        for (const THttpFilePart& file : ARequest.Files) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, file.FieldName.c_str());
            curl_mime_filename(part, file.FileName.c_str());
            curl_mime_type(part,
                           file.ContentType.empty() ? "application/octet-stream" : file.ContentType.c_str());
            curl_mime_data(part, file.Bytes.data(), file.Bytes.size());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (ARequest.Method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, ARequest.Body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.Body.size()));
    }
    const CURLcode rc = curl_easy_perform(c);
    if (buffer.TooLong || rc == CURLE_FILESIZE_EXCEEDED) {
        answer.Failure = THttpFailure::hfTooLong;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        answer.Failure = THttpFailure::hfTimeout;
    } else if (rc != CURLE_OK) {
        answer.Failure = THttpFailure::hfTransport;
        answer.Error = error[0] ? error : curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
        char* type = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) answer.ContentType = type;
        answer.Body = std::move(buffer.Body);
    }
    return answer;
}

}  // namespace tessel
