/*
 * Builds a one-entry zip archive wholly in memory and returns its bytes as a string. A libzip
 * buffer source stands in for the archive file: closing the archive writes the finished zip into
 * that buffer, which is then reopened as a source and read back. A libzip failure on the way ends
 * in a ZipError whose text names the stage.
 */
#include "tools/product-service/ZipPack.h"

#include <zip.h>

#include <cstdio>
#include <memory>

namespace psvc {

namespace {

// Copies the text before zip_error_fini releases what the error holds.
std::string Why(zip_error_t* e) {
    std::string s = zip_error_strerror(e);
    zip_error_fini(e);
    return s;
}

struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

} // namespace

std::string ZipOneFile(const std::string& name, const std::string& content) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> buffer(
        zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer)
        throw ZipError("zip buffer: " + Why(&error));
    // The archive handle would free the buffer on close; keep it to read the result.
    zip_source_keep(buffer.get());
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (!archive)
        throw ZipError("zip open: " + Why(&error));

    // The last argument 0 leaves content with the caller. libzip reads it only during zip_close,
    // so it must stay unchanged until then.
    zip_source_t* entry = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (!entry || zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8) < 0) {
        std::string why = zip_strerror(archive);
        // zip_file_add takes ownership of entry only when it succeeds.
        if (entry)
            zip_source_free(entry);
        zip_discard(archive);
        throw ZipError("zip add: " + why);
    }
    if (zip_close(archive) < 0) {
        std::string why = zip_strerror(archive);
        zip_discard(archive);
        throw ZipError("zip close: " + why);
    }

    zip_source_t* src = buffer.get();
    if (zip_source_open(src) < 0)
        throw ZipError(std::string("zip read: ") + zip_error_strerror(zip_source_error(src)));
    std::string out;
    if (zip_source_seek(src, 0, SEEK_END) == 0) {
        zip_int64_t size = zip_source_tell(src);
        if (size > 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
            out.resize(static_cast<std::size_t>(size));
            zip_int64_t got = zip_source_read(src, out.data(), out.size());
            // A failed read leaves out empty, which the check below turns into a ZipError.
            out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
    }
    zip_source_close(src);
    if (out.empty())
        throw ZipError("zip read: empty archive");
    return out;
}

} // namespace psvc
