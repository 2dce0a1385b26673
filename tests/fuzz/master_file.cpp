// The master file from outside bytes. The first byte picks what the rest is:
//   0  a whole master file: header, then the cipher and LZMA layers of the body;
//   1  an LZMA layer: decompressed, then walked as a section stream;
//   2  a plain section stream, put through the real layers into a master file beside a
//      valid constant part and loaded as the sweep loads it (sections applied, lookup
//      lists filled, every record made into a trace item);
//   3  a constant part: the length-prefixed blocks of the twelve lookup lists.
// Random bytes never get through AES, so the section stream is reached through 2.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "defstore/DefFile.h"
#include "defstore/DefFileBuilder.h"
#include "defstore/DefFileStream.h"
#include "defstore/DefLookupList.h"
#include "defstore/MasterFileReader.h"
#include "defstore/SectionTypes.h"
#include "defstore/TraceItem.h"
#include "defstore/TraceProvider.h"
#include "platform/Exceptions.h"
#include "platform/Stream.h"
#include "platform/Unicode.h"
#include "tests/fuzz/FuzzSupport.h"

using namespace vm;

namespace {

TMemoryStream StreamOf(const std::uint8_t* data, std::size_t size) {
    TMemoryStream stream;
    if (size > 0)
        stream.Write(data, static_cast<std::int64_t>(size));
    stream.SetPosition(0);
    return stream;
}

void WholeFile(const std::uint8_t* data, std::size_t size) {
    const TMasterHeader header = ReadMasterHeader(fuzz::Bytes(data, size));
    TMemoryStream body = StreamOf(data + header.bodyOffset, size - header.bodyOffset);
    TMemoryStream plain;
    DecodeLayers(body, plain, MasterLayerPasswords());
    ReadSections(plain.Bytes());
}

void LzmaLayer(const std::uint8_t* data, std::size_t size) {
    TMemoryStream lzma = StreamOf(data, size);
    TMemoryStream plain;
    DecompressLayer(lzma, plain);
    ReadSections(plain.Bytes());
}

// Level 1 keeps the dictionary small: the loader reads any level alike.
std::string EncodeBody(const std::uint8_t* data, std::size_t size) {
    TMemoryStream plain = StreamOf(data, size);
    return TDefFileBuilder::EncodeBody(plain, 1);
}

void SectionStream(const std::uint8_t* data, std::size_t size) {
    // The section walk of kx defs dump, then the loader's.
    try {
        ReadSections(fuzz::Bytes(data, size));
    } catch (const WideException&) {
    }
    static const std::u16string folder = FromUtf8(fuzz::ScratchFolder());
    static const std::u16string master = folder + u"/masters.mst";
    static const bool constantWritten = [] {
        TDefFileBuilder builder;
        for (int type = kFirstLookupList; type < kLastLookupList + 1; ++type)
            builder.AddConstantString(type, u"constant " + FromUtf8(std::to_string(type)));
        builder.WriteConstantPart(folder + u"/Masters.const");
        return true;
    }();
    (void)constantWritten;
    const std::string body = EncodeBody(data, size);
    // A fresh file gets its header from the stream.
    std::filesystem::remove(fuzz::ScratchFolder() + "/masters.mst");
    {
        TDefFileStream file(master, false, 0, 0);
        file.SetDefVersion(1);
        file.Write(body.data(), static_cast<std::int64_t>(body.size()));
        file.Finish();
    }
    TDefFile defs;
    defs.Open(master, u"unknown");
    for (int type = 0; type < kProviderCount; ++type) {
        TTraceProvider& provider = defs.Provider(type);
        const int count = provider.Count();
        for (int i = 0; i < count && i < 64; ++i)
            provider.CreateItem(i);
    }
    for (int type = kFirstLookupList; type < kLastLookupList + 1; ++type) {
        TDefLookupList& list = defs.LookupList(type);
        const int count = list.Count();
        for (int i = 0; i < count && i < 64; ++i)
            list.Get(i);
    }
}

void ConstantPart(const std::uint8_t* data, std::size_t size) {
    std::array<std::unique_ptr<TDefLookupList>, kConstantListCount> owned;
    std::array<TDefLookupList*, kConstantListCount> lists{};
    for (std::size_t i = 0; i < kConstantListCount; ++i) {
        owned[i] = std::make_unique<TDefLookupList>(u"list");
        lists[i] = owned[i].get();
    }
    TMemoryStream part = StreamOf(data, size);
    ReadConstantPart(part, lists);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0] % 4;
    ++data;
    --size;
    try {
        switch (mode) {
        case 0:
            WholeFile(data, size);
            break;
        case 1:
            LzmaLayer(data, size);
            break;
        case 2:
            SectionStream(data, size);
            break;
        default:
            ConstantPart(data, size);
            break;
        }
    } catch (const WideException&) {
        // A refusal with the system's own message is the expected end of bad input.
    }
    return 0;
}
