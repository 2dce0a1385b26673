// The download routine and the definitions update against the local product service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/DownloadUrl.h"
#include "app/UpdateDefinitions.h"
#include "platform/BaseFileSystem.h"
#include "platform/Unicode.h"
#include "tests/support/ProductService.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Runs the download functions and the definitions update against a service process started for the
// test, then checks the returned result, the stored file and what is left in the folders. A test
// writes the answer body into data_, starts the wrapper class with an optional "--fault" setting,
// and requests one of the URLs the wrapper builds. The cancel flag and the byte counter are
// globals shared by the download code, its callbacks and the tests, so the fixture clears the flag
// before and after each test. The extraction step is also called directly, to reach its size limit
// and its write failure without a server.
constexpr const char* kAccessCode = "abcdefgh^^^^ijklmnop";
// The same code as it must stand in a query: '^' is written as its escape %5E, so the four carets
// become four escapes. Change both constants together, or the query no longer carries the code the
// service was started with.
constexpr const char* kAccessQuery = "abcdefgh%5E%5E%5E%5Eijklmnop";

// A file that cannot be opened gives an empty string, so a comparison with non-empty content also
// proves that the file exists.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The parent folder must exist already, since ofstream creates the file but not the folders above
// it.
void WriteAll(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writing by size instead of as a C string lets zero bytes through, which the block and text
    // tests put into their bodies.
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A zip archive of the given entries, built in memory.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    // An empty, growable memory source: libzip writes the archive into it instead of into a file.
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    EXPECT_NE(buffer, nullptr);
    // zip_close gives up the archive's reference to the source. This extra reference keeps the
    // buffer alive so that its bytes can be read afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, data] : entries) {
        // The last argument 0 means libzip does not free the data. It reads the bytes when the
        // archive is closed, so entries must stay alive and unchanged until then.
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0)
            << name << ": " << zip_strerror(archive);
    }
    // The archive is put together here, not while entries are added; reading the buffer earlier
    // would not give the finished zip.
    EXPECT_EQ(zip_close(archive), 0);
    std::string bytes;
    EXPECT_EQ(zip_source_open(buffer), 0);
    std::vector<char> chunk(65536);
    zip_int64_t n;
    // The read returns 0 at the end and a negative number on an error, and either one ends the
    // loop.
    while ((n = zip_source_read(buffer, chunk.data(), chunk.size())) > 0)
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    zip_source_close(buffer);
    // Gives back the reference taken by zip_source_keep, after which the buffer is gone.
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

// product-service on a free loopback port, stopped with SIGTERM when the object ends.
// The service with the test's data folder and access code; throws when it cannot start.
class ProductService {
public:
    // The member initialiser starts the process, so the body just looks at how that went. Throwing
    // ends the test at once instead of letting it run on with a URL that nobody serves.
    ProductService(const fs::path& data, const std::vector<std::string>& extra)
        : process_(Args(data, extra)) {
        if (!process_.Error().empty())
            throw std::runtime_error(process_.Error());
    }

    std::string Base() const { return process_.Base(); }
    // The oc value selects the answer: 3 gets the definitions archive, 1 in the next method gets
    // the upload address as text.
    std::string Definitions() const { return Base() + "/disp0201.php?oc=3&pc=43001&rc=4046"; }
    std::string Endpoint() const { return Base() + "/disp0201.php?oc=1&pc=43001&rc=4046"; }
    // The master-file query serves masters.mst byte for byte: the tests put any answer
    // body there, odd archives included.
    std::string Master() const { return Base() + "/disp0201.php?oc=56&mst=1&kc=" + kAccessQuery; }

private:
    // Static because it runs while process_ is still being initialised, when no member may be used
    // yet. The extra options follow the fixed ones.
    static std::vector<std::string> Args(const fs::path& data,
                                         const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"--data", data.string(), "--access-code", kAccessCode};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Ends with the wrapper, so a service declared in an inner block is stopped when that block is
    // left.
    test::ProductServiceProcess process_;
};

