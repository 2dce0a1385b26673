#include "app/DownloadUrl.h"

#include "platform/BaseFileSystem.h"
#include "platform/SafeFile.h"

namespace vm {

std::atomic<bool> DownloadCancelled{false};
std::atomic<std::uint32_t> DownloadedBytes{0};

namespace {

constexpr const char* kAgent = "VelmoraAudit";

THttpResult Result(THttpResult::Code code, const char* detail, std::string cause = {}) {
    THttpResult result;
    result.code = code;
    result.detail = detail;
    result.cause = std::move(cause);
    return result;
}

// The first progress call, before the request; false when a cancel came in by then.
bool Announce(const DownloadProgress& progress) {
    if (progress)
        progress();
    return !DownloadCancelled.load();
}

// The GET with the steps of the download around each block: store it, count it, report
// progress. The answer's start restarts the counter and has a progress call of its own.
THttpResult Fetch(THttpClient& client, const std::string& url, std::uint64_t limit,
                  const DownloadProgress& progress, const DownloadWait& wait,
                  const std::function<bool(std::string_view)>& store) {
    auto notify = [&progress] {
        if (progress)
            progress();
    };
    THttpGetOptions options;
    options.agent = kAgent;
    options.headers = {"Cache-Control: no-cache", "Pragma: no-cache"};
    options.maxBytes = limit;
    options.blockSize = kDownloadBlockSize;
    options.cancel = &DownloadCancelled;
    options.onWait = wait;
    options.onStart = [&notify] {
        DownloadedBytes.store(0);
        notify();
    };
    options.onBlock = [&](std::string_view block) {
        if (!store(block))
            return false;
        DownloadedBytes.fetch_add(static_cast<std::uint32_t>(block.size()));
        notify();
        return true;
    };
    return client.Get(url, options);
}

// A cancel is no failure: what arrived until then is the result.
bool Received(const THttpResult& result) {
    return result.Ok() || result.code == THttpResult::Code::Cancelled;
}

} // namespace

THttpResult DownloadUrl(const std::string& url, const std::u16string& target,
                        const DownloadProgress& progress, const DownloadWait& wait) {
    // Whatever happens below, an older file under the target name is not taken for the
    // answer of this request.
    if (!target.empty())
        BaseFileSystem().DeleteFile(target);

    THttpClient client;
    if (!client.Ready())
        return Result(THttpResult::Code::NoSession, kDownloadNoSession);
    if (!Announce(progress))
        return Result(THttpResult::Code::Cancelled, kDownloadCancelled);

    TSafeFileWriter file(target);
    if (target.empty() || !file.Open())
        return Result(THttpResult::Code::Failed, kDownloadUrlFailed,
                      "the file cannot be written: " + file.Error());
    const THttpResult got = Fetch(client, url, kMaxDownloadFileBytes, progress, wait,
                                  [&file](std::string_view block) { return file.Write(block); });
    if (!Received(got))
        return Result(THttpResult::Code::Failed, kDownloadUrlFailed, got.cause);
    if (!file.Commit())
        return Result(THttpResult::Code::Failed, kDownloadUrlFailed,
                      "the file cannot be written: " + file.Error());
    THttpResult done;
    done.status = got.status;
    return done;
}

std::string DownloadText(const std::string& url, const DownloadProgress& progress,
                         const DownloadWait& wait) {
    THttpClient client;
    if (!client.Ready() || !Announce(progress))
        return "";
    std::string text;
    const THttpResult got =
        Fetch(client, url, kMaxDownloadTextBytes, progress, wait, [&text](std::string_view block) {
            text.append(block.substr(0, block.find('\0')));
            return true;
        });
    return Received(got) ? text : "";
}

} // namespace vm
