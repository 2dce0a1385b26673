// File traces (section type 3): a spy's file by name, quick and full CRC, MD5 digest and
// location, with the good and bad folders that limit where it counts, and the four
// indexes the file and memory stages look candidates up in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "defstore/TraceBaseProvider.h"
#include "defstore/TraceItem.h"
#include "platform/WideClasses.h"

namespace vm {

class TWideCacheStringList;

// The bits of field fileFlags.
inline constexpr std::uint8_t ffQuickCrcIndex = 0x01; // listed in the quick-CRC index
inline constexpr std::uint8_t ffFullCrc = 0x02;       // a match needs the full CRC
inline constexpr std::uint8_t ffDigest = 0x04;        // a match needs the MD5 digest
inline constexpr std::uint8_t ffBadFolders = 0x08; // only in a bad folder, else not in a good one
inline constexpr std::uint8_t ffFullPathIndex = 0x10; // fixed location: the full-path index
inline constexpr std::uint8_t ffNameOnlyIndex = 0x20; // the name alone identifies the file

// Index kinds of TTraceFileProvider.
enum TFileIndexKind : int {
    fiNameOnly = 0, // fileName texts of records with ffNameOnlyIndex
    fiName = 1,     // every non-empty fileName text
    fiFullPath = 2, // folder paths + path text of records with ffFullPathIndex
    fiQuickCrc = 3, // quick CRC texts of records with ffQuickCrcIndex
};
inline constexpr int kFileIndexCount = 4;

// A CRC as traces and the file identification write it: unsigned decimal.
std::u16string CrcText(std::uint32_t crc);

class TTraceFileItem : public TTraceItem {
public:
    TTraceFileItem(TDefFile& file, int index);
    ~TTraceFileItem() override;

    // Every path of the record's good (bad) folders: the special-folder table's paths
    // of each folder record's id followed by its path text; sorted, letter case
    // ignored. Built on first use under the folder table lock and the store's read lock.
    virtual TWideStringList& GoodFolderList();
    virtual TWideStringList& BadFolderList();

    std::uint8_t Flags() { return GetFileFlags(fields::File::FileFlags); }
    std::u16string QuickCrcText() { return CrcText(GetCardinal(fields::File::QuickCrc)); }
    std::u16string FullCrcText() { return CrcText(GetCardinal(fields::File::FullCrc)); }
    // The MD5 field's four 32-bit words as eight upper-case hexadecimal digits each.
    std::u16string DigestText();
    // Whether the trace counts for a file at path: with ffBadFolders whether the file's
    // folder is a bad folder, otherwise whether it is not a good folder.
    bool InAllowedFolder(const std::u16string& path);

private:
    std::unique_ptr<TWideStringList> BuildFolderList(int type);

    std::unique_ptr<TWideStringList> goodFolders_;
    std::unique_ptr<TWideStringList> badFolders_;
};

class TTraceFileProvider : public TTraceItemProvider<TTraceFileItem> {
public:
    TTraceFileProvider(TDefFile& owner, std::uint32_t recordSize, std::u16string name);
    // The indexes can be large: a TIndexFreeThread frees them without holding this up.
    ~TTraceFileProvider() override;

    // The index of a kind (built after a change), null for any other kind. Keys ignore
    // letter case; each entry's object is its record index.
    TWideCacheStringList* GetIndex(int kind);
    // The record indexes of every entry equal to key, each once, ascending; false (and
    // indexes left alone) when there is none.
    bool FindAll(int kind, const std::u16string& key, TTraceIndexArray& indexes);
    // The item of the first entry equal to key, or null.
    std::unique_ptr<TTraceFileItem> FindFirst(int kind, const std::u16string& key);
    // The first candidate (every record when candidates is null) that matches a file at
    // path: its full CRC text equal to fullCrcText with ffFullCrc, its digest text equal
    // to digestText (letter case ignored) with ffDigest, and InAllowedFolder (path).
    std::unique_ptr<TTraceFileItem> Match(const std::u16string& path,
                                          const std::u16string& fullCrcText,
                                          const TTraceIndexArray* candidates,
                                          const std::u16string& digestText);

private:
    void BuildIndexes();

    std::array<std::unique_ptr<TWideCacheStringList>, kFileIndexCount> indexes_;
};

} // namespace vm