// A URL on a loopback port nobody listens on: one just bound and released again.
std::string RefusedUrl() {
    // The port in addr stays 0, which lets the system choose a free one. The socket is bound but
    // never listens, so once it is closed a connection to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads back the port the system chose; it is in network byte order, hence the ntohs below.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    // Path and query are those of Definitions(), so the URL suits both a plain download and
    // UpdateDefinitions.
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
           "/disp0201.php?oc=3&pc=43001&rc=4046";
}

// Gives each test its own folder root_, with data_ for the files the service hands out and temp_
// for the folder where the program unpacks. The tests list these folders to prove that no stray
// file stays behind, so nothing else may be written there.
class DownloadTest : public ::testing::Test {
protected:
    // The order matters: the folder must exist before XDG_RUNTIME_DIR can name it, and the
    // variable must be set before GetTempPath is asked for the program's folder.
    void SetUp() override {
        // Only loopback traffic, never through a proxy from the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // mkdtemp replaces the six X in place, so it needs a writable string, which afterwards
        // holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "vm-download-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The private temporary folder of the program goes below root_.
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
        std::u16string temp;
        ASSERT_TRUE(BaseFileSystem().GetTempPath(temp));
        temp_ = ToUtf8(temp);
        // temp_ ends with a separator: the first parent_path drops it and the second drops the
        // folder name. Tests rely on both facts, joining temp_ + "definitions.xml" and expecting
        // "../x" to point into root_.
        ASSERT_EQ(fs::path(temp_).parent_path().parent_path(), root_);
        data_ = root_ / "data";
        fs::create_directories(data_);
        WriteAll(data_ / "definitions.xml", kDefinitions);
        DownloadCancelled = false;
    }
    void TearDown() override {
        DownloadCancelled = false;
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the tear-down.
        fs::remove_all(root_, ignored);
    }

    // Files left in a folder (names only).
    static std::vector<std::string> Names(const fs::path& folder) {
        // Lists one level, subfolders included. Directory order is unspecified, so the names are
        // sorted before tests compare them with a fixed list.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The service packs this text into the archive, and the update must give it back byte for
    // byte.
    static constexpr const char* kDefinitions =
        "<?xml version=\"1.0\"?>\n<definitions version=\"7\"/>\n";
    fs::path root_;
    fs::path data_;
    std::string temp_;
};

TEST_F(DownloadTest, FileDownloadStoresTheBodyInBlocks) {
    std::string body;
    // 7 and 256 have no common factor, so the pattern runs through all 256 byte values, zero
    // included, before it repeats. A transfer that stopped at a zero byte or changed line ends
    // would show.
    for (int i = 0; i < 5000; ++i)
        body += static_cast<char>(i * 7 + 3);
    WriteAll(data_ / "masters.mst", body);
    ProductService service(data_, {});
    const fs::path target = root_ / "masters.mst";
    // Older content under the target name must be replaced as a whole, not appended to.
    WriteAll(target, "stale");
    int calls = 0;
    std::vector<std::uint32_t> seen;
    const THttpResult result = DownloadUrl(service.Master(), FromUtf8(target.string()), [&] {
        ++calls;
        seen.push_back(DownloadedBytes.load());
    });
    EXPECT_EQ(result.code, THttpResult::Code::Done) << result.detail;
    EXPECT_EQ(ReadAll(target), body);
    EXPECT_EQ(DownloadedBytes.load(), 5000u);
    // Before the request, the empty first block, then 5 blocks of up to 1025 bytes.
    EXPECT_EQ(calls, 7);
    // Stops here when the count is wrong, because the next check starts at the third element.
    ASSERT_EQ(seen.size(), 7u);
    // The first two calls come before any full block and are left out. From then on each call sees
    // the running total: 4 blocks of 1025 make 4100, and the remaining 900 bytes make 5000.
    EXPECT_EQ(std::vector<std::uint32_t>(seen.begin() + 2, seen.end()),
              (std::vector<std::uint32_t>{1025, 2050, 3075, 4100, 5000}));
    // No temporary download file may remain next to the target.
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"data", "masters.mst", "velmora-audit"}));
}

