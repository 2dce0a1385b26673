#include "app/DownloadUrl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Unicode.h"

namespace vm {

std::atomic<bool> DownloadCancelled{false};
std::atomic<std::uint32_t> DownloadedBytes{0};

namespace {

constexpr const char* kAgent = "VelmoraAudit";
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallSeconds = 60;

bool InitCurl() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The temporary file a download is written to; removed unless committed.
class PartFile {
public:
    explicit PartFile(std::string target) : target_(std::move(target)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!name_.empty())
            ::unlink(name_.c_str());
    }

    bool Create() {
        std::vector<char> pattern(target_.begin(), target_.end());
        const std::string suffix = ".part-XXXXXX";
        pattern.insert(pattern.end(), suffix.begin(), suffix.end());
        pattern.push_back('\0');
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0)
            return false;
        name_ = pattern.data();
        return true;
    }

    bool Write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Closes the file and moves it onto the target.
    bool Commit() {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (!closed || ::rename(name_.c_str(), target_.c_str()) != 0)
            return false;
        name_.clear();
        return true;
    }

private:
    std::string target_;
    std::string name_;
    int fd_ = -1;
};

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
    const DownloadProgress* progress = nullptr;
    PartFile* file = nullptr; // null for a text download
    std::string text;
    std::string pending; // bytes of the block being filled
    std::uint64_t total = 0;
    std::uint64_t limit = 0;
    bool opened = false;
    bool cancelled = false;
    bool failed = false; // too large, or the file could not be written
    std::exception_ptr error;

    void Notify() {
        if (progress && *progress)
            (*progress)();
    }

    // Steps for one received block: store it, count it, report progress.
    void Process(const char* data, std::size_t size) {
        if (file) {
            if (!file->Write(data, size)) {
                failed = true;
                return;
            }
        } else {
            std::size_t used = 0;
            while (used < size && data[used] != '\0')
                ++used;
            text.append(data, used);
        }
        DownloadedBytes.fetch_add(static_cast<std::uint32_t>(size));
        Notify();
    }

    // The answer has started: the counter restarts and an empty block is reported.
    void Open() {
        opened = true;
        DownloadedBytes.store(0);
        Process("", 0);
    }

    // A block just read is dropped when a cancel came in meanwhile.
    bool Stopped() {
        if (DownloadCancelled.load())
            cancelled = true;
        return cancelled || failed;
    }

    bool Receive(const char* data, std::size_t size) {
        if (!opened) {
            Open();
            if (Stopped())
                return false;
        }
        total += size;
        if (total > limit) {
            failed = true;
            return false;
        }
        while (size > 0) {
            const std::size_t take = std::min(size, kDownloadBlockSize - pending.size());
            pending.append(data, take);
            data += take;
            size -= take;
            if (pending.size() == kDownloadBlockSize) {
                if (Stopped())
                    return false;
                Process(pending.data(), pending.size());
                pending.clear();
                if (failed)
                    return false;
            }
        }
        return !Stopped();
    }

    // After a complete answer: the last, shorter block.
    void Finish() {
        if (!opened)
            Open();
        if (!pending.empty() && !Stopped())
            Process(pending.data(), pending.size());
        pending.clear();
    }
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    try {
        if (transfer->Receive(data, bytes))
            return bytes;
    } catch (...) {
        transfer->error = std::current_exception();
    }
    return bytes == 0 ? 1 : 0; // anything but the byte count stops the transfer
}

// Lets a cancel stop the transfer while no data arrives.
int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->Stopped() ? 1 : 0;
}

void RemoveFile(const std::string& path) {
    ::unlink(path.c_str());
}

} // namespace

std::string DownloadUrl(const std::string& url, const std::optional<std::u16string>& target,
                        const DownloadProgress& progress) {
    const std::string targetPath = target ? ToUtf8(*target) : std::string();
    // Whatever happens below, an older file under the target name is not taken for the
    // answer of this request.
    if (target)
        RemoveFile(targetPath);

    std::unique_ptr<CURL, CurlDeleter> curl(InitCurl() ? curl_easy_init() : nullptr);
    if (!curl)
        return target ? kDownloadNoSession : "";

    if (progress)
        progress();
    if (DownloadCancelled.load())
        return "";

    std::optional<PartFile> file;
    if (target) {
        file.emplace(targetPath);
        if (targetPath.empty() || !file->Create())
            return kDownloadUrlFailed;
    }

    Transfer transfer;
    transfer.progress = &progress;
    transfer.file = file ? &*file : nullptr;
    transfer.limit = target ? kMaxDownloadFileBytes : kMaxDownloadTextBytes;

    curl_slist* raw = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (raw) {
        curl_slist* more = curl_slist_append(raw, "Pragma: no-cache");
        if (more)
            raw = more;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnTick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(h);
    if (transfer.error)
        std::rethrow_exception(transfer.error);
    if (code == CURLE_OK && !transfer.failed)
        transfer.Finish();

    // A cancel is no failure: what arrived until then is the result.
    const bool ok = !transfer.failed && (code == CURLE_OK || transfer.cancelled);
    if (!target)
        return ok ? transfer.text : "";
    if (!ok || transfer.failed || !file->Commit())
        return kDownloadUrlFailed;
    return kDownloadDone;
}

} // namespace vm
