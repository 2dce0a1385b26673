#include "app/UpdateDefinitions.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "app/DownloadUrl.h"
#include "platform/BaseFileSystem.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool IsDefinitionsEntry(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return SameText(FromUtf8(base), FromUtf8(kDefinitionsFileName));
}

// Writes one entry to a fresh temporary file in the folder and moves it onto dest.
std::string ExtractEntry(zip_t* archive, zip_uint64_t index, const char* name,
                         const std::string& dest, std::uint64_t maxBytes) {
    const std::string what = std::string("entry \"") + name + "\"";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0)
        return what + ": " + zip_strerror(archive);
    if ((st.valid & ZIP_STAT_SIZE) && st.size > maxBytes)
        return what + " is larger than " + std::to_string(maxBytes) + " bytes";
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, index, 0));
    if (!in)
        return what + ": " + zip_strerror(archive);

    std::string part = dest + ".part-XXXXXX";
    const int fd = ::mkostemp(part.data(), O_CLOEXEC);
    if (fd < 0)
        return "cannot create a file beside " + dest + ": " + std::strerror(errno);
    std::string error;
    std::uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            error = what + ": " + zip_file_strerror(in.get());
            break;
        }
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        if (total > maxBytes) {
            error = what + " is larger than " + std::to_string(maxBytes) + " bytes";
            break;
        }
        const char* data = buffer.data();
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0 && error.empty()) {
            const ssize_t w = ::write(fd, data, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                error = "cannot write " + dest + ": " + std::strerror(errno);
            else {
                data += w;
                left -= static_cast<std::size_t>(w);
            }
        }
        if (!error.empty())
            break;
    }
    if (::close(fd) != 0 && error.empty())
        error = "cannot write " + dest + ": " + std::strerror(errno);
    if (error.empty() && ::rename(part.c_str(), dest.c_str()) != 0)
        error = "cannot create " + dest + ": " + std::strerror(errno);
    if (!error.empty())
        ::unlink(part.c_str());
    return error;
}

} // namespace

std::u16string NetworkProblemMessage(const std::string& code) {
    return FromUtf8("There seems to be a network problem (" + code + "). Please try again later.");
}

std::string ExtractDefinitions(const std::string& archivePath, const std::string& folder,
                               std::uint64_t maxBytes) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = archivePath + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return why;
    }
    std::string dest = folder;
    if (!dest.empty() && dest.back() != '/')
        dest += '/';
    dest += kDefinitionsFileName;

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.get(), index, 0);
        if (!name)
            return archivePath + ": " + zip_strerror(archive.get());
        if (!IsDefinitionsEntry(name))
            continue;
        std::string error = ExtractEntry(archive.get(), index, name, dest, maxBytes);
        if (!error.empty()) {
            ::unlink(dest.c_str());
            return error;
        }
    }
    return "";
}

DefinitionsUpdate UpdateDefinitions(const std::string& url) {
    DefinitionsUpdate result;
    auto fail = [&result](const char* code, std::string detail) {
        result.ok = false;
        result.detail = std::move(detail);
        result.path.clear();
        result.code = code;
        result.message = NetworkProblemMessage(code);
        return result;
    };

    std::u16string temp;
    if (!BaseFileSystem().GetTempPath(temp) || temp.empty())
        return fail(kCodeDownloadFailed, "no private temporary folder");
    const std::string folder = ToUtf8(temp);
    const std::u16string archivePath = temp + FromUtf8(kDefinitionsArchiveName);
    const std::u16string definitionsPath = temp + FromUtf8(kDefinitionsFileName);
    const std::string archive = ToUtf8(archivePath);

    ::unlink(archive.c_str());
    ::unlink(ToUtf8(definitionsPath).c_str());
    const std::string download = DownloadUrl(url, archivePath);
    if (download != kDownloadDone)
        return fail(kCodeDownloadFailed,
                    "download of " + url + ": " + (download.empty() ? "cancelled" : download));

    const std::string error = ExtractDefinitions(archive, folder);
    ::unlink(archive.c_str());
    if (!error.empty())
        return fail(kCodeArchiveUnreadable, error);
    result.ok = true;
    result.path = definitionsPath;
    return result;
}

} // namespace vm