TEST_F(DownloadTest, TextDownloadDropsEachBlockAfterItsZeroByte) {
    ProductService service(data_, {});
    // The port follows the last colon of the base URL; the colon after "http" comes earlier.
    const std::string port = service.Base().substr(service.Base().rfind(':') + 1);
    EXPECT_EQ(DownloadText(service.Endpoint()), "127.0.0.1:" + port + "/collect/upload.php\n");

    // First block: 1000 'a', a zero, 24 'b'; second block: 10 'c'.
    WriteAll(data_ / "masters.mst", std::string(1000, 'a') + std::string(1, '\0') +
                                        std::string(24, 'b') + std::string(10, 'c'));
    // 1000 + 1 + 24 = 1025 bytes fill the first block exactly. The zero therefore drops the 24 'b'
    // but not the 'c' that begin the second block. Another block size would move this border and
    // change the expected text.
    EXPECT_EQ(DownloadText(service.Master()), std::string(1000, 'a') + std::string(10, 'c'));
}

// Answers that do not end in a complete body: the result, and whether the target file
// holds the body (else no file at all, and no temporary one).
struct FileCase {
    const char* name;
    std::vector<std::string> fault; // product-service options; empty list: refused
    THttpResult::Code code;
    const char* detail;
    const char* stored; // expected file content, or null for no file
};

TEST_F(DownloadTest, FileDownloadOutcomes) {
    // A complete HTTP 500 answer counts as Done and its error page is stored: the routine judges
    // the transfer, not the status. A transfer that breaks off or never starts is Failed.
    const FileCase cases[] = {
        {"http500",
         {"--fault", "http500"},
         THttpResult::Code::Done,
         "",
         "internal server error (fault http500)\n"},
        {"cut", {"--fault", "cut"}, THttpResult::Code::Failed, "URL failed", nullptr},
        {"refused", {}, THttpResult::Code::Failed, "URL failed", nullptr},
    };
    WriteAll(data_ / "masters.mst", std::string(40000, 'm'));
    const std::string refused = RefusedUrl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so a leftover from one cannot be taken for the result of
        // another.
        const fs::path folder = root_ / c.name;
        fs::create_directories(folder);
        const fs::path target = folder / "out.bin";
        // Older content lies at the target in all cases, so the failures also prove that it is
        // gone afterwards and cannot pass for a fresh download.
        WriteAll(target, "older content");
        THttpResult result;
        if (c.fault.empty()) {
            result = DownloadUrl(refused, FromUtf8(target.string()));
        } else {
            // The fault is a start option, so each case needs its own process; it ends with this
            // block, before the checks.
            ProductService service(data_, c.fault);
            result = DownloadUrl(service.Master(), FromUtf8(target.string()));
        }
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.detail, c.detail);
        if (c.stored) {
            EXPECT_EQ(ReadAll(target), c.stored);
            EXPECT_EQ(Names(folder), std::vector<std::string>{"out.bin"});
        } else {
            EXPECT_TRUE(Names(folder).empty());
        }
    }
}

