// The download routine shared by the definitions update, the upload endpoint lookup and
// the master-file fetch: one HTTP(S) GET through libcurl, either into a file or as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vm {

// Set when the user cancels; a running download stops at its next step. Nobody clears
// it here: the window resets it when it starts a new audit.
extern std::atomic<bool> DownloadCancelled;

// Bytes received by the current download (or by the previous one until the next URL is
// opened). Wraps around like the 32-bit counter it is.
extern std::atomic<std::uint32_t> DownloadedBytes;

using DownloadProgress = std::function<void()>;

// Size of the blocks the received data is handed on in. The data is regrouped into
// blocks of exactly this size (the last one shorter), whatever chunks the network
// delivers, so the progress callback sees one call per block: once before the request,
// once when the answer starts (an empty block), then once per block.
inline constexpr std::size_t kDownloadBlockSize = 1025;

// Largest answer stored in a file (64 MiB) and returned as text (1 MiB); a larger
// answer counts as a failed transfer.
inline constexpr std::uint64_t kMaxDownloadFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxDownloadTextBytes = 1ull << 20;

// Result texts of a file download.
inline constexpr const char* kDownloadDone = "0";
inline constexpr const char* kDownloadUrlFailed = "URL failed";
inline constexpr const char* kDownloadNoSession = "WinInet failed to initialize";

// Fetches url with the agent "VelmoraAudit", the proxy settings of the environment
// (http_proxy, https_proxy, no_proxy), no caches on the way, a 30 s connect timeout and
// an abort after 60 s without data. Only http and https URLs are followed.
//
// With a target file (a host path): the answer body, whatever the HTTP status, goes to a
// temporary file beside the target that replaces the target at the end. The result is
//   "0"                            finished, or stopped by DownloadCancelled after the
//                                  answer started (the target holds the blocks written
//                                  until then);
//   "URL failed"                   no answer, or the transfer broke off or grew beyond
//                                  kMaxDownloadFileBytes;
//   "WinInet failed to initialize" no HTTP session could be created;
//   empty                          cancelled before the request was sent.
// On every result but "0" the target no longer exists (a stale one is removed), so a
// failed download never leaves a partial file.
//
// Without a target: the answer body as text; in each block only the bytes before its
// first zero byte count. Empty when the request or the transfer failed.
std::string DownloadUrl(const std::string& url, const std::optional<std::u16string>& target,
                        const DownloadProgress& progress = {});

} // namespace vm
