/*
 * Runs GET and POST requests on the one libcurl handle a client owns and turns their outcome into
 * a result code with a detail and, for a failed GET, a cause in words. Each request resets the
 * handle, sets its options and drives the transfer through PerformWaiting, which also calls the
 * caller's wait hook and checks for a cancel. Received bytes come back through a C callback: a GET
 * regroups them into blocks for the caller, a POST appends them to the caller's string up to a
 * limit. Since requests share the handle, a client serves one request at a time.
 */
#include "app/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>

namespace vm {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;

// curl_global_init is not thread-safe and must run once for the whole process.
bool GlobalInit() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using TCurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A header list; a header that cannot be added (out of memory) is left out.
class TCurlHeaders {
public:
    explicit TCurlHeaders(const std::vector<std::string>& headers) {
        // curl_slist_append returns null on failure and leaves the old list intact; storing that
        // null would lose the headers already added.
        for (const std::string& h : headers)
            if (curl_slist* more = curl_slist_append(list_, h.c_str()))
                list_ = more;
    }
    ~TCurlHeaders() { curl_slist_free_all(list_); }
    TCurlHeaders(const TCurlHeaders&) = delete;
    TCurlHeaders& operator=(const TCurlHeaders&) = delete;
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

std::string CurlErrorText(CURLcode code) {
    return std::to_string(static_cast<int>(code)) + " (" + curl_easy_strerror(code) + ")";
}

// A timeout can also strike after the connection is made, so Post takes these codes as connect
// failures only while no body byte was sent.
bool IsConnectFailure(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OPERATION_TIMEDOUT:
        return true;
    default:
        return false;
    }
}

THttpResult Result(THttpResult::Code code, std::string detail) {
    THttpResult result;
    result.code = code;
    result.detail = std::move(detail);
    return result;
}

// Where a URL points, for messages: "HOST port N", or "the server" when it does not parse.
struct TWhere {
    std::string host;
    std::string text = "the server";
};

TWhere WhereOf(const std::string& url) {
    TWhere where;
    CURLU* u = curl_url();
    if (!u)
        return where;
    char* host = nullptr;
    char* port = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an http URL gives
    // port 80 and an https URL port 443.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        where.host = host;
        where.text = where.host + " port " + port;
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return where;
}

// Why no connection was made, from the system's error of the last connect attempt.
std::string ConnectFailure(const std::string& at, long osErrno) {
    switch (osErrno) {
    case ECONNREFUSED:
        return "the connection to " + at + " was refused: nothing listens there";
    case ENETUNREACH:
    case EHOSTUNREACH:
        return "there is no route to " + at + " (the network or the host cannot be reached)";
    case ETIMEDOUT:
        return at + " does not answer (the connection attempt timed out)";
    default:
        return at + " cannot be reached";
    }
}

// What a failed GET came to, for the user: the kinds of failure a download meets.
std::string GetFailureCause(CURLcode code, long status, long osErrno, const std::string& url,
                            std::uint64_t maxBytes, long stallSeconds) {
    const TWhere where = WhereOf(url);
    std::string cause;
    switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        // Without a status line nothing HTTP came back at all.
        cause = status != 0 ? "the connection was cut before the whole answer arrived"
                            : where.text + " closed the connection without an answer (not an HTTP "
                                           "server?)";
        break;
    case CURLE_TOO_MANY_REDIRECTS:
        cause =
            "too many redirects (more than " + std::to_string(kMaxRedirects) + "; a redirect loop)";
        break;
    case CURLE_FILESIZE_EXCEEDED:
        cause = "the answer is larger than " + std::to_string(maxBytes) + " bytes";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        cause = status != 0
                    ? "the answer stalled: no data for " + std::to_string(stallSeconds) + " s"
                    : "no connection to " + where.text + " within " +
                          std::to_string(kConnectTimeoutSeconds) + " s";
        break;
    case CURLE_COULDNT_CONNECT:
        cause = ConnectFailure(where.text, osErrno);
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        cause = "the server name is unknown: " + (where.host.empty() ? "it" : where.host) +
                " cannot be resolved";
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        cause = "the proxy's name cannot be resolved (check http_proxy and https_proxy)";
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        cause = "not an http or https address";
        break;
    default:
        cause = curl_easy_strerror(code);
        break;
    }
    return cause + " (curl error " + std::to_string(static_cast<int>(code)) + ")";
}

void SetCommonOptions(CURL* h, const std::string& url, const std::string& agent,
                      const TCurlHeaders& headers, long stallSeconds = kStallSeconds) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    // libcurl keeps only the pointer, so the list must live until the transfer ends; Get and Post
    // hold it in a local.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Less than 1 byte per second over stallSeconds ends the transfer with
    // CURLE_OPERATION_TIMEDOUT; a slow transfer that keeps moving goes on.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
}