// detail is the same short text for every failure, while cause tells them apart and ends with the
// libcurl error number.
TEST_F(DownloadTest, FailedDownloadsNameTheirCause) {
    const std::string refused = RefusedUrl();
    const std::size_t from = std::string_view("http://127.0.0.1:").size();
    const std::string port = refused.substr(from, refused.find('/', from) - from);
    const struct {
        const char* name;
        std::vector<std::string> fault; // used when url is empty
        std::string url;
        std::string cause;
    } cases[] = {
        {"cut",
         {"--fault", "cut"},
         "",
         "the connection was cut before the whole answer arrived (curl error 18)"},
        {"redirect loop",
         {"--fault", "redirect-loop"},
         "",
         "too many redirects (more than 10; a redirect loop) (curl error 47)"},
        {"over 64 MiB",
         {"--fault", "huge"},
         "",
         "the answer is larger than 67108864 bytes (curl error 63)"},
        {"refused (a closed port)",
         {},
         refused,
         "the connection to 127.0.0.1 port " + port +
             " was refused: nothing listens there (curl error 7)"},
        {"unknown host",
         {},
         "http://no-such-host.invalid:8043/disp0201.php?oc=3",
         "the server name is unknown: no-such-host.invalid cannot be resolved (curl error 6)"},
    };
    // Large enough that the "cut" fault can break off inside the body.
    WriteAll(data_ / "masters.mst", std::string(40000, 'm'));
    const fs::path target = root_ / "out.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THttpResult result;
        if (!c.url.empty()) {
            result = DownloadUrl(c.url, FromUtf8(target.string()));
        } else {
            ProductService service(data_, c.fault);
            result = DownloadUrl(service.Master(), FromUtf8(target.string()));
        }
        EXPECT_EQ(result.code, THttpResult::Code::Failed);
        EXPECT_EQ(result.detail, "URL failed");
        EXPECT_EQ(result.cause, c.cause);
        // The cases share one target, so a file left by one of them would also upset the next.
        EXPECT_FALSE(fs::exists(target));
    }
    // A target that cannot be written says so.
    ProductService service(data_, {});
    // The folder "missing" does not exist, and the download does not create it.
    const THttpResult unwritable =
        DownloadUrl(service.Master(), FromUtf8((root_ / "missing" / "out.bin").string()));
    // rfind with position 0 tests for a prefix; what follows the colon is not compared, but
    // printed when the check fails.
    EXPECT_EQ(unwritable.cause.rfind("the file cannot be written: ", 0), 0u) << unwritable.cause;
    // A finished download tells the status the server answered with.
    ProductService failing(data_, {"--fault", "http500"});
    const THttpResult served = DownloadUrl(failing.Master(), FromUtf8(target.string()));
    // Ok() tells that the answer arrived whole, even with status 500. A caller that needs a good
    // answer must look at status as well, as the definitions update does.
    EXPECT_TRUE(served.Ok());
    EXPECT_EQ(served.status, 500);
}

TEST_F(DownloadTest, AStalledAnswerIsNamed) {
    // Half of the answer, then silence: the client gives up after its stall time.
    WriteAll(data_ / "masters.mst", std::string(40000, 'm'));
    // The silence of 20 s is longer than the 15 s allowed below, so passing proves that the client
    // gave up by itself and did not wait for the server.
    ProductService service(data_, {"--fault", "stall", "--slow-ms", "20000"});
    THttpClient client;
    THttpGetOptions options;
    // 1048576 bytes, far above the 40000 of the body, so the size limit cannot be what ends this
    // transfer.
    options.maxBytes = 1 << 20;
    options.blockSize = 1025;
    options.stallSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    const THttpResult result = client.Get(service.Master(), options);
    // libcurl measures the speed over the last few seconds, so a stall shows a little
    // later than the stall time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(result.code, THttpResult::Code::Failed);
    EXPECT_EQ(result.cause, "the answer stalled: no data for 1 s (curl error 28)");
}

TEST_F(DownloadTest, UrlsOtherThanHttpAreRefused) {
    // An empty string, text that is no URL, and two schemes other than http. DownloadText has no
    // result code, so the refusal shows as an empty string.
    for (const char* url : {"", "not a url", "file:///etc/passwd", "ftp://127.0.0.1:9/x"}) {
        SCOPED_TRACE(url);
        const fs::path target = root_ / "out.bin";
        const THttpResult result = DownloadUrl(url, FromUtf8(target.string()));
        EXPECT_EQ(result.code, THttpResult::Code::Failed);
        EXPECT_EQ(result.detail, "URL failed");
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(DownloadText(url), "");
    }
}

