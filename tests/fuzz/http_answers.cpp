// The HTTP answers the audit reads, from outside bytes served by a small local server:
// the upload-address answer (fetched as the download routine fetches text, then split
// into host and path) and the upload's "key=" answer, then the results address built
// from both. The input is the two answers, split at the first NUL; with its first byte
// odd, each answer is sent raw (status line and headers included), else as the body of
// a plain 200 answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/AuditCore.h"
#include "app/DownloadUrl.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

namespace {

std::mutex gLock;
std::string gGetAnswer;
std::string gPostAnswer;
std::uint16_t gPort = 0;

// Reads one request (headers and a Content-Length body) and sends the answer its
// method is given.
void Serve(int client) {
    std::string request;
    char buffer[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = request.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t at = request.find("Content-Length:");
            if (at != std::string::npos && at < end)
                length = std::strtoul(request.c_str() + at + 15, nullptr, 10);
            need = end + 4 + length;
        }
    }
    std::string answer;
    {
        const std::lock_guard guard(gLock);
        answer = request.rfind("POST", 0) == 0 ? gPostAnswer : gGetAnswer;
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(client);
}

void StartServer() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    fuzz::Check(listener >= 0, "no socket for the local server");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    fuzz::Check(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(listener, 16) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                "the local server cannot listen");
    gPort = ntohs(address.sin_port);
    std::thread([listener] {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0)
                Serve(client);
        }
    }).detach();
}

std::string Plain(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    StartServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool raw = data[0] & 1;
    const std::string input(fuzz::Text(data + 1, size - 1));
    const std::size_t cut = input.find('\0');
    const std::string first = input.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    {
        const std::lock_guard guard(gLock);
        gGetAnswer = raw ? first : Plain(first);
        gPostAnswer = raw ? second : Plain(second);
    }
    const std::string local = "127.0.0.1:" + std::to_string(gPort);

    ServiceContext service;
    service.base = "http://" + local;
    Endpoints endpoints;
    std::string shown;
    const ShowMessage show = [&](const std::string& text) { shown += text + "\n"; };
    ResolveEndpoints(
        endpoints, service, [](const std::string& url) { return DownloadText(url); }, show);
    ClearFatalError();
    if (!endpoints.postHost.empty()) {
        fuzz::Check(endpoints.postHost.find('/') == std::string::npos, "the upload host holds a /");
        fuzz::Check(endpoints.postPath.size() <= 1000 && endpoints.postPath.rfind('/', 0) == 0,
                    "the upload path does not start with / or is too long");
    }
    // The upload itself always goes to the local server.
    const std::string key = PostReport(local, "/upload", "data=rc=1;chk=0", show);
    fuzz::Check(!key.empty() || second.find("key=") != std::string::npos,
                "an empty key without a key= answer");
    // The key is the server's text: it reaches the browser and the terminal only encoded.
    const std::string url = ResultsUrl(endpoints.auditUrl, key, AuditCodes{});
    for (unsigned char c : url)
        fuzz::Check(c > 0x20 && c < 0x7F, "the results address holds byte " + std::to_string(c));
    return 0;
}