// State of one GET, shared with the libcurl callbacks.
struct TGetTransfer {
    const THttpGetOptions& options;
    std::string pending; // bytes of the block being filled
    std::uint64_t total = 0;
    bool opened = false;
    bool cancelled = false;
    std::string failure; // why the transfer was stopped as failed
    std::exception_ptr error;

    // Seeing a cancel once is enough: cancelled stays set for this transfer even if the caller's
    // flag is cleared afterwards.
    bool Stopped() {
        if (options.cancel && options.cancel->load())
            cancelled = true;
        return cancelled || !failure.empty();
    }

    void Open() {
        opened = true;
        if (options.onStart)
            options.onStart();
    }

    void Hand(std::string_view block) {
        if (options.onBlock && !options.onBlock(block))
            failure = "the answer could not be stored";
    }

    // Cuts the network's chunks into blocks and keeps the remainder in pending for the next call.
    // With a block size of 1025, a chunk of 1000 bytes hands on nothing; a second one of 1100
    // bytes then completes two blocks and leaves 50 bytes for Finish.
    bool Receive(const char* data, std::size_t size) {
        if (!opened) {
            Open();
            if (Stopped())
                return false;
        }
        // Counted before anything of the chunk is stored, so the chunk that crosses the limit is
        // dropped whole, while blocks handed on earlier stay with the caller. An answer of exactly
        // maxBytes passes.
        total += size;
        if (total > options.maxBytes) {
            failure = "the answer is larger than " + std::to_string(options.maxBytes) + " bytes";
            return false;
        }
        // A block size of 0 would make take 0 and the loop endless. pending is shorter than
        // blockSize at each pass, so the subtraction below cannot wrap.
        const std::size_t blockSize = std::max<std::size_t>(options.blockSize, 1);
        while (size > 0) {
            const std::size_t take = std::min(size, blockSize - pending.size());
            pending.append(data, take);
            data += take;
            size -= take;
            if (pending.size() == blockSize) {
                if (Stopped())
                    return false;
                Hand(pending);
                pending.clear();
                if (!failure.empty())
                    return false;
            }
        }
        return !Stopped();
    }

    // After a complete answer: the last, shorter block.
    void Finish() {
        if (!opened)
            Open();
        // A cancel seen here drops the last block and makes Get report Cancelled, although the
        // transfer itself was complete.
        if (!pending.empty() && !Stopped())
            Hand(pending);
        pending.clear();
    }
};

size_t OnGetData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<TGetTransfer*>(user);
    const std::size_t bytes = size * count;
    // An exception from the caller's callbacks must not unwind through libcurl's C code. It is
    // kept in the transfer, and Get rethrows it once PerformWaiting has returned.
    try {
        if (transfer->Receive(data, bytes))
            return bytes;
    } catch (...) {
        transfer->error = std::current_exception();
    }
    return bytes == 0 ? 1 : 0; // anything but the byte count stops the transfer
}

// Runs a request through a multi handle, so that the caller's wait hook runs every
// kWaitIntervalMs however slowly the server answers. A cancel seen by the hook stops the
// transfer at once.
CURLcode PerformWaiting(CURL* h, const std::function<void()>& onWait,
                        const std::function<bool()>& stopped) {
    // Cleans up on every way out, also when onWait throws. The easy handle is detached before the
    // multi handle goes, because the client keeps it for the next request; easy stays null until
    // the handle was really added.
    struct TMulti {
        CURLM* multi = curl_multi_init();
        CURL* easy = nullptr;
        ~TMulti() {
            if (easy)
                curl_multi_remove_handle(multi, easy);
            curl_multi_cleanup(multi);
        }
    } m;
    if (!m.multi || curl_multi_add_handle(m.multi, h) != CURLM_OK)
        return CURLE_FAILED_INIT;
    m.easy = h;
    const auto interval = std::chrono::milliseconds(kWaitIntervalMs);
    auto nextWait = std::chrono::steady_clock::now() + interval;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m.multi, &running);
        if (mc != CURLM_OK)
            return CURLE_FAILED_INIT;
        if (running == 0)
            break;
        if (onWait && std::chrono::steady_clock::now() >= nextWait) {
            onWait();
            nextWait = std::chrono::steady_clock::now() + interval;
        }
        if (stopped())
            return CURLE_ABORTED_BY_CALLBACK;
        // Returns early when the connection has something to do and after one interval at the
        // latest, so the hook and the cancel check get their turn while the server is silent.
        curl_multi_poll(m.multi, nullptr, 0, kWaitIntervalMs, nullptr);
    }
    int left = 0;
    // curl_multi_perform reports only the state of the multi handle; the result of the request
    // itself has to be read from its message. With one easy handle added, the first finished
    // message is the right one.
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &left))
        if (msg->msg == CURLMSG_DONE)
            return msg->data.result;
    return CURLE_FAILED_INIT;
}