TEST_F(DownloadTest, CancelStopsASlowDownloadAtOnce) {
    const std::string body(60000, 's');
    WriteAll(data_ / "masters.mst", body);
    ProductService service(data_, {"--fault", "slow", "--slow-ms", "8000"});
    const fs::path target = root_ / "slow.bin";

    // Cancelled on the third call: after the first full block. The block read next is
    // not written.
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const THttpResult result = DownloadUrl(service.Master(), FromUtf8(target.string()), [&] {
        // The first call comes before the request, the second with the empty first block, the
        // third after 1025 bytes are written.
        if (++calls == 3)
            DownloadCancelled = true;
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A cancel during the transfer still gives Done and keeps the blocks already written;
    // DownloadedBytes agrees with the file. The second half shows that a cancel before the request
    // gives Cancelled instead.
    EXPECT_EQ(result.code, THttpResult::Code::Done) << result.detail;
    EXPECT_EQ(calls, 3);
    // The service spreads the answer over 8 s, so ending within 3 s shows that the rest was not
    // waited for.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    EXPECT_EQ(DownloadedBytes.load(), 1025u);
    EXPECT_EQ(ReadAll(target), body.substr(0, 1025));
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"data", "slow.bin", "velmora-audit"}));

    // Cancelled before the request: no file, no request.
    calls = 0;
    // The flag is still set from the first download. Clearing it leaves the callback below as the
    // one source of the second cancel.
    DownloadCancelled = false;
    const fs::path early = root_ / "early.bin";
    EXPECT_EQ(DownloadUrl(service.Master(), FromUtf8(early.string()),
                          [&] {
                              ++calls;
                              DownloadCancelled = true;
                          })
                  .code,
              THttpResult::Code::Cancelled);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(early));
}

TEST_F(DownloadTest, TheWaitHookRunsWhileTheServerIsSilentAndSeesACancel) {
    // Half of the answer, then 20 s of silence: no block arrives to carry a progress
    // call, yet the wait hook keeps running, and a cancel it raises ends the transfer.
    const std::string body(60000, 's');
    WriteAll(data_ / "masters.mst", body);
    ProductService service(data_, {"--fault", "stall", "--slow-ms", "20000"});
    const fs::path target = root_ / "stalled.bin";
    int progressCalls = 0;
    int silentWaits = 0;
    std::uint32_t lastBytes = 0;
    const auto start = std::chrono::steady_clock::now();
    const THttpResult result = DownloadUrl(
        service.Master(), FromUtf8(target.string()), [&] { ++progressCalls; },
        [&] {
            const std::uint32_t bytes = DownloadedBytes.load();
            // Counts hook calls in a row that see the same non-zero byte count. With 0, 1025,
            // 1025, 1025 the counter goes 0, 0, 1, 2: the first sight of a new count resets it.
            // Waits before the first block do not count, so the cancel comes after data has been
            // stored.
            silentWaits = bytes > 0 && bytes == lastBytes ? silentWaits + 1 : 0;
            lastBytes = bytes;
            if (silentWaits == 5)
                DownloadCancelled = true;
        });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(result.code, THttpResult::Code::Done) << result.cause;
    // Exactly 5 means the hook did not run again after it raised the cancel; a further call would
    // make it 6 or 0.
    EXPECT_EQ(silentWaits, 5);
    // What arrived before the silence is kept, block by block, as with any cancel.
    const std::string stored = ReadAll(target);
    EXPECT_GT(stored.size(), 0u);
    EXPECT_LT(stored.size(), body.size());
    // Whole blocks alone reach the file, so a part block received before the silence is dropped.
    EXPECT_EQ(stored.size() % 1025, 0u);
    // Two calls come before the first full block, then one for each stored block.
    EXPECT_EQ(static_cast<std::size_t>(progressCalls), 2 + stored.size() / 1025);

    // The definitions update hands its hook on.
    DownloadCancelled = false;
    WriteAll(data_ / "definitions.xml", "<definitions/>");
    ProductService slow(data_, {"--fault", "slow", "--fault-on", "3", "--slow-ms", "1500"});
    int waits = 0;
    const DefinitionsUpdate update = UpdateDefinitions(slow.Definitions(), [&] { ++waits; });
    EXPECT_TRUE(update.ok) << update.detail;
    // The answer takes 1.5 s to arrive, long enough for the hook to run several times.
    EXPECT_GT(waits, 3);
}

