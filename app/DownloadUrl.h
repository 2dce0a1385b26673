// The download routine shared by the definitions update, the upload endpoint lookup and
// the master-file fetch: one HTTP(S) GET through the HTTP client, either into a file or
// as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/HttpClient.h"

namespace vm {

// Set when the user cancels; a running download stops at its next step. Nobody clears
// it here: the window resets it when it starts a new audit.
extern std::atomic<bool> DownloadCancelled;

// Bytes received by the current download (or by the previous one until the next URL is
// opened). Wraps around like the 32-bit counter it is.
extern std::atomic<std::uint32_t> DownloadedBytes;

using DownloadProgress = std::function<void()>;
// Runs every kWaitIntervalMs while a download is under way, data or not: the main
// thread's event loop goes here, so that the cancel question is answered while a server
// is slow. Not counted as progress.
using DownloadWait = std::function<void()>;

// Size of the blocks the received data is handed on in. The data is regrouped into
// blocks of exactly this size (the last one shorter), whatever chunks the network
// delivers, so the progress callback sees one call per block: once before the request,
// once when the answer starts (an empty block), then once per block.
inline constexpr std::size_t kDownloadBlockSize = 1025;

// Largest answer stored in a file (64 MiB) and returned as text (1 MiB); a larger
// answer counts as a failed transfer.
inline constexpr std::uint64_t kMaxDownloadFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxDownloadTextBytes = 1ull << 20;

// The details of a file download that did not finish.
inline constexpr const char* kDownloadUrlFailed = "URL failed";
inline constexpr const char* kDownloadNoSession = "WinInet failed to initialize";
inline constexpr const char* kDownloadCancelled = "cancelled";

// Both fetch url with the agent "VelmoraAudit", the proxy settings of the environment
// (http_proxy, https_proxy, no_proxy), no caches on the way, a 30 s connect timeout and
// an abort after 60 s without data. Only http and https URLs are followed.
//
// DownloadUrl stores the answer body, whatever the HTTP status, in target (a host path
// or a Windows path of the target) through the safe writer, so the file appears whole
// at the end. The result's code is
//   Done       finished, or stopped by DownloadCancelled after the request was sent (the
//              file holds the blocks stored until then);
//   Failed     no answer, the transfer broke off or grew beyond kMaxDownloadFileBytes, or
//              the file could not be written (detail "URL failed");
//   NoSession  no HTTP session could be created (detail "WinInet failed to initialize");
//   Cancelled  cancelled before the request was sent (detail "cancelled").
// On every code but Done the target no longer exists (a stale one is removed), so a
// failed download never leaves a partial file. A failure's cause says why in words
// (the connection cut, a redirect loop, too large, stalled, not writable); Done carries
// the answer's HTTP status.
THttpResult DownloadUrl(const std::string& url, const std::u16string& target,
                        const DownloadProgress& progress = {}, const DownloadWait& wait = {});

// The answer body as text; in each block only the bytes before its first zero byte
// count. Empty when the request or the transfer failed, or when cancelled before the
// request was sent.
std::string DownloadText(const std::string& url, const DownloadProgress& progress = {},
                         const DownloadWait& wait = {});

} // namespace vm