struct TPostAnswer {
    std::string& bytes;
    std::size_t limit;
    const std::atomic<bool>* cancel = nullptr;
    bool full = false; // limit reached; the rest is not wanted
    bool Cancelled() const { return cancel != nullptr && cancel->load(); }
};

size_t OnPostData(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<TPostAnswer*>(user);
    const size_t n = size * count;
    // The inner minimum keeps the unsigned subtraction from wrapping. With a limit of 100 and 80
    // bytes held, a chunk of 50 finds room for 20: these are appended, full is set and the
    // transfer stops.
    const size_t room = answer->limit - std::min(answer->limit, answer->bytes.size());
    answer->bytes.append(data, std::min(n, room));
    if (n > room) {
        answer->full = true;
        return 0; // stops the transfer: nothing more is read
    }
    if (answer->bytes.size() == answer->limit)
        answer->full = true;
    return n;
}

} // namespace

struct THttpClient::State {
    TCurlHandle curl;
};

THttpClient::THttpClient() : state_(std::make_unique<State>()) {
    if (GlobalInit())
        state_->curl.reset(curl_easy_init());
}

THttpClient::~THttpClient() = default;

bool THttpClient::Ready() const {
    return state_->curl != nullptr;
}

THttpResult THttpClient::Get(const std::string& url, const THttpGetOptions& options) {
    if (!Ready())
        return Result(THttpResult::Code::NoSession, "no HTTP session");
    CURL* h = state_->curl.get();
    // Clears the previous request's options, among them pointers to locals of a call that has
    // since returned.
    curl_easy_reset(h);
    TGetTransfer transfer{options};
    const TCurlHeaders headers(options.headers);

    // At least 1 second, because a low-speed time of 0 would switch the stall check off.
    SetCommonOptions(h, url, options.agent, headers, std::max(options.stallSeconds, 1L));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnGetData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code =
        PerformWaiting(h, options.onWait, [&transfer] { return transfer.Stopped(); });
    if (transfer.error)
        std::rethrow_exception(transfer.error);
    // Only a complete answer gets its remainder handed on. Finish can itself record a failure or a
    // cancel, so the result is decided after it.
    if (code == CURLE_OK && transfer.failure.empty())
        transfer.Finish();
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);

    THttpResult result;
    // The order matters: a refused block or an answer over the limit reaches libcurl merely as a
    // write error, and so can a cancel. The transfer's own record is therefore asked first and
    // libcurl's code last.
    if (!transfer.failure.empty()) {
        result = Result(THttpResult::Code::Failed, transfer.failure);
        result.cause = transfer.failure;
    } else if (transfer.cancelled) {
        result = Result(THttpResult::Code::Cancelled, "cancelled");
    } else if (code != CURLE_OK) {
        result = Result(THttpResult::Code::Failed, CurlErrorText(code));
        result.cause = GetFailureCause(code, status, osErrno, url, options.maxBytes,
                                       std::max(options.stallSeconds, 1L));
    }
    // An HTTP error such as 404 is no failure here: its body is handed on like any other, and the
    // caller must look at the status.
    result.status = status;
    return result;
}

THttpResult THttpClient::Post(const std::string& url, std::string_view body,
                              const THttpPostOptions& options, std::string& answer) {
    answer.clear();
    if (!Ready())
        return Result(THttpResult::Code::NoSession, "no HTTP session");
    CURL* h = state_->curl.get();
    curl_easy_reset(h);
    TPostAnswer taken{answer, options.maxAnswerBytes, options.cancel};
    const TCurlHeaders headers(options.headers);

    SetCommonOptions(h, url, options.agent, headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    // An empty proxy string also overrides the proxy variables of the environment, so the POST
    // goes straight to the host.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so the caller's bytes must stay valid until the transfer
    // ends. The explicit size lets the body hold zero bytes and do without a terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnPostData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &taken);

    const CURLcode code = PerformWaiting(h, options.onWait, [&taken] { return taken.Cancelled(); });
    curl_off_t sent = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    // An answer cut off on purpose is a complete one.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && taken.full))
        return {};
    // Asked only after the success test, so a cancel arriving after a complete answer does not
    // discard it.
    if (taken.Cancelled()) {
        answer.clear();
        return Result(THttpResult::Code::Cancelled, "cancelled");
    }
    const std::string detail = CurlErrorText(code);
    // The count of body bytes sent separates the failures. For a body of 2000 bytes that runs into
    // a timeout, 0 sent gives ConnectFailed, 500 gives SendFailed and 2000 gives Failed, where the
    // request went out but the answer did not arrive whole.
    if (IsConnectFailure(code) && sent == 0)
        return Result(THttpResult::Code::ConnectFailed, detail);
    answer.clear();
    if (sent < static_cast<curl_off_t>(body.size()))
        return Result(THttpResult::Code::SendFailed, detail);
    return Result(THttpResult::Code::Failed, detail);
}

} // namespace vm