TEST_F(DownloadTest, UpdateDefinitionsUnpacksTheDefinitions) {
    ProductService service(data_, {});
    // A file from an earlier run must not survive or block the new one.
    WriteAll(fs::path(temp_) / "definitions.xml", "stale");
    const DefinitionsUpdate update = UpdateDefinitions(service.Definitions());
    ASSERT_TRUE(update.ok) << update.detail;
    EXPECT_EQ(ToUtf8(update.path), temp_ + "definitions.xml");
    EXPECT_EQ(ReadAll(temp_ + "definitions.xml"), kDefinitions);
    EXPECT_EQ(Names(temp_), std::vector<std::string>{"definitions.xml"}); // xx1.zip is gone
}

struct FailureCase {
    const char* name;
    std::vector<std::string> fault; // empty list: nothing listens
    const char* code;
    // Looked up as a part of the detail, so the text around it may differ.
    const char* cause; // what the detail says
};

TEST_F(DownloadTest, UpdateDefinitionsFailures) {
    // QLO-2 stands for an answer that arrived but cannot be used, QLO-4 for a transfer that
    // failed. The HTTP 500 page is QLO-2 because the download itself is Done.
    const FailureCase cases[] = {
        {"error page", {"--fault", "html-instead-of-zip"}, "QLO-2", "Not a zip archive"},
        {"status 500 body",
         {"--fault", "http500", "--fault-on", "3"},
         "QLO-2",
         "the server answered HTTP 500 instead of the definitions archive"},
        {"cut", {"--fault", "cut"}, "QLO-4", "the connection was cut"},
        {"refused", {}, "QLO-4", "was refused: nothing listens there"},
    };
    const std::string refused = RefusedUrl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefinitionsUpdate update;
        if (c.fault.empty()) {
            update = UpdateDefinitions(refused);
        } else {
            ProductService service(data_, c.fault);
            update = UpdateDefinitions(service.Definitions());
        }
        EXPECT_FALSE(update.ok);
        EXPECT_EQ(update.code, c.code);
        // The user sees the code inside a general message; the real cause goes into detail.
        EXPECT_EQ(ToUtf8(update.message), std::string("There seems to be a network problem (") +
                                              c.code + "). Please try again later.");
        EXPECT_FALSE(update.detail.empty());
        EXPECT_NE(update.detail.find(c.cause), std::string::npos) << update.detail;
        // Neither the archive nor a half-made definitions file may remain after a failure. All
        // cases share temp_, so this also keeps them independent.
        EXPECT_TRUE(Names(temp_).empty());
    }
}

TEST_F(DownloadTest, OnlyTheBaseNameOfAnEntryIsWritten) {
    WriteAll(data_ / "masters.mst", MakeZip({{"../x", "outside"},
                                             {"/etc/definitions.xml", "<absolute/>"},
                                             {"a/definitions.xml", "<nested/>"},
                                             {"../definitions.xml.evil", "other"}}));
    ProductService service(data_, {});
    // UpdateDefinitions takes any URL, so the master-file query can hand it the archive built
    // above.
    const DefinitionsUpdate update = UpdateDefinitions(service.Master());
    ASSERT_TRUE(update.ok) << update.detail;
    // Both matching entries land on the one name; the later one stays.
    EXPECT_EQ(ReadAll(temp_ + "definitions.xml"), "<nested/>");
    // An entry matches when its last path part is definitions.xml. "x" and "definitions.xml.evil"
    // do not match and are skipped.
    EXPECT_EQ(Names(temp_), std::vector<std::string>{"definitions.xml"});
    // "../x" taken literally from temp_ would land here, one level up.
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(fs::path(temp_) / "x"));
    // Relies on the machine having no such file of its own.
    EXPECT_FALSE(fs::exists("/etc/definitions.xml"));
}

struct ArchiveCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    bool ok;
    const char* content; // definitions.xml afterwards, or null for none
};

