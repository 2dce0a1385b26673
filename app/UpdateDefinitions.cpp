/*
 * Downloads a zip archive into the temporary folder, unpacks its definitions entry beside it and
 * reports either the file's path or a coded failure. UpdateDefinitions drives the sequence: clear
 * old files, download, extract, delete the archive. ExtractDefinitions walks the entries by index
 * and hands each match to ExtractEntry, which streams it through a TSafeFileWriter under a size
 * limit. Failures travel upwards as a TExtractResult, and UpdateDefinitions turns them into a
 * code, a user message and a detail text.
 */
#include "app/UpdateDefinitions.h"

#include <zip.h>

#include <memory>
#include <utility>
#include <vector>

#include "app/DownloadUrl.h"
#include "platform/BaseFileSystem.h"
#include "platform/SafeFile.h"
#include "platform/Unicode.h"

namespace vm {

namespace {

// Discarding rather than closing frees the handle without any attempt to write the archive back.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Both slash styles separate directories, so "data\sub/Definitions.XML" is compared as
// "Definitions.XML" and matches. A directory entry ends in a slash, which leaves an empty base
// that cannot match.
bool IsDefinitionsEntry(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return SameText(FromUtf8(base), FromUtf8(kDefinitionsFileName));
}

TExtractResult Unusable(std::string detail) {
    return {TExtractResult::Code::Unusable, std::move(detail)};
}

// Writes one entry through the safe writer onto dest.
TExtractResult ExtractEntry(zip_t* archive, zip_uint64_t index, const char* name,
                            const std::u16string& dest, std::uint64_t maxBytes) {
    const std::string what = std::string("entry \"") + name + "\"";
    const std::string tooLarge = what + " is larger than " + std::to_string(maxBytes) + " bytes";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0)
        return Unusable(what + ": " + zip_strerror(archive));
    // An early refusal, possible only when libzip marks the size as known. The size is merely the
    // archive's claim, so the loop below counts the real bytes again.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > maxBytes)
        return Unusable(tooLarge);
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, index, 0));
    if (!in)
        return Unusable(what + ": " + zip_strerror(archive));

    TSafeFileWriter out(dest);
    if (!out.Open())
        return {TExtractResult::Code::WriteFailed, out.Error()};
    std::uint64_t total = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0)
            return Unusable(what + ": " + zip_file_strerror(in.get()));
        if (n == 0)
            break;
        // Counted before the write, so the writer never receives more than maxBytes in total. With
        // a limit of 100000 and two reads of 65536, the second brings total to 131072 and is
        // refused unwritten.
        total += static_cast<std::uint64_t>(n);
        if (total > maxBytes)
            return Unusable(tooLarge);
        if (!out.Write(buffer.data(), static_cast<std::size_t>(n)))
            return {TExtractResult::Code::WriteFailed, out.Error()};
    }
    // Reached only after zip_fread has reported the end of the entry; a read error or an oversized
    // entry returns without committing.
    if (!out.Commit())
        return {TExtractResult::Code::WriteFailed, out.Error()};
    return {};
}

} // namespace

std::u16string NetworkProblemMessage(const std::string& code) {
    return FromUtf8("There seems to be a network problem (" + code + "). Please try again later.");
}

TExtractResult ExtractDefinitions(const std::string& archivePath, const std::string& folder,
                                  std::uint64_t maxBytes) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // The text belongs to ze, so it is copied into why before zip_error_fini releases it.
        std::string why = archivePath + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Unusable(why);
    }
    std::string dest = folder;
    if (!dest.empty() && dest.back() != '/')
        dest += '/';
    dest += kDefinitionsFileName;
    const std::u16string destPath = FromUtf8(dest);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    bool found = false;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive.get(), index, 0);
        if (!name)
            return Unusable(archivePath + ": " + zip_strerror(archive.get()));
        if (!IsDefinitionsEntry(name))
            continue;
        found = true;
        TExtractResult result = ExtractEntry(archive.get(), index, name, destPath, maxBytes);
        if (!result.Ok()) {
            // Also removes what an earlier matching entry in the same archive had already written
            // to this path.
            BaseFileSystem().DeleteFile(destPath);
            return result;
        }
    }
    if (!found)
        return Unusable(archivePath + ": the archive holds no " + kDefinitionsFileName);
    return {};
}

DefinitionsUpdate UpdateDefinitions(const std::string& url, const std::function<void()>& wait) {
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
    // An empty temp would turn the paths below into bare names, and the deletions would then act
    // in the working directory.
    if (!BaseFileSystem().GetTempPath(temp) || temp.empty())
        return fail(kCodeDownloadFailed, "no private temporary folder can be made");
    const std::string folder = ToUtf8(temp);
    const std::u16string archivePath = temp + FromUtf8(kDefinitionsArchiveName);
    // Joined without adding a separator, so temp must already end in one for this to name the file
    // that ExtractDefinitions writes.
    const std::u16string definitionsPath = temp + FromUtf8(kDefinitionsFileName);
    const std::string archive = ToUtf8(archivePath);

    BaseFileSystem().DeleteFile(archivePath);
    BaseFileSystem().DeleteFile(definitionsPath);
    const THttpResult download = DownloadUrl(url, archivePath, {}, wait);
    // The HTTP status is not tested here; it is consulted only once unpacking has failed.
    if (!download.Ok())
        return fail(kCodeDownloadFailed, download.cause.empty() ? download.detail : download.cause);

    const TExtractResult extracted = ExtractDefinitions(archive, folder);
    // ExtractDefinitions has closed its handle by now, and deleting before the result is tested
    // covers success and failure alike.
    BaseFileSystem().DeleteFile(archivePath);
    if (!extracted.Ok()) {
        // An error page in place of the archive: its status says more than the zip reader.
        if (download.status != 200 && download.status != 0)
            return fail(kCodeArchiveUnreadable,
                        "the server answered HTTP " + std::to_string(download.status) +
                            " instead of the definitions archive (" + extracted.detail + ")");
        return fail(kCodeArchiveUnreadable, extracted.detail);
    }
    result.ok = true;
    result.path = definitionsPath;
    return result;
}

} // namespace vm
