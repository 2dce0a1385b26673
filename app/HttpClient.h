// The program's one HTTP client: libcurl behind a small interface, for the downloads (a
// GET whose body is handed on in blocks) and the upload of the report (a POST).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

// What a request came to; detail says why it did not finish (empty when it did).
struct THttpResult {
    enum class Code {
        Done,          // the answer arrived whole, whatever its HTTP status
        Cancelled,     // stopped by the cancel flag
        NoSession,     // no HTTP session could be created
        ConnectFailed, // no connection was made and nothing was sent
        SendFailed,    // the request body was not sent whole
        Failed,        // the answer broke off, grew beyond its limit or could not be stored
    };
    Code code = Code::Done;
    std::string detail;
    // Why a GET failed, in words a user can act on ("the connection was cut before the
    // whole answer arrived"); empty when it did not fail.
    std::string cause;
    // The HTTP status of the answer (its last one after redirects); 0 when none came.
    long status = 0;

    bool Ok() const { return code == Code::Done; }
};

struct THttpGetOptions {
    std::string agent;
    std::vector<std::string> headers; // "Name: value"
    std::uint64_t maxBytes = 0;       // a longer answer fails the transfer
    std::size_t blockSize = 1;
    long stallSeconds = 60; // the transfer fails after this long without data
    // Set from elsewhere to stop the transfer: checked before each block is handed on
    // and while the transfer waits for data.
    const std::atomic<bool>* cancel = nullptr;
    // Once, when the answer starts (its first bytes arrive, or it ends empty).
    std::function<void()> onStart;
    // The body regrouped into blocks of exactly blockSize bytes (the last one shorter),
    // whatever chunks the network delivers; false stops the transfer as failed.
    std::function<bool(std::string_view block)> onBlock;
    // Called on the calling thread at least every kWaitIntervalMs while the request runs,
    // also while no data arrives: the place for the caller's event loop, so that a
    // cancel is seen while a server is slow.
    std::function<void()> onWait;
};

inline constexpr int kWaitIntervalMs = 100;

struct THttpPostOptions {
    std::string agent;
    std::vector<std::string> headers; // "Name: value"; "Name:" drops a header of libcurl
    std::size_t maxAnswerBytes = 0;   // the rest of a longer answer is not read
    // Set from elsewhere to stop the request, whatever it is waiting for.
    const std::atomic<bool>* cancel = nullptr;
    // As for a GET: called on the calling thread at least every kWaitIntervalMs.
    std::function<void()> onWait;
};

// One libcurl session. Every request has a 30 s connect timeout and is aborted after
// 60 s without data. An exception thrown by a callback ends the request and is passed
// on to the caller.
class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // False when no session could be created; every request then gives NoSession.
    bool Ready() const;

    // GET of an http or https URL (redirects followed among those), with the proxy
    // settings of the environment (http_proxy, https_proxy, no_proxy) and a fresh
    // connection. A cancel counts from the moment it is seen: the block read meanwhile is
    // dropped. Gives Done, Cancelled or Failed.
    THttpResult Get(const std::string& url, const THttpGetOptions& options);

    // POST of body, unchanged, to an http URL without any proxy. answer receives at most
    // maxAnswerBytes of the answer; an answer cut there still counts as Done. On
    // SendFailed and Failed answer is empty: a failed read reads nothing. ConnectFailed
    // and the detail of every failure carry libcurl's code and text, "7 (...)". A cancel
    // gives Cancelled, with answer empty, whatever had come by then.
    THttpResult Post(const std::string& url, std::string_view body, const THttpPostOptions& options,
                     std::string& answer);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vm