TEST_F(DownloadTest, ArchiveContents) {
    // The two size cases sit on both sides of the limit: exactly kMaxDefinitionsBytes is accepted,
    // one byte more is refused.
    const ArchiveCase cases[] = {
        {"name in other case", {{"DEFINITIONS.XML", "<upper/>"}}, true, "<upper/>"},
        // Without the rules the audit cannot go on: the archive is unusable.
        {"no definitions entry", {{"readme.txt", "hello"}}, false, nullptr},
        {"oversized entry",
         {{"definitions.xml", std::string(kMaxDefinitionsBytes + 1, ' ')}},
         false,
         nullptr},
        {"largest allowed entry",
         {{"definitions.xml", std::string(kMaxDefinitionsBytes, ' ')}},
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAll(data_ / "masters.mst", MakeZip(c.entries));
        ProductService service(data_, {});
        const DefinitionsUpdate update = UpdateDefinitions(service.Master());
        EXPECT_EQ(update.ok, c.ok) << update.detail;
        if (!c.ok) {
            EXPECT_EQ(update.code, "QLO-2");
        }
        const fs::path defs = fs::path(temp_) / "definitions.xml";
        if (!c.content) {
            EXPECT_TRUE(Names(temp_).empty());
        } else if (*c.content) {
            EXPECT_EQ(ReadAll(defs), c.content);
        } else {
            // An empty content string marks the largest entry, which is compared by its size
            // alone.
            EXPECT_EQ(fs::file_size(defs), kMaxDefinitionsBytes);
        }
        std::error_code ignored;
        // The next case expects to find either its own file or none, so this one must go first.
        fs::remove(defs, ignored);
    }
}

TEST_F(DownloadTest, ExtractionReadsNoMoreThanTheLimit) {
    // The limit is applied to the bytes read, so an entry that is larger than the limit
    // is refused however it came to be.
    const fs::path archive = root_ / "a.zip";
    WriteAll(archive, MakeZip({{"definitions.xml", std::string(100, 'd')}}));
    // An entry of 100 bytes against a limit of 99 fails, and against 100 it passes, so the limit
    // itself is allowed. The failing call comes first so that the missing output file can be
    // checked.
    const TExtractResult over = ExtractDefinitions(archive.string(), root_.string(), 99);
    EXPECT_EQ(over.code, TExtractResult::Code::Unusable);
    EXPECT_NE(over.detail, "");
    EXPECT_FALSE(fs::exists(root_ / "definitions.xml"));
    const TExtractResult fits = ExtractDefinitions(archive.string(), root_.string(), 100);
    EXPECT_TRUE(fits.Ok()) << fits.detail;
    EXPECT_EQ(ReadAll(root_ / "definitions.xml"), std::string(100, 'd'));
    // Starts with the signature of a zip entry but has no central directory, so it cannot be
    // opened as an archive.
    WriteAll(archive, "PK\x03\x04 not really a zip");
    // Without a third argument the default limit applies.
    const TExtractResult broken = ExtractDefinitions(archive.string(), root_.string());
    EXPECT_EQ(broken.code, TExtractResult::Code::Unusable);
    EXPECT_NE(broken.detail, "");
}

TEST_F(DownloadTest, TargetsThatCannotBeWrittenFail) {
    const fs::path missing = root_ / "missing";
    WriteAll(data_ / "masters.mst", "body");
    ProductService service(data_, {});
    const THttpResult download =
        DownloadUrl(service.Master(), FromUtf8((missing / "out.bin").string()));
    EXPECT_EQ(download.code, THttpResult::Code::Failed);
    EXPECT_EQ(download.detail, "URL failed");

    const fs::path archive = root_ / "a.zip";
    WriteAll(archive, MakeZip({{"definitions.xml", "<d/>"}}));
    const TExtractResult extracted = ExtractDefinitions(archive.string(), missing.string());
    // The archive is good here, so the code must be WriteFailed and not Unusable, and the detail
    // must name the path that could not be written.
    EXPECT_EQ(extracted.code, TExtractResult::Code::WriteFailed);
    EXPECT_NE(extracted.detail.find((missing / "definitions.xml").string()), std::string::npos)
        << extracted.detail;
    // Neither function may create the missing folder on its own.
    EXPECT_FALSE(fs::exists(missing));
}

} // namespace
} // namespace vm
